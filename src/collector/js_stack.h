// The JavaScript side of a report from zq-crash-client: the stack it carries
// in the annotation "js_stack" (V8's Error.stack text), its application
// frames, the signature they make and the report's title.
//   js_stack   "Error: message\n    at fn (file:line:column)\n    at ..."
//   js_kind    "dump", "error", "uncaught-exception", "unhandled-rejection"
//   dump_reason the dump's reason; for an error its message; "hang"
#ifndef ZQ_COLLECTOR_JS_STACK_H_
#define ZQ_COLLECTOR_JS_STACK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq::collector {

// Lines of a JavaScript stack read; the rest is ignored.
inline constexpr std::size_t kMaxJsStackLines = 200;

// One "at" line of a V8 stack.
struct JsFrame {
  std::string function;  // "<anonymous>" when the line names none
  std::string file;      // as the line gives it (path, URL, "node:...")
  std::string line;
  std::string column;
  // False for Node's own frames ("node:", "internal/"), zq-crash-client's
  // own and lines without a place.
  bool application = false;
};

// The "at" lines of |stack| (at most kMaxJsStackLines of it read), in order.
std::vector<JsFrame> ParseJsStack(std::string_view stack);

// "function (file:line:column)" with the file's last path component.
std::string JsFrameText(const JsFrame& frame);

// The signature of a report with a JavaScript stack: |kind| ("dump: <reason>",
// "error", "hang") then the top kSignatureFrames application frames
// (JsFrameText), joined by " | "; empty when |stack| has no application frame.
std::string JsSignature(std::string_view kind, std::string_view stack);

// What a report is, as its pages title it: "hang", "error: <message>" (a
// reported error, uncaught exception or unhandled rejection), "dump:
// <reason>" (a live dump) or |crash_reason| (a crash) from its
// |annotations| (an object of texts, else none).
std::string ReportTitle(const nlohmann::json& annotations, const std::string& crash_reason);

// True when |annotations| say the report is of a running process (a live
// dump, a reported error or a hang), not of a crash.
bool IsLiveReport(const nlohmann::json& annotations);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_JS_STACK_H_
