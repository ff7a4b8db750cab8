/*
 * Turns the id records of inlined functions into qualified names and caches them by index. A free
 * function's record gives a name and a scope string from the same IPI stream, while a member
 * function's names its class by an index into the TPI stream. Missing or unreadable records end in
 * an empty name or an unqualified one rather than an error.
 */
#include "dump_syms/pdb_inlinee_names.h"

#include <llvm/DebugInfo/CodeView/LazyRandomTypeCollection.h>
#include <llvm/DebugInfo/CodeView/TypeDeserializer.h>
#include <llvm/DebugInfo/CodeView/TypeRecord.h>
#include <llvm/DebugInfo/PDB/Native/TpiStream.h>

namespace zq::dump_syms {

namespace cv = llvm::codeview;

const std::string& InlineeNames::Name(cv::TypeIndex index) {
  // One lookup both finds and reserves the entry, so failures are cached too, as empty strings.
  // MakeName must not add to names_, as a rehash would invalidate |it|; references already
  // returned stay valid because nothing is erased.
  auto [it, added] = names_.try_emplace(index.getIndex());
  if (added) it->second = MakeName(index);
  return it->second;
}

llvm::Optional<cv::CVType> InlineeNames::IdRecord(cv::TypeIndex index) {
  // Simple indices stand for built-in types and have no record in the stream.
  if (ipi_ == nullptr || index.isSimple() || index.isNoneType()) return llvm::None;
  return ipi_->typeCollection().tryGetType(index);
}

std::string InlineeNames::MakeName(cv::TypeIndex index) {
  llvm::Optional<cv::CVType> record = IdRecord(index);
  if (!record) return std::string();
  if (record->kind() == cv::LF_FUNC_ID) {
    cv::FuncIdRecord id(cv::TypeRecordKind::FuncId);
    if (llvm::Error error = cv::TypeDeserializer::deserializeAs(*record, id)) {
      llvm::consumeError(std::move(error));
      return std::string();
    }
    std::string scope;
    if (llvm::Optional<cv::CVType> parent = IdRecord(id.getParentScope());
        parent && parent->kind() == cv::LF_STRING_ID) {
      cv::StringIdRecord text(cv::TypeRecordKind::StringId);
      if (llvm::Error error = cv::TypeDeserializer::deserializeAs(*parent, text)) {
        // An unreadable scope costs just the qualifier; the function's own name is still returned.
        llvm::consumeError(std::move(error));
      } else if (!text.getString().empty()) {
        scope = text.getString().str() + "::";
      }
    }
    return scope + id.getName().str();
  }
  if (record->kind() == cv::LF_MFUNC_ID) {
    cv::MemberFuncIdRecord id(cv::TypeRecordKind::MemberFuncId);
    if (llvm::Error error = cv::TypeDeserializer::deserializeAs(*record, id)) {
      llvm::consumeError(std::move(error));
      return std::string();
    }
    const std::string owner = ClassName(id.getClassType());
    return owner.empty() ? id.getName().str() : owner + "::" + id.getName().str();
  }
  return std::string();
}

std::string InlineeNames::ClassName(cv::TypeIndex index) {
  if (tpi_ == nullptr || index.isSimple() || index.isNoneType()) return std::string();
  llvm::Optional<cv::CVType> type = tpi_->typeCollection().tryGetType(index);
  if (!type) return std::string();
  switch (type->kind()) {
    case cv::LF_CLASS:
    case cv::LF_STRUCTURE:
    case cv::LF_INTERFACE: {
      // Classes, structs and interfaces share one record layout, so the actual kind is passed on.
      cv::ClassRecord record(static_cast<cv::TypeRecordKind>(type->kind()));
      if (llvm::Error error = cv::TypeDeserializer::deserializeAs(*type, record)) {
        llvm::consumeError(std::move(error));
        return std::string();
      }
      return record.getName().str();
    }
    case cv::LF_UNION: {
      cv::UnionRecord record(cv::TypeRecordKind::Union);
      if (llvm::Error error = cv::TypeDeserializer::deserializeAs(*type, record)) {
        llvm::consumeError(std::move(error));
        return std::string();
      }
      return record.getName().str();
    }
    default:
      return std::string();
  }
}

}  // namespace zq::dump_syms
