// A child process for Windows tests: the test binary itself, started again in
// a role that sets an event and then sleeps until it is terminated.
#ifndef ZQ_TEST_SUPPORT_SLEEPING_CHILD_WIN_H_
#define ZQ_TEST_SUPPORT_SLEEPING_CHILD_WIN_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform_native.h"

namespace zq::test {

// Owns a kernel handle; null and INVALID_HANDLE_VALUE both mean none.
class ScopedHandle final {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  NativeHandleValue value() const { return reinterpret_cast<std::uintptr_t>(handle_); }

 private:
  HANDLE handle_;
};

// The system time in 100-ns units since 1601.
std::uint64_t FileTimeNow();

// This binary running the sleeper role with extra arguments, terminated when
// the object goes away. A binary that uses it becomes the sleeper, before
// GoogleTest runs, when started with the role's switch.
class SleepingChild final {
 public:
  explicit SleepingChild(std::wstring_view arguments);
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  bool ready() const { return ready_; }
  HANDLE process() const { return process_; }
  NativeHandleValue value() const { return reinterpret_cast<std::uintptr_t>(process_); }
  DWORD id() const { return id_; }
  const std::wstring& command_line() const { return command_line_; }
  // The system time just before starting it and once it was ready.
  std::uint64_t started_after() const { return started_after_; }
  std::uint64_t ready_before() const { return ready_before_; }

 private:
  std::wstring command_line_;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  bool ready_ = false;
  std::uint64_t started_after_ = 0;
  std::uint64_t ready_before_ = 0;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_SLEEPING_CHILD_WIN_H_
