// The HTTP request against a real server on loopback: statuses, answers that
// are not HTTP, a connection reset in the middle of the body, a stall,
// answers past the limits; and the event client's bounded response assembly.
#include "platform/http_request.h"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/event_http.h"

#include "test_support/loopback_http_server.h"

namespace zq::platform {
namespace {

using test::LoopbackHttpServer;
using test::LoopbackHttpServerOptions;
using Behavior = LoopbackHttpServerOptions::Behavior;

class TextStream final : public BodyStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return static_cast<std::int64_t>(count);
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

struct Outcome {
  bool sent;
  std::string response;
  std::vector<std::string> errors;
};

// POSTs |body| with a fixed length (every HTTP client here supports that).
Outcome PostFixed(const std::string& url, const std::string& body, double timeout = 15) {
  TextStream stream(body);
  HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Length", std::to_string(body.size())},
                     {"Content-Type", "text/plain"}};
  request.body = &stream;
  request.timeout_seconds = timeout;
  Outcome outcome;
  outcome.sent = ExecuteHttpRequest(request, &outcome.response, &outcome.errors);
  return outcome;
}

TEST(HttpRequestWire, ChunkHeadersUserAgentAndFragments) {
  EXPECT_EQ(ChunkHeader(0), "0\r\n");
  EXPECT_EQ(ChunkHeader(1), "1\r\n");
  EXPECT_EQ(ChunkHeader(32768), "8000\r\n");
  EXPECT_EQ(ChunkHeader(0xabcdef12), "abcdef12\r\n");
  EXPECT_EQ(UrlWithoutFragment("http://h/p?q=1#frag#x"), "http://h/p?q=1");
  EXPECT_EQ(UrlWithoutFragment("http://h/p"), "http://h/p");

  EXPECT_EQ(FormatUserAgent(std::nullopt, std::nullopt, false), "Crashpad/0.8.0 WinHTTP");
  EXPECT_EQ(FormatUserAgent(FileVersion{10, 0, 19041, 1}, FileVersion{10, 0, 19041, 1}, false),
            "Crashpad/0.8.0 WinHTTP/10.0.19041.1 Windows_NT/10.0.19041.1 (x64)");
  EXPECT_EQ(FormatUserAgent(std::nullopt, FileVersion{6, 1, 7601, 0}, true),
            "Crashpad/0.8.0 WinHTTP Windows_NT/6.1.7601.0 (x64; WoW64)");
  EXPECT_TRUE(HttpUserAgent().starts_with("Crashpad/0.8.0 WinHTTP"));

  EXPECT_EQ(ParseVersionNumbers("7.88.1"), (FileVersion{7, 88, 1, 0}));
  EXPECT_EQ(ParseVersionNumbers("6.1.0-13-amd64"), (FileVersion{6, 1, 0, 0}));
  EXPECT_EQ(ParseVersionNumbers("1.2.3.4.5"), (FileVersion{1, 2, 3, 4}));
  EXPECT_EQ(ParseVersionNumbers("v1"), std::nullopt);
}

TEST(HttpRequestWire, StatusLinesAreReadStrictly) {
  const struct {
    const char* line;
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},       {"HTTP/1.0 203 Non-Authoritative\n", 203},
      {"HTTP/1.1 204\r\n", 204},          {"HTTP/2 200 \r\n", 200},
      {"HTTP/1.1 100 Continue", 100},     {"HTTP/1.1 500 Internal Server Error", 500},
      {"HTTP/.1 12.1 20p OK\r\n", {}},    {"HTTP/1.1 2000 OK\r\n", {}},
      {"HTTP/1.1 20 OK\r\n", {}},         {"HTTP/1.1  200 OK\r\n", {}},
      {"HTTP/1.1 200OK\r\n", {}},         {"HTTP/1. 200 OK\r\n", {}},
      {"HTTP/11 200 OK\r\n", {}},         {"http/1.1 200 OK\r\n", {}},
      {"HTTP/1.1 2x0 OK\r\n", {}},        {"ICY 200 OK\r\n", {}},
      {"HTTP/1.1 200", 200},              {"HTTP/1.1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpStatusLine(c.line), c.status) << c.line;
}

TEST(HttpRequest, SendsTheBodyAndReadsTheAnswer) {
  LoopbackHttpServer server(LoopbackHttpServerOptions{.status = 200, .response_body = "id=42"});
  ASSERT_TRUE(server.listening());
  const Outcome outcome = PostFixed(server.url() + "/submit?a=b#fragment", "hello body");
  EXPECT_TRUE(outcome.sent);
  EXPECT_EQ(outcome.response, "id=42");
  EXPECT_TRUE(outcome.errors.empty());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit?a=b");
  EXPECT_EQ(requests[0].body, "hello body");
  EXPECT_EQ(requests[0].headers.at("user-agent"), HttpUserAgent());
}

TEST(HttpRequest, StreamsABodyOfUnknownLengthWhole) {
  LoopbackHttpServer server(LoopbackHttpServerOptions{.status = 200, .response_body = "id=7"});
  ASSERT_TRUE(server.listening());
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  TextStream stream(body);
  HttpRequest request;
  request.url = server.url() + "/submit";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = &stream;
  request.timeout_seconds = 15;
  Outcome outcome;
  outcome.sent = ExecuteHttpRequest(request, &outcome.response, &outcome.errors);
  EXPECT_TRUE(outcome.sent) << (outcome.errors.empty() ? "" : outcome.errors.back());
  EXPECT_EQ(outcome.response, "id=7");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].complete);
  EXPECT_TRUE(requests[0].body == body) << requests[0].body.size() << " bytes arrived";
#ifdef _WIN32
  // Read ahead and sent with its length: WinHTTP stacks that add a length of
  // their own to a chunked request (Wine's) cannot send it otherwise.
  EXPECT_EQ(requests[0].headers.at("content-length"), std::to_string(body.size()));
  const auto encoding = requests[0].headers.find("transfer-encoding");
  EXPECT_TRUE(encoding == requests[0].headers.end() || encoding->second.empty()) << encoding->second;
#else
  EXPECT_EQ(requests[0].headers.at("transfer-encoding"), "chunked");
#endif
}

TEST(HttpRequest, OnlyStatuses200To203Succeed) {
  const struct {
    int status;
    bool accepted;
  } cases[] = {{200, true}, {201, true}, {202, true}, {203, true},
               {204, false}, {301, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    LoopbackHttpServer server(LoopbackHttpServerOptions{.status = c.status, .response_body = "r"});
    const Outcome outcome = PostFixed(server.url() + "/", "x");
    EXPECT_EQ(outcome.sent, c.accepted) << c.status;
    if (!c.accepted) {
      ASSERT_FALSE(outcome.errors.empty()) << c.status;
      EXPECT_EQ(outcome.errors.back(), "HTTP status " + std::to_string(c.status));
    }
  }
}

TEST(HttpRequest, BrokenPeersFailWithAMessage) {
  const std::string big(4 << 20, 'b');
  for (const Behavior behavior : {Behavior::kGarbage, Behavior::kResetMidBody}) {
    LoopbackHttpServer server(LoopbackHttpServerOptions{.behavior = behavior});
    const Outcome outcome = PostFixed(server.url() + "/", big);
    EXPECT_FALSE(outcome.sent) << static_cast<int>(behavior);
    EXPECT_FALSE(outcome.errors.empty());
  }
  LoopbackHttpServer stalled(LoopbackHttpServerOptions{.behavior = Behavior::kStall});
  const Outcome outcome = PostFixed(stalled.url() + "/", big, 2);
  EXPECT_FALSE(outcome.sent);
  EXPECT_FALSE(outcome.errors.empty());

  // Nobody listens on the port of a server that has gone.
  std::string dead_url;
  {
    LoopbackHttpServer gone;
    dead_url = gone.url();
  }
  EXPECT_FALSE(PostFixed(dead_url + "/", "x", 5).sent);
}

#ifdef _WIN32
bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}
#endif

// A body or head past its limit fails the request with one message, and the
// body is never taken in part: an endless answer that begins like a report
// id leaves the dump unsent. An endless answer ends at the limit, not at the
// server's 256 MiB.
TEST(HttpRequest, AnswersPastTheirLimitsFail) {
  const std::string body_message = "HTTP response body over 65536 bytes";
#ifdef _WIN32
  // WinHTTP holds the head to the limit it is given and fails the receive
  // step; Wine's WinHTTP takes the limit without keeping it and reads an
  // endless head for ever, so that case is left out under Wine.
  const std::string head_message = "WinHttpReceiveResponse:";
  const bool head_limit_kept = !RunningUnderWine();
#else
  const std::string head_message = "HTTP response head over 65536 bytes";
  const bool head_limit_kept = true;
#endif
  const std::string at_limit(kMaxHttpResponseBodyBytes, 'i');
  const struct {
    const char* name;
    LoopbackHttpServerOptions options;
    bool sent;
    std::string error;  // the only one, up to its length
  } cases[] = {
      {"body at the limit", {.response_body = at_limit}, true, ""},
      {"body a byte past the limit", {.response_body = at_limit + "i"}, false, body_message},
      {"endless body", {.response_body = "id=42\n", .behavior = Behavior::kEndlessBody}, false,
       body_message},
      {"endless NUL bytes", {.response_body = std::string(1, '\0'), .behavior = Behavior::kEndlessBody},
       false, body_message},
      {"endless head", {.behavior = Behavior::kEndlessHead}, false, head_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.options.behavior == Behavior::kEndlessHead && !head_limit_kept) continue;
    LoopbackHttpServer server(c.options);
    ASSERT_TRUE(server.listening());
    TextStream stream("dump");
    HttpRequest request;
    request.url = server.url() + "/";
    request.headers = {{"Content-Length", "4"}};
    request.body = &stream;
    std::string response = "unchanged";
    std::vector<std::string> errors;
    EXPECT_EQ(ExecuteHttpRequest(request, &response, &errors), c.sent);
    // Compared without printing: a failure could hold 256 MiB.
    if (c.sent) {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(response == c.options.response_body) << response.size() << " bytes";
    } else {
      EXPECT_EQ(errors.size(), 1u);
      const std::string first = errors.empty() ? "" : errors[0];
      EXPECT_EQ(first.substr(0, c.error.size()), c.error) << first;
      EXPECT_TRUE(response == "unchanged") << response.size() << " bytes";
    }
  }
}

// A peer that trickles its answer (a byte every 0.2 s, some 20 s in all)
// holds a request no longer than its total time: the request fails, and
// the time-out is what it says. Without the total each byte would restart
// the phase time-out and the answer would arrive whole.
TEST(HttpRequest, TrickledAnswersEndAtTheTotalTime) {
  for (const Behavior behavior : {Behavior::kTrickleBody, Behavior::kTrickleHead}) {
    SCOPED_TRACE(behavior == Behavior::kTrickleBody ? "body" : "head");
    LoopbackHttpServer server(
        {.response_body = "id=42\n" + std::string(40, 'x'), .behavior = behavior, .trickle_interval_ms = 200});
    ASSERT_TRUE(server.listening());
    TextStream stream("dump");
    HttpRequest request;
    request.url = server.url() + "/";
    request.headers = {{"Content-Length", "4"}};
    request.body = &stream;
    request.total_timeout_seconds = 1;
    std::string response = "unchanged";
    std::vector<std::string> errors;
    EXPECT_FALSE(ExecuteHttpRequest(request, &response, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(HttpRequestTotalTimeoutMessage(1), 0), 0u) << errors[0];
    EXPECT_EQ(response, "unchanged");
  }
}

// The event client's response, as both its clients hand it over: the heads
// and the body each end at 65536 bytes received, a "100 Continue" head and
// NUL bytes counted.
TEST(EventResponseAssembler, HeadAndBodyStopAtTheirLimits) {
  // One header line of |size| bytes, its line end included.
  const auto filler = [](std::size_t size) { return "X:" + std::string(size - 4, 'h') + "\r\n"; };
  const std::string head_message = "HTTP response head over 65536 bytes";
  const std::string body_message = "HTTP response body over 65536 bytes";
  const std::string continued = "HTTP/1.1 100 Continue\r\n";
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::size_t head_room = 65536 - continued.size() - status.size() - 2 * 2;
  const struct {
    const char* name;
    std::vector<std::string> head;
    std::vector<std::string> body;
    std::string error;  // empty when every line and piece was taken
  } cases[] = {
      {"within the limits", {status, "\r\n"}, {"{\"e\":", "0}"}, ""},
      {"heads at the limit", {continued, "\r\n", status, filler(head_room), "\r\n"}, {}, ""},
      {"heads a byte past", {continued, "\r\n", status, filler(head_room + 1), "\r\n"}, {},
       head_message},
      {"body at the limit", {}, std::vector<std::string>(64, std::string(1024, 'b')), ""},
      {"body a byte past", {}, {std::string(65536, 'b'), "b"}, body_message},
      {"NUL bytes past the limit", {}, {std::string(65536, '\0'), std::string(1, '\0')}, body_message},
      {"one piece past the limit", {}, {std::string(65537, 'b')}, body_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventResponseAssembler assembler;
    bool taken = true;
    std::string expected;
    for (const std::string& line : c.head) taken = taken && assembler.OnHeaderLine(line);
    for (const std::string& piece : c.body) {
      taken = taken && assembler.OnBodyPiece(piece);
      if (taken) expected += piece.substr(0, piece.find('\0'));
    }
    EXPECT_EQ(taken, c.error.empty());
    EXPECT_EQ(assembler.error(), c.error);
    if (taken) {
      EXPECT_TRUE(assembler.response() == expected) << assembler.response().size() << " bytes";
      EXPECT_EQ(assembler.head_complete(), !c.head.empty());
    }
  }
}

}  // namespace
}  // namespace zq::platform
