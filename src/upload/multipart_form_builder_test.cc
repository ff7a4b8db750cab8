// The multipart body byte by byte, its gzip form and the streams under it.
#include "upload/multipart_form_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "test_support/upload_body_reader.h"
#include "upload/body_streams.h"
#include "upload/gzip_body_stream.h"

namespace zq {
namespace {

// A stream over |text| that hands out at most |piece| bytes per read and can
// fail once |fail_after| bytes have gone out.
class PiecewiseStream final : public BodyStream {
 public:
  // The default limit is never reached, so such a stream ends normally.
  PiecewiseStream(std::string text, std::size_t piece, std::size_t fail_after = SIZE_MAX)
      : text_(std::move(text)), piece_(piece), fail_after_(fail_after) {}
  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override {
    // Checked before copying, so the piece that reaches the limit is still delivered whole and the
    // read after it fails.
    if (at_ >= fail_after_) return -1;
    // Once the text is used up the count is 0, which is how a body stream reports its end.
    const std::size_t count = std::min({size, piece_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return static_cast<std::int64_t>(count);
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t fail_after_;
  std::size_t at_ = 0;
};

// Everything |stream| delivers, read |piece| bytes at a time; nullopt on -1.
std::optional<std::string> ReadAll(BodyStream& stream, std::size_t piece = 7) {
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    // The small default size makes reads stop in the middle of delimiters and headers, so a stream
    // that loses its place between reads shows up.
    const std::int64_t got = stream.Read(buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
  }
}

TEST(MultipartFormBuilder, BoundariesHaveTheFixedFrameAndAreDrawnAnew) {
  const std::regex shape("---MultipartBoundary-[0-9A-Za-z]{32}---");
  const std::string first = GenerateMultipartBoundary();
  const std::string second = GenerateMultipartBoundary();
  EXPECT_EQ(first.size(), 56u);
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  // With 32 characters drawn from 62, an accidental match is practically impossible.
  EXPECT_NE(first, second);
  // Every character of the alphabet turns up: the draw covers all 62.
  std::string seen;
  // The 21 characters of the fixed prefix are skipped. 200 boundaries give 6400 draws, about 103
  // for each character, so a missing one points to a wrong range and not to chance.
  for (int i = 0; i < 200; ++i) seen += GenerateMultipartBoundary().substr(21, 32);
  // These are the first and last characters of the three ranges, the ones an index off by one
  // would lose.
  for (char c : std::string("09AZaz")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(MultipartFormBuilder, BodyLayoutByteByByte) {
  MultipartFormBuilder builder;
  // Added before "a" but expected after it, as parts follow name order. The name's quote, line
  // break and percent sign must come out escaped, the same characters in the value untouched.
  builder.AddFormField("b\"name\r\n%", "value \"with\"\r\nCRLF");
  builder.AddFormField("a", "first");
  // The source hands out three bytes at a time, so the body has to put the content together from
  // several short reads. The empty content type checks the default.
  builder.AttachFile("file", "dump\"1\".dmp", std::make_unique<PiecewiseStream>("DUMP-BYTES", 3), "");
  const std::string& boundary = builder.boundary();
  const auto headers = builder.ContentHeaders();
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"Content-Type", "multipart/form-data; boundary=" + boundary}}));
  std::unique_ptr<BodyStream> body = builder.OpenBody();
  EXPECT_EQ(ReadAll(*body),
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n" +
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"b%22name%0d%0a%25\"\r\n\r\n" +
            "value \"with\"\r\nCRLF\r\n" +
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dump%221%22.dmp\"\r\n" +
            "Content-Type: application/octet-stream\r\n\r\nDUMP-BYTES\r\n" +
            "--" + boundary + "--\r\n");
}

TEST(MultipartFormBuilder, LaterPartOfTheSameNameWins) {
  MultipartFormBuilder field_last;
  // An attachment followed by a field of the same name, then the reverse below: replacement has to
  // work across the two kinds of part, in both directions.
  field_last.AttachFile("x", "f", std::make_unique<PiecewiseStream>("F", 1), "text/plain");
  field_last.AddFormField("x", "field");
  auto parts = test::SplitMultipart(*ReadAll(*field_last.OpenBody()), field_last.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content, "field");

  MultipartFormBuilder file_last;
  file_last.AddFormField("x", "field");
  file_last.AttachFile("x", "f", std::make_unique<PiecewiseStream>("F", 1), "text/plain");
  parts = test::SplitMultipart(*ReadAll(*file_last.OpenBody()), file_last.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content, "F");
  EXPECT_NE((*parts)[0].head.find("Content-Type: text/plain"), std::string::npos);
}

TEST(MultipartFormBuilder, EmptyBodyIsTheClosingDelimiter) {
  MultipartFormBuilder builder;
  EXPECT_EQ(ReadAll(*builder.OpenBody()), "--" + builder.boundary() + "--\r\n");
}

TEST(MultipartFormBuilder, GzipBodyInflatesToThePlainBodyAndIsAnnounced) {
  std::string content(300000, '\0');
  // The pattern gives binary content, with zero bytes among it: index 0 yields 0 and index 1
  // yields 247. Anything that treated the content as a C string would cut it short.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  MultipartFormBuilder builder;
  builder.EnableGzip(true);
  builder.AddFormField("k", "v");
  builder.AttachFile("upload_file_minidump", "a.dmp", std::make_unique<PiecewiseStream>(content, 1000), "");
  EXPECT_EQ(builder.ContentHeaders().at("Content-Encoding"), "gzip");
  const auto compressed = ReadAll(*builder.OpenBody(), 32768);
  ASSERT_TRUE(compressed);
  // Unpacked first, since the delimiters are inside the compressed data.
  const auto plain = test::Gunzip(*compressed);
  ASSERT_TRUE(plain);
  const auto parts = test::SplitMultipart(*plain, builder.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  // Fields precede attachments, so the file is the second part.
  EXPECT_EQ((*parts)[1].content, content);
}

TEST(GzipBodyStream, FillsEveryBufferUntilTheEndThenStaysEnded) {
  std::string input(1 << 20, '\0');
  std::uint32_t state = 1;
  // A fixed-seed generator that relies on unsigned wrap-around; the top byte is kept, 65 for the
  // first one. Data this irregular hardly shrinks, so the output fills many buffers and is the
  // same on every run.
  for (char& c : input) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  GzipBodyStream stream(std::make_unique<PiecewiseStream>(input, 5000));
  std::vector<std::uint8_t> buffer(32768);
  std::string out;
  std::vector<std::int64_t> sizes;
  for (std::int64_t got; (got = stream.Read(buffer.data(), buffer.size())) > 0;) {
    sizes.push_back(got);
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
  }
  // With fewer than two reads the loop below would have nothing to check.
  ASSERT_GE(sizes.size(), 2u);
  // The last read is left out because it may be short: the member ends wherever it ends.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768) << i;
  EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(test::Gunzip(out), input);
}

TEST(GzipBodyStream, EmptySourceGivesAnEmptyMemberAndFailuresStick) {
  GzipBodyStream empty(std::make_unique<PiecewiseStream>("", 1));
  // Even without input, a gzip member has a header and a trailer, so the stream delivers bytes
  // that unpack to nothing.
  EXPECT_EQ(test::Gunzip(*ReadAll(empty, 64)), "");

  // The source hands out two pieces of 4096 bytes, reaches its limit of 8192 and fails on the
  // third read, in the middle of compression.
  GzipBodyStream failing(std::make_unique<PiecewiseStream>(std::string(100000, 'x'), 4096, 8192));
  std::uint8_t buffer[64];
  std::int64_t got = 0;
  while ((got = failing.Read(buffer, sizeof buffer)) > 0) {}
  EXPECT_EQ(got, -1);
  // The second call checks that the failure is remembered and the source isn't asked again.
  EXPECT_EQ(failing.Read(buffer, sizeof buffer), -1);
}

TEST(SegmentedBodyStream, ReadsAcrossSegmentBordersAndPassesErrorsOn) {
  SegmentedBodyStream stream;
  stream.AppendText("ab");
  stream.AppendStream(std::make_unique<PiecewiseStream>("cde", 2));
  stream.AppendText("");
  stream.AppendText("f");
  std::uint8_t buffer[16];
  // A single read has to collect all six bytes: neither the source's short reads ("cd", then "e")
  // nor the empty segment may end it early.
  ASSERT_EQ(stream.Read(buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0);

  SegmentedBodyStream failing;
  failing.AppendText("ab");
  // A limit of 0 makes the very first read fail.
  failing.AppendStream(std::make_unique<PiecewiseStream>("cd", 2, 0));
  // The error wins although "ab" was available before it, so a caller can't mistake a broken body
  // for a short one.
  EXPECT_EQ(failing.Read(buffer, sizeof buffer), -1);
}

}  // namespace
}  // namespace zq
