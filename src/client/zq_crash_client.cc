// The platform-independent part of the crash client.
#include <cstring>

#include "client_internal.h"
#include "zq_crash_client.h"

namespace zq::client {

int ReadOptions(const zq_crash_client_options* options, Settings* settings) {
  *settings = Settings();
  if (options == nullptr) return ZQ_CRASH_CLIENT_OK;
  // The first version's size, or at least this version's.
  const bool first_version = options->size == ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1;
  if (!first_version && options->size < sizeof(zq_crash_client_options)) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  if (options->handoff != ZQ_CRASH_CLIENT_HANDOFF_BLOCK &&
      options->handoff != ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT) {
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  }
  if (options->reporter_path != nullptr) {
    if (options->reporter_path[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
    settings->reporter_path = options->reporter_path;
  }
  if (!first_version && options->install_dir != nullptr) {
    if (options->install_dir[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
    settings->install_dir = options->install_dir;
  }
  settings->handoff = static_cast<zq_crash_client_handoff>(options->handoff);
  if (options->wait_timeout_ms != 0) settings->wait_ms = options->wait_timeout_ms;
  return ZQ_CRASH_CLIENT_OK;
}

std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t capacity) {
  if (length <= capacity) return length;
  // text[cut] is the first byte left out; while it continues a character,
  // that character is left out whole.
  std::size_t cut = capacity;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool CrashInfoBuffer::Set(const char* text, std::size_t length) {
  std::uint64_t current = published_.load(std::memory_order_acquire);
  if ((current & kFrozen) != 0) return true;
  if (text == nullptr || length == 0) {
    published_.compare_exchange_strong(current, 0, std::memory_order_release);
    return true;
  }
  const std::size_t kept = CutAtCharacterBoundary(text, length, kCapacity);
  // The published slot stays untouched: a crash may be reading it.
  const std::uint64_t slot = (current >> 32) == 1 ? 1 : 0;
  std::memcpy(slots_[slot], text, kept);
  slots_[slot][kept] = '\0';
  const std::uint64_t next = ((slot + 1) << 32) | kept;
  // Fails only when a crash froze the text meanwhile; it keeps the old one.
  published_.compare_exchange_strong(current, next, std::memory_order_release);
  return kept == length;
}

CrashInfoBuffer::View CrashInfoBuffer::Current() const {
  const std::uint64_t value = published_.load(std::memory_order_acquire) & ~kFrozen;
  if (value == 0) return {};
  return {slots_[(value >> 32) - 1], static_cast<std::size_t>(value & 0xFFFFFFFFu)};
}

CrashInfoBuffer::View CrashInfoBuffer::Freeze() {
  const std::uint64_t value = published_.fetch_or(kFrozen, std::memory_order_acq_rel) & ~kFrozen;
  if (value == 0) return {};
  return {slots_[(value >> 32) - 1], static_cast<std::size_t>(value & 0xFFFFFFFFu)};
}

}  // namespace zq::client

extern "C" {

void zq_crash_client_options_init(zq_crash_client_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  options->wait_timeout_ms = ZQ_CRASH_CLIENT_DEFAULT_WAIT_MS;
}

const char* zq_crash_client_error_text(int result) {
  switch (result) {
    case ZQ_CRASH_CLIENT_OK: return "success";
    case ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED: return "the crash client is already installed";
    case ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED: return "the crash client is not installed";
    case ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH: return "cannot determine the reporter's absolute path";
    case ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE: return "cannot open a handle of this process";
    case ZQ_CRASH_CLIENT_ERROR_EVENT: return "cannot create the release event";
    case ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK: return "cannot create the shared block";
    case ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY: return "cannot allocate the handler's memory";
    case ZQ_CRASH_CLIENT_ERROR_HANDLER: return "cannot install the crash handler";
    case ZQ_CRASH_CLIENT_ERROR_TRUNCATED: return "the crash information was cut to the limit";
    case ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED: return "the reporter did not release the dump in time";
    case ZQ_CRASH_CLIENT_ERROR_BUSY: return "a crash is being reported";
    case ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR: return "cannot make the installation folder an absolute path";
    default: return "unknown error";
  }
}

}  // extern "C"
