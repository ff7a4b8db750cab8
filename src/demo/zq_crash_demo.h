// zq_crash_demo: the portable run and the platform part it calls.
#ifndef ZQ_CLIENT_ZQ_CRASH_DEMO_H_
#define ZQ_CLIENT_ZQ_CRASH_DEMO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::demo {

// The demonstration: reads the options in |argv| (UTF-8), installs the client,
// prepares the process and crashes. Returns the exit code when it does not
// crash (see the usage text).
int Run(int argc, char** argv);

// Sets simple annotation |key| through the shared client library beside
// this program, loaded at run time; false when it cannot be loaded or
// refuses the annotation.
bool SetSharedClientAnnotation(const std::string& key, const std::string& value);

// Runs this program with |arguments| (argument 0 first) as a child process
// and waits for it: how it ended ("pid N died of signal S", "pid N exited
// with code C"), or empty when it could not be started.
std::string RunChildProcess(const std::vector<std::string>& arguments);

// Maps |count| pages, each its own mapping (neighbours differ in their
// protection), written to so that they are present; false when the system
// refused one.
bool MapSeparatePages(unsigned count);

// Whether |kind| is a crash kind of this platform only.
bool IsPlatformCrashKind(std::string_view kind);

// Readies the process for crash kind |kind| before the client is installed
// (Windows: loads the C run-time that an MSVC-built application uses).
void PrepareCrashKind(std::string_view kind);

// Crashes as |kind|, a crash kind of this platform only.
void CrashPlatformKind(std::string_view kind);

// Calls a pure virtual function as this platform's other compilers lay the
// call out (Windows: through the C run-time's _purecall, which an MSVC-built
// vtable holds); false where the demo's own compiler's layout is the one.
bool CallPlatformPureCall();

// The id of this process, as the operating system numbers it.
std::uint32_t CurrentProcessId();

// The id of the calling thread, as the operating system numbers it (Linux:
// the kernel's thread id).
std::uint32_t CurrentThreadId();

}  // namespace zq::demo

#endif  // ZQ_CLIENT_ZQ_CRASH_DEMO_H_
