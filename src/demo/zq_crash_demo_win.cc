// The Windows entry of zq_crash_demo: the wide arguments in UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zq_crash_demo.h"

namespace zq::demo {
namespace {

std::string WideToUtf8(const wchar_t* text) {
  // With length -1 the size includes the terminator: L"é" gives 3, and the resize below leaves the
  // 2 bytes of text. A size of 0 is a failed conversion and 1 an empty text; both return an empty
  // string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(size) - 1);
  return utf8;
}

}  // namespace

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

namespace {

// The C run-time of MSVC-built applications, loaded by PrepareCrashKind.
HMODULE g_ucrt = nullptr;

// What __fastfail(code) compiles to: the process ends at once, with
// STATUS_STACK_BUFFER_OVERRUN and |code|; no handler in it runs.
[[noreturn, gnu::noinline]] void FastFail(unsigned code) {
  asm volatile("int $0x29" ::"c"(code) : "memory");
  __builtin_unreachable();
}

[[gnu::noinline]] void CrashWithInvalidParameter() {
  using StrcpyS = int (*)(char*, std::size_t, const char*);
  // Looked up in the loaded run-time, so PrepareCrashKind must have run for this kind first. The
  // null destination makes strcpy_s call that run-time's invalid parameter handler.
  const auto strcpy_s = reinterpret_cast<StrcpyS>(reinterpret_cast<void*>(GetProcAddress(g_ucrt, "strcpy_s")));
  if (strcpy_s != nullptr) strcpy_s(nullptr, 0, "zq_crash_demo");
  // Work after the call keeps it from becoming a tail call, so this function's frame stays on the
  // stack.
  asm volatile("" ::: "memory");
}

// FAST_FAIL_FATAL_APP_EXIT, as the C run-time's abort() ends.
[[gnu::noinline]] void CrashWithFastFail() { FastFail(7); }

// FAST_FAIL_STACK_COOKIE_CHECK_FAILURE, as a broken /GS cookie ends.
[[gnu::noinline]] void CrashWithStackBufferOverrun() { FastFail(2); }

// A block freed twice, on a heap that ends the process when it finds itself
// corrupted (STATUS_HEAP_CORRUPTION).
[[gnu::noinline]] void CrashWithHeapCorruption() {
  // Must come before the double free: it is what turns detected corruption into the end of the
  // process.
  HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  const HANDLE heap = HeapCreate(0, 0, 0);
  void* block = HeapAlloc(heap, 0, 64);
  HeapFree(heap, 0, block);
  HeapFree(heap, 0, block);
  // One more allocation makes the heap use its lists again, should the second free have gone
  // unnoticed.
  HeapAlloc(heap, 0, 64);
  HeapDestroy(heap);
  asm volatile("" ::: "memory");
}

}  // namespace

bool IsPlatformCrashKind(std::string_view kind) {
  return kind == "invalid-parameter" || kind == "fast-fail" || kind == "stack-buffer-overrun" ||
         kind == "heap-corruption";
}

void PrepareCrashKind(std::string_view kind) {
  // "purecall" is not a platform kind here, yet CallPlatformPureCall needs the same library. Other
  // kinds leave g_ucrt null.
  if (kind == "invalid-parameter" || kind == "purecall") g_ucrt = LoadLibraryW(L"ucrtbase.dll");
}

// A kind that IsPlatformCrashKind rejects falls through all branches and returns without a crash,
// so the two lists of names must stay in step.
void CrashPlatformKind(std::string_view kind) {
  if (kind == "invalid-parameter") {
    CrashWithInvalidParameter();
  } else if (kind == "fast-fail") {
    CrashWithFastFail();
  } else if (kind == "stack-buffer-overrun") {
    CrashWithStackBufferOverrun();
  } else if (kind == "heap-corruption") {
    CrashWithHeapCorruption();
  }
}

bool CallPlatformPureCall() {
  using PureCall = void (*)();
  const auto pure_call = g_ucrt == nullptr ? nullptr
                                           : reinterpret_cast<PureCall>(reinterpret_cast<void*>(GetProcAddress(g_ucrt, "_purecall")));
  // False tells the caller that no call was made, because the run-time was not loaded or lacks the
  // entry.
  if (pure_call == nullptr) return false;
  pure_call();
  return true;
}

namespace {

// |text| quoted for the C run-time's argument splitting.
std::wstring QuoteArgument(const std::wstring& text) {
  // The quotes are written even around an empty text, which would otherwise vanish from the
  // command line.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. Before a quote they are doubled and one more escapes it: one backslash and a quote
    // become three backslashes and a quote. Before anything else they are written as they were.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::wstring Utf8ToWide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size) - 1);
  return wide;
}

}  // namespace

bool MapSeparatePages(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    void* address = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (address == nullptr) return false;
    static_cast<char*>(address)[0] = static_cast<char>(i);
    DWORD old = 0;
    // Done after the write above, which a read-only page would refuse. VirtualProtect fails
    // without a place for the old protection, hence the otherwise unread variable.
    if (i % 2 == 1) VirtualProtect(address, 4096, PAGE_READONLY, &old);
  }
  return true;
}

// Windows processes have no descriptor limit to reach.
int OccupyEveryDescriptor() { return -1; }

std::string RunChildProcess(const std::vector<std::string>& arguments) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A path that does not fit is cut and reported as the full buffer size, so that length is a
  // failure too.
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring command_line;
  for (const std::string& argument : arguments) {
    // A quoted argument has at least two characters, so the line is empty only before the first
    // one.
    if (!command_line.empty()) command_line += L' ';
    command_line += QuoteArgument(Utf8ToWide(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return {};
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  char text[64];
  // Hexadecimal keeps an NTSTATUS exit code recognisable. The longest text has 42 characters and
  // fits the buffer.
  std::snprintf(text, sizeof text, "pid %lu exited with code 0x%08lx",
                static_cast<unsigned long>(process.dwProcessId), static_cast<unsigned long>(code));
  return text;
}

bool SetSharedClientAnnotation(const std::string& key, const std::string& value) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring path(self, length);
  // Without a separator find_last_of gives npos, and npos + 1 is 0, which leaves the bare library
  // name.
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"zq_crash_client.dll";
  // Stays loaded: the annotations live in the library's own section.
  const HMODULE library = LoadLibraryW(path.c_str());
  if (library == nullptr) return false;
  using SetSimple = int (*)(const char*, const char*);
  const auto set = reinterpret_cast<SetSimple>(
      reinterpret_cast<void*>(GetProcAddress(library, "zq_crash_annotations_set_simple")));
  return set != nullptr && set(key.c_str(), value.c_str()) == 0;
}

}  // namespace zq::demo

int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(zq::demo::WideToUtf8(argv[i]));
  std::vector<char*> pointers;
  // Pointers are taken only once arguments is complete: growing the vector moves its strings, and
  // a short string's characters move with it.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return zq::demo::Run(argc, pointers.data());
}
