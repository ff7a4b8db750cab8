#include "minidump_writer/minidump_writer.h"

#include <windows.h>
#include <dbghelp.h>

namespace zq::platform {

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
  for (const MinidumpUserStream& stream : request.user_streams) {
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
  if (!written && error_code != nullptr) *error_code = GetLastError();
  return written != FALSE;
}

}  // namespace zq::platform
