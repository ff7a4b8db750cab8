/*
 * Renders a stored stacks file as the HTML section of a report's page, reading it as a stream of
 * SAX events so that a large file is never held as a whole. Open and Close keep track of which
 * part of the file is being read; values go into the current frame, thread or module, and when
 * that object ends, EndFrame, EndThread or EndModule turns it into HTML or only counts it once a
 * limit is reached. Finish joins the pieces and may be called once, after a parse that succeeded,
 * since it moves the results out.
 */
#include "collector/stacks_section.h"

#include <array>

#include <nlohmann/json.hpp>

#include "collector/crash_signature.h"
#include "collector/cut_text.h"
#include "collector/html_page.h"
#include "collector/stack_walk.h"
#include "platform/path_names.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Where in the stacks file a value is.
enum class Place { kOther, kRoot, kCrash, kModules, kModule, kThreads, kThread, kFrames, kFrame };

// The text of |frame|'s member |key| (a number as its digits); empty when
// missing.
std::string Member(const json& frame, const char* key) {
  const auto it = frame.find(key);
  if (it == frame.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// |number| is the frame's position in its thread, from 0, and stays right when rows before it were
// left out. Texts of the frame pass through HtmlEscape, as they come from the dump.
std::string FrameRow(std::size_t number, const json& frame) {
  const std::string function = Member(frame, "function");
  const std::string line = Member(frame, "line");
  return "<tr><td class=\"n\">" + std::to_string(number) + "</td><td class=\"mono\">" +
         (function.empty() ? "<span class=\"dim\">?</span>" : HtmlEscape(function)) + "</td><td class=\"mono\">" +
         HtmlEscape(Member(frame, "file")) + (line.empty() ? "" : " : " + HtmlEscape(line)) + "</td><td>" +
         HtmlEscape(Member(frame, "module")) + "</td><td class=\"mono\">" + HtmlEscape(Member(frame, "offset")) +
         "</td><td class=\"dim\">" + HtmlEscape(Member(frame, "trust")) + "</td></tr>\n";
}

constexpr std::string_view kTableHead =
    "<table><tr><th>#</th><th>Function</th><th>Source</th><th>Module</th><th>Offset</th>"
    "<th>Found by</th></tr>\n";

// What opens the frames of a thread's scanned tail.
constexpr std::string_view kScannedTailHead =
    "<tbody class=\"scanned\"><tr class=\"divider\"><td colspan=\"6\">Found by scanning the stack, "
    "below the last frame found by context, call frame info or frame pointer: these frames may be "
    "wrong.</td></tr>\n";

constexpr std::string_view kModulesHead =
    "<table><tr><th>Module</th><th>Version</th><th>Debug file</th><th>Debug id</th><th>Symbols</th></tr>\n";

// One module of the stacks file, each text cut at kMaxShownTextBytes.
struct Module {
  std::string code_file, version, debug_file, debug_id;
  bool main = false;
};

std::string ModuleRow(const Module& module, const SymbolsHeld& symbols_held) {
  const std::string_view name = platform::BaseName(module.code_file);
  std::string symbols = "<td class=\"dim\">unknown</td>";
  // Without a callback the answer is not known, which the row says instead of claiming that
  // symbols are missing.
  if (symbols_held) {
    symbols = symbols_held(module.debug_file, module.debug_id) ? "<td>yes</td>" : "<td class=\"warn\">no</td>";
  }
  // The row shows the file's base name, with the full path as its tooltip; a module without a code
  // file goes by its debug file.
  return "<tr><td class=\"mono\" title=\"" + HtmlEscape(module.code_file) + "\">" +
         HtmlEscape(name.empty() ? module.debug_file : name) + (module.main ? " <span class=\"dim\">(main)</span>" : "") +
         "</td><td class=\"mono\">" + HtmlEscape(module.version) + "</td><td class=\"mono\">" +
         HtmlEscape(module.debug_file) + "</td><td class=\"mono\">" + HtmlEscape(module.debug_id) + "</td>" + symbols +
         "</tr>\n";
}

// The SAX reader of one stacks file: keeps what the page shows, counts the
// rest.
class StacksReader final : public json::json_sax_t {
 public:
  // The link is escaped once here, as MoreLine puts it into an href. |symbols_held| is kept by
  // reference and must outlive the reader.
  StacksReader(std::string_view json_link, const SymbolsHeld& symbols_held)
      : json_link_(HtmlEscape(json_link)), symbols_held_(symbols_held) {}

  bool null() override { return true; }
  bool boolean(bool value) override {
    // Other booleans are dropped, a frame's "scanned_tail" among them: EndFrame works the tail out
    // anew from the trusts.
    if (Current() == Place::kRoot && (key_ == "symbols" || key_ == "truncated")) {
      (key_ == "symbols" ? symbols_ : truncated_) = value;
    } else if (Current() == Place::kThread && key_ == "crashed") {
      thread_.crashed = value;
    } else if (Current() == Place::kModule && key_ == "main") {
      module_.main = value;
    }
    return true;
  }
  bool number_integer(json::number_integer_t value) override { return Number(value); }
  bool number_unsigned(json::number_unsigned_t value) override { return Number(value); }
  bool number_float(json::number_float_t value, const std::string&) override { return Number(value); }
  bool string(std::string& value) override {
    switch (Current()) {
      case Place::kRoot:
        if (key_ == "status") section_.status = CutText(value, kMaxShownTextBytes);
        if (key_ == "why") section_.why = CutText(value, kMaxShownTextBytes);
        if (key_ == "os") os_ = CutText(value, kMaxShownTextBytes);
        if (key_ == "os_version") os_version_ = CutText(value, kMaxShownTextBytes);
        if (key_ == "cpu") cpu_ = CutText(value, kMaxShownTextBytes);
        if (key_ == "cpu_info") cpu_info_ = CutText(value, kMaxShownTextBytes);
        break;
      case Place::kModule:
        for (auto [name, text] : {std::pair{"code_file", &module_.code_file}, std::pair{"version", &module_.version},
                                  std::pair{"debug_file", &module_.debug_file}, std::pair{"debug_id", &module_.debug_id}}) {
          if (key_ == name) *text = CutText(value, kMaxShownTextBytes);
        }
        break;
      case Place::kCrash:
        if (key_ == "address") section_.address = CutText(value, kMaxShownTextBytes);
        break;
      case Place::kThread:
        if (key_ == "index") thread_.index = CutText(value, kMaxShownTextBytes);
        break;
      case Place::kFrame:
        // The cap bounds what one frame can hold, whatever the file says. ParseStackwalkOutput
        // writes at most six texts and numbers per frame, so its frames fit.
        if (frame_.size() < 8) frame_[key_] = CutText(value, kMaxShownTextBytes);
        break;
      default:
        break;
    }
    return true;
  }
  bool binary(json::binary_t&) override { return true; }
  bool key(std::string& key) override {
    // Stays set until the next key, so that Open can tell by it what a starting object or array
    // is.
    key_ = CutText(key, 64);
    return true;
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false makes sax_parse fail, and ReadStacksSection then drops what was gathered so
    // far.
    return false;
  }

  // The section, once the whole file is read.
  StacksSection Finish() {
    // A file whose root is, say, an array parses well but yields no places to read from, so it
    // does not count as read.
    section_.read = root_is_object_;
    std::string& html = section_.html;
    html = crashed_found_ ? std::move(crashed_html_)
                          : "<h2>Stack</h2><p class=\"warn\">No crashed thread in the dump.</p>";
    if (!symbols_) {
      html += "<p class=\"warn\">No symbols for these frames: upload the symbol files of this build "
              "(POST /symbols) and the report is walked again.</p>";
    }
    if (truncated_) html += "<p class=\"warn\">The dump holds more than is shown.</p>";
    if (other_threads_ > 0) {
      html += "<h2>Other threads (" + std::to_string(other_threads_) + ")</h2>\n" + others_html_;
      // The count covers threads left out by number as well as by size: 70 read and 64 shown give
      // "6 more threads".
      html += MoreLine(other_threads_ - others_shown_, "thread");
    }
    if (modules_ > 0) {
      // The main module's row comes first wherever the file lists it, which is why it is kept
      // apart from the others.
      html += "<h2>Modules (" + std::to_string(modules_) + ")</h2>\n" + std::string(kModulesHead) + main_module_html_ +
              modules_html_ + "</table>\n" + MoreLine(modules_ - modules_shown_, "module");
    }
    section_.os = JoinedText(os_, os_version_);
    section_.cpu = JoinedText(cpu_, cpu_info_);
    return std::move(section_);
  }

 private:
  // The thread being read.
  struct Thread {
    bool crashed = false;
    std::string index;
    std::size_t frames = 0;       // frames read
    std::size_t frames_shown = 0;  // rows in |rows| and |tail_rows|
    std::string first_frame;       // FrameText of its first frame
    std::string rows;
    // The rows after the last frame that vouches for those above it, and
    // whether one of those frames was found by scanning.
    std::string tail_rows;
    bool tail_scanned = false;
  };

  // |first| and |second| joined by a space, cut.
  static std::string JoinedText(const std::string& first, const std::string& second) {
    return CutText(second.empty() ? first : first + " " + second, kMaxShownTextBytes);
  }

  // The innermost open object or array is at index depth_ - 1. A frame is at depth 5 (root,
  // threads, thread, frames, frame), within the eight places kept; beyond those the answer is
  // kOther.
  Place Current() const { return depth_ > 0 && depth_ <= places_.size() ? places_[depth_ - 1] : Place::kOther; }

  bool Number(auto value) {
    if (Current() == Place::kThread && key_ == "index") thread_.index = std::to_string(value);
    // Kept as a number; Member turns it into digits when the row is made.
    if (Current() == Place::kFrame && frame_.size() < 8) frame_[key_] = value;
    return true;
  }

  bool Open(bool object) {
    // A place follows from its parent and the key together, so a "frames" array outside a thread
    // is kOther, and so is whatever is inside it.
    const Place parent = Current();
    Place place = Place::kOther;
    if (depth_ == 0) {
      root_is_object_ = object;
      place = object ? Place::kRoot : Place::kOther;
    } else if (object && parent == Place::kRoot && key_ == "crash") {
      place = Place::kCrash;
    } else if (!object && parent == Place::kRoot && key_ == "modules") {
      place = Place::kModules;
    } else if (object && parent == Place::kModules) {
      // Started afresh, or a module lacking a member would show that of the one before it; threads
      // and frames are reset for the same reason.
      module_ = Module();
      place = Place::kModule;
    } else if (!object && parent == Place::kRoot && key_ == "threads") {
      place = Place::kThreads;
    } else if (object && parent == Place::kThreads) {
      thread_ = Thread();
      place = Place::kThread;
    } else if (!object && parent == Place::kThread && key_ == "frames") {
      place = Place::kFrames;
    } else if (object && parent == Place::kFrames) {
      frame_ = json::object();
      place = Place::kFrame;
    }
    // Deeper than the places kept: nothing there is shown.
    if (depth_ < places_.size()) places_[depth_] = place;
    // Counted even beyond the places kept, so that each Close matches its Open and the outer
    // places are found again.
    ++depth_;
    return true;
  }

  bool Close() {
    // Read before the depth drops, since afterwards Current() would give the parent.
    const Place place = Current();
    --depth_;
    if (place == Place::kFrame) EndFrame();
    if (place == Place::kThread) EndThread();
    if (place == Place::kModule) EndModule();
    return true;
  }

  // True when the thread being read is shown as the crashed one.
  bool ShownAsCrashed() const { return thread_.crashed && !crashed_found_; }

  void EndFrame() {
    // Kept before any limit applies, so that the summary of a folded thread can name its top frame
    // even when no row is shown.
    if (thread_.frames == 0) thread_.first_frame = FrameText(frame_);
    const std::size_t number = thread_.frames++;
    const std::string trust = Member(frame_, "trust");
    const bool vouches = VouchesForFramesAbove(trust);
    // With context, scan, cfi, scan, the first scan's row waits in |tail_rows| until the cfi frame
    // moves it to |rows|; only the last scan is left as the tail.
    if (vouches) {  // what was held back as the tail is not
      thread_.rows += thread_.tail_rows;
      thread_.tail_rows.clear();
      thread_.tail_scanned = false;
    }
    // Set before the limits below, so a scanned frame whose row is left out still marks the tail.
    thread_.tail_scanned = thread_.tail_scanned || FoundByScanning(trust);
    // The frame is already in thread_.frames, so MoreLine counts it among those not shown.
    // ShownAsCrashed needs "crashed" to be read before "frames", as it is in an object dumped by
    // nlohmann::json, whose keys are sorted.
    if (thread_.frames_shown >= kMaxShownFrames || (!ShownAsCrashed() && others_shown_ >= kMaxShownThreads)) {
      return;
    }
    std::string row = FrameRow(number, frame_);
    // Rows of other threads share one budget with the threads already folded; the crashed thread
    // has its own, so that the others cannot crowd it out.
    const std::size_t held = thread_.rows.size() + thread_.tail_rows.size() + row.size() +
                             (ShownAsCrashed() ? 0 : others_html_.size());
    if (held > (ShownAsCrashed() ? kMaxCrashedThreadHtmlBytes : kMaxOtherThreadsHtmlBytes)) return;
    (vouches ? thread_.rows : thread_.tail_rows) += row;
    ++thread_.frames_shown;
  }

  void EndModule() {
    ++modules_;
    // Only the first module marked as main gets the place on top; a further one is listed among
    // the others.
    if (module_.main && main_module_html_.empty()) {
      main_module_html_ = ModuleRow(module_, symbols_held_);
      ++modules_shown_;
      return;
    }
    // The first ones, one place kept for the main module.
    if (modules_left_out_ || others_modules_shown_ + 1 >= kMaxShownModules) {
      modules_left_out_ = true;
      return;
    }
    std::string row = ModuleRow(module_, symbols_held_);
    if (modules_html_.size() + row.size() > kMaxModulesHtmlBytes) {
      modules_left_out_ = true;
      return;
    }
    modules_html_ += row;
    ++others_modules_shown_;
    ++modules_shown_;
  }

  void EndThread() {
    Thread thread = std::move(thread_);
    thread_ = Thread();
    // With no tail row to show, the divider would stand above nothing, so it is left out.
    const bool tail_apart = thread.tail_scanned && !thread.tail_rows.empty();
    const std::string table = std::string(kTableHead) + thread.rows +
                              (tail_apart ? std::string(kScannedTailHead) + thread.tail_rows + "</tbody>"
                                          : thread.tail_rows) +
                              "</table>\n" + MoreLine(thread.frames - thread.frames_shown, "frame");
    // Only the first crashed thread gets the top section; any other thread marked so is folded
    // with the rest.
    if (thread.crashed && !crashed_found_) {
      crashed_found_ = true;
      crashed_html_ = "<h2>Crashed thread (" + HtmlEscape(thread.index) + ")</h2>\n" + table;
      return;
    }
    // Counted before the limits, for the heading and the count of threads left out.
    ++other_threads_;
    std::string folded = "<details><summary>Thread " + HtmlEscape(thread.index) + " (" +
                         std::to_string(thread.frames) + " frames)" +
                         (thread.frames == 0 ? "" : ": " + HtmlEscape(CutText(thread.first_frame, kMaxShownTextBytes))) +
                         "</summary>\n" + table + "</details>\n";
    // EndFrame bounded the rows only; the summary and table markup come on top, so the finished
    // block is measured again.
    if (others_shown_ >= kMaxShownThreads || others_html_.size() + folded.size() > kMaxOtherThreadsHtmlBytes) return;
    others_html_ += folded;
    ++others_shown_;
  }

  // The line that counts |count| |things| not shown; empty when none.
  std::string MoreLine(std::size_t count, const char* thing) const {
    if (count == 0) return {};
    return "<p class=\"dim\">" + std::string(kCutMark) + " " + std::to_string(count) + " more " + thing +
           (count == 1 ? "" : "s") + ", see the <a href=\"" + json_link_ + "\">JSON</a></p>\n";
  }

  const std::string json_link_;
  const SymbolsHeld& symbols_held_;
  StacksSection section_;
  std::array<Place, 8> places_{};
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  std::string key_;
  bool symbols_ = false;
  bool truncated_ = false;
  json frame_;
  Thread thread_;
  bool crashed_found_ = false;
  std::string crashed_html_;
  std::string others_html_;
  std::size_t other_threads_ = 0;
  std::size_t others_shown_ = 0;
  std::string os_, os_version_, cpu_, cpu_info_;
  Module module_;
  std::size_t modules_ = 0;
  std::size_t modules_shown_ = 0;
  std::size_t others_modules_shown_ = 0;  // besides the main module
  bool modules_left_out_ = false;
  std::string main_module_html_;
  std::string modules_html_;
};

}  // namespace

StacksSection ReadStacksSection(std::istream& in, std::string_view json_link, const SymbolsHeld& symbols_held) {
  StacksReader reader(json_link, symbols_held);
  // Any failure gives a default section rather than half a page. sax_parse is strict by default,
  // so text after the root value is a failure too.
  if (!json::sax_parse(in, &reader)) return {};
  return reader.Finish();
}

}  // namespace zq::collector
