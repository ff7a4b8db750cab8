// The chunked body on the wire: 32768 bytes per chunk, sizes in lower-case
// hex, the final "0" chunk, and the head the Windows client would send.
#include "platform/http_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support/loopback_http_server.h"

namespace zq::platform {
namespace {

// A body whose bytes are their position modulo 251. As 32768 is no multiple of 251, chunks start
// differently (the second with 138, not 0), so a lost, repeated or swapped chunk shows in the
// comparison.
class PatternStream final : public BodyStream {
 public:
  explicit PatternStream(std::size_t size) : size_(size) {}
  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override {
    // Once everything was read this gives 0, which ends the body for curl's read callback.
    const std::size_t count = std::min(size, size_ - at_);
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>((at_ + i) % 251);
    at_ += count;
    return static_cast<std::int64_t>(count);
  }

 private:
  std::size_t size_;
  std::size_t at_ = 0;
};

TEST(HttpRequestLinux, ChunkedBodyIsFramedIn32768ByteChunks) {
  test::LoopbackHttpServer server(200);
  // 65636 bytes: two full chunks and a rest of 100, which is 64 in hex.
  constexpr std::size_t kSize = 2 * 32768 + 100;
  PatternStream body(kSize);
  HttpRequest request;
  request.url = server.url() + "/up";
  // Without a Content-Length entry ExecuteHttpRequest chooses the chunked encoding.
  request.headers = {{"Content-Type", "multipart/form-data; boundary=B"},
                     {"Content-Encoding", "gzip"}};
  request.body = &body;
  std::string response;
  std::vector<std::string> errors;
  ASSERT_TRUE(ExecuteHttpRequest(request, &response, &errors));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::HttpRequestRecord& got = requests[0];
  // The record's map has lower-case names, while header_lines, used below, keeps them as they were
  // sent.
  EXPECT_EQ(got.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(got.headers.count("content-length"), 0u);
  EXPECT_EQ(got.headers.count("expect"), 0u);
  EXPECT_EQ(got.headers.count("accept"), 0u);
  // Content-Encoding before Content-Type: the header map's order.
  std::vector<std::string> names;
  for (const std::string& line : got.header_lines) names.push_back(line.substr(0, line.find(':')));
  const auto encoding = std::find(names.begin(), names.end(), "Content-Encoding");
  const auto type = std::find(names.begin(), names.end(), "Content-Type");
  EXPECT_LT(encoding, type);

  std::string expected_data;
  // |body| is at its end after the request, so the expected bytes come from a fresh stream.
  PatternStream again(kSize);
  std::vector<std::uint8_t> piece(kSize);
  again.Read(piece.data(), kSize);
  expected_data.assign(reinterpret_cast<const char*>(piece.data()), kSize);
  const std::string expected_raw = "8000\r\n" + expected_data.substr(0, 32768) + "\r\n" +
                                   "8000\r\n" + expected_data.substr(32768, 32768) + "\r\n" +
                                   "64\r\n" + expected_data.substr(65536) + "\r\n" + "0\r\n\r\n";
  // A plain truth check keeps 64 KB of binary data out of a failure's output; the size alone is
  // printed.
  EXPECT_TRUE(got.raw_body == expected_raw) << "raw body of " << got.raw_body.size() << " bytes";
}

// libcurl takes some broken status lines for "HTTP/1.0 200"; a dump sent to
// such a server must stay pending, as with WinHTTP, which refuses them.
TEST(HttpRequestLinux, OnlyWellFormedStatusLinesCount) {
  // The refused answers have a broken version or a four-digit status. The accepted ones show that
  // the reason phrase may be missing, that a body without a length may run until the connection
  // closes, and that a 100 head gives way to the final 201.
  const struct {
    const char* answer;
    bool accepted;
  } cases[] = {
      {"HTTP/.1 12.1 20p OK\r\nContent-Le: 12\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/x 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.0 203 Non-Authoritative Information\r\n\r\nuntil the close", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // Each case needs its own server, because the raw answer is fixed when the server is
    // constructed.
    test::LoopbackHttpServer server(test::LoopbackHttpServerOptions{
        .response_body = c.answer, .behavior = test::LoopbackHttpServerOptions::Behavior::kRawAnswer});
    ASSERT_TRUE(server.listening());
    PatternStream body(10);
    HttpRequest request;
    request.url = server.url() + "/";
    request.body = &body;
    // Ends a connection or transfer that stalls for five seconds, so an answer that leaves libcurl
    // waiting fails the case and does not hang the test.
    request.timeout_seconds = 5;
    std::string response;
    std::vector<std::string> errors;
    EXPECT_EQ(ExecuteHttpRequest(request, &response, &errors), c.accepted) << c.answer;
    // A refusal has to leave a message, and success must leave none.
    EXPECT_EQ(errors.empty(), c.accepted) << c.answer;
  }
}

}  // namespace
}  // namespace zq::platform
