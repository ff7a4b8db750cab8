// The Linux minidump writer: the crashed process, named by a pidfd, is
// stopped with ptrace, read through process_vm_readv and /proc, and written
// in the minidump format with the stream selection of the Windows flags.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/copy_buffer.h"
#include "minidump_writer/linux/cpu_context.h"
#include "minidump_writer/linux/full_memory.h"
#include "minidump_writer/linux/memory_list.h"
#include "minidump_writer/linux/minidump_file_writer.h"
#include "minidump_writer/linux/minimal_dump.h"
#include "minidump_writer/linux/snapshot_area.h"
#include "minidump_writer/linux/module_list.h"
#include "minidump_writer/linux/process_snapshot.h"
#include "minidump_writer/linux/process_streams.h"
#include "minidump_writer/linux/ptrace_threads.h"
#include "minidump_writer/linux/thread_list.h"
#include "minidump_writer/minidump_writer.h"
#include "minidump_writer/step_times.h"
#include "platform/linux/process_memory.h"

namespace zq::minidump_writer {

// The stopped process and what was read of it.
struct HeldProcess::State {
  pid_t pid = 0;
  std::uint64_t exception_pointers = 0;
  std::unique_ptr<dump::PtraceThreads> threads;  // detached when destroyed
  std::unique_ptr<platform::dump::ProcessMemory> memory;
  std::optional<dump::ProcessSnapshot> process;  // its memory points into |memory|
  std::vector<dump::ModuleInfo> modules;
  std::unique_ptr<dump::CopyBuffer> buffer;  // made by the first dump that copies memory
};

namespace {

using namespace dump;

// The buffer through which memory goes from the process to the file.
constexpr std::size_t kCopyBufferSize = std::size_t{4} << 20;
constexpr std::size_t kMapsCap = std::size_t{16} << 20;
constexpr std::size_t kAuxvCap = 16 << 10;
// Directory entries for the writer's own streams.
constexpr std::uint32_t kOwnStreamCount = 16;

// The "Pid:" value in the fdinfo of |handle|: the process's id, -1 once it
// has exited, 0 when it lies outside this pid namespace. nullopt when the
// handle is no pidfd.
std::optional<long> PidOfPidfd(NativeHandleValue handle) {
  if (handle > INT_MAX) return std::nullopt;
  const auto info = ReadFileCapped("/proc/self/fdinfo/" + std::to_string(handle), 4096);
  if (!info) return std::nullopt;
  const std::string text = "\n" + *info;
  const std::size_t at = text.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + at + 5, nullptr, 10);
}

// 0 when the request's handle is a pidfd of the live process
// request.process_id; else EBADF (no pidfd), ESRCH (the process has
// exited) or EINVAL (another process). Without a pidfd the pid alone could
// name a new process that reused it, so there is no fallback to the pid.
int CheckProcessHandle(const MinidumpRequest& request) {
  const std::optional<long> pid = PidOfPidfd(request.process_handle);
  if (!pid) return EBADF;
  if (*pid < 0) return ESRCH;
  if (request.process_id == 0 || *pid != static_cast<long>(request.process_id)) return EINVAL;
  return 0;
}

// The streams that the writer makes itself; a user stream of such a type
// is left out, as two streams of one type would confuse readers.
bool IsOwnStreamType(std::uint32_t type) {
  switch (type) {
    case minidump::kUnusedStream:
    case minidump::kThreadListStream:
    case minidump::kModuleListStream:
    case minidump::kMemoryListStream:
    case minidump::kExceptionStream:
    case minidump::kSystemInfoStream:
    case minidump::kMemory64ListStream:
    case minidump::kMiscInfoStream:
    case minidump::kMemoryInfoListStream:
      return true;
    default:
      return type >= minidump::kLinuxCpuInfoStream && type <= minidump::kLinuxDsoDebugStream;
  }
}

// Reads the threads' registers, the mappings, the auxiliary vector and the
// crash signal of the stopped process.
std::optional<ProcessSnapshot> TakeSnapshot(const MinidumpRequest& request, ProcessMemory& memory,
                                            const PtraceThreads& threads) {
  ProcessSnapshot process;
  process.pid = static_cast<pid_t>(request.process_id);
  process.memory = &memory;
  const std::string proc = "/proc/" + std::to_string(process.pid) + "/";
  auto maps = ReadFileCapped(proc + "maps", kMapsCap);
  if (!maps) return std::nullopt;
  process.maps_text = std::move(*maps);
  process.mappings = MappingTable(ParseProcMaps(process.maps_text));
  process.auxv = ReadFileCapped(proc + "auxv", kAuxvCap).value_or("");
  process.crashing_tid = static_cast<pid_t>(request.thread_id);
  if (request.exception_pointers != 0)
    process.crash = ReadCrashSignal(memory, process.mappings, request.exception_pointers);

  bool crashing_listed = false;
  for (pid_t tid : threads.threads()) {
    user_regs_struct regs{};
    user_fpregs_struct fpregs{};
    if (!PtraceThreads::GetRegisters(tid, &regs)) continue;
    const bool has_fp = PtraceThreads::GetFpRegisters(tid, &fpregs);
    ThreadSnapshot thread{tid, ContextFromPtrace(regs, has_fp ? &fpregs : nullptr), regs.fs_base};
    // The crashing thread now runs its signal handler; the dump shows it
    // where the signal stopped it.
    if (tid == process.crashing_tid && process.crash) thread.context = process.crash->context;
    crashing_listed |= tid == process.crashing_tid;
    process.threads.push_back(thread);
  }
  // A crashing thread that could not be stopped is still listed with its
  // crash context, if it is a thread of the process at all.
  if (!crashing_listed && process.crash && process.crashing_tid > 0 &&
      access((proc + "task/" + std::to_string(process.crashing_tid)).c_str(), F_OK) == 0)
    process.threads.push_back({process.crashing_tid, process.crash->context, 0});
  return process;
}

// Stops the process of |request| and reads what every dump of it needs.
// 0, or the errno that explains why the process cannot be dumped.
int HoldProcess(const MinidumpRequest& request, HeldProcess::State* state) {
  if (const int error = CheckProcessHandle(request); error != 0) return error;
  const auto pid = static_cast<pid_t>(request.process_id);
  state->threads = std::make_unique<PtraceThreads>(pid);
  MarkStep(request.step_times, "attach");
  if (state->threads->error() != 0) return state->threads->error();
  // Checked again now that the threads are held: the pid still names the
  // process of the pidfd, not a new one that reused it.
  if (CheckProcessHandle(request) != 0) return ESRCH;
  state->memory = std::make_unique<ProcessMemory>(pid);
  state->process = TakeSnapshot(request, *state->memory, *state->threads);
  if (!state->process) return ESRCH;
  state->modules = FindModules(*state->process);
  state->pid = pid;
  state->exception_pointers = request.exception_pointers;
  MarkStep(request.step_times, "snapshot");
  return 0;
}

int WriteDump(int fd, const MinidumpRequest& request) {
  StepTimes* times = request.step_times;
  if (times != nullptr) times->Restart();
  // The process as an earlier dump of this crash left it held, or held now.
  HeldProcess::State* state = request.held != nullptr ? request.held->state.get() : nullptr;
  HeldProcess::State own;
  const bool reuse = state != nullptr && state->process &&
                     state->pid == static_cast<pid_t>(request.process_id) &&
                     state->exception_pointers == request.exception_pointers;
  if (!reuse) {
    if (request.held != nullptr) {
      request.held->state = std::make_unique<HeldProcess::State>();
      state = request.held->state.get();
    } else {
      state = &own;
    }
    if (const int error = HoldProcess(request, state); error != 0) {
      if (request.held != nullptr) request.held->Release();
      return error;
    }
  } else if (CheckProcessHandle(request) != 0) {
    // Killed since the earlier dump: its memory is gone, and a dump of it
    // would be pages of zeros.
    return ESRCH;
  }
  const auto pid = state->pid;
  ProcessMemory& memory = *state->memory;
  const ProcessSnapshot& process = *state->process;
  const std::vector<ModuleInfo>& modules = state->modules;

  const MemoryPlan plan = PlanMemory(process, modules, request.flags);
  const bool full_memory = (request.flags & minidump::kWithFullMemory) != 0;
  const std::vector<MemoryRange> full_ranges =
      full_memory ? PlanFullMemory(pid, process.mappings) : std::vector<MemoryRange>{};
  MarkStep(times, "plan");
  if (!state->buffer) state->buffer = std::make_unique<CopyBuffer>(kCopyBufferSize);
  char* const buffer = state->buffer->data();
  if (buffer == nullptr) return ENOMEM;

  MinidumpFileWriter writer(
      fd, kOwnStreamCount + static_cast<std::uint32_t>(request.user_streams.size()));
  WrittenMemory written;
  minidump::LocationDescriptor crash_context{};
  bool ok = WriteSystemInfo(writer) && WriteMiscInfo(writer, pid) &&
            WriteMemoryList(writer, pid, memory, plan, buffer, kCopyBufferSize, &written);
  MarkStep(times, "memory list");
  ok = ok && WriteThreadList(writer, process, plan, written, &crash_context) &&
       WriteExceptionStream(writer, process, crash_context) && WriteModuleList(writer, modules) &&
       WriteLinuxTextStreams(writer, process) && WriteDsoDebug(writer, process);
  for (const minidump::MinidumpUserStream& stream : request.user_streams) {
    if (!ok || IsOwnStreamType(stream.type)) continue;
    minidump::LocationDescriptor where{};
    ok = writer.Align(8) && writer.Append(stream.data.data(), stream.data.size(), &where) &&
         writer.AddStream(stream.type, where);
  }
  // Always written, not only for kWithFullMemoryInfo: it is small, stack
  // walkers use it, and Breakpad's minidump_dump counts a dump without it
  // as faulty.
  if (ok) ok = WriteMemoryInfoList(writer, process.mappings, modules);
  MarkStep(times, "streams");
  // The Memory64List's data goes last: it alone may lie past 4 GiB.
  if (ok && full_memory) {
    ok = WriteMemory64List(writer, pid, memory, full_ranges, buffer, kCopyBufferSize);
    MarkStep(times, "full memory");
  }
  if (ok) ok = writer.Finish(request.flags, static_cast<std::uint32_t>(std::time(nullptr)));
  MarkStep(times, "finish");
  return ok ? 0 : (writer.error() != 0 ? writer.error() : EIO);
}

}  // namespace

HeldProcess::HeldProcess() = default;
HeldProcess::~HeldProcess() = default;
void HeldProcess::Release() { state.reset(); }

bool WriteMinidumpToFile(NativeFile file, const MinidumpRequest& request,
                         std::uint32_t* error_code) {
  const int error = WriteDump(file, request);
  if (error_code != nullptr) *error_code = static_cast<std::uint32_t>(error);
  return error == 0;
}

bool IsTracingRefused(std::uint32_t error_code) { return error_code == EPERM || error_code == EACCES; }

bool IsDiskFull(std::uint32_t error_code) { return error_code == ENOSPC || error_code == EDQUOT; }

bool WriteMinimalMinidumpToFile(NativeFile file, const MinidumpRequest& request, std::string* why,
                                std::uint32_t* error_code) {
  *error_code = 0;
  if (request.snapshot_area == kNoSnapshotArea || request.snapshot_area > INT_MAX) {
    *why = "the crashed process handed over no crash snapshot";
    *error_code = EBADF;
    return false;
  }
  std::optional<dump::CrashSnapshot> snapshot = dump::ReadCrashSnapshot(
      static_cast<int>(request.snapshot_area), request.process_id, request.thread_id, why);
  if (!snapshot) {
    *error_code = EINVAL;
    return false;
  }
  // A process at its descriptor limit could not open its map: reading it
  // needs less than tracing, and may still be allowed.
  if (snapshot->maps.empty() && CheckProcessHandle(request) == 0) {
    snapshot->maps = ReadFileCapped("/proc/" + std::to_string(request.process_id) + "/maps", kMapsCap).value_or("");
  }
  const int error = dump::WriteMinimalDump(file, *snapshot, request.flags, request.user_streams);
  *error_code = static_cast<std::uint32_t>(error);
  if (error != 0) *why = std::strerror(error);
  return error == 0;
}

}  // namespace zq::minidump_writer
