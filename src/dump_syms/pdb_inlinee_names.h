// The names of the functions inlined in a PDB's code: the LF_FUNC_ID and
// LF_MFUNC_ID records of its IPI stream, qualified by their namespace or
// class.
#ifndef ZQ_DUMP_SYMS_PDB_INLINEE_NAMES_H_
#define ZQ_DUMP_SYMS_PDB_INLINEE_NAMES_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include <llvm/ADT/Optional.h>
#include <llvm/DebugInfo/CodeView/CVRecord.h>
#include <llvm/DebugInfo/CodeView/TypeIndex.h>

namespace llvm::pdb {
class TpiStream;
}

namespace zq::dump_syms {

class InlineeNames final {
 public:
  // |ipi| and |tpi| (either may be null) outlive this object.
  InlineeNames(llvm::pdb::TpiStream* ipi, llvm::pdb::TpiStream* tpi) : ipi_(ipi), tpi_(tpi) {}

  // "ns::Function" or "Class::Method" for the id record |index|; empty when
  // it is no readable function id.
  const std::string& Name(llvm::codeview::TypeIndex index);

 private:
  llvm::Optional<llvm::codeview::CVType> IdRecord(llvm::codeview::TypeIndex index);
  std::string MakeName(llvm::codeview::TypeIndex index);
  std::string ClassName(llvm::codeview::TypeIndex index);

  llvm::pdb::TpiStream* ipi_;
  llvm::pdb::TpiStream* tpi_;
  std::unordered_map<std::uint32_t, std::string> names_;
};

}  // namespace zq::dump_syms

#endif  // ZQ_DUMP_SYMS_PDB_INLINEE_NAMES_H_
