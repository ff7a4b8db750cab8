/*
 * Checks how reports become signatures, groups and index entries, from the walker's printed text
 * up to the finished entry. Small builders make stacks in the shape the parser produces, so
 * CrashSignature and CrashedFrameText can be tried without a dump or a walker process. The parser
 * is then fed fixed walker text, and one of its results goes on into CrashSignature, which ties
 * the hand-made shape to the parsed one. The last tests run IndexEntryOf on records and stacks
 * held in memory, for its choice of names, its group prefixes and its text limits. No test needs
 * another to run first.
 */
#include "collector/crash_signature.h"

#include <gtest/gtest.h>

#include "collector/crash_triage.h"
#include "collector/cut_text.h"
#include "collector/stack_walk.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Without |function| the key is left out rather than set to null or empty, the same form the
// parser gives a frame that has no symbol.
json Frame(const char* module, const char* function = nullptr, const char* offset = "0x10") {
  json frame = {{"module", module}, {"offset", offset}};
  if (function != nullptr) frame["function"] = function;
  return frame;
}

// The idle thread stands before the crashed one, so code that took the first thread instead of the
// one marked crashed would yield "Idle" and fail.
json Walked(json frames) {
  return {{"status", "walked"},
          {"threads", {{{"index", 1}, {"crashed", false}, {"frames", {Frame("other", "Idle()")}}},
                       {{"index", 0}, {"crashed", true}, {"frames", std::move(frames)}}}}};
}

TEST(CrashSignature, SkipsTheFramesThatOnlyDeliverTheCrash) {
  struct Case {
    const char* name;
    json frames;
    std::string signature;
  };
  // Delivery frames are dropped from the top, then at most kSignatureFrames names are kept: in the
  // client handler's row four frames go, Fail, Run and main stay, and _start falls off as the
  // fourth. A libc frame without a function is recognised by its module. When nothing else would
  // remain, the delivery frames stay, so that the signature is not empty.
  const std::vector<Case> cases = {
      {"named frames, parameters dropped",
       {Frame("app", "apply_discount(int)"), Frame("app", "checkout(Cart const&)"), Frame("app", "main"),
        Frame("libc.so.6")},
       "apply_discount | checkout | main"},
      {"abort without libc symbols",
       {Frame("libc.so.6", nullptr, "0x8aeec"), Frame("libc.so.6", nullptr, "0x3c4d8"),
        Frame("libc.so.6", nullptr, "0x2647e"), Frame("app", "CrashWithAbort()"), Frame("app", "main")},
       "CrashWithAbort | main"},
      {"abort with libc symbols and the client's handler",
       {Frame("libzq_crash_client.so", "zq::client::HandleSignal(int)"), Frame("libc.so.6", "__pthread_kill_implementation"),
        Frame("libc.so.6", "raise"), Frame("libc.so.6", "abort"), Frame("app", "Fail()"), Frame("app", "Run()"),
        Frame("app", "main"), Frame("app", "_start")},
       "Fail | Run | main"},
      {"abort through a sanitizer's interceptor",
       {Frame("libasan.so.8.0.0", nullptr, "0xc3946"), Frame("libc.so.6", "raise"), Frame("app", "CrashWithAbort()"),
        Frame("app", "main")},
       "CrashWithAbort | main"},
      {"Windows exception raising",
       {Frame("KERNELBASE.dll", "RaiseException"), Frame("app.exe", "Throw()"), Frame("app.exe", "main")},
       "Throw | main"},
      {"a stack overflow caught by the stack probe",
       {Frame("app.exe", "___chkstk_ms"), Frame("app.exe", "Recurse(int)"), Frame("app.exe", "Recurse(int)"),
        Frame("app.exe", "main")},
       "Recurse | Recurse | main"},
      {"no symbols: module and offset", {Frame("app", nullptr, "0x3e20"), Frame("app", nullptr, "0xa022")},
       "app+0x3e20 | app+0xa022"},
      {"only delivery frames: kept", {Frame("libc.so.6", nullptr, "0x1")}, "libc.so.6+0x1"},
      {"templates and operators keep their brackets",
       {Frame("app", "std::function<void (int)>::operator()(int) const"), Frame("app", "ns::Run<int>(int)")},
       "std::function<void (int)>::operator() | ns::Run<int>"},
  };
  for (const auto& test : cases) {
    // The crash summary is null, so the expected text can come from the frames alone.
    EXPECT_EQ(CrashSignature(Walked(test.frames), json()), test.signature) << test.name;
  }
}

TEST(CrashSignature, WithoutAWalkComesFromTheCrashSummary) {
  const json crash = {{"reason", "SIGSEGV"}, {"module", "/opt/app/app"}, {"module_offset", "0x3e20"}};
  EXPECT_EQ(CrashSignature(json(), crash), "/opt/app/app+0x3e20");
  // A failed walk is an object, not null, yet it must lead to the summary just the same; with no
  // module there, the bare reason is the signature.
  EXPECT_EQ(CrashSignature(StackWalkFailure("failed", "timed out"), {{"reason", "SIGILL"}}), "SIGILL");
  // With neither stacks nor summary a fixed text stands in, so such reports still share one
  // non-empty signature to group by.
  EXPECT_EQ(CrashSignature(json(), json()), "unknown crash");
  EXPECT_EQ(GroupId("a | b"), GroupId("a | b"));
  EXPECT_NE(GroupId("a | b"), GroupId("a | c"));
  EXPECT_EQ(GroupId("x").size(), 16u);
}

TEST(CrashSignature, CrashedFrameShowsFunctionFileAndLine) {
  json frames = {Frame("libc.so.6", "raise"), Frame("app", "apply_discount(int)"), Frame("app", "main")};
  // The source position goes on the second frame because raise, the first, is passed over; the
  // text must describe the frame below it.
  frames[1]["file"] = "/src/main.cc";
  frames[1]["line"] = 22;
  EXPECT_EQ(CrashedFrameText(Walked(frames)), "apply_discount(int) [/src/main.cc : 22]");
  // FrameText puts spaces around the plus sign, while a signature joins module and offset without
  // them.
  EXPECT_EQ(CrashedFrameText(Walked({Frame("app", nullptr, "0x3e20")})), "app + 0x3e20");
  EXPECT_EQ(CrashedFrameText(json()), "");
}

// What minidump_stackwalk prints for a dump of two threads, the second crashed.
constexpr char kMachineReadable[] =
    "OS|Linux|6.1.0 x86_64\n"
    "CPU|amd64|family 6|4\n"
    "GPU|||\n"
    "Crash|SIGSEGV /SEGV_MAPERR|0x10|1\n"
    "Module|app|1.2.3.4|app|917E8DAA93B014224ECF1516126AA31D0|0x5601000|0x5602fff|1\n"
    "Module|libc.so.6||libc.so.6|EC61AC938E5A39B16F9FBD350E3169A50|0x7fca000|0x7fcbfff|0\n"
    "\n"
    "1|0|app|apply_discount(int)|/src/main.cc|22|0x4\n"
    "1|1|app|checkout()|/src/main.cc|26|0x5\n"
    "1|2|libc.so.6||||0x2724a\n"
    "0|0|libc.so.6||||0x8aeec\n"
    "garbage line|with|pipes\n"
    "x|y|app|f||||\n";
// The readable form of the same two stacks. It is parsed as well because the lines saying how each
// frame was found occur here and not in the machine-readable form; thread and frame numbers tie
// the two together.
constexpr char kReadable[] =
    "Crash reason:  SIGSEGV /SEGV_MAPERR\n\n"
    "Thread 1 (crashed)\n"
    " 0  app!apply_discount(int) [main.cc : 22 + 0x4]\n"
    "    rax = 0x0\n"
    "    Found by: given as instruction pointer in context\n"
    " 1  app!checkout() [main.cc : 26 + 0x5]\n"
    "    Found by: call frame info\n"
    " 2  libc.so.6 + 0x2724a\n"
    "    Found by: stack scanning\n\n"
    "Thread 0\n"
    " 0  libc.so.6 + 0x8aeec\n"
    "    Found by: previous frame's frame pointer\n\n"
    "Loaded modules:\n"
    "0x5601000 - 0x5602fff  app  ???  (main)\n";

TEST(StackWalkOutput, ReadsModulesFramesAndHowEachWasFound) {
  const json walked = ParseStackwalkOutput(kMachineReadable, kReadable);
  EXPECT_EQ(walked["status"], "walked");
  EXPECT_EQ(walked["os"], "Linux");
  EXPECT_EQ(walked["os_version"], "6.1.0 x86_64");
  EXPECT_EQ(walked["cpu"], "amd64");
  EXPECT_EQ(walked["cpu_info"], "family 6");
  EXPECT_EQ(walked["crash"]["reason"], "SIGSEGV /SEGV_MAPERR");
  EXPECT_EQ(walked["crash"]["address"], "0x10");
  ASSERT_EQ(walked["modules"].size(), 2u);
  EXPECT_EQ(walked["modules"][0]["debug_id"], "917E8DAA93B014224ECF1516126AA31D0");
  EXPECT_TRUE(walked["modules"][0]["main"]);
  EXPECT_EQ(walked["modules"][0]["version"], "1.2.3.4");
  EXPECT_EQ(walked["modules"][1]["version"], "");
  // The garbage line and the row with x and y for numbers must add no thread.
  ASSERT_EQ(walked["threads"].size(), 2u);
  // The crashed thread is printed first, so its place in the array is 0 while its index is 1; the
  // two must not be mixed up.
  const json& crashed = walked["threads"][0];
  EXPECT_EQ(crashed["index"], 1);
  EXPECT_TRUE(crashed["crashed"]);
  ASSERT_EQ(crashed["frames"].size(), 3u);
  // The whole object is compared, so an extra or missing key fails too, and the line must be a
  // number, not text.
  EXPECT_EQ(crashed["frames"][0],
            json({{"module", "app"}, {"function", "apply_discount(int)"}, {"file", "/src/main.cc"},
                  {"line", 22}, {"offset", "0x4"}, {"trust", "context"}, {"scanned_tail", false}}));
  EXPECT_EQ(crashed["frames"][1]["trust"], "cfi");
  EXPECT_FALSE(crashed["frames"][1]["scanned_tail"]);
  EXPECT_EQ(crashed["frames"][2]["trust"], "scan");
  EXPECT_TRUE(crashed["frames"][2]["scanned_tail"]);
  EXPECT_FALSE(crashed["frames"][2].contains("function"));
  EXPECT_EQ(walked["threads"][1]["frames"][0]["trust"], "frame_pointer");
  EXPECT_FALSE(walked["threads"][1]["frames"][0]["scanned_tail"]);
  EXPECT_TRUE(walked["symbols"]);
  // The libc frame stays because it lies below application frames; delivery frames are skipped
  // just at the top of the stack.
  EXPECT_EQ(CrashSignature(walked, json()), "apply_discount | checkout | libc.so.6+0x2724a");
}

TEST(StackWalkOutput, StaysWithinItsLimitsOnHugeOrHostileOutput) {
  std::string many = "Crash|SIGSEGV|0x0|0\n";
  // One frame for each of ten threads more than the limit; the surplus threads must be dropped.
  for (std::size_t thread = 0; thread < kMaxWalkThreads + 10; ++thread) {
    many += std::to_string(thread) + "|0|m||||0x1\n";
  }
  // Thread 0 already exists, so its frames must still be taken after the thread limit was reached,
  // up to the frame limit.
  for (std::size_t frame = 0; frame < kMaxWalkFrames + 10; ++frame) many += "0|" + std::to_string(frame) + "|m||||0x1\n";
  const json walked = ParseStackwalkOutput(many, "");
  EXPECT_EQ(walked["threads"].size(), kMaxWalkThreads);
  EXPECT_EQ(walked["threads"][0]["frames"].size(), kMaxWalkFrames);
  EXPECT_TRUE(walked["truncated"]);
  // Empty fields, rows cut short and numbers too large for 64 bits: 18446744073709551616 is one
  // above the largest unsigned value. Each text is given as both forms of the output, so both
  // parsers meet it.
  for (const char* hostile : {"", "|||||||||\n", "Crash\n", "Module|x\n", "99999999999999999999|0|m||||1\n",
                              "Thread 18446744073709551616\n    Found by: stack scanning\n"}) {
    EXPECT_NO_THROW(ParseStackwalkOutput(hostile, hostile)) << hostile;
  }
}

}  // namespace
}  // namespace zq::collector

namespace zq::collector {
namespace {

TEST(IndexEntry, TakesVersionProcessTypeAndPlatformAndKeepsHangsApart) {
  // The second module has no debug file, so no symbols could be matched to it, and the entry must
  // list one module.
  const nlohmann::json stacks = {
      {"status", "walked"}, {"os", "Linux"}, {"crash", {{"reason", "SIGABRT"}}},
      {"modules", {{{"debug_file", "app"}, {"debug_id", "AB"}}, {{"debug_file", ""}, {"debug_id", "CD"}}}},
      {"threads", {{{"index", 0}, {"crashed", true}, {"frames", {{{"module", "app"}, {"function", "Wait()"}, {"offset", "0x1"}}}}}}}};
  nlohmann::json record = {{"id", "r"}, {"received_time", "t"},
                           {"annotations", {{"_version", "2.1"}, {"ptype", "renderer"}}},
                           {"crash", {{"reason", "SIGSEGV"}, {"module", "/app"}, {"module_offset", "0x9"}}}};
  // Null stacks mean not walked yet: signature and function then come from the record's crash
  // summary.
  const IndexedReport pending = IndexEntryOf(record, nlohmann::json());
  EXPECT_EQ(pending.walk_status, "pending");
  EXPECT_EQ(pending.signature, "/app+0x9");
  EXPECT_EQ(pending.function, "/app + 0x9");
  const IndexedReport walked = IndexEntryOf(record, stacks);
  EXPECT_EQ(walked.signature, "Wait");
  // Both sides name the crash, and the walker's name wins over the record's SIGSEGV.
  EXPECT_EQ(walked.reason, "SIGABRT");
  EXPECT_EQ(walked.version, "2.1");
  EXPECT_EQ(walked.process_type, "renderer");
  // The annotations give no platform, so the walked system name fills it.
  EXPECT_EQ(walked.platform, "Linux");
  EXPECT_EQ(walked.modules.size(), 1u);
  record["annotations"]["dump_reason"] = "hang";
  const IndexedReport hang = IndexEntryOf(record, stacks);
  // No js_stack annotation is present, so the native frames follow the prefix. The group
  // identifier is computed after the prefix is added, which keeps the hang apart from a crash in
  // Wait.
  EXPECT_EQ(hang.signature, "hang | Wait");
  EXPECT_NE(hang.group_id, walked.group_id);
  // Members of the wrong type count as absent instead of throwing, since Member checks for an
  // object and a string first.
  EXPECT_NO_THROW(IndexEntryOf({{"annotations", 5}, {"crash", "x"}}, {{"status", 7}}));
  // The status says walked here, so the malformed thread does reach the signature and frame code.
  EXPECT_NO_THROW(IndexEntryOf(record, {{"status", "walked"}, {"threads", {{{"crashed", "yes"}, {"frames", 3}}}}}));
}

// Fatal errors that raise no exception keep groups of their own, named by the
// record where the walker knows only the code.
TEST(IndexEntry, FatalRunTimeErrorsAreNamedAndGroupedApart) {
  // The frames are the same for each case, so differing signatures can come from the reasons
  // alone.
  auto entry = [](const char* walker_reason, const char* record_reason) {
    const nlohmann::json stacks = {
        {"status", "walked"}, {"crash", {{"reason", walker_reason}}},
        {"threads", {{{"index", 0}, {"crashed", true}, {"frames", {Frame("app.exe", "Parse()"), Frame("app.exe", "main")}}}}}};
    return IndexEntryOf({{"id", "r"}, {"crash", {{"reason", record_reason}}}}, stacks);
  };
  // A walker reason starting with 0x is a bare code and gives way to a record reason that has a
  // name; if neither has one, the walker's code stays. For 0xc0000409 the record's full text
  // becomes the reason, but the prefix starts at FAST_FAIL_, the same form as when the walker
  // names the fast fail itself. An access violation has a name yet gets no prefix, as its frames
  // tell such crashes apart.
  struct Case {
    const char* walker;
    const char* record;
    const char* reason;
    const char* signature;
  } cases[] = {
      {"EXCEPTION_ACCESS_VIOLATION_READ", "EXCEPTION_ACCESS_VIOLATION_READ", "EXCEPTION_ACCESS_VIOLATION_READ",
       "Parse | main"},
      {"0xc0000417", "STATUS_INVALID_CRUNTIME_PARAMETER", "STATUS_INVALID_CRUNTIME_PARAMETER",
       "STATUS_INVALID_CRUNTIME_PARAMETER | Parse | main"},
      {"0xe05a5101 / 0x00000001", "PURE_VIRTUAL_CALL", "PURE_VIRTUAL_CALL", "PURE_VIRTUAL_CALL | Parse | main"},
      {"0xe05a5103", "UNCAUGHT_CPP_EXCEPTION", "UNCAUGHT_CPP_EXCEPTION", "UNCAUGHT_CPP_EXCEPTION | Parse | main"},
      {"STATUS_HEAP_CORRUPTION", "STATUS_HEAP_CORRUPTION", "STATUS_HEAP_CORRUPTION",
       "STATUS_HEAP_CORRUPTION | Parse | main"},
      {"0xc0000409", "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_STACK_COOKIE_CHECK_FAILURE",
       "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_STACK_COOKIE_CHECK_FAILURE",
       "FAST_FAIL_STACK_COOKIE_CHECK_FAILURE | Parse | main"},
      {"FAST_FAIL_GUARD_ICALL_CHECK_FAILURE", "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_GUARD_ICALL_CHECK_FAILURE",
       "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE", "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE | Parse | main"},
      {"0x12345678", "0x12345678", "0x12345678", "Parse | main"},
      {"0x40000015 / 0x00000001", "", "0x40000015 / 0x00000001", "Parse | main"},
  };
  for (const Case& c : cases) {
    const IndexedReport report = entry(c.walker, c.record);
    EXPECT_EQ(report.reason, c.reason) << c.walker;
    EXPECT_EQ(report.signature, c.signature) << c.walker;
  }
}

// The texts of a report that a client chose reach the index cut: lists of
// many reports stay small whatever each upload holds.
TEST(IndexEntry, ClientTextsAreKeptToTheirBound) {
  // One mebibyte, far above the 512 bytes the index keeps.
  const std::string long_text(1 << 20, 'v');
  const nlohmann::json record = {{"id", "r"}, {"received_time", "t"},
                                 {"annotations", {{"_version", long_text}, {"ptype", long_text}, {"platform", long_text}}}};
  const nlohmann::json frame = {{"module", "app"}, {"function", std::string(4000, 'f') + "()"},
                                {"file", std::string(4000, 's')}, {"line", 3}, {"offset", "0x1"}};
  // json::array makes a list of one explicitly, as braces around a single json value can also be
  // read as a copy of that value.
  const nlohmann::json thread = {{"index", 0}, {"crashed", true}, {"frames", nlohmann::json::array({frame})}};
  const nlohmann::json stacks = {{"status", "walked"}, {"crash", {{"reason", long_text}}},
                                 {"threads", nlohmann::json::array({thread})}};
  const IndexedReport entry = IndexEntryOf(record, stacks);
  const std::string cut = CutText(long_text, kMaxIndexedTextBytes);
  EXPECT_EQ(entry.version, cut);
  EXPECT_EQ(entry.process_type, cut);
  EXPECT_EQ(entry.platform, cut);
  EXPECT_EQ(entry.reason, cut);
  EXPECT_EQ(entry.function, CutText(FrameText(frame), kMaxIndexedTextBytes));
  // The parentheses are gone but no byte of the name is. Cutting before grouping would merge
  // functions that differ only after the limit, as long template names can.
  EXPECT_EQ(entry.signature, std::string(4000, 'f'));  // what groups reports stays whole
}

}  // namespace
}  // namespace zq::collector
