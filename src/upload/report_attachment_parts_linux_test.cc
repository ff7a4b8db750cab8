// The upload's attachment parts from a folder that changed after the copy:
// a link put in a file's place and files past the copies' bounds are left
// out; what is within them goes up, in name order.
#include "upload/report_attachment_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>

#include "dump_comment/attachment_folder.h"
#include "test_support/debug_output_capture.h"
#include "test_support/scoped_temp_dir.h"
#include "test_support/upload_body_reader.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

TEST(ReportAttachmentParts, ALinkOrAFilePastTheBoundsIsNotSent) {
  test::ScopedTempDir root;
  const std::string dump = root.Child("app_1.dmp");
  const fs::path folder = AttachmentFolder(dump);
  fs::create_directories(folder);
  test::WriteFileOrFail(root.path() / "secret.txt", "not an attachment");
  test::WriteFileOrFail(folder / "1_app.log", "the log's tail");
  fs::create_symlink(root.path() / "secret.txt", folder / "2_link.log");
  test::WriteFileOrFail(folder / "3_big.log", std::string(kMaxAttachmentFileBytes + 1, 'x'));
  // Files of one file's bound: with the log, seven fit the report's bound,
  // the eighth and ninth are left out.
  for (int i = 1; i <= 9; ++i) {
    test::WriteFileOrFail(folder / ("4_part_0" + std::to_string(i) + ".log"), std::string(kMaxAttachmentFileBytes, 'p'));
  }
  test::DebugOutputCapture output;
  MultipartFormBuilder builder;
  const int added = AttachReportAttachments(dump, &builder);
  std::string messages;
  for (const std::string& line : output.Finish()) messages += line + "\n";
  EXPECT_EQ(added, 8) << messages;
  std::string body;
  const std::unique_ptr<BodyStream> stream = builder.OpenBody();
  std::uint8_t buffer[65536];
  for (std::int64_t got; (got = stream->Read(buffer, sizeof buffer)) > 0;) {
    body.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
  const auto parts = test::SplitMultipart(body, builder.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 8u);
  EXPECT_NE(parts->front().head.find("filename=\"1_app.log\""), std::string::npos) << parts->front().head;
  EXPECT_EQ(parts->front().content, "the log's tail");
  EXPECT_EQ(body.find("not an attachment"), std::string::npos) << "the link is not followed";
  EXPECT_EQ(body.find("3_big.log"), std::string::npos);
  EXPECT_NE(body.find("4_part_07.log"), std::string::npos);
  EXPECT_EQ(body.find("4_part_08.log"), std::string::npos) << "past the report's bound";
  EXPECT_NE(messages.find("attachment not sent: " + folder.string() + "/3_big.log (over the attachments' bounds)"),
            std::string::npos)
      << messages;
}

}  // namespace
}  // namespace zq
