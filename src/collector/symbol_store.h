// The collector's directory of Breakpad text symbol files, in Breakpad's
// layout (see symbol_file.h) so that minidump_stackwalk reads it as it is:
//   <debug file>/<DEBUG ID>/<debug file>.sym   a stored symbol file
//   .<32 hex digits>.sym.part                  a file being received
// Symbol files arrive in pieces (IncomingSymbolFile) into a temporary file,
// are checked by their MODULE line as soon as it is complete, and are then
// renamed into the layout: a file of the same module is replaced at once.
// The directory is the collector user's own, and it and its subdirectories
// are private (0700), every file 0600 and created exclusively; the only
// client text in a path is a debug file name and debug id that
// ParseModuleLine accepted. Files and subdirectories are reached through the
// directory's descriptor, never through a symbolic link. Collectors may
// share the directory (each holds a shared flock on it; the one that opens
// it alone removes the files an interrupted run was receiving).
#ifndef ZQ_COLLECTOR_SYMBOL_STORE_H_
#define ZQ_COLLECTOR_SYMBOL_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/symbol_file.h"
#include "platform/file_io.h"

namespace zq::collector {

// The most bytes of one symbol file unless the store is given another limit.
inline constexpr std::uint64_t kDefaultMaxSymbolFileBytes = 1ull << 30;

class SymbolStore;

// One symbol file being received. Destroying it before a successful Finish
// removes what was written.
class IncomingSymbolFile final {
 public:
  // Why the file was refused.
  enum class Failure {
    kNone,
    kTooLarge,    // over the store's limit
    kNotSymbols,  // empty, a NUL byte, or no valid MODULE line
    kStorage,     // a write, directory or rename failed
  };

  ~IncomingSymbolFile();
  IncomingSymbolFile(const IncomingSymbolFile&) = delete;
  IncomingSymbolFile& operator=(const IncomingSymbolFile&) = delete;

  // Writes the next |size| bytes. False once the file is refused (see
  // failure() and why()); its first line is checked as soon as it is
  // complete, and refused when longer than kMaxModuleLineBytes.
  bool Append(const char* data, std::size_t size);
  // Checks and stores the file at its module's place in the layout (its
  // directories created 0700), replacing any file there; |module| is the
  // one stored. False with the reason in |why| (and failure()) otherwise,
  // when nothing of the file is left.
  bool Finish(SymbolModule* module, std::string* why);
  // Removes the file. Finish and Append fail afterwards.
  void Abort();

  Failure failure() const { return failure_; }
  const std::string& why() const { return why_; }
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

 private:
  friend class SymbolStore;
  IncomingSymbolFile(SymbolStore* store, std::string temporary, std::FILE* file);

  bool Fail(Failure failure, std::string why);
  // Takes the first line from the start of a piece; false when refused.
  bool ReadFirstLine(std::string_view piece);

  SymbolStore* store_;
  std::string temporary_;  // the file's name in the store's directory
  std::FILE* file_;
  std::uint64_t size_ = 0;
  std::string first_line_;  // until the line feed that ends it
  std::optional<SymbolModule> module_;
  Failure failure_ = Failure::kNone;
  std::string why_;
  bool done_ = false;
};

class SymbolStore final {
 public:
  // A store in |directory| taking symbol files of up to |max_file_bytes|.
  explicit SymbolStore(std::filesystem::path directory,
                       std::uint64_t max_file_bytes = kDefaultMaxSymbolFileBytes);

  // Opens the directory as OpenDirectoryMadePrivate does (created 0700 when
  // missing; refused when it is a symbolic link, another user's or shared);
  // then, unless another collector uses it too, removes the files being
  // received by an interrupted run. False with the reason in |why|.
  bool Open(std::string* why);

  const std::filesystem::path& directory() const { return directory_; }
  // The directory's descriptor, valid once Open succeeded.
  int directory_fd() const { return directory_fd_.get(); }
  std::uint64_t max_file_bytes() const { return max_file_bytes_; }

  // Starts receiving a symbol file: creates its temporary file. Null, with
  // the reason in |why|, when it cannot.
  std::unique_ptr<IncomingSymbolFile> Begin(std::string* why);

  // True when the layout holds the symbol file of |debug_file| and
  // |debug_id| (any case); false too when they cannot name one.
  bool HasSymbols(const std::string& debug_file, const std::string& debug_id) const;
  // Where the symbol file of |module| (valid) is kept (for messages: the
  // store reaches it through its descriptor).
  std::filesystem::path SymbolPath(const SymbolModule& module) const;

  // |stored| is called after each symbol file stored, on the thread that
  // stored it. Set it before files are received.
  void set_stored_callback(std::function<void(const SymbolModule&)> stored) {
    stored_ = std::move(stored);
  }
  // Counts the symbol files stored since the store was made: a walk done
  // under an older count may have lacked symbols.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  friend class IncomingSymbolFile;
  // Files the checked temporary file |temporary| at its module's place.
  bool Store(const std::string& temporary, const SymbolModule& module, std::string* why);

  std::filesystem::path directory_;
  platform::ScopedFile directory_fd_;
  std::uint64_t max_file_bytes_;
  std::function<void(const SymbolModule&)> stored_;
  std::atomic<std::uint64_t> generation_ = 0;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_STORE_H_
