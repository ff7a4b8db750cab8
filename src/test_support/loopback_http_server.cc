/*
 * Serves scripted HTTP answers to one client at a time from a single background thread. Run
 * accepts a connection and hands it to Serve, which reads the head and, unless it is to stall, the
 * body, stores the record and then acts out the chosen behavior. The record goes in before the
 * answer, so a client that has its answer finds its request in Requests(). mutex_ guards
 * requests_, which the server thread fills and the test reads, and the atomic stop_ tells the
 * loops to end.
 */
#include "test_support/loopback_http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace zq::test {

// "GET /a HTTP/1.1" followed by "Host: x" gives method GET, target /a and headers["host"] "x". A
// request line without a space becomes the method whole and leaves the target empty.
HttpRequestRecord ParseHttpRequestHead(const std::string& head) {
  HttpRequestRecord request;
  std::size_t start = 0;
  for (bool first = true; start < head.size(); first = false) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      const auto space = line.find(' ');
      request.method = line.substr(0, space);
      const auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
      request.target = rest.substr(0, rest.find(' '));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto value = line.find_first_not_of(' ', colon + 1);
    // A repeated name overwrites the earlier value here, while header_lines keeps both lines.
    request.headers[name] = value == std::string::npos ? std::string() : line.substr(value);
    request.header_lines.push_back(line);
  }
  return request;
}

// Starts over from the first byte of |raw| on each call, so it can be retried as more arrives.
// "5\r\nhello\r\n0\r\n\r\n" yields "hello": the first chunk moves |at| from 0 to 10, the zero-size
// one to 15.
bool DecodeChunkedBody(const std::string& raw, std::string* data) {
  data->clear();
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    const std::size_t size = std::strtoull(raw.substr(at, line_end - at).c_str(), nullptr, 16);
    at = line_end + 2;
    if (raw.size() < at + size + 2) return false;
    data->append(raw, at, size);
    at += size + 2;
    if (size == 0) return true;
  }
}

LoopbackHttpServer::LoopbackHttpServer(int status)
    : LoopbackHttpServer(LoopbackHttpServerOptions{.status = status}) {}

LoopbackHttpServer::LoopbackHttpServer(LoopbackHttpServerOptions options)
    : options_(std::move(options)) {
  listener_ = loopback::Listen(&port_);
  if (listener_ != kNoSocket) thread_ = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: the flag lets Run leave its loop, and the listener is closed only after the
  // join because the thread still accepts on it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != kNoSocket) loopback::Close(listener_);
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequestRecord> LoopbackHttpServer::Requests() {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::Run() {
  while (!stop_) {
    // The short wait bounds how long an idle server takes to notice stop_.
    const Socket connection = loopback::AcceptWithin(listener_, 50);
    if (connection == kNoSocket) continue;
    Serve(connection);
    loopback::Close(connection);
  }
}

void LoopbackHttpServer::Serve(Socket connection) {
  using Behavior = LoopbackHttpServerOptions::Behavior;
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long got = loopback::Receive(connection, buffer, sizeof buffer);
    if (got <= 0) return;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  HttpRequestRecord request = ParseHttpRequestHead(data.substr(0, head_end));
  // A read may run past the head; those bytes already belong to the body.
  request.raw_body = data.substr(head_end + 4);
  const bool chunked = request.headers["transfer-encoding"] == "chunked";
  const auto length = request.headers.find("content-length");
  const std::size_t body_size =
      length == request.headers.end() ? 0 : std::strtoull(length->second.c_str(), nullptr, 10);
  // Chunked framing wins over a Content-Length. With neither header the body size is 0 and the
  // first call is done without another read.
  auto body_done = [&] {
    if (chunked) return DecodeChunkedBody(request.raw_body, &request.body);
    request.body = request.raw_body.substr(0, body_size);
    return request.raw_body.size() >= body_size;
  };
  if (options_.behavior == Behavior::kStall) {
    {
      const std::lock_guard lock(mutex_);
      // Stored before any of the body is decoded, so body stays empty and complete false.
      requests_.push_back(request);
    }
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  while (!(request.complete = body_done())) {
    // More than 4096 bytes must have come first, so the client is well into its body; a smaller
    // body can complete, yet gets no answer either.
    if (options_.behavior == Behavior::kResetMidBody && request.raw_body.size() > 4096) break;
    const long got = loopback::Receive(connection, buffer, sizeof buffer);
    if (got <= 0) break;
    request.raw_body.append(buffer, static_cast<std::size_t>(got));
  }
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (options_.behavior == Behavior::kResetMidBody) return;  // closed with data unread
  if (options_.behavior == Behavior::kGarbage) {
    loopback::SendAll(connection, "garbage, not HTTP\r\n\r\n");
    return;
  }
  if (options_.behavior == Behavior::kRawAnswer) {
    loopback::SendAll(connection, options_.response_body);
    return;
  }
  if (options_.behavior == Behavior::kEndlessBody || options_.behavior == Behavior::kEndlessHead) {
    SendEndlessAnswer(connection);
    return;
  }
  if (options_.behavior == Behavior::kTrickleHead || options_.behavior == Behavior::kTrickleBody) {
    SendTrickledAnswer(connection);
    return;
  }
  loopback::SendAll(connection, "HTTP/1.1 " + std::to_string(options_.status) +
                                    " Status\r\nContent-Length: " +
                                    std::to_string(options_.response_body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + options_.response_body);
}

void LoopbackHttpServer::SendEndlessAnswer(Socket connection) {
  const bool head = options_.behavior == LoopbackHttpServerOptions::Behavior::kEndlessHead;
  std::string answer = "HTTP/1.1 " + std::to_string(options_.status) + " Status\r\n";
  if (!head) answer += "Connection: close\r\n\r\n";
  // Sent a block at a time: header lines, or the body's unit repeated.
  std::string block;
  // An empty unit would never grow the block, and the loop below would not end. A 1000-byte unit
  // is repeated 66 times, to 66000 bytes.
  const std::string unit = options_.response_body.empty() ? "x" : options_.response_body;
  for (int line = 0; block.size() < 65536; ++line) {
    block += head ? "X-Filler-" + std::to_string(line) + ": " + std::string(48, 'h') + "\r\n" : unit;
  }
  if (!loopback::SendAll(connection, answer)) return;
  // The limit is checked before each block, so the total can pass it by less than one block.
  for (std::size_t sent = answer.size(); sent < kEndlessAnswerBytes && !stop_; sent += block.size()) {
    if (!loopback::SendAll(connection, block)) return;
  }
}

void LoopbackHttpServer::SendTrickledAnswer(Socket connection) {
  const std::string head = "HTTP/1.1 " + std::to_string(options_.status) +
                           " Status\r\nContent-Length: " + std::to_string(options_.response_body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  const bool whole_head = options_.behavior == LoopbackHttpServerOptions::Behavior::kTrickleBody;
  if (whole_head && !loopback::SendAll(connection, head)) return;
  const std::string rest = whole_head ? options_.response_body : head + options_.response_body;
  // Ten bytes at the default 400 ms take four seconds; stop_ is read after each pause, so a server
  // being destroyed does not play out the rest.
  for (const char byte : rest) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.trickle_interval_ms));
    if (stop_ || !loopback::SendAll(connection, std::string(1, byte))) return;
  }
}

}  // namespace zq::test
