// Answers of HTTP servers, as the two clients of the reporter take them. The
// upload client (ExecuteHttpRequest) receives the input as the whole answer
// of a server on 127.0.0.1; the event client's response assembly (the code
// its libcurl and WinHTTP bodies share) and the service's verdict receive
// the same bytes as head lines and body pieces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_shell/data_reporter/ruk_reporter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "platform/event_http.h"
#include "platform/http_request.h"

namespace zq::fuzz {
namespace {

// A server on 127.0.0.1 that reads each request whole (a chunked body) and
// answers it with the current answer's bytes, then closes the connection.
class RawAnswerServer {
 public:
  RawAnswerServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      FuzzCheckFailed(__FILE__, __LINE__, "the loopback server cannot listen");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/submit";
    std::thread([this] { Run(); }).detach();
  }

  const std::string& url() const { return url_; }

  void SetAnswer(std::string_view answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_.assign(answer);
  }

 private:
  void Run() {
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      // The client's body is one chunk; the request ends with the last one.
      while (request.find("\r\n0\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t put = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      shutdown(connection, SHUT_WR);
      close(connection);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mutex_;
  std::string answer_;
};

class OneByteBody final : public BodyStream {
 public:
  std::int64_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (done_ || size == 0) return 0;
    done_ = true;
    buffer[0] = 'x';
    return 1;
  }

 private:
  bool done_ = false;
};

// True when some line of |answer| is a status line ("HTTP/", a version, a
// space, three digits) of a status from 200 to 203.
bool HasAcceptedStatusLine(std::string_view answer) {
  for (std::size_t start = 0; start < answer.size();) {
    const std::size_t end = std::min(answer.find('\n', start), answer.size());
    const std::string_view line = answer.substr(start, end - start);
    const std::size_t space = line.find(' ');
    if (line.substr(0, 5) == "HTTP/" && space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 && code[0] == '2' && code[1] == '0' && code[2] >= '0' && code[2] <= '3') {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

void CheckUploadClient(std::string_view answer) {
  static RawAnswerServer* const server = new RawAnswerServer();
  server->SetAnswer(answer);
  OneByteBody body;
  platform::HttpRequest request;
  request.url = server->url();
  request.headers["Content-Type"] = "application/octet-stream";
  request.body = &body;
  request.timeout_seconds = 5;
  std::string response;
  std::vector<std::string> errors;
  const bool accepted = platform::ExecuteHttpRequest(request, &response, &errors);
  ZQ_FUZZ_CHECK(accepted == errors.empty());
  if (accepted) {
    ZQ_FUZZ_CHECK(answer.substr(0, 5) == "HTTP/");
    ZQ_FUZZ_CHECK(HasAcceptedStatusLine(answer));
    ZQ_FUZZ_CHECK(response.size() <= answer.size());
  }
}

// The service's rule, as it states it: refused when the text has at least
// four bytes and its first "e" member holds something other than 0.
bool ReferenceVerdict(std::string_view response) {
  const std::size_t member = response.find("\"e\":");
  if (response.size() < 4 || member == std::string_view::npos) return true;
  const std::size_t value = member + 4;
  return value >= response.size() || response[value] == '0';
}

void CheckEventClient(std::string_view answer, std::uint8_t seed) {
  platform::EventResponseAssembler assembler;
  // The head: lines up to the first blank one.
  std::size_t start = 0;
  bool head_ended = false;
  while (start < answer.size() && !head_ended) {
    const std::size_t end = std::min(answer.find('\n', start), answer.size() - 1) + 1;
    const std::string_view line = answer.substr(start, end - start);
    assembler.OnHeaderLine(line);
    head_ended = line == "\r\n" || line == "\n";
    start = end;
  }
  ZQ_FUZZ_CHECK(assembler.head_complete() == head_ended);
  // The body in pieces of sizes drawn from the seed.
  std::string expected;
  std::uint32_t state = seed + 1u;
  while (start < answer.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(1 + (state >> 16) % 97, answer.size() - start);
    const std::string_view piece = answer.substr(start, length);
    ZQ_FUZZ_CHECK(assembler.OnBodyPiece(piece));
    expected.append(piece.substr(0, piece.find('\0')));
    start += length;
  }
  ZQ_FUZZ_CHECK(assembler.response() == expected);
  ZQ_FUZZ_CHECK(expected.find('\0') == std::string::npos);
  ZQ_FUZZ_CHECK(IsEventAccepted(expected) == ReferenceVerdict(expected));
}

}  // namespace

int HttpResponseFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckEventClient(answer, data[0]);
  CheckUploadClient(answer);
  return 0;
}

}  // namespace zq::fuzz
