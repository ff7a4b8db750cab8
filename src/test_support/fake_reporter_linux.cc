// zq_fake_reporter: stands in for zq_crash_reporter in the client's tests. It
// checks what it inherited from the crashed process and writes "key=value"
// lines to the file that ZQ_FAKE_REPORTER_RECORD names, once the crashed
// process has ended (or after 30 s). It sets the release event unless
// ZQ_FAKE_REPORTER_MODE is "hold".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "handoff/command_line_switches.h"
#include "handoff/crash_handshake.h"
#include "platform/handoff.h"
#include "protocol/crash_snapshot_area.h"
#include "protocol/handoff_block.h"

namespace {

// The descriptors sit at fixed numbers agreed with the client. Main counts the open ones above
// kSnapshotFd as extra, so that one has to stay the highest.
constexpr int kProcessFd = zq::protocol::kReporterProcessFd, kEventFd = zq::protocol::kReporterEventFd,
              kBlockFd = zq::protocol::kReporterBlockFd, kSnapshotFd = zq::protocol::kReporterSnapshotFd;
// Bounds the length read from the block before a string of that size is allocated: 1 << 20 is
// 1048576 bytes.
constexpr std::uint64_t kMaxCrashInfo = 1 << 20;

// Gathers the lines in memory, in the order of the calls; nothing reaches the disk before WriteTo.
class Record {
 public:
  template <typename Value>
  void Add(const std::string& key, const Value& value) {
    std::ostringstream line;
    line << key << '=' << value << '\n';
    text_ += line.str();
  }
  void AddHex(const std::string& key, std::uint64_t value) {
    // The longest text is "0x", 16 digits and the terminator, 19 characters, so 32 are enough. The
    // value 42 becomes "0x2a".
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value));
    Add(key, hex);
  }
  // Writes the lines to |path| through a temporary file, so a reader never
  // sees half of them.
  void WriteTo(const std::string& path) const {
    const std::string temporary = path + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename puts it in place.
    std::ofstream(temporary, std::ios::binary) << text_;
    std::rename(temporary.c_str(), path.c_str());
  }

 private:
  std::string text_;
};

std::string FdTarget(int fd) {
  char target[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  // readlink writes no terminator, so the string is built from the returned length. A descriptor
  // that is not open has no link and gives "closed".
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Reads up to the end of the stream, because files under /proc report a size of 0. A file that
  // cannot be opened gives an empty string.
  content << in.rdbuf();
  return content.str();
}

// The "Pid:" line of the pidfd's fdinfo; -1 when absent.
long PidOfPidfd(int fd) {
  std::istringstream lines(ReadText("/proc/self/fdinfo/" + std::to_string(fd)));
  for (std::string line; std::getline(lines, line);) {
    // Skips the four characters of "Pid:"; strtol passes over the blank that follows, so "Pid:", a
    // tab and "4321" give 4321.
    if (line.rfind("Pid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

bool ReadRemote(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // A partial read counts as a failure. The kernel applies the same permission check as for a
  // ptrace attach, so this also shows whether the crashed process lets its reporter in.
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Attaches to |thread| without stopping it for long: seize, interrupt, wait
// for the stop, detach. Returns "ok" or what failed.
std::string TryPtrace(pid_t thread) {
  // PTRACE_SEIZE attaches without stopping the thread, but a detach needs a stopped one, hence the
  // interrupt and the wait. __WALL makes waitpid accept a thread that is not a child of the usual
  // kind.
  if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return std::string("seize: ") + std::strerror(errno);
  std::string result = "ok";
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 || waitpid(thread, &status, __WALL) != thread) {
    result = std::string("interrupt: ") + std::strerror(errno);
  }
  ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
  return result;
}

// The crash as the argument or the block describes it.
std::optional<zq::CrashHandshakeBlock> ReadHandoff(const std::vector<std::string>& arguments, Record* record) {
  // In the argument form the handoff stands in argv[0], where the program's name would be. The
  // form is recorded before parsing, so a failed parse still shows which one was used.
  if (!arguments.empty() && arguments[0].starts_with(zq::kArgumentHandoffPrefix)) {
    record->Add("form", "args");
    const auto handshake = zq::ParseArgumentHandoff(arguments[0]);
    if (!handshake) return std::nullopt;
    zq::CrashHandshakeBlock block;
    block.handshake = *handshake;
    return block;
  }
  record->Add("form", "block");
  const zq::NativeHandleValue handle =
      zq::ParseHandleText(zq::GetSwitchValueASCII(arguments, zq::kSharedBlockSwitch));
  if (handle == 0) return std::nullopt;
  zq::platform::ScopedMappedView view(handle, zq::CrashHandshakeBlock::kSize);
  if (!view.valid()) return std::nullopt;
  std::uint64_t reserved = 0;
  // Records the first eight bytes of the block as they are, apart from what ReadHandshakeBlock
  // makes of them.
  std::memcpy(&reserved, view.data(), sizeof reserved);
  record->AddHex("block_reserved", reserved);
  return zq::ReadHandshakeBlock(std::span<const std::uint8_t, zq::CrashHandshakeBlock::kSize>(view.data(), zq::CrashHandshakeBlock::kSize));
}

// What the crashed process's memory holds at the record and the crash
// information address.
void CheckMemory(const zq::CrashHandshakeBlock& block, bool block_form, Record* record) {
  const pid_t pid = static_cast<pid_t>(block.handshake.process_id);
  std::uint64_t addresses[2] = {};
  if (!ReadRemote(pid, block.handshake.exception_pointers, addresses, sizeof addresses)) {
    record->Add("record_read", std::strerror(errno));
    return;
  }
  record->Add("record_read", "ok");
  siginfo_t info{};
  if (ReadRemote(pid, addresses[0], &info, sizeof info)) record->Add("siginfo_signo", info.si_signo);
  ucontext_t context{};
  record->Add("ucontext_read", ReadRemote(pid, addresses[1], &context, sizeof context) ? 1 : 0);
  if (block_form && block.crash_info_length > 0 && block.crash_info_length <= kMaxCrashInfo) {
    std::string text(block.crash_info_length, '\0');
    if (ReadRemote(pid, block.crash_info_address, text.data(), text.size())) record->Add("crash_info", text);
  }
}

int Main(int argc, char** argv) {
  int extra_fds = 0;
  // Counted before anything here opens a file, so that the number covers inherited descriptors
  // alone. F_GETFD fails for a closed one.
  for (int fd = kSnapshotFd + 1; fd < 1024; ++fd) extra_fds += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  const char* record_path = std::getenv("ZQ_FAKE_REPORTER_RECORD");
  const char* mode = std::getenv("ZQ_FAKE_REPORTER_MODE");
  // Without a path there is nowhere to report to; the exit status 2 is the sole sign.
  if (record_path == nullptr) return 2;
  const std::vector<std::string> arguments(argv, argv + argc);

  Record record;
  record.Add("parent_pid", getppid());
  record.Add("argc", argc);
  for (int i = 0; i < argc; ++i) record.Add("argv" + std::to_string(i), argv[i]);
  // The installation folder that the client hands over; empty when none.
  const char* install_dir = std::getenv("crash_report_install_dir");
  record.Add("install_dir", install_dir != nullptr ? install_dir : "");
  record.Add("extra_fds", extra_fds);
  record.Add("fd3_kind", FdTarget(kProcessFd));
  record.Add("fd4_kind", FdTarget(kEventFd));
  record.Add("fd5_kind", FdTarget(kBlockFd));
  record.Add("fd6_kind", FdTarget(kSnapshotFd));
  struct stat block_stat {};
  // A size of -1 means that fstat failed, which tells a missing block from an empty one.
  record.Add("fd5_size", fstat(kBlockFd, &block_stat) == 0 ? static_cast<long>(block_stat.st_size) : -1L);
  record.Add("pidfd_pid", PidOfPidfd(kProcessFd));

  const auto block = ReadHandoff(arguments, &record);
  if (block) {
    const zq::CrashHandshake& handshake = block->handshake;
    record.Add("pid", handshake.process_id);
    record.Add("tid", handshake.thread_id);
    record.AddHex("process_handle", handshake.process_handle);
    record.AddHex("event_handle", handshake.event_handle);
    record.AddHex("exception_pointers", handshake.exception_pointers);
    record.Add("crash_info_length", block->crash_info_length);
    const std::string process = "/proc/" + std::to_string(handshake.process_id);
    std::string command_line = ReadText(process + "/cmdline");
    // The kernel separates the arguments with null characters; as spaces they stay readable on the
    // record's single line.
    for (char& c : command_line) c = c == '\0' ? ' ' : c;
    record.Add("cmdline", command_line);
    struct stat task {};
    record.Add("thread_exists", stat((process + "/task/" + std::to_string(handshake.thread_id)).c_str(), &task) == 0 ? 1 : 0);
    std::error_code error;
    const auto threads = std::filesystem::directory_iterator(process + "/task", error);
    // The task folder has one entry per thread; -1 stands for a folder that could not be opened.
    record.Add("thread_count", error ? -1 : std::distance(threads, std::filesystem::directory_iterator()));
    CheckMemory(*block, !arguments[0].starts_with(zq::kArgumentHandoffPrefix), &record);
    // Tried before the release below, since the crashed process may end as soon as the event is
    // set.
    record.Add("ptrace", TryPtrace(static_cast<pid_t>(handshake.thread_id)));
    const bool release = mode == nullptr || std::string_view(mode) != "hold";
    // In "hold" mode the event is not touched and 0 is recorded, the same value as for a failed
    // signal.
    record.Add("event_set", release && zq::platform::SignalEvent(handshake.event_handle) ? 1 : 0);
  }
  // The crashed process ends after the release or its time-out; the closing
  // steps of a reporter run after that.
  pollfd process{kProcessFd, POLLIN, 0};
  // A pidfd becomes readable when its process ends; 0 records a time-out after 30000 ms or a
  // failed poll.
  record.Add("crashed_process_exited", poll(&process, 1, 30000) == 1 ? 1 : 0);
  // Written even when no handoff could be read; the record then lacks the keys from "pid" to
  // "event_set".
  record.WriteTo(record_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
