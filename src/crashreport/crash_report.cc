#include "crashreport/crash_report.h"

#include "base/utf8.h"
#include "config/config_util.h"
#include "config/zq_electron_config.h"
#include "crashreport/crash_context.h"
#include "crashreport/logging.h"
#include "platform/clock.h"
#include "platform/directories.h"
#include "platform/file_io.h"

namespace zq {
namespace {

constexpr std::size_t kMaxTempPathCharacters = 259;

// Names tried after the first when a dump of that name exists already.
constexpr std::uint32_t kNameAttempts = 64;

// Creates the regular dump in |directory| under a name of its own: two
// crashes in the same millisecond must not share (and overwrite) one file.
// The name's tick count then counts on. Sets |*path|; invalid on failure.
platform::ScopedFile CreateRegularDumpFile(const std::string& directory, std::string* path) {
  const std::uint32_t tick = platform::GetTickCount32();
  for (std::uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    *path = AppendPathComponent(
        directory, RegularDumpName(GlobalCrashContext().executable_name, tick + attempt));
    bool exists = false;
    platform::ScopedFile file = platform::CreateNewFileForWriting(*path, &exists);
    if (file.valid() || !exists) return file;
  }
  return {};
}

platform::MinidumpRequest MakeRequest(std::uint32_t process_id, std::uint32_t thread_id,
                                      NativeHandleValue process, std::uint64_t exception_pointers,
                                      std::uint32_t flags,
                                      const std::vector<platform::MinidumpUserStream>& user_streams) {
  return platform::MinidumpRequest{process_id, thread_id, process, exception_pointers, flags,
                                   user_streams};
}

}  // namespace

std::string DumpTempDirectory() {
  std::string temp = platform::GetTempDirectory();
  return Utf16Length(temp) > kMaxTempPathCharacters ? std::string() : temp;
}

std::string GetDumpDirectory() {
  const std::string& configured = GlobalCrashReporterConfig().crash_dump_dir;
  if (!configured.empty()) return configured;
  return DumpTempDirectory() + GlobalCrashContext().app_name + kPathSeparator;
}

std::string RegularDumpName(std::string_view executable_name, std::uint32_t tick_count) {
  return std::string(executable_name) + "_" + std::to_string(tick_count) + ".dmp";
}

std::string FullDumpPath(std::string_view regular_path) {
  const std::size_t keep = regular_path.size() >= 4 ? regular_path.size() - 4 : 0;
  return std::string(regular_path.substr(0, keep)) + std::string(kFullDumpSuffix);
}

std::string WriteMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                          NativeHandleValue process, std::uint64_t exception_pointers,
                          const std::vector<platform::MinidumpUserStream>& user_streams) {
  const std::string directory = GetDumpDirectory();
  platform::CreateDirectories(directory);
  std::string path;
  platform::ScopedFile file = CreateRegularDumpFile(directory, &path);
  if (!file.valid()) return {};
  std::uint32_t error = 0;
  if (platform::WriteMinidumpToFile(file.get(),
                                    MakeRequest(process_id, thread_id, process, exception_pointers,
                                                platform::kRegularDumpFlags, user_streams),
                                    &error)) {
    return path;
  }
  ZQ_LOG(ERROR) << "MiniDumpWriteDump failed: " << error;
  return {};
}

std::string WriteFullMinidump(std::uint32_t process_id, std::uint32_t thread_id,
                              NativeHandleValue process, std::uint64_t exception_pointers,
                              std::string_view regular_path,
                              const std::vector<platform::MinidumpUserStream>& user_streams) {
  const std::string path = FullDumpPath(regular_path);
  platform::ScopedFile file = platform::CreateFileForWriting(path);
  if (!file.valid()) return {};
  std::uint32_t error = 0;
  const bool written = platform::WriteMinidumpToFile(
      file.get(), MakeRequest(process_id, thread_id, process, exception_pointers,
                              platform::kFullMemoryDumpFlags, user_streams),
      &error);
  std::string directory = GetDumpDirectory();
  if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) {
    directory.push_back(kPathSeparator);
  }
  // The new dump stays open while the directory is pruned.
  PruneFullMinidumps(directory, kFullDumpPattern);
  return written ? path : std::string();
}

void PruneFullMinidumps(std::string_view directory, std::string_view pattern) {
  const std::string dir(directory);
  const std::vector<platform::FoundFile> entries = platform::FindFiles(dir, pattern);
  std::string newest;
  if (!entries.empty()) {
    const platform::FoundFile* best = &entries.front();
    for (const auto& entry : entries) {
      if (entry.creation_time > best->creation_time) best = &entry;
    }
    newest = best->name;
  }
  const std::string& app_name = GlobalCrashContext().app_name;
  for (const auto& entry : platform::FindFiles(dir, pattern)) {
    if (entry.name == newest) continue;
    const std::string candidate = dir + entry.name;
    const bool ours = app_name.empty() || candidate.find(app_name) != std::string::npos;
    const bool is_dump = candidate.size() >= 5 && candidate.ends_with(".dmp");
    if (ours && is_dump) platform::DeleteFilePath(candidate);
  }
}

}  // namespace zq
