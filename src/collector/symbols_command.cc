/*
 * Finds binaries and symbol files under the given paths, asks the collector which of their modules
 * it lacks, and uploads those. Run checks the token and URL first, then gathers candidates, asks
 * about them in one request, and makes and sends each missing symbol file. Binaries go through
 * zq_dump_syms once for the module and again for the full text, so the full dump is made for
 * missing modules alone. A failed path or upload is counted and the run goes on; that count then
 * decides the exit code.
 */
#include "collector/symbols_command.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <httplib.h>

#include "collector/bounded_child.h"
#include "collector/program_search.h"
#include "collector/symbol_check.h"
#include "collector/symbol_file.h"

namespace zq::collector {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "Usage: zq_crash_symbols upload --url URL [--token-file FILE] [--dump-syms PATH]\n"
    "                               [--max-symbol-mib N] PATH...\n"
    "Sends the Breakpad symbol files of the binaries under each PATH (files, or\n"
    "folders walked in full) to the collector at URL, only those it lacks:\n"
    "ELF executables and shared objects and PE images through zq_dump_syms, and\n"
    "symbol files (.sym) as they are.\n"
    "  --url URL          the collector (http or https), e.g. http://127.0.0.1:8723\n"
    "  --token-file FILE  a private file holding a token of the symbols scope\n"
    "  --dump-syms PATH   zq_dump_syms (default: the one beside this program,\n"
    "                     else the first on PATH)\n"
    "  --max-symbol-mib N the most MiB of one symbol file (default 512)\n"
    "Exit code: 0 every module is on the collector, 1 some failed, 2 bad usage.\n";

// The most bytes of a token file, and of an answer read from the collector.
constexpr std::size_t kMaxTokenFileBytes = 4096;
constexpr std::size_t kMaxAnswerBytes = kMaxSymbolCheckBytes;

struct Options {
  std::string url;
  std::string token_file;
  std::string dump_syms;
  int max_symbol_mib = 512;
  std::vector<std::string> paths;
};

// What a file is, by its first bytes.
enum class FileKind { kOther, kElf, kPe, kSymbols };

// One module to make sure of, and where it comes from.
struct Candidate {
  std::string path;
  // Decides whether Upload reads the file as it is or runs zq_dump_syms on it.
  FileKind kind;
  SymbolModule module;
};

// Made for a single Run: candidates_, failed_ and skipped_ add up over it and are not reset.
class Command final {
 public:
  Command(Options options, std::FILE* out, std::FILE* err) : options_(std::move(options)), out_(out), err_(err) {}

  int Run() {
    std::string why;
    // Both are settled before any of the given paths is looked at, and a failure here counts as
    // bad usage.
    if (!ReadToken(&why) || !Connect(&why)) {
      Say(err_, why);
      return 2;
    }
    // May stay empty: that matters once a binary turns up, and a run over .sym files alone works
    // without the program.
    if (options_.dump_syms.empty()) options_.dump_syms = FindProgramBesideOrOnPath("zq_dump_syms");
    for (const std::string& path : options_.paths) Collect(path);
    // Keyed by debug file and id, so a module found at two paths is asked about once and sent from
    // the path found first. The pointers aim into candidates_, which must not grow from here on.
    std::map<std::pair<std::string, std::string>, const Candidate*> modules;
    for (const Candidate& candidate : candidates_) {
      modules.emplace(std::make_pair(candidate.module.debug_file, candidate.module.debug_id), &candidate);
    }
    std::vector<const Candidate*> missing;
    // With no modules there is nothing to ask; the summary is still printed, and the exit code
    // depends on failed_.
    if (!modules.empty() && !AskMissing(modules, &missing, &why)) {
      Say(err_, "cannot ask " + options_.url + " which symbols it lacks: " + why);
      return 1;
    }
    std::size_t uploaded = 0, number = 0;
    for (const Candidate* candidate : missing) {
      ++number;
      std::uint64_t bytes = 0;
      const std::string name = candidate->module.debug_file + " " + candidate->module.debug_id;
      if (Upload(*candidate, &bytes, &why)) {
        ++uploaded;
        std::fprintf(out_, "[%zu/%zu] %s: uploaded (%.1f KiB) from %s\n", number, missing.size(), name.c_str(),
                     static_cast<double>(bytes) / 1024, candidate->path.c_str());
      } else {
        ++failed_;
        std::fprintf(out_, "[%zu/%zu] %s: failed\n", number, missing.size(), name.c_str());
        Say(err_, candidate->path + ": " + why);
      }
      std::fflush(out_);
    }
    std::fprintf(out_, "zq_crash_symbols: %zu modules: %zu uploaded, %zu already there, %zu failed (%zu other files skipped)\n",
                 modules.size(), uploaded, modules.size() - missing.size(), failed_, skipped_);
    // Failures while collecting count here too; skipped files do not.
    return failed_ == 0 ? 0 : 1;
  }

 private:
  void Say(std::FILE* stream, const std::string& line) const {
    std::fprintf(stream, "zq_crash_symbols: %s\n", line.c_str());
    std::fflush(stream);
  }

  bool ReadToken(std::string* why) {
    if (options_.token_file.empty()) return true;
    // O_NOFOLLOW turns down a link as the last path component, and O_NONBLOCK keeps a FIFO from
    // hanging the open. The checks below use the descriptor, so they hold for the very file that
    // is read.
    const int fd = open(options_.token_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot open token file " + options_.token_file + ": " + std::strerror(errno);
      return false;
    }
    // Zeroed, so a failed fstat ends up reported as not a regular file.
    struct stat status {};
    // One byte more than the limit: a read of 4097 bytes shows that the file is too large.
    char buffer[kMaxTokenFileBytes + 1];
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0) {
      got = read(fd, buffer, sizeof buffer);
    }
    close(fd);
    if (!S_ISREG(status.st_mode)) {
      *why = "token file " + options_.token_file + " is not a regular file";
    } else if ((status.st_mode & 077) != 0) {
      *why = "token file " + options_.token_file + " may be read by others: chmod 600 it";
    } else if (got < 0 || static_cast<std::size_t>(got) > kMaxTokenFileBytes) {
      *why = "token file " + options_.token_file + " cannot be read or is larger than 4 KiB";
    } else {
      // White space around the token goes, such as a final line feed. A space or line break left
      // inside means more than one word, and the file is refused.
      std::string_view text(buffer, static_cast<std::size_t>(got));
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      token_ = text;
      if (!token_.empty() && token_.find_first_of(" \t\r\n") == std::string::npos) return true;
      *why = "token file " + options_.token_file + " holds no single token";
    }
    return false;
  }

  // The client of the collector that --url names, and the path its routes
  // sit under.
  bool Connect(std::string* why) {
    std::string url = options_.url;
    const std::size_t scheme = url.find("://");
    const std::string scheme_name = scheme == std::string::npos ? "" : url.substr(0, scheme);
    if (scheme_name != "http" && scheme_name != "https") {
      *why = "--url " + options_.url + " is not an http or https URL";
      return false;
    }
    // Starts past the :// so that its slashes are not taken for the path. The client gets scheme,
    // host and port alone, and the rest becomes prefix_. A path of /zq/symbols leaves /zq and a
    // bare / leaves nothing, so routes can be appended directly.
    const std::size_t path = url.find('/', scheme + 3);
    if (path != std::string::npos) {
      prefix_ = url.substr(path);
      url.resize(path);
    }
    // The upload URL of symbol files names the same collector.
    if (prefix_.ends_with("/symbols")) prefix_.resize(prefix_.size() - 8);
    while (prefix_.ends_with("/")) prefix_.pop_back();
    client_ = std::make_unique<httplib::Client>(url);
    if (!client_->is_valid()) {
      *why = "--url " + options_.url + " names no collector this program can reach";
      return false;
    }
    client_->set_connection_timeout(std::chrono::seconds(10));
    client_->set_read_timeout(std::chrono::seconds(300));
    client_->set_write_timeout(std::chrono::seconds(300));
    return true;
  }

  // Whatever cannot be opened, is a link or is not a regular file counts as kOther, as do files
  // too short for the checks.
  FileKind KindOf(const std::string& path) const {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileKind::kOther;
    struct stat status {};
    unsigned char head[64] = {};
    ssize_t got = 0;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) got = pread(fd, head, sizeof head, 0);
    close(fd);
    if (got >= 18 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
      // Byte 5 gives the byte order, 2 being big-endian, and the type sits at offset 16, hence the
      // 18 bytes asked for. A little-endian shared object has 03 00 there, which gives 3;
      // relocatable objects and core files give other values and are not taken.
      const unsigned type = head[5] == 2 ? (head[16] << 8 | head[17]) : (head[16] | head[17] << 8);
      return type == 2 || type == 3 ? FileKind::kElf : FileKind::kOther;  // ET_EXEC, ET_DYN
    }
    // Just the mark of the DOS header is looked at; whether a PE image follows is for zq_dump_syms
    // to find out.
    if (got >= 64 && head[0] == 'M' && head[1] == 'Z') return FileKind::kPe;
    if (got >= 7 && std::memcmp(head, "MODULE ", 7) == 0) return FileKind::kSymbols;
    return FileKind::kOther;
  }

  // Each run of zq_dump_syms gets 30 minutes and, outside a sanitizer build, 16 GiB of memory; the
  // caller sets the limit on its output.
  ChildLimits Limits(std::size_t max_output) const {
    ChildLimits limits;
    limits.timeout_ms = 1800000;
    limits.max_memory_bytes = 16ull << 30;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's zq_dump_syms reserves terabytes of shadow memory.
    limits.max_memory_bytes = RLIM_INFINITY;
#endif
    limits.max_output_bytes = max_output;
    limits.max_error_bytes = 4096;
    return limits;
  }

  // The module of |path|, read from its first line or by zq_dump_syms.
  std::optional<SymbolModule> ModuleOf(const std::string& path, FileKind kind, std::string* why) const {
    std::string first_line;
    if (kind == FileKind::kSymbols) {
      // One byte over the limit, so that a longer first line still reaches ParseModuleLine as too
      // long rather than cut to a fitting size.
      if (!ReadBounded(path, kMaxModuleLineBytes + 1, false, &first_line, why)) return std::nullopt;
    } else {
      if (options_.dump_syms.empty()) {
        *why = "no zq_dump_syms (give --dump-syms)";
        return std::nullopt;
      }
      // Just the first line is used, so a little room beyond it is enough. Upload runs the program
      // again without -i for the full text.
      const ChildLimits limits = Limits(kMaxModuleLineBytes + 4096);
      const ChildResult result = RunBoundedChild({options_.dump_syms, "-i", "-q", path}, limits);
      const std::string failure = DescribeChildFailure(result, limits);
      if (!failure.empty()) {
        *why = "zq_dump_syms: " + failure;
        return std::nullopt;
      }
      first_line = result.output;
    }
    first_line = first_line.substr(0, first_line.find('\n'));
    return ParseModuleLine(first_line, why);
  }

  // The first |limit| bytes of |path| (all of it when shorter); with
  // |whole|, a file longer than |limit| is refused. False with the reason
  // when it cannot be opened or read.
  static bool ReadBounded(const std::string& path, std::size_t limit, bool whole, std::string* content,
                          std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *why = std::string("cannot open: ") + std::strerror(errno);
      return false;
    }
    // Starts at no more than 1 MiB and doubles as it fills, so a large limit costs memory for
    // large files alone: a file of 3 MiB under a limit of 512 goes through sizes of 1, 2 and 4 MiB
    // and is cut back to 3.
    content->assign(std::min<std::size_t>(limit, 1 << 20), '\0');
    std::size_t filled = 0;
    ssize_t got = 0;
    while (filled < limit) {
      if (filled == content->size()) content->resize(std::min(limit, content->size() * 2));
      got = read(fd, content->data() + filled, content->size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    // Taken before the next read and close can change errno.
    const int read_error = got < 0 ? errno : 0;
    char extra;
    // A full buffer does not tell whether the file ends there; one more byte does. A file of
    // exactly the limit passes.
    const bool longer = filled == limit && read(fd, &extra, 1) == 1;
    close(fd);
    content->resize(filled);
    if (read_error != 0) {
      *why = std::string("cannot read: ") + std::strerror(read_error);
      return false;
    }
    if (whole && longer) {
      *why = "larger than " + std::to_string(limit >> 20) + " MiB";
      return false;
    }
    return true;
  }

  void Collect(const std::string& path) {
    std::error_code error;
    // Does not follow links, so a named link goes on to Consider, where KindOf refuses to open it
    // and it becomes an error, even when it leads to a folder.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) {
      ++failed_;
      Say(err_, path + ": no such file or folder");
      return;
    }
    if (fs::is_directory(status)) {
      // Links to folders are not entered, so the walk cannot loop, and folders without permission
      // are passed over silently. The error_code forms report a failure instead of throwing.
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // The link check is needed as well, since is_regular_file looks at a link's target.
        if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
        Consider(it->path().string(), false);
      }
      // The walk stopped early; candidates found until then are still uploaded.
      if (error) {
        ++failed_;
        Say(err_, path + ": cannot walk the folder: " + error.message());
      }
      return;
    }
    Consider(path, true);
  }

  // |named|: given on the command line, where a file that is no binary is
  // an error rather than skipped.
  void Consider(const std::string& path, bool named) {
    const FileKind kind = KindOf(path);
    if (kind == FileKind::kOther) {
      if (named) {
        ++failed_;
        Say(err_, path + ": neither an ELF executable or shared object, a PE image nor a symbol file");
      } else {
        ++skipped_;
      }
      return;
    }
    std::string why;
    // A file that looked right by its first bytes but gives no module is a failure, even when it
    // was found in a folder.
    std::optional<SymbolModule> module = ModuleOf(path, kind, &why);
    if (!module) {
      ++failed_;
      Say(err_, path + ": " + why);
      return;
    }
    candidates_.push_back({path, kind, std::move(*module)});
  }

  // Sends |request| with the token; the answer's body, bounded.
  httplib::Result Send(httplib::Request request, std::string* body) {
    if (!token_.empty()) request.set_header("Authorization", "Bearer " + token_);
    // Returning false over the limit makes the send fail, which bounds the memory an answer can
    // take. The string behind body must live until send returns.
    request.content_receiver = [body](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      if (body->size() + size > kMaxAnswerBytes) return false;
      body->append(data, size);
      return true;
    };
    return client_->send(request);
  }

  // Gives the library's error when no answer came, else the status and up to 200 bytes of the
  // answer's first line, such as HTTP 413: upload larger than 1 MiB.
  static std::string Failure(const httplib::Result& result, const std::string& body) {
    if (!result) return httplib::to_string(result.error());
    std::string text = body.substr(0, body.find('\n'));
    return "HTTP " + std::to_string(result->status) + (text.empty() ? "" : ": " + text.substr(0, 200));
  }

  bool AskMissing(const std::map<std::pair<std::string, std::string>, const Candidate*>& modules,
                  std::vector<const Candidate*>* missing, std::string* why) {
    httplib::Request request;
    request.method = "POST";
    request.path = prefix_ + kSymbolCheckPath;
    request.set_header("Content-Type", "text/plain");
    // The id goes first because it holds no space while a debug file may: ABCDEF01 Zq Demo.PDB is
    // split at its first space when the answer is read below.
    for (const auto& [key, candidate] : modules) request.body += key.second + " " + key.first + "\n";
    std::string answer;
    const httplib::Result result = Send(std::move(request), &answer);
    if (!result || result->status != 200) {
      *why = Failure(result, answer);
      return false;
    }
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const auto found = modules.find({line.substr(space + 1), line.substr(0, space)});
      // Lines about modules that were not asked for are ignored.
      if (found != modules.end()) missing->push_back(found->second);
    }
    return true;
  }

  bool Upload(const Candidate& candidate, std::uint64_t* bytes, std::string* why) {
    // Cast before the shift, as 4096 MiB does not fit an int.
    const std::size_t max_bytes = static_cast<std::size_t>(options_.max_symbol_mib) << 20;
    std::string content;
    if (candidate.kind == FileKind::kSymbols) {
      if (!ReadBounded(candidate.path, max_bytes, true, &content, why)) return false;
    } else {
      const ChildLimits limits = Limits(max_bytes);
      ChildResult result = RunBoundedChild({options_.dump_syms, "-q", candidate.path}, limits);
      const std::string failure = DescribeChildFailure(result, limits);
      if (!failure.empty()) {
        *why = "zq_dump_syms: " + failure;
        return false;
      }
      // A text cut off at the limit would still begin with a valid MODULE line and could be stored
      // as if whole.
      if (result.output_truncated) {
        *why = "its symbol file is larger than " + std::to_string(options_.max_symbol_mib) + " MiB";
        return false;
      }
      content = std::move(result.output);
    }
    // The file must still be the module the collector was asked about.
    std::string ignored;
    // A rebuild since the question was asked can give another id, and the upload would then store
    // a module that nobody asked about.
    const auto module = ParseModuleLine(content.substr(0, content.find('\n')), &ignored);
    if (!module || module->debug_id != candidate.module.debug_id || module->debug_file != candidate.module.debug_file) {
      *why = "the file changed while it was read";
      return false;
    }
    httplib::Request request;
    request.method = "POST";
    request.path = prefix_ + "/symbols";
    request.set_header("Content-Type", "text/plain");
    *bytes = content.size();
    // The size is noted before this, since the string no longer holds the text once it is moved.
    request.body = std::move(content);
    std::string answer;
    const httplib::Result result = Send(std::move(request), &answer);
    if (!result || result->status != 200) {
      *why = Failure(result, answer);
      return false;
    }
    return true;
  }

  Options options_;
  std::FILE* out_;
  std::FILE* err_;
  std::string token_;
  // Empty, or begins with a slash and does not end with one.
  std::string prefix_;
  std::unique_ptr<httplib::Client> client_;
  std::vector<Candidate> candidates_;
  std::size_t failed_ = 0;
  std::size_t skipped_ = 0;
};

// The error must be empty on entry, as the final result is whether it still is.
bool ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* error) {
  if (arguments.empty() || arguments[0] != "upload") {
    *error = arguments.empty() ? "no command (upload)" : "unknown command " + arguments[0];
    return false;
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string name = arguments[i], value;
    // An argument without two leading dashes is a path, wherever it stands among the options.
    if (!name.starts_with("--")) {
      options->paths.push_back(name);
      continue;
    }
    // Takes --url=X and --url X alike. The split is at the first equals sign, so a value may hold
    // more of them; a missing or empty value is refused below.
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    if (name == "--url") {
      options->url = value;
    } else if (name == "--token-file") {
      options->token_file = value;
    } else if (name == "--dump-syms") {
      options->dump_syms = value;
    } else if (name == "--max-symbol-mib") {
      // The whole value must be a number: 512x stops at the x and is refused, as are 0, 4097 and
      // numbers too large for an int.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options->max_symbol_mib);
      if (ec != std::errc() || end != value.data() + value.size() || options->max_symbol_mib < 1 ||
          options->max_symbol_mib > 4096) {
        *error = "--max-symbol-mib " + value + " is not a number of MiB 1..4096";
        return false;
      }
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  if (options->url.empty()) *error = "--url is needed";
  // Replaces the message about --url when both are missing.
  if (options->paths.empty()) *error = "no file or folder to upload";
  return error->empty();
}

}  // namespace

int SymbolsCommandMain(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  // Help is recognised as the first argument alone, before the command is looked at.
  if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kUsage, out);
    return 0;
  }
  Options options;
  std::string error;
  if (!ParseOptions(arguments, &options, &error)) {
    std::fprintf(err, "zq_crash_symbols: %s (see --help)\n", error.c_str());
    return 2;
  }
  return Command(std::move(options), out, err).Run();
}

}  // namespace zq::collector
