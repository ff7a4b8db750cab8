// The platform-independent part of the crash client: the options, the crash
// information, dumps of the running process, set_crash_info and uninstall;
// the systems' bodies give the hooks (client_internal.h).
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client_internal.h"
#include "crash_annotations_layout.h"
#include "zq_crash_annotations.h"
#include "zq_crash_client.h"

namespace zq::client {

// Turns the caller's options into Settings, keeps the crash text where a crash can read it without
// a lock, and runs a dump of the live process from request to release. A dump copies the text and
// reason, makes its own hand-off, publishes its annotations and then waits for the reporter.
// g_dump_mutex spans that whole run, while g_install_mutex covers just the access to
// g_installation, so the crash text can still be changed during the wait. Where both are needed,
// g_dump_mutex is taken first.
int ReadOptions(const zq_crash_client_options* options, Settings* settings) {
  *settings = Settings();
  if (options == nullptr) return ZQ_CRASH_CLIENT_OK;
  // The first version's size, or at least this version's.
  const bool first_version = options->size == ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1;
  const bool second_version = options->size == ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2;
  // Sizes between the known versions are refused; larger ones pass and their extra fields are not
  // read. With 8-byte pointers and size_t, the accepted sizes are 24, 32, and 48 upwards.
  if (!first_version && !second_version && options->size < sizeof(zq_crash_client_options))
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  if (options->handoff != ZQ_CRASH_CLIENT_HANDOFF_BLOCK &&
      options->handoff != ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT) {
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  }
  if (options->reporter_path != nullptr) {
    if (options->reporter_path[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
    settings->reporter_path = options->reporter_path;
  }
  // A first-version structure ends before install_dir, so reading the field would run past the
  // caller's memory.
  if (!first_version && options->install_dir != nullptr) {
    if (options->install_dir[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
    settings->install_dir = options->install_dir;
  }
  if (!first_version && !second_version) {
    for (auto [given, kept] : {std::pair{options->product_name, &settings->product_name},
                               std::pair{options->version, &settings->version}}) {
      if (given == nullptr) continue;
      if (given[0] == '\0') return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
      *kept = given;
    }
  }
  settings->handoff = static_cast<zq_crash_client_handoff>(options->handoff);
  if (options->wait_timeout_ms != 0) settings->wait_ms = options->wait_timeout_ms;
  return ZQ_CRASH_CLIENT_OK;
}

// Empty values are skipped, so a name or version that was not given leaves an annotation set
// earlier as it is.
void PublishApplicationAnnotations(const Settings& settings) {
  const auto publish = [](const char* key, const std::string& value) {
    if (!value.empty()) zq_crash_annotations_set_string(key, value.data(), value.size());
  };
  publish("prod", settings.product_name);
  publish("ver", settings.version);
  publish("app_version", settings.version);
}

// Gives how many bytes to keep. text[capacity] may be read because |length| is larger by then.
// With capacity 4 and "abc" plus a three-byte character, text[4] continues that character and
// text[3] starts it, so 3 bytes are kept.
std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t capacity) {
  if (length <= capacity) return length;
  // text[cut] is the first byte left out; while it continues a character,
  // that character is left out whole.
  std::size_t cut = capacity;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Writers must be serialised, as set_crash_info does with g_install_mutex: two at once would pick
// the same slot. Once the text is frozen, a new one is dropped and the call still returns true.
bool CrashInfoBuffer::Set(const char* text, std::size_t length) {
  std::uint64_t current = published_.load(std::memory_order_acquire);
  if ((current & kFrozen) != 0) return true;
  if (text == nullptr || length == 0) {
    // An exchange, because a plain store of 0 would wipe out a freeze that came after the load.
    published_.compare_exchange_strong(current, 0, std::memory_order_release);
    return true;
  }
  const std::size_t kept = CutAtCharacterBoundary(text, length, kCapacity);
  // The published slot stays untouched: a crash may be reading it.
  const std::uint64_t slot = (current >> 32) == 1 ? 1 : 0;
  std::memcpy(slots_[slot], text, kept);
  slots_[slot][kept] = '\0';
  // The high half holds the slot number plus one, so that 0 can mean no text; the low half holds
  // the length. Five bytes in slot 0 give 0x100000005, and the next text, finding 1 in the high
  // half, goes to slot 1.
  const std::uint64_t next = ((slot + 1) << 32) | kept;
  // Fails only when a crash froze the text meanwhile; it keeps the old one.
  published_.compare_exchange_strong(current, next, std::memory_order_release);
  return kept == length;
}

// The view points into a slot that later Set calls reuse, so PrepareDump copies the text while
// writers are locked out.
CrashInfoBuffer::View CrashInfoBuffer::Current() const {
  const std::uint64_t value = published_.load(std::memory_order_acquire) & ~kFrozen;
  if (value == 0) return {};
  return {slots_[(value >> 32) - 1], static_cast<std::size_t>(value & 0xFFFFFFFFu)};
}

CrashInfoBuffer::View CrashInfoBuffer::Freeze() {
  // Setting the bit changes the value that a concurrent Set expects, so its exchange fails and the
  // returned slot is not written again. Freezing twice gives the same view.
  const std::uint64_t value = published_.fetch_or(kFrozen, std::memory_order_acq_rel) & ~kFrozen;
  if (value == 0) return {};
  return {slots_[(value >> 32) - 1], static_cast<std::size_t>(value & 0xFFFFFFFFu)};
}

std::mutex g_install_mutex;
InstallationBase* g_installation = nullptr;
// Serialises dumps and keeps the installation in place until the running one ends. Taking it after
// g_install_mutex could deadlock with RunDump.
std::mutex g_dump_mutex;

namespace {

// Sets |node| to the |size| bytes at |value| (size last, after clearing it).
void SetAnnotation(AnnotationNode* node, const char* value, std::size_t size) {
  // With the size cleared first, the old length is not paired with the new pointer.
  node->size = 0;
  node->value = size != 0 ? value : nullptr;
  node->size = static_cast<std::uint32_t>(size);
}

// Prepares a dump of the installation: copies its crash information and
// |reason| (callers hold g_install_mutex), then makes the dump's state and
// hand-off. Returns a result code.
int PrepareDump(const InstallationBase& installation, const char* reason, DumpBase& dump) {
  const CrashInfoBuffer::View text = installation.crash_info.Current();
  if (text.data != nullptr) dump.crash_info.assign(text.data, text.length);
  dump.reason.assign(reason, CutAtCharacterBoundary(reason, std::strlen(reason), ZQ_CRASH_CLIENT_MAX_DUMP_REASON));
  return PrepareDumpState(installation, dump);
}

}  // namespace

int RunDump(const char* reason, std::int64_t hang_ms, DumpSubjectSource& source) {
  std::lock_guard dump_lock(g_dump_mutex);
  std::unique_ptr<DumpBase> dump = NewDump();
  AnnotationNode* reason_node = nullptr;
  AnnotationNode* hang_node = nullptr;
  {
    std::lock_guard lock(g_install_mutex);
    if (g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
    if (const int result = PrepareDump(*g_installation, reason, *dump); result != ZQ_CRASH_CLIENT_OK) return result;
    reason_node = g_installation->dump_reason;
    hang_node = g_installation->hang_time;
  }
  // Stays empty when |hang_ms| is 0, as for a dump on request, and the hang annotation is then
  // left without a value.
  if (hang_ms > 0) dump->hang_time = std::to_string(hang_ms);
  // Once this succeeds, EndDump must follow, so nothing returns in between.
  if (!BeginDump()) return ZQ_CRASH_CLIENT_ERROR_BUSY;
  SetAnnotation(reason_node, dump->reason.data(), dump->reason.size());
  SetAnnotation(hang_node, dump->hang_time.data(), dump->hang_time.size());
  const bool released = HandOverToReporter(*dump, source);
  // The nodes point into strings owned by |dump|, so they are cleared before it is destroyed on
  // return.
  SetAnnotation(reason_node, nullptr, 0);
  SetAnnotation(hang_node, nullptr, 0);
  EndDump();
  return released ? ZQ_CRASH_CLIENT_OK : ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED;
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

int zq_crash_client_set_crash_info(const char* utf8, size_t length) {
  if (utf8 == nullptr && length != 0) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(zq::client::g_install_mutex);
  if (zq::client::g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  // False means that the text was stored, but cut.
  return zq::client::g_installation->crash_info.Set(utf8, length) ? ZQ_CRASH_CLIENT_OK
                                                                  : ZQ_CRASH_CLIENT_ERROR_TRUNCATED;
}

int zq_crash_client_uninstall(void) {
  // Before the locks: the watchdog may be dumping.
  zq::client::StopHangWatch();
  std::lock_guard dump_lock(zq::client::g_dump_mutex);
  std::lock_guard lock(zq::client::g_install_mutex);
  if (zq::client::g_installation == nullptr) return ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED;
  zq::client::RemoveInstallation();
  return ZQ_CRASH_CLIENT_OK;
}

// A new result code needs its own case here, or it reads as "unknown error".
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
