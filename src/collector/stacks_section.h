// The walked stacks of a report as its page shows them, read from the stored
// stacks file (see stack_walk.h) in one pass, never parsed whole: the crashed
// thread's frames as a table, the other threads folded. Each name is cut at
// kMaxShownTextBytes (see html_page.h); threads past kMaxShownThreads,
// frames of a thread past kMaxShownFrames, and whatever would make the
// crashed thread's HTML larger than kMaxCrashedThreadHtmlBytes or the other
// threads' larger than kMaxOtherThreadsHtmlBytes are counted instead, in a
// line that sends the reader to the JSON twin, which has them all. What reading holds is bounded by
// those limits and the longest JSON token of the file, whatever it holds.
#ifndef ZQ_COLLECTOR_STACKS_SECTION_H_
#define ZQ_COLLECTOR_STACKS_SECTION_H_

#include <cstddef>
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

struct StacksSection {
  bool read = false;    // false: the file is not a whole JSON object
  std::string status;   // "walked", "failed", "unavailable"
  std::string why;      // why the stacks are not walked
  std::string address;  // the crash address
  std::string html;     // the section, when walked
};

// Reads the stored stacks file |in|; |json_link| is the path of the
// report's JSON twin, which the lines about what is not shown link.
StacksSection ReadStacksSection(std::istream& in, std::string_view json_link);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_STACKS_SECTION_H_
