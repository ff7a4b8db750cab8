// Uploads to a real server on loopback, read back from the wire: the chunked
// gzip multipart body, the query, the mark in the comment, and the failures
// that must leave a dump pending.
#include "upload/crash_upload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dump_comment/minidump_comment.h"
#include "platform/file_io.h"
#include "test_support/debug_output_capture.h"
#include "test_support/loopback_http_server.h"
#include "test_support/minidump_builder.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/upload_body_reader.h"
#include "upload/pending_uploads.h"

namespace zq {
namespace {

using test::LoopbackHttpServer;
using test::LoopbackHttpServerOptions;

// One request taken apart. The file part is kept away from the ordinary fields and counted, so a
// test can tell a second part under the reserved name from a field.
struct ReceivedUpload {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value
  std::string file_head;
  std::string file;
  int file_parts = 0;
};

// Decodes what the server received: chunked, gzip, multipart.
ReceivedUpload Decode(const test::HttpRequestRecord& request) {
  ReceivedUpload upload;
  upload.target = request.target;
  // Looking up a missing header with at() throws, which also fails the test.
  EXPECT_EQ(request.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(request.headers.at("content-encoding"), "gzip");
  const auto plain = test::Gunzip(request.body);
  EXPECT_TRUE(plain) << "body is not one gzip member";
  // The failure is already recorded; returning here avoids using an empty result, and the caller's
  // comparisons then fail on the empty fields.
  if (!plain) return upload;
  const std::string boundary = test::BoundaryOf(request.headers.at("content-type"));
  EXPECT_EQ(boundary.size(), 56u);
  const auto parts = test::SplitMultipart(*plain, boundary);
  EXPECT_TRUE(parts) << "not a multipart body";
  if (!parts) return upload;
  for (const test::MultipartPart& part : *parts) {
    const std::string prefix = "Content-Disposition: form-data; name=\"";
    EXPECT_TRUE(part.head.starts_with(prefix)) << part.head;
    // The prefix ends with the opening quote, so the name starts at its length, 38, and runs to
    // the next quote. For prod that quote is at 42, and 42 - 38 gives the 4 characters.
    const std::string name = part.head.substr(prefix.size(), part.head.find('"', prefix.size()) - prefix.size());
    if (name == kMinidumpFieldName) {
      ++upload.file_parts;
      upload.file_head = part.head;
      upload.file = part.content;
    } else {
      upload.fields.emplace_back(name, part.content);
    }
  }
  return upload;
}

// Gives a test its own folder, dumps with a chosen comment and a configuration in which only the
// server URL is set.
class CrashUploadTest : public ::testing::Test {
 protected:
  std::string Dump(const std::string& name, const std::string& comment) {
    test::WriteFileOrFail(dir_.path() / name, test::BuildCommentedMinidump(comment));
    return dir_.Child(name);
  }
  CrashReporterConfig Config(const std::string& url) {
    CrashReporterConfig config;
    config.crashpad_server_url = url;
    return config;
  }
  test::ScopedTempDir dir_;
};

TEST_F(CrashUploadTest, SendsTheAnnotationsAndTheDumpThenMarksItUploaded) {
  LoopbackHttpServer server(LoopbackHttpServerOptions{.status = 200, .response_body = "3f2a9c"});
  // Each value tests a different step: the space and slash need escaping in the query, the line
  // break and quotes must pass through the form unchanged, and the last key collides with the name
  // of the file part.
  const AnnotationMap annotations = {{"prod", "App"},
                                     {"ver", "25.1 beta/1"},
                                     {"guid", "ab-12"},
                                     {"z", "line\r\n\"quoted\""},
                                     {"upload_file_minidump", "hostile"}};
  const std::string comment = BuildMinidumpComment(annotations, false);
  const std::string path = Dump("app.dmp", comment);
  // Taken before the upload, because marking the dump changes its comment and so its bytes. The
  // server must have received the unmarked version.
  const std::string before = *platform::ReadWholeFile(path);

  test::DebugOutputCapture capture;
  EXPECT_TRUE(UploadMinidump(Config(server.url() + "/submit"), path));
  const std::vector<std::string> messages = capture.Finish();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedUpload upload = Decode(requests[0]);
  // Here the space turns into %20 and the slash into %2F, while the dots and the hyphen stay as
  // they are.
  EXPECT_EQ(upload.target, "/submit?product=App&version=25.1%20beta%2F1&guid=ab-12");
  // The form carries the original keys and the unescaped values; only the query renames and
  // escapes them. The reserved key is absent.
  EXPECT_EQ(upload.fields, (std::vector<std::pair<std::string, std::string>>{
                               {"guid", "ab-12"}, {"prod", "App"}, {"ver", "25.1 beta/1"},
                               {"z", "line\r\n\"quoted\""}}));
  EXPECT_EQ(upload.file_parts, 1);
  EXPECT_EQ(upload.file_head,
            "Content-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"app.dmp\"\r\n"
            "Content-Type: application/octet-stream");
  // Comparing inside EXPECT_TRUE keeps the binary content out of the failure message.
  EXPECT_TRUE(upload.file == before) << "the dump's bytes differ";

  // The discarded annotation is still listed among the messages, as printing does not depend on
  // whether the field was added.
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] *** upload_file_minidump=hostile"));
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] *** prod=App"));
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] succeed to execute http request, response: 3f2a9c"));
  // Marked uploaded, with the reserved key kept and the file's size unchanged.
  const ParsedComment marked = ParseMinidumpComment(ReadMinidumpComment(path));
  EXPECT_TRUE(marked.uploaded);
  EXPECT_EQ(marked.annotations, annotations);
  EXPECT_EQ(platform::ReadWholeFile(path)->size(), before.size());

  // A second upload sends nothing.
  test::DebugOutputCapture again;
  EXPECT_TRUE(UploadMinidump(Config(server.url() + "/submit"), path));
  EXPECT_TRUE(test::HasMessage(again.Finish(), "[zq_crash] minidump already uploaded: " + path));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A comment that is a JSON array counts as valid but yields no annotations. The upload goes ahead
// with no fields and adds nothing to the query, so the URL's own key=k arrives unchanged and the
// fragment is not sent.
TEST_F(CrashUploadTest, AnArrayCommentSendsOnlyTheFile) {
  LoopbackHttpServer server(200);
  const std::string path = Dump("a.dmp", "[1,2]");
  EXPECT_TRUE(UploadMinidump(Config(server.url() + "/submit?key=k#frag"), path));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedUpload upload = Decode(requests[0]);
  EXPECT_EQ(upload.target, "/submit?key=k");
  EXPECT_TRUE(upload.fields.empty());
  EXPECT_EQ(upload.file_parts, 1);
}

TEST_F(CrashUploadTest, RefusedOrBrokenRequestsLeaveTheDumpPending) {
  using Behavior = LoopbackHttpServerOptions::Behavior;
  // Status 204 stands among the failures: a success code other than 200 is not enough to mark a
  // dump. The last two servers break the exchange itself, one by a reset during the body and one
  // by an answer that is not HTTP.
  const LoopbackHttpServerOptions servers[] = {
      {.status = 204}, {.status = 404}, {.status = 500, .response_body = "oops"},
      {.behavior = Behavior::kResetMidBody}, {.behavior = Behavior::kGarbage}};
  // Content that does not compress away, so the body is larger than the
  // socket buffers and the reset happens while it is being sent.
  std::string noise(1 << 20, '\0');
  std::uint32_t state = 7;
  // A fixed generator, so each run sends the same bytes. The unsigned product wraps at 32 bits and
  // the top byte is taken: from state 7 the next state is 3429651764, whose top byte is 0xCC.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  for (const auto& options : servers) {
    LoopbackHttpServer server(options);
    // The same name is written anew for each server, so no mark or noise is left over from the
    // round before.
    const std::string path = Dump("p.dmp", BuildMinidumpComment({{"prod", "P"}}, false));
    // The noise goes behind the finished minidump, so the comment can still be read while the body
    // grows by 1 MiB.
    platform::AppendToFile(path, noise);
    test::DebugOutputCapture capture;
    EXPECT_FALSE(UploadMinidump(Config(server.url() + "/submit"), path));
    EXPECT_TRUE(test::HasMessage(capture.Finish(), "[zq_crash] fail to execute http request"));
    EXPECT_FALSE(ParseMinidumpComment(ReadMinidumpComment(path)).uploaded);
  }
}

// Both dumps stop at the comment check, before a transport is made. A file that does not exist
// therefore gives the invalid comment message and not one about opening it.
TEST_F(CrashUploadTest, UnreadableOrInvalidDumpsAreNotSent) {
  LoopbackHttpServer server(200);
  test::DebugOutputCapture capture;
  const std::string missing = dir_.Child("missing.dmp");
  EXPECT_FALSE(UploadMinidump(Config(server.url()), missing));
  const std::string no_comment = dir_.Child("plain.dmp");
  // A minidump with a single stream that is not a comment, so the file can be read but has nothing
  // to parse.
  test::WriteFileOrFail(no_comment, test::BuildMinidumpFile({{3, std::string(16, '\0')}}));
  EXPECT_FALSE(UploadMinidump(Config(server.url()), no_comment));
  const std::vector<std::string> messages = capture.Finish();
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] invalid comment: " + missing));
  EXPECT_TRUE(test::HasMessage(messages, "[zq_crash] invalid comment: " + no_comment));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CrashUploadTest, SweepAfterAnOutageSendsEveryPendingDumpOnce) {
  const std::string comment = BuildMinidumpComment({{"prod", "P"}}, false);
  const std::vector<std::string> dumps = {Dump("one.dmp", comment), Dump("two.dmp", comment),
                                          Dump("three.dmp", comment)};
  // This one is left out of the list above because the sweep must skip it: the counts below stay
  // at three although four dumps are in the folder.
  Dump("three_full.dmp", comment);
  {
    LoopbackHttpServer down(LoopbackHttpServerOptions{.status = 503});
    UploadPendingMinidumps(Config(down.url() + "/submit"), dir_.Utf8());
    // Three requests show that the sweep goes on to the next dump after a refusal instead of
    // giving up at the first 503.
    EXPECT_EQ(down.Requests().size(), 3u);
  }
  LoopbackHttpServer up(200);
  UploadPendingMinidumps(Config(up.url() + "/submit"), dir_.Utf8());
  // The second sweep finds the dumps marked, so the server's total stays at three.
  UploadPendingMinidumps(Config(up.url() + "/submit"), dir_.Utf8());
  const auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> names;
  for (const auto& request : requests) {
    const std::string head = Decode(request).file_head;
    // The 10 is the length of filename= with its opening quote. The name ends at the first quote
    // followed by a line break, which closes the disposition line.
    names.push_back(head.substr(head.find("filename=\"") + 10, head.find("\"\r\n") - head.find("filename=\"") - 10));
  }
  // Sorted because the order in which the sweep visits the folder is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.dmp", "three.dmp", "two.dmp"}));
  for (const std::string& dump : dumps) {
    EXPECT_TRUE(ParseMinidumpComment(ReadMinidumpComment(dump)).uploaded) << dump;
  }
}

}  // namespace
}  // namespace zq
