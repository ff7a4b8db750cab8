/*
 * Reads the text of a V8 stack into frames and derives a report's signature and title from them
 * and the annotations. ParseJsStack cuts the text into lines and marks the application frames;
 * JsSignature keeps only those and writes them with JsFrameText. ReportTitle and IsLiveReport look
 * at the annotations alone, through JsMember. Malformed input gives empty or partly filled results
 * instead of an error.
 */
#include "collector/js_stack.h"

#include "collector/crash_signature.h"
#include "collector/cut_text.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Bytes of a dump's reason or an error's message a title keeps.
constexpr std::size_t kTitleReasonBytes = 480;

// A value that is missing or not a string gives the same empty text, so callers need no type
// checks.
std::string JsMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view JsTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Empty text is refused, so a place such as "a.js::5" has no valid line number.
bool IsJsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "file:line:column" (the file may hold colons: "C:\\x", "file:///x").
bool SplitPlace(std::string_view place, JsFrame* frame) {
  const std::size_t last = place.rfind(':');
  if (last == std::string_view::npos) return false;
  // Searching from the right leaves colons in the file alone: "C:\x.js:3:9" splits into "C:\x.js",
  // 3 and 9. The test for 0 keeps last - 1 from wrapping around.
  const std::size_t before = place.rfind(':', last == 0 ? 0 : last - 1);
  if (before == std::string_view::npos || before == 0) return false;
  const std::string_view line = place.substr(before + 1, last - before - 1);
  const std::string_view column = place.substr(last + 1);
  if (!IsJsDigits(line) || !IsJsDigits(column)) return false;
  // Written only after every check, so a failed split leaves |frame| untouched.
  frame->file = std::string(place.substr(0, before));
  frame->line = std::string(line);
  frame->column = std::string(column);
  return true;
}

bool IsOwnOrNodeFile(std::string_view file) {
  return file.starts_with("node:") || file.starts_with("internal/") ||
         file.find("/node_modules/zq-crash-client/") != std::string_view::npos ||
         file.find("\\node_modules\\zq-crash-client\\") != std::string_view::npos;
}

std::string_view LastComponent(std::string_view file) {
  const std::size_t slash = file.find_last_of("/\\");
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

std::vector<JsFrame> ParseJsStack(std::string_view stack) {
  std::vector<JsFrame> frames;
  std::size_t lines = 0;
  // Every line counts towards the limit, also those that are no frames, which bounds the work on
  // long input.
  while (!stack.empty() && lines++ < kMaxJsStackLines) {
    const std::size_t end = stack.find('\n');
    std::string_view line = JsTrimmed(stack.substr(0, end));
    stack = end == std::string_view::npos ? std::string_view() : stack.substr(end + 1);
    if (!line.starts_with("at ")) continue;
    line.remove_prefix(3);
    // Dropped so that an awaited call has the same function name as a plain one.
    if (line.starts_with("async ")) line.remove_prefix(6);
    JsFrame frame;
    std::string_view place = line;
    if (line.ends_with(')')) {
      // The last " (" opens the place, so earlier parentheses stay in the function's name.
      const std::size_t open = line.rfind(" (");
      if (open != std::string_view::npos) {
        frame.function = std::string(line.substr(0, open));
        place = line.substr(open + 2, line.size() - open - 3);
      }
    }
    if (frame.function.empty()) frame.function = "<anonymous>";
    const bool placed = SplitPlace(place, &frame);
    // Without a line and column the whole text is kept as the file, and the frame never counts as
    // the application's.
    if (!placed) frame.file = std::string(place);
    frame.application = placed && !IsOwnOrNodeFile(frame.file);
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string JsFrameText(const JsFrame& frame) {
  // Leaving out the directories gives the same text wherever the application is installed.
  return frame.function + " (" + std::string(LastComponent(frame.file)) + ":" + frame.line + ":" + frame.column + ")";
}

std::string JsSignature(std::string_view kind, std::string_view stack) {
  std::string signature(kind);
  std::size_t named = 0;
  for (const JsFrame& frame : ParseJsStack(stack)) {
    if (!frame.application) continue;
    signature += " | " + JsFrameText(frame);
    if (++named == kSignatureFrames) break;
  }
  // |kind| alone is no signature: without an application frame the caller gets nothing.
  return named == 0 ? std::string() : signature;
}

bool IsLiveReport(const json& annotations) { return !JsMember(annotations, "dump_reason").empty(); }

std::string ReportTitle(const json& annotations, const std::string& crash_reason) {
  const std::string reason = JsMember(annotations, "dump_reason");
  // Tested before |js_kind|, so a hang keeps this title whatever kind is given.
  if (reason == "hang") return "hang";
  if (reason.empty()) return crash_reason;
  const std::string kind = JsMember(annotations, "js_kind");
  const bool error = kind == "error" || kind == "uncaught-exception" || kind == "unhandled-rejection";
  // A reason without a known error kind, or with none, is titled as a dump. The cut applies to the
  // reason only, before the prefix is added.
  return (error ? "error: " : "dump: ") + CutText(reason, kTitleReasonBytes);
}

}  // namespace zq::collector
