/*
 * Receives symbol files piece by piece and moves each into its module's directory once it is
 * complete and its first line has parsed. Begin creates a hidden temporary file and hands out the
 * receiver; Append checks and writes, and Finish closes the file and has the store rename it into
 * place. A refusal at any step goes through one failure path that records the reason and removes
 * the temporary file. The receiver keeps a plain pointer to its store and uses its descriptor even
 * on destruction, so the store must be open before Begin and outlive its receivers.
 */
#include "collector/symbol_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "collector/private_directory.h"
#include "collector/report_store.h"

namespace zq::collector {
namespace {

constexpr char kTemporarySuffix[] = ".sym.part";
constexpr std::size_t kTemporaryNameDigits = 32;

// The name must match in full: 1 dot, 32 id characters and the 9 of the suffix, 42 in all. Startup
// cleaning deletes what this accepts, so loosening it would put other files at risk.
bool IsTemporaryName(std::string_view name) {
  const std::string_view suffix = kTemporarySuffix;
  return name.size() == 1 + kTemporaryNameDigits + suffix.size() && name[0] == '.' &&
         name.ends_with(suffix) && IsReportId(name.substr(1, kTemporaryNameDigits));
}

// The name of |module|'s symbol file in its directory.
std::string SymbolFileName(const SymbolModule& module) {
  const std::string path = SymbolRelativePath(module);
  return path.substr(path.rfind('/') + 1);
}

std::string SizeText(std::uint64_t bytes) {
  // Whole MiB are shortened, so 1073741824 reads "1024 MiB"; 1500000 stays "1500000 bytes" rather
  // than being rounded.
  return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

IncomingSymbolFile::IncomingSymbolFile(SymbolStore* store, std::string temporary, std::FILE* file)
    : store_(store), temporary_(std::move(temporary)), file_(file) {}

IncomingSymbolFile::~IncomingSymbolFile() { Abort(); }

// Keeps the first reason when called again. The reason is set before Abort, which would otherwise
// record the file as abandoned. Returns false so that callers can return its result directly.
bool IncomingSymbolFile::Fail(Failure failure, std::string why) {
  if (failure_ == Failure::kNone) {
    failure_ = failure;
    why_ = std::move(why);
  }
  Abort();
  return false;
}

// Runs at most once: |done_| is also set by a successful Finish, so the destructor then leaves the
// stored file alone. |file_| may already be null here, because Finish closes it before storing.
void IncomingSymbolFile::Abort() {
  if (done_) return;
  done_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  unlinkat(store_->directory_fd(), temporary_.c_str(), 0);
  if (failure_ == Failure::kNone) {
    failure_ = Failure::kStorage;
    why_ = "the symbol file was abandoned";
  }
}

bool IncomingSymbolFile::ReadFirstLine(std::string_view piece) {
  const auto end = piece.find('\n');
  const std::string_view line = piece.substr(0, end);
  // One byte more for a CR before the line feed.
  if (first_line_.size() + line.size() > kMaxModuleLineBytes + 1) {
    return Fail(Failure::kNotSymbols, "not a text symbol file: its first line is longer than " +
                                          std::to_string(kMaxModuleLineBytes >> 10) + " KiB");
  }
  // The line may arrive over several pieces, so it is gathered here until a line feed turns up;
  // the length test above bounds this buffer at 4097 bytes.
  first_line_.append(line);
  if (end == std::string_view::npos) return true;
  std::string why;
  module_ = ParseModuleLine(first_line_, &why);
  if (!module_) return Fail(Failure::kNotSymbols, "not a text symbol file: " + why);
  return true;
}

bool IncomingSymbolFile::Append(const char* data, std::size_t size) {
  if (done_) return false;
  if (size == 0) return true;
  // Compared by subtraction because |size_| + |size| could overflow. |size_| never exceeds the
  // limit, so the difference cannot wrap; a file of exactly the limit is accepted.
  if (size > store_->max_file_bytes() - size_) {
    return Fail(Failure::kTooLarge, "the symbol file is larger than " + SizeText(store_->max_file_bytes()));
  }
  if (std::memchr(data, 0, size) != nullptr) {
    return Fail(Failure::kNotSymbols, "not a text symbol file: it holds a NUL byte");
  }
  // Once |module_| is set, later pieces skip the line parsing. It runs before the write, so a
  // piece that completes a bad first line is not written.
  if (!module_ && !ReadFirstLine(std::string_view(data, size))) return false;
  if (std::fwrite(data, 1, size, file_) != size) {
    return Fail(Failure::kStorage, "cannot write the symbol file in the storage");
  }
  size_ += size;
  return true;
}

bool IncomingSymbolFile::Finish(SymbolModule* module, std::string* why) {
  const auto failed = [&] {
    *why = why_;
    return false;
  };
  if (done_) return failed();
  if (size_ == 0) {
    Fail(Failure::kNotSymbols, "the symbol file is empty");
    return failed();
  }
  if (!module_) {
    // A file of one line without its line feed.
    std::string parse_why;
    module_ = ParseModuleLine(first_line_, &parse_why);
    if (!module_) {
      Fail(Failure::kNotSymbols, "not a text symbol file: " + parse_why);
      return failed();
    }
  }
  // fclose flushes what stdio still buffers, so a full disk may show up only here. |file_| is
  // cleared even on failure, since the stream is gone either way and Abort would close it a second
  // time.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    Fail(Failure::kStorage, "cannot write the symbol file in the storage");
    return failed();
  }
  std::string store_why;
  if (!store_->Store(temporary_, *module_, &store_why)) {
    Fail(Failure::kStorage, std::move(store_why));
    return failed();
  }
  // Set only after the rename, so that a failed Store still gets its temporary file removed
  // through Fail.
  done_ = true;
  *module = *module_;
  return true;
}

SymbolStore::SymbolStore(std::filesystem::path directory, std::uint64_t max_file_bytes)
    : directory_(std::move(directory)), max_file_bytes_(max_file_bytes) {}

bool SymbolStore::Open(std::string* why) {
  directory_fd_ = OpenDirectoryMadePrivate(directory_, "symbol directory", why);
  if (!directory_fd_.valid()) return false;
  // Alone: what is being received is an interrupted run's. The shared lock
  // that follows tells later collectors that this one receives files too.
  const bool alone = flock(directory_fd_.get(), LOCK_EX | LOCK_NB) == 0;
  // Holding the exclusive lock means no other collector has its shared lock, so no temporary file
  // found here is still being written by one.
  if (alone) {
    for (const auto& name : EntryNames(directory_fd_.get()).value_or(std::vector<std::string>())) {
      struct stat status{};
      if (IsTemporaryName(name) && fstatat(directory_fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode)) {
        unlinkat(directory_fd_.get(), name.c_str(), 0);
      }
    }
  }
  // Replaces the exclusive lock, if held, with a shared one. Where another collector is still
  // cleaning, this waits until it is done, so files begun after Open are not swept away by it.
  flock(directory_fd_.get(), LOCK_SH);
  return true;
}

std::unique_ptr<IncomingSymbolFile> SymbolStore::Begin(std::string* why) {
  std::string temporary = "." + NewReportId() + kTemporarySuffix;
  const int fd = openat(directory_fd_.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    *why = "cannot create a symbol file in " + directory_.string() + ": " + std::strerror(errno);
    // The message is built before this cleanup because close and unlinkat may change errno. A
    // descriptor that fdopen did not take over still has to be closed here.
    if (fd >= 0) {
      close(fd);
      unlinkat(directory_fd_.get(), temporary.c_str(), 0);
    }
    return nullptr;
  }
  // The constructor is private and open to this class as a friend, which std::make_unique is not.
  return std::unique_ptr<IncomingSymbolFile>(new IncomingSymbolFile(this, std::move(temporary), file));
}

std::filesystem::path SymbolStore::SymbolPath(const SymbolModule& module) const {
  return directory_ / SymbolRelativePath(module);
}

bool SymbolStore::HasSymbols(const std::string& debug_file, const std::string& debug_id) const {
  auto id = NormalizedDebugId(debug_id);
  if (!id || !IsDebugFileName(debug_file)) return false;
  SymbolModule module;
  module.debug_file = debug_file;
  module.debug_id = std::move(*id);
  const platform::ScopedFile file_dir = OpenSubdirectory(directory_fd_.get(), module.debug_file);
  const platform::ScopedFile id_dir =
      file_dir.valid() ? OpenSubdirectory(file_dir.get(), module.debug_id) : platform::ScopedFile();
  // The link itself is examined, not its target, so a symbolic link in the file's place counts as
  // no symbols.
  struct stat status{};
  return id_dir.valid() &&
         fstatat(id_dir.get(), SymbolFileName(module).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

bool SymbolStore::Store(const std::string& temporary, const SymbolModule& module, std::string* why) {
  // These record which directories this call made, so that a failure removes no directory that was
  // there before.
  bool file_dir_created = false, id_dir_created = false;
  const platform::ScopedFile file_dir = OpenSubdirectory(directory_fd_.get(), module.debug_file, &file_dir_created);
  const platform::ScopedFile id_dir =
      file_dir.valid() ? OpenSubdirectory(file_dir.get(), module.debug_id, &id_dir_created) : platform::ScopedFile();
  if (!id_dir.valid()) {
    *why = "cannot create the symbol directories " + module.debug_file + "/" + module.debug_id + ": " + std::strerror(errno);
  } else if (renameat(directory_fd_.get(), temporary.c_str(), id_dir.get(), SymbolFileName(module).c_str()) != 0) {
    *why = "cannot store the symbol file " + SymbolRelativePath(module) + ": " + std::strerror(errno);
  } else {
    // Raised after the rename and before the callback, so a callback that reads the count already
    // sees this file included.
    ++generation_;
    if (stored_) stored_(module);
    return true;
  }
  // Directories made for nothing go again (unless another file came in).
  if (id_dir_created) unlinkat(file_dir.get(), module.debug_id.c_str(), AT_REMOVEDIR);
  // The inner directory goes first, because AT_REMOVEDIR fails on a directory that is not empty.
  // That same failure spares a directory another collector has filled meanwhile.
  if (file_dir_created) unlinkat(directory_fd_.get(), module.debug_file.c_str(), AT_REMOVEDIR);
  return false;
}

}  // namespace zq::collector
