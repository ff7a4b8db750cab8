// Portable pieces of the crash client shared by its Windows and Linux bodies:
// the options as read at install and the crash information text.
#ifndef ZQ_CLIENT_CLIENT_INTERNAL_H_
#define ZQ_CLIENT_CLIENT_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zq_crash_client.h"

namespace zq::client {

// The install options with their defaults applied.
struct Settings {
  std::string reporter_path;  // empty: the default beside the executable
  std::string install_dir;    // empty: none stated
  zq_crash_client_handoff handoff = ZQ_CRASH_CLIENT_HANDOFF_BLOCK;
  std::uint32_t wait_ms = ZQ_CRASH_CLIENT_DEFAULT_WAIT_MS;
};

// The environment variable that hands the installation folder to the
// reporter.
inline constexpr char kInstallDirVariable[] = "crash_report_install_dir";
// Longest installation folder handed over, made absolute (Linux: bytes;
// Windows: UTF-16 units).
inline constexpr std::size_t kMaxInstallDirLength = 4095;

// Reads |options| (NULL: the defaults) into |settings|. Returns
// ZQ_CRASH_CLIENT_OK, or ERROR_INVALID_ARGUMENT for a size that is neither
// the first version's nor at least the structure's, an empty reporter path
// or installation folder, or an unknown hand-off.
int ReadOptions(const zq_crash_client_options* options, Settings* settings);

// The number of bytes of |text| to keep: all of them up to |capacity|, else
// the longest prefix within |capacity| that ends on a UTF-8 character
// boundary.
std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t capacity);

// The crash information text, kept in two slots: Set writes the slot that is
// not published and then publishes it with one atomic store, so a crash at any
// moment reads one whole text. Freeze, called by the crash handler, fixes the
// published slot: later Set calls change nothing.
class CrashInfoBuffer final {
 public:
  static constexpr std::size_t kCapacity = ZQ_CRASH_CLIENT_MAX_CRASH_INFO;

  struct View {
    const char* data = nullptr;  // nullptr when no text is set
    std::size_t length = 0;
  };

  CrashInfoBuffer() = default;
  CrashInfoBuffer(const CrashInfoBuffer&) = delete;
  CrashInfoBuffer& operator=(const CrashInfoBuffer&) = delete;

  // Stores |length| bytes of |text| (cut as CutAtCharacterBoundary says;
  // nullptr or 0 clears) and publishes them. Callers serialise Set calls.
  // Returns false when the text was cut.
  bool Set(const char* text, std::size_t length);

  // The text published last, without freezing it; callers serialise it
  // with Set.
  View Current() const;

  // Stops publication and returns the text published last. Lock-free and
  // async-signal-safe; may be called more than once.
  View Freeze();

 private:
  // 0: no text. Otherwise bits 32..33 hold the slot number plus one and bits
  // 0..31 the length; bit 63 is set once frozen.
  static constexpr std::uint64_t kFrozen = std::uint64_t{1} << 63;
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  std::atomic<std::uint64_t> published_{0};
  char slots_[2][kCapacity + 1] = {};
};

}  // namespace zq::client

#endif  // ZQ_CLIENT_CLIENT_INTERNAL_H_
