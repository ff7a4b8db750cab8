/*
 * Finds symbols for the modules named in crash dumps, downloads them from the configured servers
 * and puts them into the symbol store. WantModulesOf queues a report id; one worker thread takes
 * it, reads the dump's module ids and calls Fetch for each module, which tries the possible
 * sources in turn until one yields a symbol file for exactly that module. Files that are not yet
 * symbol text pass through an external converter first. Start has to come first, because it
 * creates the work folder used for downloads and for the markers that remember misses. The mutex
 * guards the queue, and the stop flag also cancels running downloads and conversions.
 */
#include "collector/symbol_fetcher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "collector/terminal_text.h"

namespace zq::collector {
namespace {

constexpr std::size_t kCopyBlockBytes = 1 << 16;
constexpr std::size_t kConverterErrorBytes = 4096;

// A file's descriptor, closed when it goes.
class ScopedFd final {
 public:
  // Takes over the descriptor. A negative one is accepted and means there is nothing to close, so
  // the result of a failed open can be passed straight in.
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The module ids of the dump open as |fd|; empty with |why| when it cannot
// be read.
std::vector<DumpModuleId> ReadModulesOfDump(int fd, std::string* why) {
  // An empty file is refused here because mmap fails for a length of zero. The descriptor stays
  // the caller's to close.
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    *why = "the dump cannot be read";
    return {};
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) {
    *why = std::string("the dump cannot be mapped: ") + std::strerror(errno);
    return {};
  }
  auto modules = ReadDumpModuleIds(std::span(static_cast<const std::uint8_t*>(view), size), why);
  // The view goes away here, so the returned ids must not point into it.
  munmap(view, size);
  return modules;
}

// FNV-1a of |text|, in 16 hexadecimal digits: a file name for any text.
std::string HashName(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Going through unsigned char keeps bytes above 0x7f from being sign-extended, which would
  // change the hash.
  for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// File name and id come from a dump, so both pass through TerminalSafe before they reach a log
// line or an error text.
std::string Named(const DumpModuleId& module) {
  return TerminalSafe(module.debug_file) + " " + TerminalSafe(module.debug_id);
}

}  // namespace

SymbolFetcher::SymbolFetcher(SymbolStore* store, SymbolFetchOptions options,
                             std::function<void(const std::string&)> log)
    : store_(store), options_(std::move(options)), log_(std::move(log)), work_dir_(store->directory() / ".fetch") {
  // Both option sets keep a pointer to this object's own flag, so the object must stay at its
  // address while a download or conversion runs. A cancel pointer set by the caller is replaced.
  options_.download.cancel = &stopping_;
  options_.convert.cancel = &stopping_;
  // What zq_dump_syms says when it refuses a file goes into the line.
  options_.convert.max_error_bytes = kConverterErrorBytes;
}

// Destroying a std::thread that is still joinable ends the program, so the worker is joined first.
SymbolFetcher::~SymbolFetcher() { Stop(); }

bool SymbolFetcher::enabled() const {
  return !options_.symbol_servers.empty() || !options_.debuginfod_servers.empty();
}

bool SymbolFetcher::Start(std::string* why) {
  // With no servers configured this succeeds without creating a folder or a thread.
  if (!enabled()) return true;
  for (const auto& dir : {work_dir_, work_dir_ / "misses"}) {
    struct stat status {};
    // The parent comes first in the list, as mkdir creates one level only. A folder left by an
    // earlier run is fine, and its miss markers remain valid.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "cannot create " + dir.string() + ": " + std::strerror(errno);
      return false;
    }
    // lstat does not follow links, so a symbolic link in the folder's place is refused even if it
    // leads to a folder of this user's.
    if (lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
      *why = dir.string() + " is not a folder of this user's";
      return false;
    }
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir_, error)) {
    // Removes downloads that a run cut short left behind. This must happen before the worker
    // starts, or it could delete a download in progress.
    if (entry.path().filename().string().starts_with("dl-")) std::filesystem::remove(entry.path(), error);
  }
  worker_ = std::thread([this] { Work(); });
  return true;
}

void SymbolFetcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the change cannot fall between the worker's check of its
    // condition and its going to sleep, where the notification would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  // The check lets Stop run twice, as when the destructor follows an explicit call, or without a
  // thread ever started.
  if (worker_.joinable()) worker_.join();
}

void SymbolFetcher::WantModulesOf(const std::string& id) {
  if (!enabled() || !options_.open_dump) return;
  {
    std::lock_guard lock(mutex_);
    // The insertion is tested last, so an id enters |queued_| only when it is also pushed. A
    // report is dropped silently when stopping, when the backlog is full or when it is already
    // waiting.
    if (stopping_ || queue_.size() >= kMaxFetchBacklog || !queued_.insert(id).second) return;
    queue_.push_back(id);
  }
  wake_.notify_one();
}

void SymbolFetcher::Work() {
  while (true) {
    std::string id;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over waiting work: ids still in the queue are abandoned.
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
      // Once taken, an id may be queued again, even while its modules are being fetched. The lock
      // is released before the slow part, so callers of WantModulesOf do not wait for the network.
      queued_.erase(id);
    }
    std::string why;
    // The object returned by open_dump lives until the end of this statement, so it outlasts the
    // reading of the descriptor it hands out.
    const auto modules = ReadModulesOfDump(options_.open_dump(id).get(), &why);
    if (modules.empty() && !why.empty()) log_("symbols not fetched for report " + id + ": " + why);
    for (const DumpModuleId& module : modules) {
      if (stopping_) return;
      Fetch(module);
    }
  }
}

// True only if this call stored new symbols. False also covers symbols already present, a module
// without a debug id, a recent miss and a stop.
bool SymbolFetcher::Fetch(const DumpModuleId& module) {
  if (module.debug_id.empty() || store_->HasSymbols(module.debug_file, module.debug_id) ||
      MissedRecently(module)) {
    return false;
  }
  std::vector<SymbolSource> sources;
  // Symbol servers go before debuginfod servers, each group in its configured order, and the first
  // success ends the search.
  for (const auto& server : options_.symbol_servers) {
    for (auto& source : SymbolServerSources(server, module)) sources.push_back(std::move(source));
  }
  for (const auto& server : options_.debuginfod_servers) {
    for (auto& source : DebuginfodSources(server, module)) sources.push_back(std::move(source));
  }
  if (sources.empty()) return false;
  std::string last_failure;
  for (const SymbolSource& source : sources) {
    if (stopping_) return false;
    // Without a converter only ready symbol files are of use, so other forms are not even
    // downloaded.
    if (source.form != SymbolSource::Form::kSymbolFile && options_.dump_syms.empty()) continue;
    bool missing = false;
    std::string why;
    if (TrySource(source, module, &missing, &why)) {
      log_("symbols of " + Named(module) + " fetched from " + TerminalSafe(source.url));
      return true;
    }
    // A plain 404 leaves the earlier reason in place, so the log line names the last real failure,
    // if there was one.
    if (!missing) last_failure = why;
  }
  // Sources cancelled by a stop say nothing about the servers. Recording a miss now would hold the
  // module back for the whole retry period.
  if (stopping_) return false;
  RecordMiss(module);
  // The period is shown in whole hours, rounded down: 86400 seconds give 24.
  log_("symbols of " + Named(module) + " are on no symbol server" +
       (last_failure.empty() ? std::string() : " (" + TerminalSafe(last_failure) + ")") + "; asked again in " +
       std::to_string(options_.retry_after.count() / 3600) + " h");
  return false;
}

bool SymbolFetcher::TrySource(const SymbolSource& source, const DumpModuleId& module, bool* missing,
                              std::string* why) {
  // From here on this method owns the downloaded file and has to remove it on every way out.
  const auto main_file = Download(source.url, missing, why);
  if (main_file.empty()) return false;
  std::error_code error;
  if (source.form == SymbolSource::Form::kSymbolFile) {
    const bool stored = StoreSymbolFile(main_file.string(), true, module, why);
    std::filesystem::remove(main_file, error);
    return stored;
  }
  std::vector<std::string> argv = {options_.dump_syms};
  std::filesystem::path companion;
  if (source.form == SymbolSource::Form::kPdb) {
    bool companion_missing = false;
    // A PDB is converted together with its program image, so failing to get the image fails the
    // source. If the image was simply not found, that counts as a miss, like a missing PDB.
    companion = Download(source.companion_url, &companion_missing, why);
    if (companion.empty()) {
      std::filesystem::remove(main_file, error);
      *missing = companion_missing;
      return false;
    }
    argv.insert(argv.end(), {"--", companion.string(), main_file.string()});
  } else {
    // The download has a random name, so the module's own name is passed along. The "--" keeps the
    // path after it from being read as an option.
    argv.insert(argv.end(), {"--name", module.code_file, "--", main_file.string()});
  }
  const ChildResult result = RunBoundedChild(argv, options_.convert);
  std::filesystem::remove(main_file, error);
  if (!companion.empty()) std::filesystem::remove(companion, error);
  const std::string failure = DescribeChildFailure(result, options_.convert);
  // Output cut at its limit is refused even if the converter succeeded, since it would be stored
  // as an incomplete symbol file.
  if (!failure.empty() || result.output_truncated) {
    *why = "zq_dump_syms on " + source.url + ": " + (failure.empty() ? "output over its limit" : failure);
    return false;
  }
  return StoreSymbolFile(result.output, false, module, why);
}

std::filesystem::path SymbolFetcher::Download(const std::string& url, bool* missing, std::string* why) {
  std::string name = (work_dir_ / "dl-XXXXXX").string();
  // mkstemp replaces the X's inside |name|, so from here on it holds the real path.
  const ScopedFd fd(mkstemp(name.data()));  // O_EXCL, mode 0600
  if (fd.get() < 0) {
    *why = "cannot create a download file in " + work_dir_.string() + ": " + std::strerror(errno);
    return {};
  }
  std::uint64_t bytes = 0;
  const DownloadResult result = DownloadToFile(url, fd.get(), options_.download, &bytes, why);
  // Only a not-found answer sets |missing|; timeouts, oversized bodies and other errors leave it
  // false. The partial file is removed here, so an empty path means there is nothing to clean up.
  if (result != DownloadResult::kOk) {
    *missing = result == DownloadResult::kNotFound;
    unlink(name.c_str());
    return {};
  }
  return name;
}

bool SymbolFetcher::StoreSymbolFile(const std::string& text_or_path, bool is_path, const DumpModuleId& module,
                                    std::string* why) {
  std::string head;  // the beginning, up to the MODULE line's end
  ScopedFd fd(is_path ? open(text_or_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (is_path) {
    // One byte more than the longest permitted line leaves room for its newline.
    head.resize(kMaxModuleLineBytes + 1);
    // pread leaves the file position at zero, so the copy loop below still starts with the MODULE
    // line.
    const ssize_t n = fd.get() < 0 ? -1 : pread(fd.get(), head.data(), head.size(), 0);
    if (n < 0) {
      *why = "cannot read the download of " + Named(module);
      return false;
    }
    head.resize(static_cast<std::size_t>(n));
  } else {
    head = text_or_path.substr(0, kMaxModuleLineBytes + 1);
  }
  // A server's file stands for the module asked for only: one that names
  // another would replace what that module's own upload gave.
  const auto described = ParseModuleLine(head.substr(0, head.find('\n')), why);
  if (!described) return false;
  // Both the id and the file name must match; the module's id is normalized first so that a
  // difference in notation alone does not reject the file.
  if (described->debug_id != NormalizedDebugId(module.debug_id).value_or("") ||
      described->debug_file != module.debug_file) {
    *why = "the file describes " + TerminalSafe(described->debug_file) + " " + described->debug_id +
           ", not the module asked for";
    return false;
  }
  auto incoming = store_->Begin(why);
  if (!incoming) return false;
  if (is_path) {
    std::vector<char> block(kCopyBlockBytes);
    for (ssize_t n; (n = read(fd.get(), block.data(), block.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      // A negative count is caught before the cast, which would turn it into a huge size. Zero
      // ends the loop as the end of the file.
      if (n < 0 || !incoming->Append(block.data(), static_cast<std::size_t>(n))) {
        *why = n < 0 ? "cannot read the download of " + Named(module) : incoming->why();
        return false;
      }
    }
  } else if (!incoming->Append(text_or_path.data(), text_or_path.size())) {
    *why = incoming->why();
    return false;
  }
  SymbolModule stored;
  return incoming->Finish(&stored, why);
}

std::filesystem::path SymbolFetcher::MissPath(const DumpModuleId& module) const {
  // Hashing turns any name from a dump into a single plain file name. The slash keeps pairs such
  // as "ab", "c" and "a", "bc" from giving the same text.
  return work_dir_ / "misses" / HashName(module.debug_file + "/" + module.debug_id);
}

bool SymbolFetcher::MissedRecently(const DumpModuleId& module) const {
  struct stat status {};
  // No marker means the module was never recorded as missing.
  if (lstat(MissPath(module).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
  // The marker's modification time is the time of the last miss: with a period of 24 hours, one 23
  // hours old still blocks asking and one 25 hours old does not.
  return age < options_.retry_after;
}

void SymbolFetcher::RecordMiss(const DumpModuleId& module) {
  const ScopedFd fd(open(MissPath(module).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Opening an existing marker does not change its time, so futimens sets it to now and the
  // waiting period starts again. A failure is only logged; without a fresh marker the servers may
  // be asked again sooner.
  if (fd.get() < 0 || futimens(fd.get(), nullptr) != 0) {
    log_("cannot record that no server has " + Named(module) + ": " + std::strerror(errno));
  }
}

}  // namespace zq::collector
