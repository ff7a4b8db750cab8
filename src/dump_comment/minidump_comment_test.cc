// The comment stream with dumps built in code, malformed ones included.
#include "dump_comment/minidump_comment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "minidump/minidump_format.h"
#include "test_support/debug_output_capture.h"
#include "test_support/minidump_builder.h"
#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

using test::TestStream;

std::string BuildDump(const std::vector<TestStream>& streams) {
  return test::BuildMinidumpFile(streams);
}

// GoogleTest makes a new fixture object for each test, so each test writes its dumps through its
// own dir_.
class MinidumpCommentTest : public ::testing::Test {
 protected:
  // Gives the path back as text, the form that ReadMinidumpComment and RewriteMinidumpComment are
  // called with here.
  std::string Write(const std::string& name, const std::string& bytes) {
    test::WriteFileOrFail(dir_.path() / name, bytes);
    return dir_.Child(name);
  }
  test::ScopedTempDir dir_;
};

TEST_F(MinidumpCommentTest, BuildsTheCompactTextWithItsEscapes) {
  EXPECT_EQ(BuildMinidumpComment({{"osarch", "x86_64"}, {"ptype", "browser"}}, false),
            R"({"annotations":{"osarch":"x86_64","ptype":"browser"},"uploaded":0})");
  EXPECT_EQ(BuildMinidumpComment({}, true), R"({"annotations":{},"uploaded":1})");
  std::string every_control;
  // Starts at 1 because the zero byte has its own check below; the loop yields the 31 characters
  // 0x01 to 0x1F.
  for (int c = 1; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  EXPECT_EQ(BuildMinidumpComment({{"k", every_control}}, false),
            R"({"annotations":{"k":"\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r)"
            R"(\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a)"
            R"(\u001b\u001c\u001d\u001e\u001f"},"uploaded":0})");
  // Quote and backslash are escaped in keys too, while the slash, 0x7F and a valid two-byte UTF-8
  // character pass through as they are.
  EXPECT_EQ(BuildMinidumpComment({{"q\"b\\", "a/b\x7F\xC3\xA9"}}, false),
            "{\"annotations\":{\"q\\\"b\\\\\":\"a/b\x7F\xC3\xA9\"},\"uploaded\":0}");
  // Invalid UTF-8 becomes U+FFFD, the same way every time.
  EXPECT_EQ(BuildMinidumpComment({{"k", std::string("a\xFF", 2)}}, false),
            "{\"annotations\":{\"k\":\"a\xEF\xBF\xBD\"},\"uploaded\":0}");
  // The explicit length keeps the inner zero; built from the pointer alone, the string would end
  // after "a".
  std::string nul("a\0b", 3);
  EXPECT_EQ(BuildMinidumpComment({{"k", nul}}, false),
            R"({"annotations":{"k":"a\u0000b"},"uploaded":0})");
}

TEST_F(MinidumpCommentTest, PreparesTheUserStreamOnlyForAnnotations) {
  EXPECT_TRUE(CommentUserStream({}).empty());
  const auto streams = CommentUserStream({{"a", "1"}});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].type, 10u);
  // The terminating zero is part of the stream's data and so counts in its size, which is what the
  // rewrite test relies on for its size limit.
  EXPECT_EQ(streams[0].data, std::string(R"({"annotations":{"a":"1"},"uploaded":0})") + '\0');
  // Asked again after a call that did return a stream, to show that nothing of it carries over.
  EXPECT_TRUE(CommentUserStream({}).empty());
}

TEST_F(MinidumpCommentTest, ReadFailuresGiveAnEmptyTextAndOneMessage) {
  const std::string comment = R"({"annotations":{},"uploaded":0})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message_start;  // empty: no message
    std::string text;
  } cases[] = {
      {"good", BuildDump({{3, "xxxx"}, {10, comment + std::string(3, '\0')}}), "", comment},
      {"inner zero kept", BuildDump({{10, std::string("a\0b\0\0", 5)}}), "", std::string("a\0b", 3)},
      {"empty file", "", "[zq_crash] map view of minidump failed: ", ""},
      {"no comment", BuildDump({{3, "xxxx"}}), "[zq_crash] MiniDumpReadDumpStream failed: ", ""},
      {"two comments", BuildDump({{10, "a"}, {10, "b"}}), "[zq_crash] MiniDumpReadDumpStream failed: ", ""},
      {"not a dump", std::string(64, 'x'), "[zq_crash] MiniDumpReadDumpStream failed: ", ""},
      {"zero size", BuildDump({{10, ""}}), "[zq_crash] CommentStreamA is empty, ", ""},
      {"past the end", BuildDump({{10, "abc", 100}}), "[zq_crash] CommentStreamA is invalid, ", ""},
      {"zeros only", BuildDump({{10, std::string(8, '\0')}}), "", ""},
  };
  // Only zeros at the end are trimmed: the five bytes "a", 0, "b", 0, 0 read back as the three
  // bytes "a", 0, "b". Two comment streams fail with the same message as none at all, and a stream
  // of zeros only is an empty text without a message.
  for (const auto& c : cases) {
    const std::string path = Write(std::string(c.name) + ".dmp", c.bytes);
    // Started after the dump is written, so that it spans just the read.
    test::DebugOutputCapture capture;
    EXPECT_EQ(ReadMinidumpComment(path), c.text) << c.name;
    const auto messages = capture.Finish();
    if (c.message_start.empty()) {
      EXPECT_TRUE(messages.empty()) << c.name << ": " << (messages.empty() ? "" : messages[0]);
    } else {
      // ASSERT rather than EXPECT, because messages[0] is read next; a wrong count ends the whole
      // test, later cases included.
      ASSERT_EQ(messages.size(), 1u) << c.name;
      // rfind with position 0 can match only at the start, so this is a prefix test. The text
      // between prefix and path is left unchecked.
      EXPECT_EQ(messages[0].rfind(c.message_start, 0), 0u) << c.name << ": " << messages[0];
      EXPECT_TRUE(messages[0].ends_with(path)) << messages[0];
    }
  }
  test::DebugOutputCapture capture;
  EXPECT_EQ(ReadMinidumpComment(dir_.Child("missing.dmp")), "");
  const auto messages = capture.Finish();
  ASSERT_EQ(messages.size(), 1u);
  // A missing file fails at the open, whereas the empty file above opens and fails only when it is
  // mapped.
  EXPECT_EQ(messages[0].rfind("[zq_crash] open minidump failed: ", 0), 0u);
}

// Validity is about JSON syntax alone: an array, or members of the wrong type, still parse as
// valid and log nothing. Only the integer 1 means uploaded, so true, 1.0, 2 and "1" do not, and an
// annotation whose value is not a string is dropped while its neighbours stay.
TEST_F(MinidumpCommentTest, ParsesValidityAnnotationsAndUploaded) {
  struct Case {
    std::string_view text;
    bool valid, uploaded;
    AnnotationMap annotations;
    std::string message_start;
  } cases[] = {
      {R"({"annotations":{"a":"1","b":"2"},"uploaded":1})", true, true, {{"a", "1"}, {"b", "2"}}, ""},
      {R"({"annotations":{"a":"1"},"uploaded":0})", true, false, {{"a", "1"}}, ""},
      {R"({"uploaded":true})", true, false, {}, ""},
      {R"({"uploaded":1.0})", true, false, {}, ""},
      {R"({"uploaded":2})", true, false, {}, ""},
      {R"({"uploaded":"1"})", true, false, {}, ""},
      {R"({"annotations":{"a":1,"b":"x"}})", true, false, {{"b", "x"}}, ""},
      {R"([1,2])", true, false, {}, ""},
      {"", false, false, {}, "[zq_crash] comment is empty"},
      {std::string_view("{\"a\":\0}", 7), false, false, {}, "[zq_crash] comment is invalid json: "},
      {R"({"annotations":{},"uploaded":0} trailing)", false, false, {}, "[zq_crash] comment is invalid json: "},
      {"/* comment */{}", false, false, {}, "[zq_crash] comment is invalid json: "},
  };
  for (const auto& c : cases) {
    test::DebugOutputCapture capture;
    const ParsedComment parsed = ParseMinidumpComment(c.text);
    const auto messages = capture.Finish();
    EXPECT_EQ(parsed.valid, c.valid) << c.text;
    EXPECT_EQ(parsed.uploaded, c.uploaded) << c.text;
    EXPECT_EQ(parsed.annotations, c.annotations) << c.text;
    EXPECT_EQ(messages.size(), c.message_start.empty() ? 0u : 1u) << c.text;
    // The size check above does not stop the test, so messages[0] is touched only when there is
    // one.
    if (!messages.empty() && !c.message_start.empty()) {
      EXPECT_EQ(messages[0].rfind(c.message_start, 0), 0u) << messages[0];
    }
  }
}

TEST_F(MinidumpCommentTest, RewriteKeepsTheFileAndFitsTheUploadedMark) {
  const AnnotationMap annotations{{"ptype", "renderer"}, {"k", "v\x01"}};
  const std::string before = BuildMinidumpComment(annotations, false);
  // The comment lies between two other streams, so that a write outside its bytes would show up in
  // the comparison of the whole file.
  const std::string dump = BuildDump({{3, "THREADS"}, {10, before + '\0'}, {4, "MODULES"}});
  const std::string path = Write("d.dmp", dump);

  const ParsedComment parsed = ParseMinidumpComment(ReadMinidumpComment(path));
  ASSERT_TRUE(parsed.valid);
  const std::string after = BuildMinidumpComment(parsed.annotations, true);
  // The mark changes from 0 to 1, one digit either way, which is why the new text fits in place.
  ASSERT_EQ(after.size(), before.size());
  ASSERT_TRUE(RewriteMinidumpComment(path, after));
  const std::string rewritten = test::ReadFileOrEmpty(dir_.path() / "d.dmp");
  ASSERT_EQ(rewritten.size(), dump.size());
  std::string expected = dump;
  expected.replace(expected.find(before), before.size(), after);
  EXPECT_EQ(rewritten, expected) << "only the comment's bytes change, one zero after the text";
  EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(path)).uploaded);

  // A text as long as the stream leaves no room for its zero: refused.
  test::DebugOutputCapture capture;
  // The stream holds before.size() text bytes and one zero, so this text fills it exactly and is
  // one byte too long.
  EXPECT_FALSE(RewriteMinidumpComment(path, std::string(before.size() + 1, 'x')));
  const auto messages = capture.Finish();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "[zq_crash] new comment out of range, " + path);
  EXPECT_EQ(test::ReadFileOrEmpty(dir_.path() / "d.dmp"), expected);

  // A shorter text zero-fills the rest of the stream.
  ASSERT_TRUE(RewriteMinidumpComment(path, "{}"));
  // The filler zeros are trimmed on reading, so nothing of the longer old text shows.
  EXPECT_EQ(ReadMinidumpComment(path), "{}");
  EXPECT_EQ(test::ReadFileOrEmpty(dir_.path() / "d.dmp").size(), dump.size());
  EXPECT_FALSE(RewriteMinidumpComment(dir_.Child("missing.dmp"), "{}"));
}

// A damaged directory whose comment entry points back into the directory:
// reading shows those bytes, but the rewrite refuses and leaves the file
// whole (writing would overwrite the entry itself).
TEST_F(MinidumpCommentTest, RewriteRefusesACommentOverTheHeaderOrDirectory) {
  const std::string comment = "{\"annotations\":{},\"uploaded\":0}";
  // The header takes bytes 0 to 31 and the two 12-byte directory entries 32 to 55. The comment is
  // 32 bytes with its zero, so offset 4 covers 4 to 35, offset 20 covers 20 to 51, and offset 44
  // starts on the comment's own entry.
  for (const std::uint32_t rva : {4u, 20u, 44u}) {
    std::string dump = BuildDump({{3, "THREADS"}, {10, comment + '\0'}});
    // The second entry (at 32 + 12) holds the comment's size and offset.
    std::memcpy(dump.data() + 32 + 12 + 8, &rva, sizeof rva);
    const std::string path = Write("overlap.dmp", dump);
    // The bytes lie within the file, so reading accepts them; the refusal below belongs to the
    // rewrite alone.
    ASSERT_FALSE(ReadMinidumpComment(path).empty()) << rva;
    test::DebugOutputCapture capture;
    EXPECT_FALSE(RewriteMinidumpComment(path, "{}")) << rva;
    const auto messages = capture.Finish();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[zq_crash] CommentStreamA is invalid, " + path);
    EXPECT_EQ(test::ReadFileOrEmpty(dir_.path() / "overlap.dmp"), dump) << rva;
  }
}

}  // namespace
}  // namespace zq
