/*
 * Meters one client connection: reads and writes go through Await, which charges only the time
 * spent waiting for the client to the current request and ends the stream for good on a time-out
 * or stop. Reads are served from buffer_, and bytes count toward the limits as they are handed
 * out, not as they arrive. BeginRequest must precede each request's head and BeginBody its body,
 * since the phase picks the byte limit. AwaitRequest, Drain and WriteWithoutWaiting bypass this
 * accounting.
 */
#include "collector/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zq::collector {
namespace {

using Clock = std::chrono::steady_clock;

// The numeric address and port of |address|.
void DescribeAddress(const sockaddr_storage& address, socklen_t length, std::string& ip,
                     int& port) {
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                  service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// Waits up to |timeout| for |events| on |socket| or for |stop_fd|: 1 when
// the socket is ready, 0 on time-out, -1 on a stop or an error.
int Poll(int socket, short events, int stop_fd, Clock::duration timeout) {
  pollfd fds[2] = {{socket, events, 0}, {stop_fd, POLLIN, 0}};
  // Rounded up so that a remainder such as 0.3 ms waits 1 ms instead of polling with 0 and
  // reporting a time-out early.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  int ready;
  do {
    ready = poll(fds, 2, static_cast<int>(std::max<std::int64_t>(milliseconds, 0)));
  } while (ready < 0 && errno == EINTR);
  // A stop wins even when the socket is ready too. A hang-up of the client counts as ready, so the
  // recv that follows reports it.
  if (ready < 0 || fds[1].revents != 0) return -1;
  return ready == 0 ? 0 : 1;
}

}  // namespace

ConnectionStream::ConnectionStream(int socket, int stop_fd, const ConnectionLimits& limits)
    : socket_(socket), stop_fd_(stop_fd), limits_(limits) {}

bool ConnectionStream::AwaitRequest(std::chrono::milliseconds timeout) {
  return buffer_begin_ < buffer_end_ || Poll(socket_, POLLIN, stop_fd_, timeout) == 1;
}

// The buffer is kept, as it may already hold the start of the next request; the failure flags stay
// set as well.
void ConnectionStream::BeginRequest() {
  phase_ = Phase::kHead;
  client_time_ = {};
  bytes_moved_ = 0;
  head_bytes_ = 0;
  bytes_without_content_ = 0;
}

void ConnectionStream::BeginBody() { phase_ = Phase::kBody; }

bool ConnectionStream::Await(short events) const {
  if (failed_) return false;
  // What the client may still take: idle_timeout, and the time its bytes
  // take at the minimum rate, within max_request_time.
  const std::chrono::microseconds earned(bytes_moved_ * 1000000 /
                                         std::max<std::uint64_t>(limits_.min_bytes_per_second, 1));
  // With the default limits, 327680 bytes moved earn 10 s at 32768 bytes a second, so 20 s are
  // allowed in total; after 15 s of waiting, 5 s remain.
  const auto allowed =
      std::min<Clock::duration>(limits_.max_request_time, limits_.idle_timeout + earned) - client_time_;
  const auto start = Clock::now();
  const int ready = allowed > Clock::duration::zero()
                        ? Poll(socket_, events, stop_fd_, std::min<Clock::duration>(limits_.idle_timeout, allowed))
                        : 0;
  client_time_ += Clock::now() - start;
  if (ready != 1) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ConnectionStream::is_readable() const {
  return buffer_begin_ < buffer_end_ || Await(POLLIN);
}

bool ConnectionStream::is_writable() const { return Await(POLLOUT); }

ssize_t ConnectionStream::read(char* data, std::size_t size) {
  // Kept apart from failed_, which would make Await refuse writes as well.
  if (read_failed_) return -1;
  if (buffer_begin_ == buffer_end_) {
    if (!Await(POLLIN)) return -1;
    ssize_t got;
    do {
      got = recv(socket_, buffer_, sizeof buffer_, 0);
    } while (got < 0 && errno == EINTR);
    // An end of stream (0) or a socket error goes to the caller without setting either failure
    // flag.
    if (got <= 0) return got;
    buffer_begin_ = 0;
    buffer_end_ = static_cast<std::size_t>(got);
  }
  const std::size_t taken = std::min(size, buffer_end_ - buffer_begin_);
  // Exactly kMaxHeadBytes still pass; the read that would exceed them hands out nothing.
  if (phase_ == Phase::kHead ? (head_bytes_ += taken) > kMaxHeadBytes
                             : (bytes_without_content_ += taken) > kMaxBytesWithoutContent) {
    read_failed_ = true;  // the refusal can still be written
    return -1;
  }
  std::memcpy(data, buffer_ + buffer_begin_, taken);
  buffer_begin_ += taken;
  bytes_moved_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* data, std::size_t size) {
  if (!Await(POLLOUT)) return -1;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process. Fewer than size bytes may be sent, so callers continue from the
    // returned count.
    sent = send(socket_, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) bytes_moved_ += static_cast<std::uint64_t>(sent);
  return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    DescribeAddress(address, length, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    DescribeAddress(address, length, ip, port);
  }
}

// Overwrites buffer_ without updating its bounds, so no read may follow. The last recv can pass
// max_bytes by up to one buffer less a byte.
void ConnectionStream::Drain(std::chrono::milliseconds time, std::uint64_t max_bytes) {
  shutdown(socket_, SHUT_WR);
  const auto until = Clock::now() + time;
  for (std::uint64_t drained = 0; drained < max_bytes;) {
    const auto now = Clock::now();
    if (now >= until || Poll(socket_, POLLIN, stop_fd_, until - now) != 1) return;
    const ssize_t got = recv(socket_, buffer_, sizeof buffer_, 0);
    if (got <= 0 && !(got < 0 && errno == EINTR)) return;
    drained += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
  }
}

void ConnectionStream::WriteWithoutWaiting(const std::string& text) {
  // What does not fit into the socket's send buffer is dropped.
  [[maybe_unused]] const ssize_t sent = send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace zq::collector
