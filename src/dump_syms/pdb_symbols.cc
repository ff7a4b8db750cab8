/*
 * Turns a PDB into the functions, line records, inlined calls and public symbols of a
 * SymbolModule, and reads the GUID and age that tie a PDB to its image. ReadPdbSymbols opens the
 * file, builds the section map from the DBI stream, then runs one CompilandReader over each
 * compiland that has a stream of its own, and takes the public symbols last. Within a compiland
 * the file table comes first, then the line tables, then the symbols, since each step looks things
 * up in what the earlier ones stored. Failures past the opening of the file and its DBI stream are
 * gathered in one Problems object and end in a single warning, so a partly damaged PDB still
 * yields what can be read.
 */
#include "dump_syms/pdb_symbols.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <llvm/DebugInfo/CodeView/CVRecord.h>
#include <llvm/DebugInfo/CodeView/DebugChecksumsSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugInlineeLinesSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugLinesSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugSubsectionRecord.h>
#include <llvm/DebugInfo/CodeView/LazyRandomTypeCollection.h>
#include <llvm/DebugInfo/CodeView/Line.h>
#include <llvm/DebugInfo/CodeView/SymbolDeserializer.h>
#include <llvm/DebugInfo/CodeView/SymbolRecord.h>
#include <llvm/DebugInfo/CodeView/TypeDeserializer.h>
#include <llvm/DebugInfo/CodeView/TypeRecord.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleDescriptor.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleList.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/InfoStream.h>
#include <llvm/DebugInfo/PDB/Native/ModuleDebugStream.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/DebugInfo/PDB/Native/RawConstants.h>
#include <llvm/DebugInfo/PDB/Native/SymbolStream.h>
#include <llvm/DebugInfo/PDB/Native/TpiStream.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Allocator.h>
#include <llvm/Support/BinaryByteStream.h>
#include <llvm/Support/MemoryBuffer.h>

#include "dump_syms/line_canvas.h"
#include "dump_syms/pdb_inlinee_names.h"
#include "dump_syms/object_file.h"
#include "dump_syms/pdb_inline_lines.h"

namespace zq::dump_syms {
namespace {

namespace cv = llvm::codeview;
namespace pdb = llvm::pdb;

// Scopes of symbols nested deeper than this end the compiland's reading.
constexpr std::size_t kMaxSymbolNesting = 512;

// Parts of the PDB that could not be read.
struct Problems {
  // Counts each problem, while |first| keeps the text of the earliest one only; the final warning
  // prints both.
  std::size_t count = 0;
  std::string first;
  void Add(std::string text) {
    if (count++ == 0) first = std::move(text);
  }
  void Add(llvm::Error error) { Add(ErrorText(std::move(error))); }
};

// A PDB file, mapped and its stream directory read.
class OpenPdb final {
 public:
  // The headers must be parsed before the stream directory, because they say where the directory
  // lies. On false |error| is set, and file() must not be used: after a failed read of the file it
  // would dereference a null pointer.
  bool Open(const std::string& path, std::string* error) {
    auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
    if (!buffer) {
      *error = path + ": " + buffer.getError().message();
      return false;
    }
    auto stream = std::make_unique<llvm::MemoryBufferByteStream>(std::move(*buffer), llvm::support::little);
    file_ = std::make_unique<pdb::PDBFile>(path, std::move(stream), allocator_);
    if (llvm::Error failure = file_->parseFileHeaders()) {
      *error = path + ": not a readable PDB: " + ErrorText(std::move(failure));
      return false;
    }
    if (llvm::Error failure = file_->parseStreamData()) {
      *error = path + ": not a readable PDB: " + ErrorText(std::move(failure));
      return false;
    }
    return true;
  }
  pdb::PDBFile& file() { return *file_; }

 private:
  // Declared before |file_| so that it is destroyed after it: the PDBFile keeps a reference to
  // this allocator and takes memory from it.
  llvm::BumpPtrAllocator allocator_;
  std::unique_ptr<pdb::PDBFile> file_;
};

// Where each section of the image lies (the PDB's copy of the PE's section
// headers): segment:offset addresses become RVAs.
class SectionMap final {
 public:
  explicit SectionMap(pdb::DbiStream& dbi) {
    for (const llvm::object::coff_section& section : dbi.getSectionHeaders()) {
      // A section counts as code when either flag is set, so one that is executable but not marked
      // as holding code qualifies too.
      sections_.push_back({section.VirtualAddress, std::max<std::uint32_t>(section.VirtualSize, section.SizeOfRawData),
                           (section.Characteristics & (llvm::COFF::IMAGE_SCN_CNT_CODE |
                                                       llvm::COFF::IMAGE_SCN_MEM_EXECUTE)) != 0});
    }
  }
  // Segments are numbered from 1: with the first section at RVA 0x1000, address 1:0x20 becomes
  // 0x1020. Segment 0 and numbers past the last section give no address. The sum is made in 64
  // bits, so a large offset cannot wrap round to a low RVA.
  std::optional<std::uint64_t> Rva(std::uint16_t segment, std::uint32_t offset) const {
    if (segment == 0 || segment > sections_.size()) return std::nullopt;
    return std::uint64_t{sections_[segment - 1].rva} + offset;
  }
  bool IsCode(std::uint16_t segment) const {
    return segment != 0 && segment <= sections_.size() && sections_[segment - 1].code;
  }

 private:
  struct Section {
    std::uint32_t rva;
    std::uint32_t size;
    bool code;
  };
  std::vector<Section> sections_;
};

// Demangles only names with the prefix of the MSVC ("?") or Itanium ("_Z") scheme; others, such as
// plain C names, pass through unchanged.
std::string DisplayName(llvm::StringRef name) {
  if (name.startswith("?") || name.startswith("_Z")) return llvm::demangle(name.str());
  return name.str();
}

// The first address past the record, so that two adjoining records do not overlap.
std::uint64_t End(const LineRecord& line) { return line.address + line.size; }

// Reads one compiland's symbols and lines.
class CompilandReader final {
 public:
  // Keeps references and pointers without owning them, so the arguments must outlive the reader.
  // |strings| may be null, in which case files get the empty name.
  CompilandReader(const pdb::ModuleDebugStreamRef& stream, pdb::PDBStringTable* strings,
                  const SectionMap& sections, InlineeNames* names, bool inlines, SymbolModule* module,
                  Problems* problems)
      : stream_(stream), strings_(strings), sections_(sections), names_(names), inlines_(inlines),
        module_(module), problems_(problems) {}

  // The order matters: AddLines resolves files through |files_|, BeginFunction takes its lines
  // from |lines_|, and AddInline needs |inlinee_starts_|. Symbols read earlier would find these
  // empty.
  void Read() {
    ReadChecksums();
    ReadSubsections();
    ReadSymbols();
  }

 private:
  struct InlineeStart {
    std::uint32_t line = 0;
    std::uint32_t file = 0;  // offset of its checksum entry
  };

  // Fills |files_|. An entry whose name cannot be read is still entered, under the empty name, so
  // its lines are kept.
  void ReadChecksums() {
    auto checksums = stream_.findChecksumsSubsection();
    if (!checksums) {
      problems_->Add(checksums.takeError());
      return;
    }
    if (!checksums->valid()) return;
    for (auto it = checksums->begin(); it != checksums->end(); ++it) {
      std::string name;
      if (strings_ != nullptr) {
        auto text = strings_->getStringForID(it->FileNameOffset);
        if (text) {
          name = text->str();
        } else {
          problems_->Add(text.takeError());
        }
      }
      // Line blocks and inlinee records name a file by the byte offset of its entry in this
      // subsection, not by its ordinal, hence the iterator's offset as key.
      files_.emplace(it.offset(), module_->InternFile(name));
    }
  }

  // An offset without a checksum entry falls back to the file with the empty name, so the line
  // numbers survive even if their file is unknown.
  std::uint32_t FileId(std::uint32_t checksum_offset) {
    auto it = files_.find(checksum_offset);
    return it != files_.end() ? it->second : module_->InternFile("");
  }

  // Collects the line tables of all functions in the compiland and, if inlines are wanted, the
  // line and file where each inlinee starts. A subsection that fails to parse is counted and
  // skipped.
  void ReadSubsections() {
    for (const cv::DebugSubsectionRecord& subsection : stream_.subsections()) {
      if (subsection.kind() == cv::DebugSubsectionKind::Lines) {
        cv::DebugLinesSubsectionRef lines;
        if (llvm::Error error = lines.initialize(llvm::BinaryStreamReader(subsection.getRecordData()))) {
          problems_->Add(std::move(error));
          continue;
        }
        AddLines(lines);
      } else if (subsection.kind() == cv::DebugSubsectionKind::InlineeLines && inlines_) {
        cv::DebugInlineeLinesSubsectionRef inlinees;
        if (llvm::Error error = inlinees.initialize(llvm::BinaryStreamReader(subsection.getRecordData()))) {
          problems_->Add(std::move(error));
          continue;
        }
        for (const cv::InlineeSourceLine& inlinee : inlinees) {
          inlinee_starts_[inlinee.Header->Inlinee.getIndex()] = {inlinee.Header->SourceLineNum,
                                                                 inlinee.Header->FileID};
        }
      }
    }
    // BeginFunction searches |lines_| by address, while the subsections may come in any order. The
    // stable sort keeps records of equal address in the order they were read.
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const LineRecord& a, const LineRecord& b) { return a.address < b.address; });
  }

  // One function's line table: each entry holds until the next, the last
  // until the end of the code it covers.
  void AddLines(const cv::DebugLinesSubsectionRef& lines) {
    const cv::LineFragmentHeader* header = lines.header();
    const std::optional<std::uint64_t> base =
        header != nullptr ? sections_.Rva(header->RelocSegment, header->RelocOffset) : std::nullopt;
    // Without a header, or with a segment outside the section map, the table cannot be placed in
    // the image and is dropped.
    if (!base) return;
    struct Entry {
      std::uint32_t offset;
      std::uint32_t line;
      std::uint32_t file;
      bool hidden;
    };
    std::vector<Entry> entries;
    for (const cv::LineColumnEntry& block : lines) {
      const std::uint32_t file = FileId(block.NameIndex);
      for (const cv::LineNumberEntry& number : block.LineNumbers) {
        const cv::LineInfo info(number.Flags);
        entries.push_back({number.Offset, info.getStartLine(), file,
                           info.isAlwaysStepInto() || info.isNeverStepInto() || info.getStartLine() == 0});
      }
    }
    // Entries come grouped by file, so a function with code from two files needs them merged by
    // offset before one can end where the next begins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint32_t end = i + 1 < entries.size() ? entries[i + 1].offset : header->CodeSize;
      // Of several entries at one offset the last wins: the earlier ones end where they start and
      // are dropped here. An entry at or past the code size goes the same way.
      if (entries[i].hidden || end <= entries[i].offset) continue;
      lines_.push_back({*base + entries[i].offset, end - entries[i].offset, entries[i].line, entries[i].file});
    }
  }

  // Walks the flat symbol stream and rebuilds its nesting with a stack of scopes. Functions open
  // and close through BeginFunction and EndFunction, and inline sites in between are added to the
  // open function.
  void ReadSymbols() {
    enum class Scope { kFunction, kInline, kOther };
    std::vector<Scope> scopes;
    std::uint32_t inline_depth = 0;
    bool damaged = false;
    for (const cv::CVSymbol& symbol : stream_.symbols(&damaged)) {
      switch (symbol.kind()) {
        case cv::S_GPROC32:
        case cv::S_LPROC32:
        case cv::S_GPROC32_ID:
        case cv::S_LPROC32_ID:
        case cv::S_LPROC32_DPC:
        case cv::S_LPROC32_DPC_ID:
          // A procedure nested in an open function starts no record of its own: its inline sites
          // go to the outer one. The scope is pushed even if BeginFunction refused the symbol, so
          // that its end record finds its match.
          if (!function_) BeginFunction(symbol);
          scopes.push_back(Scope::kFunction);
          break;
        case cv::S_INLINESITE:
          // The depth is passed before it is raised, so a site directly in the function has depth
          // 0 and a site inside that one depth 1.
          if (function_ && inlines_) AddInline(symbol, inline_depth);
          scopes.push_back(Scope::kInline);
          ++inline_depth;
          break;
        case cv::S_INLINESITE2:
          scopes.push_back(Scope::kInline);
          ++inline_depth;
          break;
        // Not recorded, but pushed all the same: an end record pops whatever scope is innermost,
        // so without these a block's end would close the function around it.
        case cv::S_BLOCK32:
        case cv::S_THUNK32:
        case cv::S_SEPCODE:
        case cv::S_WITH32:
          scopes.push_back(Scope::kOther);
          break;
        case cv::S_END:
        case cv::S_PROC_ID_END:
        case cv::S_INLINESITE_END: {
          // A stray end record with nothing open is ignored.
          if (scopes.empty()) break;
          const Scope ended = scopes.back();
          scopes.pop_back();
          if (ended == Scope::kInline) --inline_depth;
          // The function is finished only when no other function scope remains below. With a
          // procedure nested in another, the inner end leaves the outer function open.
          if (ended == Scope::kFunction &&
              std::find(scopes.begin(), scopes.end(), Scope::kFunction) == scopes.end()) {
            EndFunction();
          }
          break;
        }
        default:
          break;
      }
      // This break stands outside the switch and so leaves the loop. The function open at that
      // point is still stored by the EndFunction call below.
      if (scopes.size() > kMaxSymbolNesting) {
        problems_->Add("symbols nested deeper than " + std::to_string(kMaxSymbolNesting) + " scopes");
        break;
      }
    }
    if (damaged) problems_->Add("a compiland's symbol records are damaged");
    // Stores a function whose end record was never reached; does nothing when none is open.
    EndFunction();
  }

  // Opens |function_| and paints its source lines on the canvas. When the symbol cannot be read,
  // has no address or covers no bytes, |function_| stays empty, and ReadSymbols then skips the
  // inline sites below it.
  void BeginFunction(const cv::CVSymbol& symbol) {
    auto proc = cv::SymbolDeserializer::deserializeAs<cv::ProcSym>(symbol);
    if (!proc) {
      problems_->Add(proc.takeError());
      return;
    }
    const std::optional<std::uint64_t> rva = sections_.Rva(proc->Segment, proc->CodeOffset);
    if (!rva || proc->CodeSize == 0) return;
    function_.emplace();
    function_->address = *rva;
    function_->size = proc->CodeSize;
    function_->name = DisplayName(proc->Name);
    // Finds the first line record that ends after the function's start, not the first that begins
    // there, so a record reaching across the start is included. For a function at 0x1010, a record
    // of 0x1000-0x1018 is found and clipped to 0x1010-0x1018.
    auto line = std::lower_bound(lines_.begin(), lines_.end(), *rva,
                                 [](const LineRecord& record, std::uint64_t address) { return End(record) <= address; });
    for (; line != lines_.end() && line->address < *rva + proc->CodeSize; ++line) {
      canvas_.Paint(std::max(line->address, *rva), std::min(End(*line), *rva + proc->CodeSize), line->line,
                    line->file);
    }
  }

  // Adds one inlined call to the open function, which must exist. Sites arrive outermost first, so
  // the canvas already shows the enclosing code, be it the function or an outer inlinee, when the
  // call line is looked up.
  void AddInline(const cv::CVSymbol& symbol, std::uint32_t depth) {
    auto site = cv::SymbolDeserializer::deserializeAs<cv::InlineSiteSym>(symbol);
    if (!site) {
      problems_->Add(site.takeError());
      return;
    }
    InlineeStart start;
    if (auto it = inlinee_starts_.find(site->Inlinee.getIndex()); it != inlinee_starts_.end()) start = it->second;
    const std::vector<InlineLine> pieces = RunInlineAnnotations(site->AnnotationData, start.line, start.file);
    InlineRecord record;
    record.depth = depth;
    record.origin = module_->InternInlineOrigin(names_->Name(site->Inlinee));
    const std::uint64_t function_end = function_->address + function_->size;
    for (const InlineLine& piece : pieces) {
      // The pieces hold offsets from the start of the function. Their ends are clipped to its end,
      // and a piece with nothing left adds no range.
      const std::uint64_t from = function_->address + piece.start;
      const std::uint64_t to = std::min(function_->address + piece.end, function_end);
      if (from < to) record.ranges.push_back({from, to - from});
    }
    // The caller's line where the inlined code begins is the call's line.
    const LineRecord* call = record.ranges.empty() ? nullptr : canvas_.At(record.ranges.front().address);
    record.call_line = call != nullptr ? call->line : 0;
    record.call_file = call != nullptr ? call->file : module_->InternFile("");
    // Painted only after the call line was read; done earlier, the lookup would meet the inlinee's
    // own line instead of the caller's. Here |piece.file| is a checksum offset, which FileId turns
    // into the module's file number.
    for (const InlineLine& piece : pieces) {
      canvas_.Paint(function_->address + piece.start, std::min(function_->address + piece.end, function_end),
                    piece.line, FileId(piece.file));
    }
    function_->inlines.push_back(std::move(record));
  }

  // Moves the canvas's lines into the function and the function into the module. The reset is
  // needed because an optional whose value was moved out still counts as set, and the next
  // procedure would then be taken for a nested one.
  void EndFunction() {
    if (!function_) return;
    function_->lines = canvas_.Take();
    module_->functions.push_back(std::move(*function_));
    function_.reset();
  }

  const pdb::ModuleDebugStreamRef& stream_;
  pdb::PDBStringTable* strings_;
  const SectionMap& sections_;
  InlineeNames* names_;
  bool inlines_;
  SymbolModule* module_;
  Problems* problems_;
  std::unordered_map<std::uint32_t, std::uint32_t> files_;  // checksum offset -> file
  // Keyed by the inlinee's type index, the same index an inline site symbol carries.
  std::unordered_map<std::uint32_t, InlineeStart> inlinee_starts_;
  std::vector<LineRecord> lines_;
  // Set from BeginFunction to EndFunction; empty between functions and inside a refused one.
  std::optional<FunctionRecord> function_;
  LineCanvas canvas_;
};

// Turns a stream that failed to load into a null pointer and a counted problem, so reading goes on
// without it.
template <class T>
T* OrNull(llvm::Expected<T&> value, Problems* problems) {
  if (value) return &*value;
  problems->Add(value.takeError());
  return nullptr;
}

// Adds the public symbols that are code. A damaged record array ends the walk early, and the
// symbols read before that are kept.
void ReadPublics(pdb::PDBFile& file, const SectionMap& sections, SymbolModule* module, Problems* problems) {
  pdb::SymbolStream* symbols = OrNull(file.getPDBSymbolStream(), problems);
  if (symbols == nullptr) return;
  bool damaged = false;
  const cv::CVSymbolArray& records = symbols->getSymbolArray();
  for (auto it = records.begin(&damaged); it != records.end(); ++it) {
    const cv::CVSymbol& symbol = *it;
    if (symbol.kind() != cv::S_PUB32) continue;
    auto pub = cv::SymbolDeserializer::deserializeAs<cv::PublicSym32>(symbol);
    if (!pub) {
      problems->Add(pub.takeError());
      continue;
    }
    // Either the symbol's own flags or its section can mark it as code, so a public without flags
    // in an executable section is taken, while one in a data section is left out.
    const bool code = (static_cast<std::uint32_t>(pub->Flags) &
                       static_cast<std::uint32_t>(cv::PublicSymFlags::Function | cv::PublicSymFlags::Code)) != 0 ||
                      sections.IsCode(pub->Segment);
    const std::optional<std::uint64_t> rva = sections.Rva(pub->Segment, pub->Offset);
    if (!code || !rva || pub->Name.empty()) continue;
    module->publics.push_back({*rva, DisplayName(pub->Name), pub->Name.startswith("__imp_") ? 1 : 0});
  }
  if (damaged) problems->Add("the public symbol records are damaged");
}

}  // namespace

// Needs only the information stream, so it can test a candidate PDB without reading its symbols.
// |identity| is written only on success.
bool ReadPdbIdentity(const std::string& path, PdbIdentity* identity, std::string* error) {
  OpenPdb pdb;
  if (!pdb.Open(path, error)) return false;
  auto info = pdb.file().getPDBInfoStream();
  if (!info) {
    *error = path + ": no PDB information stream: " + ErrorText(info.takeError());
    return false;
  }
  const cv::GUID guid = info->getGuid();
  // Copied byte for byte in stored order, which lets the caller compare it directly with the GUID
  // in the image's CodeView record.
  std::copy(std::begin(guid.Guid), std::end(guid.Guid), identity->guid.begin());
  identity->age = info->getAge();
  return true;
}

bool ReadPdbSymbols(const std::string& path, bool inlines, SymbolModule* module, Diagnostics* diagnostics,
                    std::string* error) {
  OpenPdb pdb;
  if (!pdb.Open(path, error)) return false;
  pdb::PDBFile& file = pdb.file();
  auto dbi = file.getPDBDbiStream();
  if (!dbi) {
    *error = path + ": no DBI stream: " + ErrorText(dbi.takeError());
    return false;
  }
  Problems problems;
  const SectionMap sections(*dbi);
  // Asking first whether a stream exists keeps an absent one from being counted as a problem; only
  // one that is there and fails to load is.
  pdb::PDBStringTable* strings = file.hasPDBStringTable() ? OrNull(file.getStringTable(), &problems) : nullptr;
  pdb::TpiStream* ipi = file.hasPDBIpiStream() ? OrNull(file.getPDBIpiStream(), &problems) : nullptr;
  pdb::TpiStream* tpi = file.hasPDBTpiStream() ? OrNull(file.getPDBTpiStream(), &problems) : nullptr;
  InlineeNames names(ipi, tpi);
  const pdb::DbiModuleList& compilands = dbi->modules();
  for (std::uint32_t i = 0; i < compilands.getModuleCount(); ++i) {
    const pdb::DbiModuleDescriptor descriptor = compilands.getModuleDescriptor(i);
    const std::uint16_t index = descriptor.getModuleStreamIndex();
    // This index marks a compiland that has no stream, thus no symbols or lines to read.
    if (index == pdb::kInvalidStreamIndex) continue;
    auto data = file.safelyCreateIndexedStream(index);
    if (!data) {
      problems.Add(data.takeError());
      continue;
    }
    pdb::ModuleDebugStreamRef stream(descriptor, std::move(*data));
    if (llvm::Error failure = stream.reload()) {
      problems.Add(std::move(failure));
      continue;
    }
    // A fresh reader for each compiland, because checksum offsets and inlinee indices looked up in
    // its tables hold only within that compiland. The inlinee names are shared by all of them.
    CompilandReader(stream, strings, sections, &names, inlines, module, &problems).Read();
  }
  if (file.hasPDBSymbolStream()) ReadPublics(file, sections, module, &problems);
  if (problems.count > 0) {
    diagnostics->Warn(path + ": " + std::to_string(problems.count) + " parts of the PDB could not be read; the first: " +
                      problems.first);
  }
  return true;
}

}  // namespace zq::dump_syms
