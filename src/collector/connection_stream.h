// One client connection of the collector as cpp-httplib's Stream, with the
// bounds a slow or hostile client meets:
//   - every wait for the client (to read or to write) ends after
//     idle_timeout, and at once when the server stops;
//   - a request may take idle_timeout of its client's time, plus the time
//     its bytes (head, body and answer) take at min_bytes_per_second, and
//     never more than max_request_time: a client that trickles bytes is cut
//     off however it paces them. Only waits for the client count: the time
//     the collector itself takes (a page being made, a dump being stored)
//     is never counted against it;
//   - a request head (request line and header lines) has at most
//     kMaxHeadBytes;
//   - in a body, at most kMaxBytesWithoutContent may pass without the
//     handler taking content from them (chunk lines, compressed data that
//     inflates to nothing).
#ifndef ZQ_COLLECTOR_CONNECTION_STREAM_H_
#define ZQ_COLLECTOR_CONNECTION_STREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <httplib.h>

namespace zq::collector {

inline constexpr std::chrono::milliseconds kIdleTimeout{10000};
inline constexpr std::uint64_t kMinBytesPerSecond = 32u << 10;
inline constexpr std::chrono::milliseconds kMaxRequestTime{300000};
inline constexpr std::size_t kMaxHeadBytes = 64u << 10;
inline constexpr std::uint64_t kMaxBytesWithoutContent = (1u << 20) + (64u << 10);

// The time bounds of a connection (see above).
struct ConnectionLimits {
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::uint64_t min_bytes_per_second = kMinBytesPerSecond;
  std::chrono::milliseconds max_request_time = kMaxRequestTime;
};

class ConnectionStream final : public httplib::Stream {
 public:
  // Reads and writes |socket| (not owned) within |limits|; |stop_fd|
  // becomes readable when the server stops.
  ConnectionStream(int socket, int stop_fd, const ConnectionLimits& limits = {});

  // Waits up to |timeout| for the next request to start arriving. False on
  // time-out, a closed connection, or a stop.
  bool AwaitRequest(std::chrono::milliseconds timeout);
  // Starts the bounds of a new request (its head first).
  void BeginRequest();
  // The head has been read: what follows is the body.
  void BeginBody();
  // The handler took content from the body read so far.
  void NoteBodyContent() { bytes_without_content_ = 0; }
  // True once a bound or a stop ended reading (and, but for the byte
  // bounds, writing).
  bool failed() const { return failed_ || read_failed_; }
  // False once a time-out or a stop ended writing too.
  bool writable() const { return !failed_; }

  // Half-closes the connection and reads what the client still sends, for
  // up to |time| or |max_bytes|, so that the answer to a request whose body
  // was refused is read before the connection closes.
  void Drain(std::chrono::milliseconds time, std::uint64_t max_bytes);
  // Writes |text| without waiting (for an answer when no worker is free).
  void WriteWithoutWaiting(const std::string& text);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* data, std::size_t size) override;
  ssize_t write(const char* data, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

 private:
  enum class Phase { kHead, kBody };

  // Waits until the socket is ready for |events| within the request's
  // bounds; false (and failed) on time-out or a stop.
  bool Await(short events) const;

  const int socket_;
  const int stop_fd_;
  const ConnectionLimits limits_;
  Phase phase_ = Phase::kHead;
  // The client's time of the request so far: its waits for the client.
  mutable std::chrono::steady_clock::duration client_time_{};
  std::uint64_t bytes_moved_ = 0;
  std::size_t head_bytes_ = 0;
  std::uint64_t bytes_without_content_ = 0;
  mutable bool failed_ = false;  // reading and writing ended
  bool read_failed_ = false;
  char buffer_[16384];
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_CONNECTION_STREAM_H_
