#include "collector/stacks_section.h"

#include <array>

#include <nlohmann/json.hpp>

#include "collector/crash_signature.h"
#include "collector/cut_text.h"
#include "collector/html_page.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Where in the stacks file a value is.
enum class Place { kOther, kRoot, kCrash, kThreads, kThread, kFrames, kFrame };

// The text of |frame|'s member |key| (a number as its digits); empty when
// missing.
std::string Member(const json& frame, const char* key) {
  const auto it = frame.find(key);
  if (it == frame.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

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

// The SAX reader of one stacks file: keeps what the page shows, counts the
// rest.
class StacksReader final : public json::json_sax_t {
 public:
  explicit StacksReader(std::string_view json_link) : json_link_(HtmlEscape(json_link)) {}

  bool null() override { return true; }
  bool boolean(bool value) override {
    if (Current() == Place::kRoot && (key_ == "symbols" || key_ == "truncated")) {
      (key_ == "symbols" ? symbols_ : truncated_) = value;
    } else if (Current() == Place::kThread && key_ == "crashed") {
      thread_.crashed = value;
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
        break;
      case Place::kCrash:
        if (key_ == "address") section_.address = CutText(value, kMaxShownTextBytes);
        break;
      case Place::kThread:
        if (key_ == "index") thread_.index = CutText(value, kMaxShownTextBytes);
        break;
      case Place::kFrame:
        if (frame_.size() < 8) frame_[key_] = CutText(value, kMaxShownTextBytes);
        break;
      default:
        break;
    }
    return true;
  }
  bool binary(json::binary_t&) override { return true; }
  bool key(std::string& key) override {
    key_ = CutText(key, 64);
    return true;
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The section, once the whole file is read.
  StacksSection Finish() {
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
      html += MoreLine(other_threads_ - others_shown_, "thread");
    }
    return std::move(section_);
  }

 private:
  // The thread being read.
  struct Thread {
    bool crashed = false;
    std::string index;
    std::size_t frames = 0;       // frames read
    std::size_t frames_shown = 0;  // rows in |rows|
    std::string first_frame;       // FrameText of its first frame
    std::string rows;
  };

  Place Current() const { return depth_ > 0 && depth_ <= places_.size() ? places_[depth_ - 1] : Place::kOther; }

  bool Number(auto value) {
    if (Current() == Place::kThread && key_ == "index") thread_.index = std::to_string(value);
    if (Current() == Place::kFrame && frame_.size() < 8) frame_[key_] = value;
    return true;
  }

  bool Open(bool object) {
    const Place parent = Current();
    Place place = Place::kOther;
    if (depth_ == 0) {
      root_is_object_ = object;
      place = object ? Place::kRoot : Place::kOther;
    } else if (object && parent == Place::kRoot && key_ == "crash") {
      place = Place::kCrash;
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
    ++depth_;
    return true;
  }

  bool Close() {
    const Place place = Current();
    --depth_;
    if (place == Place::kFrame) EndFrame();
    if (place == Place::kThread) EndThread();
    return true;
  }

  // True when the thread being read is shown as the crashed one.
  bool ShownAsCrashed() const { return thread_.crashed && !crashed_found_; }

  void EndFrame() {
    if (thread_.frames == 0) thread_.first_frame = FrameText(frame_);
    const std::size_t number = thread_.frames++;
    if (thread_.frames_shown >= kMaxShownFrames || (!ShownAsCrashed() && others_shown_ >= kMaxShownThreads)) {
      return;
    }
    std::string row = FrameRow(number, frame_);
    const std::size_t held = thread_.rows.size() + row.size() + (ShownAsCrashed() ? 0 : others_html_.size());
    if (held > (ShownAsCrashed() ? kMaxCrashedThreadHtmlBytes : kMaxOtherThreadsHtmlBytes)) return;
    thread_.rows += row;
    ++thread_.frames_shown;
  }

  void EndThread() {
    Thread thread = std::move(thread_);
    thread_ = Thread();
    const std::string table = std::string(kTableHead) + thread.rows + "</table>\n" +
                              MoreLine(thread.frames - thread.frames_shown, "frame");
    if (thread.crashed && !crashed_found_) {
      crashed_found_ = true;
      crashed_html_ = "<h2>Crashed thread (" + HtmlEscape(thread.index) + ")</h2>\n" + table;
      return;
    }
    ++other_threads_;
    std::string folded = "<details><summary>Thread " + HtmlEscape(thread.index) + " (" +
                         std::to_string(thread.frames) + " frames)" +
                         (thread.frames == 0 ? "" : ": " + HtmlEscape(CutText(thread.first_frame, kMaxShownTextBytes))) +
                         "</summary>\n" + table + "</details>\n";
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
};

}  // namespace

StacksSection ReadStacksSection(std::istream& in, std::string_view json_link) {
  StacksReader reader(json_link);
  if (!json::sax_parse(in, &reader)) return {};
  return reader.Finish();
}

}  // namespace zq::collector
