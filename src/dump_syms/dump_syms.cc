/*
 * Runs the symbol dumper from command line to exit code. DumpSymsMain parses the arguments into
 * DumpOptions, ReadModule fills a SymbolModule through the ELF or PE reader, and WriteSymbolFile
 * prints it to the given stream or to a new file. The output file is created only once reading has
 * succeeded, so a failed read leaves none behind. Warnings gathered while reading are printed
 * before any error, and records dropped while writing are reported last without changing the exit
 * code.
 */
#include "dump_syms/dump_syms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>

#include <llvm/Object/ObjectFile.h>

#include "dump_syms/elf_module.h"
#include "dump_syms/object_file.h"
#include "dump_syms/pe_module.h"
#include "dump_syms/symbol_writer.h"

namespace zq::dump_syms {
namespace {

constexpr char kUsage[] =
    "usage: zq_dump_syms [OPTIONS] BINARY [DEBUG_FILE]\n"
    "Writes the Breakpad text symbol file of BINARY to standard output: an x86-64 ELF\n"
    "file (with DWARF, or with its separate debug file), or a PE image (.exe, .dll)\n"
    "with its PDB or with DWARF (mingw-w64).\n"
    "  DEBUG_FILE             PE: its PDB (default: the one its CodeView record names,\n"
    "                         else <name>.pdb beside it); ELF: its separate debug file\n"
    "                         (default: found by build id or .gnu_debuglink)\n"
    "  -o, --output FILE      write to FILE, created new with mode 0600\n"
    "  -i, --header-only      the MODULE and INFO lines only\n"
    "  -c, --no-cfi           no STACK CFI records\n"
    "  --no-inlines           no INLINE and INLINE_ORIGIN records\n"
    "  -n, --name NAME        ELF: the module's file name in the MODULE line\n"
    "  --debug-dir DIR        ELF: look for debug files under DIR (repeatable;\n"
    "                         default /usr/lib/debug)\n"
    "  -q, --quiet            no warnings\n"
    "  --help                 this text\n"
    "  --version              the program's version\n"
    "Exit codes: 0 written (warnings say what is missing), 1 failed, 2 bad command line.\n";

// The first bytes of a PDB (an MSF 7.0 file).
constexpr char kPdbMagic[] = "Microsoft C/C++ MSF 7.00\r\n";

// An output stream's buffer over a file descriptor, unbuffered: the writer
// hands it large pieces.
class FileOutput final : public std::streambuf {
 public:
  // Does not own the descriptor: DumpSymsMain opens and closes it.
  explicit FileOutput(int fd) : fd_(fd) {}
  // The errno of the write that failed, 0 when none did.
  int error() const { return error_; }

 protected:
  // write may take only part of the data, so the loop goes on from where it stopped. A return
  // below |size| makes the stream set its bad state, which is how the caller learns of the
  // failure.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      const ssize_t wrote = ::write(fd_, data + done, static_cast<std::size_t>(size - done));
      // Interrupted by a signal before anything was written, so the same piece is tried again.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // Saved at once, because later calls may change errno before the message is built.
        error_ = errno;
        break;
      }
      done += wrote;
    }
    return done;
  }
  // No put area is ever set, so single characters arrive here and go out as one-byte writes. An
  // eof argument carries no character and only has to be answered with something other than eof.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
  int error_ = 0;
};

bool IsPdb(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The size leaves out the literal's terminating zero, which is not compared.
  char head[sizeof kPdbMagic - 1] = {};
  file.read(head, sizeof head);
  // A file that is missing or shorter than the magic puts the stream in a failed state and so is
  // not taken for a PDB.
  return file && std::memcmp(head, kPdbMagic, sizeof head) == 0;
}

}  // namespace

bool ReadModule(const DumpOptions& options, SymbolModule* module, Diagnostics* diagnostics, std::string* error) {
  OpenedObject binary;
  if (!OpenObject(options.binary, &binary, error)) {
    // Asked only after opening has failed, to replace the general error with one that shows the
    // right order of arguments.
    if (IsPdb(options.binary)) {
      *error = options.binary + ": a PDB; give the PE image it belongs to first (zq_dump_syms app.exe app.pdb)";
    }
    return false;
  }
  if (binary.object->isELF()) return ReadElfModule(options, binary, module, diagnostics, error);
  // Whatever opened but is not ELF goes to the PE reader, which reports its own errors.
  return ReadPeModule(options, binary, module, diagnostics, error);
}

int DumpSymsMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  DumpOptions options;
  std::string output;
  bool quiet = false;
  bool custom_debug_dirs = false;
  std::vector<std::string> positional;
  auto usage_error = [&](const std::string& text) {
    err << "zq_dump_syms: " << text << "; see --help\n";
    return kDumpUsage;
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not see
    // it again. The value is not examined: "-o -q" names a file "-q".
    auto value = [&](std::string* into) {
      if (i + 1 >= arguments.size()) return false;
      *into = arguments[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return kDumpOk;
    } else if (arg == "--version") {
      out << "zq_dump_syms " << ZQ_VERSION << "\n";
      return kDumpOk;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&output) || output.empty()) return usage_error(arg + " needs a file");
    } else if (arg == "-n" || arg == "--name") {
      if (!value(&options.module_name) || options.module_name.empty()) return usage_error(arg + " needs a name");
    } else if (arg == "--debug-dir") {
      std::string dir;
      if (!value(&dir) || dir.empty()) return usage_error(arg + " needs a folder");
      // The first --debug-dir drops the default folder and later ones add to the list, so
      // "--debug-dir a --debug-dir b" searches a, then b.
      if (!custom_debug_dirs) options.debug_dirs.clear();
      custom_debug_dirs = true;
      options.debug_dirs.push_back(dir);
    } else if (arg == "-i" || arg == "--header-only") {
      options.header_only = true;
    } else if (arg == "-c" || arg == "--no-cfi") {
      options.cfi = false;
    } else if (arg == "--no-inlines") {
      options.inlines = false;
    } else if (arg == "-q" || arg == "--quiet") {
      quiet = true;
    } else if (arg == "--") {
      // Everything after "--" is positional, which lets a file name begin with a dash.
      positional.insert(positional.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      // The size test lets a lone "-" through as a positional argument.
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage_error("give one binary and at most one debug file");
  options.binary = positional[0];
  if (positional.size() == 2) options.debug_file = positional[1];

  SymbolModule module;
  Diagnostics diagnostics;
  std::string error;
  const bool read = ReadModule(options, &module, &diagnostics, &error);
  // Printed before the result is looked at, since warnings may help to explain a failed read.
  if (!quiet) {
    for (const std::string& warning : diagnostics.warnings) err << "zq_dump_syms: warning: " << warning << "\n";
  }
  if (!read) {
    err << "zq_dump_syms: error: " << error << "\n";
    return kDumpFailed;
  }

  int fd = -1;
  if (!output.empty()) {
    // O_EXCL refuses a path that already exists, so the unlink after a failed write can only
    // concern a file that this run created.
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err << "zq_dump_syms: error: cannot create " << output << ": " << std::strerror(errno) << "\n";
      return kDumpFailed;
    }
  }
  // Without -o this wraps descriptor -1 but is never written to, because the destination is then
  // |out|.
  FileOutput file_output(fd);
  std::ostream file_stream(&file_output);
  std::ostream& destination = fd >= 0 ? file_stream : out;
  const WriteSummary summary = WriteSymbolFile(&module, destination, options.header_only);
  destination.flush();
  // Closing counts as part of writing, since some file systems report a failed write only then.
  const bool written = static_cast<bool>(destination) && (fd < 0 || ::close(fd) == 0);
  if (!written) {
    // The buffer's saved error comes first; when it is 0 for a file, the close failed and errno
    // still holds its reason.
    const int code = fd >= 0 && file_output.error() != 0 ? file_output.error() : errno;
    err << "zq_dump_syms: error: writing the symbol file of " << options.binary << " failed";
    // Only a file has a known path and error code; for |out| the message ends without a reason.
    if (fd >= 0) {
      err << ": " << output << ": " << std::strerror(code);
      ::unlink(output.c_str());
    }
    err << "\n";
    return kDumpFailed;
  }
  if (!quiet) {
    if (summary.dropped_functions > 0) {
      err << "zq_dump_syms: warning: " << summary.dropped_functions
          << " functions left out: empty, or overlapping another\n";
    }
    if (summary.dropped_inlines > 0) {
      err << "zq_dump_syms: warning: " << summary.dropped_inlines
          << " inlined calls left out: outside their function or caller, or overlapping another\n";
    }
    if (summary.dropped_cfi > 0) {
      err << "zq_dump_syms: warning: " << summary.dropped_cfi
          << " call frame records left out: empty, or overlapping another\n";
    }
  }
  return kDumpOk;
}

}  // namespace zq::dump_syms
