#include "collector/symbol_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "collector/private_directory.h"
#include "collector/report_store.h"

namespace zq::collector {
namespace {

constexpr char kTemporarySuffix[] = ".sym.part";
constexpr std::size_t kTemporaryNameDigits = 32;

bool IsTemporaryName(std::string_view name) {
  const std::string_view suffix = kTemporarySuffix;
  return name.size() == 1 + kTemporaryNameDigits + suffix.size() && name[0] == '.' &&
         name.ends_with(suffix) && IsReportId(name.substr(1, kTemporaryNameDigits));
}

std::string SizeText(std::uint64_t bytes) {
  return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

IncomingSymbolFile::IncomingSymbolFile(SymbolStore* store, std::filesystem::path temporary,
                                       std::FILE* file)
    : store_(store), temporary_(std::move(temporary)), file_(file) {}

IncomingSymbolFile::~IncomingSymbolFile() { Abort(); }

bool IncomingSymbolFile::Fail(Failure failure, std::string why) {
  if (failure_ == Failure::kNone) {
    failure_ = failure;
    why_ = std::move(why);
  }
  Abort();
  return false;
}

void IncomingSymbolFile::Abort() {
  if (done_) return;
  done_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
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
  if (size > store_->max_file_bytes() - size_) {
    return Fail(Failure::kTooLarge, "the symbol file is larger than " + SizeText(store_->max_file_bytes()));
  }
  if (std::memchr(data, 0, size) != nullptr) {
    return Fail(Failure::kNotSymbols, "not a text symbol file: it holds a NUL byte");
  }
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
  done_ = true;
  *module = *module_;
  return true;
}

SymbolStore::SymbolStore(std::filesystem::path directory, std::uint64_t max_file_bytes)
    : directory_(std::move(directory)), max_file_bytes_(max_file_bytes) {}

bool SymbolStore::Open(std::string* why) {
  if (!OpenPrivateDirectory(directory_, "symbol directory", why)) return false;
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    if (IsTemporaryName(it->path().filename().string()) && it->is_regular_file(error)) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& path : leftovers) std::filesystem::remove(path, error);
  return true;
}

std::unique_ptr<IncomingSymbolFile> SymbolStore::Begin(std::string* why) {
  const auto temporary = directory_ / ("." + NewReportId() + kTemporarySuffix);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    *why = "cannot create a symbol file in " + directory_.string() + ": " + std::strerror(errno);
    if (fd >= 0) {
      close(fd);
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
    return nullptr;
  }
  return std::unique_ptr<IncomingSymbolFile>(new IncomingSymbolFile(this, temporary, file));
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
  struct stat status{};
  return stat(SymbolPath(module).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool SymbolStore::Store(const std::filesystem::path& temporary, const SymbolModule& module,
                        std::string* why) {
  const auto file_dir = directory_ / module.debug_file;
  const auto id_dir = file_dir / module.debug_id;
  bool file_dir_created = false, id_dir_created = false;
  if (!MakePrivateSubdirectory(file_dir, &file_dir_created) ||
      !MakePrivateSubdirectory(id_dir, &id_dir_created)) {
    *why = "cannot create the symbol directories " + module.debug_file + "/" + module.debug_id + ": " + std::strerror(errno);
  } else if (rename(temporary.c_str(), SymbolPath(module).c_str()) != 0) {
    *why = "cannot store the symbol file " + SymbolRelativePath(module) + ": " + std::strerror(errno);
  } else {
    ++generation_;
    if (stored_) stored_(module);
    return true;
  }
  // Directories made for nothing go again (unless another file came in).
  if (id_dir_created) rmdir(id_dir.c_str());
  if (file_dir_created) rmdir(file_dir.c_str());
  return false;
}

}  // namespace zq::collector
