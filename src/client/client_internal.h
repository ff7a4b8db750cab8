// Portable pieces of the crash client shared by its Windows and Linux bodies:
// the options as read at install, the crash information text, what an
// install and a dump made, and the hooks that each system's body defines.
#ifndef ZQ_CLIENT_CLIENT_INTERNAL_H_
#define ZQ_CLIENT_CLIENT_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zq_crash_client.h"

namespace zq::client {

// The install options with their defaults applied.
struct Settings {
  std::string reporter_path;  // empty: the default beside the executable
  std::string install_dir;    // empty: none stated
  std::string product_name;   // empty: none stated
  std::string version;        // empty: none stated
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
// the first or second version's nor at least the structure's, an empty
// reporter path, installation folder, product name or version, or an
// unknown hand-off.
int ReadOptions(const zq_crash_client_options* options, Settings* settings);

// Sets the annotations of the product name and version that |settings|
// state ("prod"; "ver" and "app_version"); leaves the others as they are.
void PublishApplicationAnnotations(const Settings& settings);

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


// The annotations that a dump sets: its reason and, for a hang, how long
// the thread had not checked in.
inline constexpr char kDumpReasonAnnotation[] = "dump_reason";
inline constexpr char kHangTimeAnnotation[] = "hang_ms";

struct AnnotationNode;     // crash_annotations_layout.h
class DumpSubjectSource;   // process_dump_<system>.h

// What one install made, as the code of both systems sees it; each system's
// Installation (zq_crash_client_<system>.cc) adds the hand-off, the
// reporter's start and the handlers that it made.
struct InstallationBase {
  InstallationBase() = default;
  InstallationBase(const InstallationBase&) = delete;
  InstallationBase& operator=(const InstallationBase&) = delete;
  virtual ~InstallationBase() = default;

  CrashInfoBuffer crash_info;
  // The annotations of dumps, made here so that a dump takes no lock of the
  // annotations.
  AnnotationNode* dump_reason = nullptr;
  AnnotationNode* hang_time = nullptr;
};

// What one dump made, as the code of both systems sees it: the texts it
// hands over. Each system's Dump adds the installed state with a hand-off
// of its own, so that a reporter that outlives its wait touches nothing of
// later crashes and dumps.
struct DumpBase {
  DumpBase() = default;
  DumpBase(const DumpBase&) = delete;
  DumpBase& operator=(const DumpBase&) = delete;
  virtual ~DumpBase() = default;

  std::string crash_info;
  std::string reason;
  std::string hang_time;
};

// Serialises install, uninstall and set_crash_info.
extern std::mutex g_install_mutex;
// The installation (each system's Installation); nullptr when none.
extern InstallationBase* g_installation;
// Serialises dumps, and uninstall with them; taken before g_install_mutex.
extern std::mutex g_dump_mutex;

// A dump's subject captured before the dump began, by the calling thread
// itself (Source and Subject: process_dump_<system>.h's DumpSubjectSource
// and DumpSubject).
template <typename Source, typename Subject>
class CapturedHere final : public Source {
 public:
  explicit CapturedHere(const Subject& subject) : subject_(subject) {}
  bool Take(Subject* subject) override {
    *subject = subject_;
    return true;
  }

 private:
  Subject subject_;
};

// Runs one dump of the installed client: makes its hand-off (Linux: fds and
// a block of its own; Windows: a release event of its own), takes the
// crash's turn (BeginDump), sets annotation "dump_reason" to |reason| and,
// when |hang_ms| is not 0, "hang_ms" to it, takes the subject from |source|,
// hands over and waits for the release. Serialised with other dumps and with
// uninstall. Returns the result codes of zq_crash_client_dump_without_crash
// (ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED also when |source| gave nothing).
int RunDump(const char* reason, std::int64_t hang_ms, DumpSubjectSource& source);

// The hooks of the shared code, defined by each system's body
// (zq_crash_client_<system>.cc unless said otherwise).

// A new dump of this system, its state not yet made.
std::unique_ptr<DumpBase> NewDump();

// Makes |dump|'s state: |installation|'s, pointing at |dump|'s crash
// information, with a hand-off of its own. Callers hold g_install_mutex and
// have set |dump|'s texts. Returns a result code; ERROR_NOT_INSTALLED when
// |installation| is not this process's (Linux: inherited through fork()).
int PrepareDumpState(const InstallationBase& installation, DumpBase& dump);

// Takes the subject from |source| and hands |dump| over to the reporter;
// true once the reporter released it in time, false also when |source| gave
// nothing.
bool HandOverToReporter(DumpBase& dump, DumpSubjectSource& source);

// Undoes and frees g_installation (not nullptr), which is nullptr after.
// Callers hold g_dump_mutex and g_install_mutex.
void RemoveInstallation();

// Take and give back the crash's turn for a dump (crash_handler_<system>.cc).
bool BeginDump();
void EndDump();

// Stops the watchdog thread (hang_watch_<system>.cc). Not with the client's
// locks held.
void StopHangWatch();

}  // namespace zq::client

#endif  // ZQ_CLIENT_CLIENT_INTERNAL_H_
