#include "minidump_writer/minidump_writer.h"

#include <windows.h>
#include <dbghelp.h>

#include <string>

#include "minidump/module_identity.h"
#include "platform/debug_output.h"
#include "platform/process.h"

namespace zq::minidump_writer {
namespace {

// The position |offset| for ReadFile and WriteFile.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads or writes exactly |size| bytes at |offset| of |file| (at most a few
// MiB here: the module list, the CodeView records).
bool ReadFileAt(HANDLE file, std::uint64_t offset, void* out, std::size_t size) {
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  return size <= MAXDWORD && ReadFile(file, out, static_cast<DWORD>(size), &done, &at) && done == size;
}
bool WriteFileAt(HANDLE file, std::uint64_t offset, const void* data, std::size_t size) {
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  return size <= MAXDWORD && WriteFile(file, data, static_cast<DWORD>(size), &done, &at) && done == size;
}

// Gives the dump's module records the CodeView records and code ids that
// dbghelp left out (Wine's writes none), read from the modules' headers in
// the crashed process. The dump stays valid whatever fails; a module that
// could not be completed is named in one message.
void CompleteModuleRecords(HANDLE file, NativeHandleValue process) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    platform::WriteDebugOutput("[zq_crash] module records not completed: GetFileSizeEx failed, error " +
                     std::to_string(GetLastError()));
    return;
  }
  const minidump::ByteReader read_dump = [file](std::uint64_t offset, void* out, std::size_t n) {
    return ReadFileAt(file, offset, out, n);
  };
  const minidump::ByteWriter write_dump = [file](std::uint64_t offset, const void* data, std::size_t n) {
    return WriteFileAt(file, offset, data, n);
  };
  const minidump::ByteReader read_memory = [process](std::uint64_t address, void* out, std::size_t n) {
    return platform::ReadProcessMemory(process, address, out, n);
  };
  minidump::ModuleIdentityReport report;
  std::string why;
  if (!minidump::CompleteModuleIdentities(read_dump, static_cast<std::uint64_t>(size.QuadPart), write_dump,
                                          read_memory, &report, &why)) {
    platform::WriteDebugOutput("[zq_crash] module records not completed: " + why);
    return;
  }
  if (report.problem_count == 0) return;
  std::string text = "[zq_crash] " + std::to_string(report.problem_count) + " of " +
                     std::to_string(report.modules) + " module records left incomplete: ";
  for (std::size_t i = 0; i < report.problems.size(); ++i) text += (i > 0 ? "; " : "") + report.problems[i];
  if (report.problems.size() < report.problem_count) text += "; ...";
  platform::WriteDebugOutput(text);
}

}  // namespace

bool WriteMinidumpToFile(NativeFile file, const MinidumpRequest& request,
                         std::uint32_t* error_code) {
  // The exception record lies in the crashed process (ClientPointers).
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = request.thread_id;
  exception.ExceptionPointers = reinterpret_cast<EXCEPTION_POINTERS*>(
      static_cast<std::uintptr_t>(request.exception_pointers));
  exception.ClientPointers = TRUE;

  std::vector<MINIDUMP_USER_STREAM> streams;
  streams.reserve(request.user_streams.size());
  for (const minidump::MinidumpUserStream& stream : request.user_streams) {
    // dbghelp only reads the buffer; its field is not const.
    streams.push_back({stream.type, static_cast<ULONG>(stream.data.size()),
                       const_cast<char*>(stream.data.data())});
  }
  MINIDUMP_USER_STREAM_INFORMATION user_streams{static_cast<ULONG>(streams.size()),
                                                streams.data()};

  const BOOL written = MiniDumpWriteDump(
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(request.process_handle)),
      request.process_id, file, static_cast<MINIDUMP_TYPE>(request.flags),
      request.exception_pointers != 0 ? &exception : nullptr,
      streams.empty() ? nullptr : &user_streams, nullptr);
  if (!written) {
    if (error_code != nullptr) *error_code = GetLastError();
    return false;
  }
  CompleteModuleRecords(file, request.process_handle);
  return true;
}

// dbghelp reads the process afresh for every dump.
struct HeldProcess::State {};
HeldProcess::HeldProcess() = default;
HeldProcess::~HeldProcess() = default;
void HeldProcess::Release() { state.reset(); }

bool IsTracingRefused(std::uint32_t) { return false; }

bool IsDiskFull(std::uint32_t error_code) {
  // dbghelp's failures come as Win32 codes or as their HRESULTs.
  for (const DWORD code : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_HANDLE_DISK_FULL}}) {
    if (error_code == code || error_code == static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code))) return true;
  }
  return false;
}

bool WriteMinimalMinidumpToFile(NativeFile, const MinidumpRequest&, std::string* why, std::uint32_t* error_code) {
  *why = "no minimal dump on Windows";
  *error_code = ERROR_NOT_SUPPORTED;
  return false;
}

}  // namespace zq::minidump_writer
