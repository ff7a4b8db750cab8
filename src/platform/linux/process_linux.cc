#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/file_io.h"

namespace zq::platform {
namespace {

// The pid of a pidfd, from the "Pid:" line of its fdinfo; nullopt for any
// other kind of fd, a closed fd, or a process that has exited (-1).
std::optional<pid_t> PidOfPidfd(NativeHandleValue handle) {
  if (handle > static_cast<NativeHandleValue>(INT_MAX)) return std::nullopt;
  const auto info = ReadWholeFile("/proc/self/fdinfo/" + std::to_string(handle));
  if (!info) return std::nullopt;
  const auto line = info->find("\nPid:");
  if (line == std::string::npos) return std::nullopt;
  const long pid = std::strtol(info->c_str() + line + 5, nullptr, 10);
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string ExecutablePathOf(NativeHandleValue process) {
  const auto pid = PidOfPidfd(process);
  if (!pid) return {};
  char buffer[PATH_MAX];
  const ssize_t n = readlink(ProcPath(*pid, "exe").c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The most of a command line read for a name.
constexpr std::size_t kCommandLineCap = std::size_t{256} << 10;

// The process's name when its executable link cannot be read (a
// non-dumpable process of another user, or a process outside this mount
// namespace): the base name of its first argument, else its comm. Both stay
// readable; the first argument is the program's own word, so it is cut at
// NAME_MAX bytes; empty when neither names anything.
std::string NameWithoutExecutableLink(pid_t pid) {
  if (auto line = ReadWholeFile(ProcPath(pid, "cmdline"), nullptr, ReadLimits{kCommandLineCap, true})) {
    std::string first = line->substr(0, line->find('\0'));
    first = first.substr(first.rfind('/') + 1);
    if (!first.empty() && first != "." && first != "..") return first.substr(0, NAME_MAX);
  }
  std::string comm = ReadWholeFile(ProcPath(pid, "comm"), nullptr, ReadLimits{4096, true}).value_or("");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm.substr(0, comm.find('/'));
}

// Seconds since the epoch at which the system booted (btime of /proc/stat).
std::optional<long long> BootTime() {
  const auto stat = ReadWholeFile("/proc/stat");
  if (!stat) return std::nullopt;
  const auto line = stat->find("\nbtime ");
  if (line == std::string::npos) return std::nullopt;
  return std::strtoll(stat->c_str() + line + 7, nullptr, 10);
}

}  // namespace

std::optional<std::uint32_t> ProcessIdOfHandle(NativeHandleValue process) {
  const auto pid = PidOfPidfd(process);
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::string QueryExecutableFullPath(NativeHandleValue process) { return ExecutablePathOf(process); }

std::string QueryExecutableBaseName(NativeHandleValue process) {
  const std::string path = ExecutablePathOf(process);
  if (!path.empty()) return path.substr(path.rfind('/') + 1);
  const auto pid = PidOfPidfd(process);
  if (!pid) return {};
  return NameWithoutExecutableLink(*pid);
}

std::optional<std::uint64_t> QueryProcessCreationTime(NativeHandleValue process) {
  const auto pid = PidOfPidfd(process);
  if (!pid) return std::nullopt;
  const auto stat = ReadWholeFile(ProcPath(*pid, "stat"));
  const auto boot = BootTime();
  if (!stat || !boot) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: count
  // fields from the last ')' (field 2 ends there; start time is field 22).
  const auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  const char* cursor = stat->c_str() + close_paren + 1;
  for (int field = 3; field < 22; ++field) {
    cursor = std::strchr(cursor + 1, ' ');
    if (cursor == nullptr) return std::nullopt;
  }
  const unsigned long long ticks = std::strtoull(cursor + 1, nullptr, 10);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  constexpr unsigned long long kSecondsFrom1601To1970 = 11644473600ULL;
  const unsigned long long start_100ns =
      (static_cast<unsigned long long>(*boot) + kSecondsFrom1601To1970) * 10000000ULL +
      ticks * (10000000ULL / static_cast<unsigned long long>(ticks_per_second));
  return start_100ns;
}

std::string ReadProcessCommandLine(NativeHandleValue process) {
  const auto pid = PidOfPidfd(process);
  if (!pid) return {};
  auto text = ReadWholeFile(ProcPath(*pid, "cmdline"));
  if (!text) return {};
  while (!text->empty() && text->back() == '\0') text->pop_back();
  for (char& c : *text) {
    if (c == '\0') c = ' ';
  }
  return *text;
}

bool ReadProcessMemory(NativeHandleValue process, std::uint64_t address, void* buffer,
                       std::size_t size) {
  if (size == 0) return true;
  const auto pid = PidOfPidfd(process);
  if (!pid) return false;
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
  const ssize_t n = process_vm_readv(*pid, &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  // process_vm_readv may be refused (seccomp, or a partial read at a page
  // boundary); /proc/<pid>/mem reads what ptrace rules allow.
  const int fd = open(ProcPath(*pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, out + done, size - done, static_cast<off_t>(address + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return done == size;
}

}  // namespace zq::platform

namespace zq::platform {

std::optional<std::vector<ProcessEntry>> ListProcesses() {
  // Paths relative to one descriptor of /proc: each process costs one
  // readlinkat, and three calls more only when its executable is hidden.
  const int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  DIR* proc = fdopendir(proc_fd);
  if (proc == nullptr) {
    close(proc_fd);
    return std::nullopt;
  }
  std::vector<ProcessEntry> entries;
  while (const dirent* entry = readdir(proc)) {
    char* tail = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &tail, 10);
    if (tail == entry->d_name || *tail != '\0' || pid == 0 || pid > INT_MAX) continue;
    char relative[32];
    std::snprintf(relative, sizeof relative, "%lu/exe", pid);
    std::string name;
    char target[PATH_MAX];
    const ssize_t n = readlinkat(proc_fd, relative, target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      std::string_view path(target, static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
      name = path.substr(path.rfind('/') + 1);
    } else {
      // comm: at most 15 bytes and a line feed.
      std::snprintf(relative, sizeof relative, "%lu/comm", pid);
      const int comm = openat(proc_fd, relative, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (comm >= 0) {
        char text[64];
        const ssize_t got = read(comm, text, sizeof text);
        close(comm);
        if (got > 0) name.assign(text, static_cast<size_t>(got));
        while (!name.empty() && name.back() == '\n') name.pop_back();
      }
    }
    entries.push_back({static_cast<std::uint32_t>(pid), std::move(name)});
  }
  closedir(proc);
  return entries;
}

ScopedProcessHandle::~ScopedProcessHandle() {
  if (valid_) close(static_cast<int>(handle_));
}

ScopedProcessHandle::ScopedProcessHandle(ScopedProcessHandle&& other) noexcept
    : handle_(other.handle_), valid_(other.valid_) {
  other.valid_ = false;
}

ScopedProcessHandle& ScopedProcessHandle::operator=(ScopedProcessHandle&& other) noexcept {
  if (this != &other) {
    if (valid_) close(static_cast<int>(handle_));
    handle_ = other.handle_;
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

ScopedProcessHandle OpenProcessForQuery(std::uint32_t process_id) {
  if (process_id == 0 || process_id > INT_MAX) return {};
  const std::string cmdline = "/proc/" + std::to_string(process_id) + "/cmdline";
  if (access(cmdline.c_str(), R_OK) != 0) return {};
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0);
  if (fd < 0) return {};
  return ScopedProcessHandle(static_cast<NativeHandleValue>(fd));
}

}  // namespace zq::platform
