// The walked stacks of a report as its page shows them, read from the stored
// stacks file (see stack_walk.h) in one pass, never parsed whole: the crashed
// thread's frames as a table, the other threads folded, then the dump's
// modules (the main one first) with whether the collector holds their
// symbols. In each thread, the frames listed after its last frame that
// VouchesForFramesAbove, when one of them was found by scanning the stack,
// are set apart below a divider that says they may be wrong, dimmed.
// Modules past kMaxShownModules or kMaxModulesHtmlBytes are counted like
// threads. Each name is cut at
// kMaxShownTextBytes (see html_page.h); threads past kMaxShownThreads,
// frames of a thread past kMaxShownFrames, and whatever would make the
// crashed thread's HTML larger than kMaxCrashedThreadHtmlBytes or the other
// threads' larger than kMaxOtherThreadsHtmlBytes are counted instead, in a
// line that sends the reader to the JSON twin, which has them all. What reading holds is bounded by
// those limits and the longest JSON token of the file, whatever it holds.
#ifndef ZQ_COLLECTOR_STACKS_SECTION_H_
#define ZQ_COLLECTOR_STACKS_SECTION_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace zq::collector {

// Threads shown besides the crashed one.
inline constexpr std::size_t kMaxShownThreads = 100;
// Frames shown of one thread.
inline constexpr std::size_t kMaxShownFrames = 128;
// HTML of the crashed thread's frames, and of the other threads.
inline constexpr std::size_t kMaxCrashedThreadHtmlBytes = 256u << 10;
inline constexpr std::size_t kMaxOtherThreadsHtmlBytes = 768u << 10;
// Modules shown, the main one included, and the HTML of their table.
inline constexpr std::size_t kMaxShownModules = 200;
inline constexpr std::size_t kMaxModulesHtmlBytes = 128u << 10;

// Whether the collector holds the symbol file of a module (debug file,
// debug id), e.g. SymbolStore::HasSymbols.
using SymbolsHeld = std::function<bool(const std::string& debug_file, const std::string& debug_id)>;

struct StacksSection {
  bool read = false;    // false: the file is not a whole JSON object
  std::string status;   // "walked", "failed", "unavailable"
  std::string why;      // why the stacks are not walked
  std::string address;  // the crash address
  std::string os;       // the crashed system and its version, as walked
  std::string cpu;      // its processor and what the dump tells of it
  std::string html;     // the section, when walked
};

// Reads the stored stacks file |in|; |json_link| is the path of the
// report's JSON twin, which the lines about what is not shown link.
// |symbols_held| answers for each module shown (null: shown as unknown).
StacksSection ReadStacksSection(std::istream& in, std::string_view json_link,
                                const SymbolsHeld& symbols_held = nullptr);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_STACKS_SECTION_H_
