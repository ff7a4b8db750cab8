// JavaScript stacks of zq-crash-client's reports, the origin fields of this
// project's and Electron's crash reporters, and what they make of a report.
#include "collector/js_stack.h"

#include <gtest/gtest.h>

#include "collector/crash_triage.h"
#include "collector/electron_fields.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Follows one stack with every form of line the parser tells apart, then checks the signature made
// from it and some broken stacks.
TEST(JsStack, ReadsV8FramesAndTellsApplicationFramesApart) {
  const std::string stack =
      "Error: queue broken\n"
      "    at Object.dumpWithoutCrash (/app/node_modules/zq-crash-client/index.js:210:3)\n"
      "    at Queue.push (/app/src/queue.js:41:17)\n"
      "    at async Promise.all (index 0)\n"
      "    at /app/main.js:12:5\n"
      "    at new Worker (C:\\app\\worker.js:3:9)\n"
      "    at Module._compile (node:internal/modules/cjs/loader:1256:14)\n"
      "    at handle (file:///app/esm.mjs:7:1)\n";
  // Seven rows for eight lines, because the message line is no frame. "index 0" has no line and
  // column, so it stays whole in |file| and is not the application's. The Windows path and the
  // file URL show that colons inside a file survive the split.
  const struct {
    const char* function;
    const char* file;
    const char* line;
    const char* column;
    bool application;
  } expected[] = {
      {"Object.dumpWithoutCrash", "/app/node_modules/zq-crash-client/index.js", "210", "3", false},
      {"Queue.push", "/app/src/queue.js", "41", "17", true},
      {"Promise.all", "index 0", "", "", false},
      {"<anonymous>", "/app/main.js", "12", "5", true},
      {"new Worker", "C:\\app\\worker.js", "3", "9", true},
      {"Module._compile", "node:internal/modules/cjs/loader", "1256", "14", false},
      {"handle", "file:///app/esm.mjs", "7", "1", true},
  };
  const auto frames = ParseJsStack(stack);
  // An assertion rather than an expectation: with a different count the loop below could read past
  // the end of |expected|.
  ASSERT_EQ(frames.size(), std::size(expected));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].function, expected[i].function) << i;
    EXPECT_EQ(frames[i].file, expected[i].file) << i;
    EXPECT_EQ(frames[i].line, expected[i].line) << i;
    EXPECT_EQ(frames[i].column, expected[i].column) << i;
    EXPECT_EQ(frames[i].application, expected[i].application) << i;
  }
  // Four frames are the application's, but the signature stops after three, so "handle" is left
  // out. The client's own frame, the one without a place and Node's are passed over without using
  // up a slot.
  EXPECT_EQ(JsSignature("error", stack),
            "error | Queue.push (queue.js:41:17) | <anonymous> (main.js:12:5) | new Worker (worker.js:3:9)");
  // One frame is Node's and the other has no place, so nothing is left to sign with, although a
  // kind is given.
  EXPECT_EQ(JsSignature("dump: x", "Error\n    at f (node:events:1:1)\nat g"), "");
  // The empty lines use up the limit of lines read before the one valid frame is reached.
  EXPECT_TRUE(ParseJsStack(std::string(1 << 20, '\n') + "at f (/a.js:1:1)").empty());  // past the lines read
  // Each line breaks the split differently: no colon at all, nothing before the first colon, an
  // empty place, letters for numbers, and a single colon.
  EXPECT_NO_THROW(ParseJsStack("at (\nat :1:\nat f ()\nat x:y:z\nat 1:2"));
}

// Checks the title and the live flag together, since both depend on whether |dump_reason| holds
// text.
TEST(JsStack, TitlesSayWhatTheReportIs) {
  // The third and fourth rows show that a missing |js_kind| means the same as "dump". In the last
  // two, a number as the reason and an array as the annotations both count as no reason, so the
  // crash reason is the title.
  const struct {
    json annotations;
    const char* title;
    bool live;
  } cases[] = {
      {json::object(), "SIGSEGV", false},
      {{{"dump_reason", "hang"}}, "hang", true},
      {{{"dump_reason", "cache full"}}, "dump: cache full", true},
      {{{"dump_reason", "cache full"}, {"js_kind", "dump"}}, "dump: cache full", true},
      {{{"dump_reason", "bad input"}, {"js_kind", "error"}}, "error: bad input", true},
      {{{"dump_reason", "boom"}, {"js_kind", "uncaught-exception"}}, "error: boom", true},
      {{{"dump_reason", "nope"}, {"js_kind", "unhandled-rejection"}}, "error: nope", true},
      {{{"dump_reason", 5}}, "SIGSEGV", false},
      {json::array(), "SIGSEGV", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportTitle(c.annotations, "SIGSEGV"), c.title) << c.annotations;
    EXPECT_EQ(IsLiveReport(c.annotations), c.live) << c.annotations;
  }
}

// The fields of Electron's crash reporter and of this project's reporter
// give the same columns.
TEST(ReportOrigin, ReadsEitherReportersFields) {
  // The first row expects the underscored fields to win over "prod" and "ver". In the second, the
  // stated product wins over the configured one, and empty versions are passed over until
  // "app_version" gives 2.0.1. The fourth takes "Electron" as the product for want of a better one
  // but leaves the version empty, as "ver" is Electron's own. Values that are not objects give
  // empty columns.
  const struct {
    json annotations;
    json query;
    ReportOrigin origin;
  } cases[] = {
      // Electron's: prod is always "Electron", ver its own version.
      {{{"_productName", "Notes"}, {"_version", "3.1.0"}, {"prod", "Electron"}, {"ver", "31.2.0"},
        {"process_type", "renderer"}, {"platform", "linux"}},
       json::object(),
       {"Notes", "3.1.0", "renderer", "linux"}},
      // This project's reporter with the client's product and version.
      {{{"_productName", "Configured"}, {"_version", ""}, {"prod", "Stated"}, {"app_version", "2.0.1"},
        {"ver", ""}, {"ptype", "browser"}, {"process_type", "browser"}},
       {{"product", "Stated"}, {"version", ""}},
       {"Stated", "2.0.1", "browser", ""}},
      // Only the query says.
      {json::object(), {{"product", "Q"}, {"version", "9"}}, {"Q", "9", "", ""}},
      {{{"prod", "Electron"}, {"ver", "31.2.0"}}, json::object(), {"Electron", "", "", ""}},
      {json(5), json("x"), {}},
  };
  // Compared field by field, so that a failure names the column and prints the annotations it came
  // from.
  for (const auto& c : cases) {
    const ReportOrigin origin = OriginOf(c.annotations, c.query);
    EXPECT_EQ(origin.product, c.origin.product) << c.annotations;
    EXPECT_EQ(origin.version, c.origin.version) << c.annotations;
    EXPECT_EQ(origin.process_type, c.origin.process_type) << c.annotations;
    EXPECT_EQ(origin.platform, c.origin.platform) << c.annotations;
  }
}

// Reports of a running process are grouped by what they are and, with a
// JavaScript stack, by its application frames.
TEST(ReportOrigin, LiveReportsAreSignedByKindAndJavaScriptFrames) {
  // Every case below shares this native stack, one crashed thread with a single frame, so
  // differences in the results come from the annotations alone.
  const json stacks = {
      {"status", "walked"}, {"crash", {{"reason", "SIGTRAP"}}},
      {"threads", {{{"index", 0}, {"crashed", true}, {"frames", {{{"module", "node"}, {"function", "Dump()"}}}}}}}};
  // One frame with a function and one without, both the application's.
  const std::string js = "Error: x\n    at check (/app/lib/check.js:5:11)\n    at /app/main.js:2:1\n";
  // Without a reason the native frame alone signs the report. The next two rows have the same
  // frame but different reasons, and so different signatures. Once there is a JavaScript stack,
  // its frames take the place of "Dump". An error's message is in the title but not in the
  // signature, so errors from the same place with different messages share one.
  const struct {
    json annotations;
    const char* signature;
    const char* title;
  } cases[] = {
      {json::object(), "Dump", "SIGTRAP"},
      {{{"dump_reason", "first"}}, "dump: first | Dump", "dump: first"},
      {{{"dump_reason", "second"}}, "dump: second | Dump", "dump: second"},
      {{{"dump_reason", "first"}, {"js_kind", "dump"}, {"js_stack", js}},
       "dump: first | check (check.js:5:11) | <anonymous> (main.js:2:1)", "dump: first"},
      {{{"dump_reason", "msg"}, {"js_kind", "error"}, {"js_stack", js}},
       "error | check (check.js:5:11) | <anonymous> (main.js:2:1)", "error: msg"},
      {{{"dump_reason", "hang"}, {"js_stack", js}}, "hang | check (check.js:5:11) | <anonymous> (main.js:2:1)",
       "hang"},
  };
  for (const auto& c : cases) {
    const IndexedReport entry = IndexEntryOf({{"id", "r"}, {"annotations", c.annotations}}, stacks);
    EXPECT_EQ(entry.signature, c.signature) << c.annotations;
    EXPECT_EQ(entry.title, c.title) << c.annotations;
    // The crash reason from the native stack is kept in every case, also where the title says
    // something else.
    EXPECT_EQ(entry.reason, "SIGTRAP");
  }
}

}  // namespace
}  // namespace zq::collector
