// What goes into the upload request, and which files the sweep selects.
#include "upload/crash_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dump_comment/minidump_comment.h"
#include "test_support/debug_output_capture.h"
#include "test_support/loopback_http_server.h"
#include "test_support/minidump_builder.h"
#include "test_support/scoped_temp_dir.h"
#include "upload/pending_uploads.h"

namespace zq {
namespace {

// The expected strings fix the rule: letters, digits, '-', '_', '.' and '~' stay, and anything
// else becomes '%' plus two upper-case hex digits, a space being "%20" and not '+'.
TEST(CrashUploadUrl, EscapesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(EscapeQueryValue("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(EscapeQueryValue("25.1 beta/x"), "25.1%20beta%2Fx");
  // The explicit length keeps the NUL inside the string; built from the literal alone, it would
  // end after "a".
  EXPECT_EQ(EscapeQueryValue(std::string("a\0b", 3)), "a%00b");
  // The first two bytes form one UTF-8 character, yet each is escaped by itself. '%' and '+' are
  // escaped too, so a decoder can't mistake them for an escape or a space.
  EXPECT_EQ(EscapeQueryValue("\xc3\xa9?&=%+"), "%C3%A9%3F%26%3D%25%2B");
}

TEST(CrashUploadUrl, AppendsTheParametersThatArePresentInOrder) {
  // The expected order is product, version, guid, whatever order the annotations are listed in;
  // the fourth row gives guid first. Key "x" is dropped. A URL that already has a query is
  // continued with '&' instead of '?', and one without annotations gets no '?' at all.
  const struct {
    std::string url;
    AnnotationMap annotations;
    std::string expected;
  } cases[] = {
      {"http://h/submit", {{"prod", "App"}, {"ver", "25.1.0"}, {"guid", "ab-12"}, {"x", "y"}},
       "http://h/submit?product=App&version=25.1.0&guid=ab-12"},
      {"http://h/submit?token=1", {{"prod", "App"}}, "http://h/submit?token=1&product=App"},
      {"http://h/submit", {{"ver", "1 2"}}, "http://h/submit?version=1%202"},
      {"http://h/submit", {{"guid", "g"}, {"prod", "P"}}, "http://h/submit?product=P&guid=g"},
      {"http://h/submit", {}, "http://h/submit"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildUploadUrl(c.url, c.annotations), c.expected);
}

TEST(PendingUploads, DumpExtensionIgnoresCaseOfTheLastExtensionOnly) {
  // "a_full.dmp.dmp" passes because only the text from the last dot onward counts. Full dumps are
  // sorted out later, by the sweep.
  for (const char* name : {"a.dmp", "CRASH.DMP", "x.DmP", "a_full.dmp.dmp"}) {
    EXPECT_TRUE(HasDumpExtension(name)) << name;
  }
  // "dmp" fails for want of a dot, and "a.dmp.txt" because its last extension is ".txt".
  for (const char* name : {"a.dmpx", "a.txt", "dmp", "a.dmp.txt", "a.dm"}) {
    EXPECT_FALSE(HasDumpExtension(name)) << name;
  }
}

// GoogleTest builds a new fixture for each test, so no test sees the dumps of another.
class PendingUploadsTest : public ::testing::Test {
 protected:
  // Returns the path as a string that can be compared with the paths in the sweep's messages.
  std::string Dump(const std::string& name, const std::string& comment) {
    test::WriteFileOrFail(dir_.path() / name, test::BuildCommentedMinidump(comment));
    return dir_.Child(name);
  }
  test::ScopedTempDir dir_;
};

TEST_F(PendingUploadsTest, SelectsRegularDumpsAndKeepsFailedOnesPending) {
  std::string dead_url;
  {
    // The server is destroyed at the end of this block, before the sweep runs. What remains is a
    // well-formed URL whose requests fail, which is what keeps the dumps pending.
    test::LoopbackHttpServer gone;
    dead_url = gone.url() + "/submit";
  }
  const std::string pending = BuildMinidumpComment({{"prod", "P"}}, false);
  const std::string upper = Dump("CRASH.DMP", pending);
  // The extension check ignores case but the search for "_full.dmp" does not, so this name is
  // handled as an ordinary dump and is tried.
  const std::string upper_full = Dump("a_FULL.DMP", pending);
  const std::string full = Dump("b_full.dmp", pending);
  // "_full.dmp" is searched for anywhere in the name, so the second extension does not stop this
  // one from being skipped.
  const std::string double_full = Dump("a_full.dmp.dmp", pending);
  const std::string not_a_dump = Dump("broken.dmp", "");
  test::WriteFileOrFail(dir_.path() / "notes.txt", "x");
  test::WriteFileOrFail(dir_.path() / "a.dmpx", "x");
  // A directory with a dump's name: it must not be taken for a dump, nor may the sweep descend to
  // the file inside it.
  std::filesystem::create_directories(dir_.path() / "x.dmp");
  test::WriteFileOrFail(dir_.path() / "x.dmp" / "inner.dmp", test::BuildCommentedMinidump(pending));

  CrashReporterConfig config;
  config.crashpad_server_url = dead_url;
  test::DebugOutputCapture capture;
  UploadPendingMinidumps(config, dir_.Utf8());
  const std::vector<std::string> messages = capture.Finish();

  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] upload all minidump to crashpad server, " + dir_.Utf8() +
                                     " -> " + dead_url));
  // The broken dump is announced as well, because selection looks at names only; its comment is
  // first judged when its upload is attempted.
  for (const std::string& path : {upper, upper_full, not_a_dump}) {
    EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] minidump: " + path)) << path;
  }
  for (const std::string& path : {full, double_full}) {
    EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] skip full minidump: " + path)) << path;
  }
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] invalid comment: " + not_a_dump));
  // One failure per request made. The broken dump adds none, since its upload ends at the invalid
  // comment.
  const auto tried = std::count(messages.begin(), messages.end(), "[zq_crash] fail to execute http request");
  EXPECT_EQ(tried, 2);  // CRASH.DMP and a_FULL.DMP
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("inner.dmp"), std::string::npos) << message;
    EXPECT_EQ(message.find("notes.txt"), std::string::npos) << message;
    EXPECT_EQ(message.find("a.dmpx"), std::string::npos) << message;
  }
  // Nothing was accepted, so every dump is still pending.
  EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(upper)).uploaded);
}

TEST_F(PendingUploadsTest, EmptyUrlAndMissingDirectoryEndTheSweep) {
  CrashReporterConfig config;
  {
    // The inner block ends this capture before the second one below starts.
    test::DebugOutputCapture capture;
    UploadPendingMinidumps(config, dir_.Utf8());
    // Comparing the whole list also shows that the opening "upload all minidump" message is
    // absent: the URL is checked before it is printed.
    EXPECT_EQ(capture.Finish(),
              std::vector<std::string>{"[zq_crash] crashpad_server_url is empty, skip upload"});
  }
  // No request goes to this address, as the sweep returns at the missing directory.
  config.crashpad_server_url = "http://127.0.0.1:1/submit";
  const std::string missing = dir_.Child("missing");
  test::DebugOutputCapture capture;
  UploadPendingMinidumps(config, missing);
  // The opening message comes before the directory check, so both lines are expected, in this
  // order.
  EXPECT_EQ(capture.Finish(),
            (std::vector<std::string>{"[zq_crash] upload all minidump to crashpad server, " + missing +
                                          " -> http://127.0.0.1:1/submit",
                                      "[zq_crash] minidump dir not exists"}));
}

TEST_F(PendingUploadsTest, AnEmptyDirectoryGivesOnlyTheOpeningMessages) {
  CrashReporterConfig config;
  config.crashpad_server_url = "http://127.0.0.1:1/submit";
  test::DebugOutputCapture capture;
  UploadPendingMinidumps(config, dir_.Utf8());
  // The one message is the opening line; with no names to go through, neither loop of the sweep
  // prints anything.
  EXPECT_EQ(capture.Finish().size(), 1u);
}

}  // namespace
}  // namespace zq
