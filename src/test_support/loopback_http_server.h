// A small HTTP/1.1 server on 127.0.0.1 for tests: it listens on a port the
// system chooses, records every request and answers each with a fixed status.
#ifndef ZQ_TEST_SUPPORT_LOOPBACK_HTTP_SERVER_H_
#define ZQ_TEST_SUPPORT_LOOPBACK_HTTP_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::test {

// One request as received.
struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_lines;      // as sent, in order
  std::string body;      // Content-Length bytes, or the chunks' data joined
  std::string raw_body;  // the bytes after the head, chunk framing included
  bool complete = false; // the whole body arrived
};

// Decodes a chunked body from the start of |raw|; true once its last chunk
// and the final CRLF are there, with the data joined in |data|.
bool DecodeChunkedBody(const std::string& raw, std::string* data);

// How the server answers.
struct LoopbackHttpServerOptions {
  int status = 200;
  std::string response_body;
  enum class Behavior {
    kAnswer,           // read the whole request, then answer
    kResetMidBody,     // close the connection after some of the body
    kStall,            // read the head, then neither read nor answer
    kGarbage,          // read the whole request, answer with no HTTP at all
    kRawAnswer,        // read the whole request, answer with response_body's bytes only
    // Read the whole request, answer |status| with no length (the body ends
    // with the connection), then response_body's bytes ("x" when empty)
    // over and over until the client hangs up or kEndlessAnswerBytes went.
    kEndlessBody,
    // Read the whole request, send a status line of |status|, then header
    // lines without end, until the client hangs up or kEndlessAnswerBytes went.
    kEndlessHead,
    // Read the whole request, then answer |status| with response_body one
    // byte every |trickle_interval_ms|: the head too (kTrickleHead), or the
    // head at once and its body so (kTrickleBody). Stops when the client
    // hangs up.
    kTrickleHead,
    kTrickleBody,
  } behavior = Behavior::kAnswer;
  int trickle_interval_ms = 400;
};

// Where an endless answer stops after all, so that the server ends by itself
// against a client that never hangs up: far past any limit a client has.
inline constexpr std::size_t kEndlessAnswerBytes = std::size_t{256} << 20;

// The method, target and headers of a request head (request line and header
// lines, without the blank line); the body stays empty.
HttpRequestRecord ParseHttpRequestHead(const std::string& head);

class LoopbackHttpServer final {
 public:
  // Starts listening and serving on a thread of its own; every request is
  // answered with |status| and an empty body. Check listening().
  explicit LoopbackHttpServer(int status = 200);
  explicit LoopbackHttpServer(LoopbackHttpServerOptions options);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool listening() const { return listener_ != kNoSocket; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // The requests received so far, in order.
  std::vector<HttpRequestRecord> Requests();

  // A socket as the platform's socket calls name it.
  using Socket = std::intptr_t;
  static constexpr Socket kNoSocket = -1;

 private:
  void Run();
  void Serve(Socket connection);
  // The answer of kEndlessBody and kEndlessHead.
  void SendEndlessAnswer(Socket connection);
  // The answer of kTrickleHead and kTrickleBody.
  void SendTrickledAnswer(Socket connection);

  const LoopbackHttpServerOptions options_;
  int port_ = 0;
  Socket listener_ = kNoSocket;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<HttpRequestRecord> requests_;
  std::thread thread_;
};

// Platform socket calls of the server (loopback_socket_linux.cc, _win.cc).
namespace loopback {

// A socket listening on 127.0.0.1 at a port the system chooses (stored in
// |*port|); kNoSocket on failure.
LoopbackHttpServer::Socket Listen(int* port);
// The next connection, or kNoSocket when none arrives within |timeout_ms|.
// Reads from it time out after 10 seconds.
LoopbackHttpServer::Socket AcceptWithin(LoopbackHttpServer::Socket listener, int timeout_ms);
// Up to |size| bytes; 0 at the end of the stream, negative on error.
long Receive(LoopbackHttpServer::Socket socket, char* buffer, std::size_t size);
bool SendAll(LoopbackHttpServer::Socket socket, const std::string& data);
void Close(LoopbackHttpServer::Socket socket);

}  // namespace loopback
}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_LOOPBACK_HTTP_SERVER_H_
