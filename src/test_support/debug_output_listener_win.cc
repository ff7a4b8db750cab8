/*
 * Plays the reader's part in the debug-output protocol: a thread waits on a named event, copies
 * the message from the shared section into a list under the mutex, and frees the section for the
 * next writer. The thread starts once all the objects exist, and the destructor joins it before
 * unmapping the view it reads.
 */
#include "test_support/debug_output_listener_win.h"

#include <cstring>

namespace zq::test {
namespace {

constexpr DWORD kSectionSize = 4096;

}  // namespace

DebugOutputListener::DebugOutputListener() {
  buffer_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  data_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSectionSize,
                                L"DBWIN_BUFFER");
  if (buffer_ready_ == nullptr || data_ready_ == nullptr || section_ == nullptr) return;
  view_ = static_cast<const char*>(MapViewOfFile(section_, FILE_MAP_READ, 0, 0, kSectionSize));
  if (view_ == nullptr) return;
  listening_ = true;
  thread_ = std::thread([this] { Run(); });
}

DebugOutputListener::~DebugOutputListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (view_ != nullptr) UnmapViewOfFile(view_);
  for (HANDLE handle : {buffer_ready_, data_ready_, section_}) {
    if (handle != nullptr) CloseHandle(handle);
  }
}

std::vector<DebugOutputListener::Message> DebugOutputListener::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void DebugOutputListener::Run() {
  SetEvent(buffer_ready_);
  while (!stop_) {
    // The 50 ms limit lets the loop notice stop_ when no messages come.
    if (WaitForSingleObject(data_ready_, 50) != WAIT_OBJECT_0) continue;
    Message message{};
    std::memcpy(&message.process_id, view_, sizeof(DWORD));
    const char* text = view_ + sizeof(DWORD);
    // Without a terminator the scan ends after 4096 - 4 = 4092 bytes, the section's end.
    message.text.assign(text, strnlen(text, kSectionSize - sizeof(DWORD)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
    }
    SetEvent(buffer_ready_);
  }
}

}  // namespace zq::test
