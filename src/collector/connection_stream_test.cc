#include "collector/connection_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zq::collector {
namespace {

using std::chrono::milliseconds;

// A connected pair of stream sockets: the collector's end and the client's.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    for (const int fd : fds_) close(fd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int collector() const { return fds_[0]; }
  int client() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// A client that sends |total| bytes, |piece| bytes every |pause|, and then
// closes its side; it gives up as soon as the collector's side is closed.
void Trickle(int fd, std::size_t total, std::size_t piece, milliseconds pause) {
  const std::string data(piece, 'b');
  for (std::size_t sent = 0; sent < total; sent += piece) {
    if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) <= 0) return;
    std::this_thread::sleep_for(pause);
  }
  shutdown(fd, SHUT_WR);
}

// Reads |stream| until its end or a failure; the bytes read.
std::size_t ReadAll(ConnectionStream& stream) {
  std::size_t total = 0;
  char buffer[4096];
  for (ssize_t got; (got = stream.read(buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(got);
  return total;
}

// A client that trickles its body is cut off before its end, whether it is
// slower than the minimum rate or keeps a rate for longer than a request
// may take; one that keeps the rate within the time is read whole.
TEST(ConnectionStream, SlowBodiesAreCutByTheMinimumRateAndTheOverallTime) {
  const struct Case {
    const char* name;
    ConnectionLimits limits;
    std::size_t total, piece;
    milliseconds pause;
    bool cut;
  } cases[] = {
      // 5 KB/s for 2 s against at least 20 KB/s after a second.
      {"below the minimum rate", {milliseconds(1000), 20000, milliseconds(60000)}, 10000, 100, milliseconds(20), true},
      // 100 KB/s for 2 s, above the minimum rate, against 500 ms a request.
      {"longer than a request may take", {milliseconds(1000), 20000, milliseconds(500)}, 200000, 2000,
       milliseconds(20), true},
      {"fast enough", {milliseconds(1000), 20000, milliseconds(60000)}, 200000, 20000, milliseconds(20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    SocketPair stop;
    ConnectionStream stream(sockets.collector(), stop.collector(), c.limits);
    std::thread client(Trickle, sockets.client(), c.total, c.piece, c.pause);
    stream.BeginRequest();
    stream.BeginBody();
    const std::size_t read = ReadAll(stream);
    shutdown(sockets.collector(), SHUT_RDWR);
    client.join();
    EXPECT_EQ(read < c.total, c.cut) << read << " of " << c.total << " bytes read";
    EXPECT_EQ(stream.failed(), c.cut);
  }
}

// What the collector does between reading a request and answering it (a
// page being made) is its own time, not the client's.
TEST(ConnectionStream, TheCollectorsOwnTimeIsNotCountedAgainstTheClient) {
  SocketPair sockets;
  SocketPair stop;
  ConnectionStream stream(sockets.collector(), stop.collector(), {milliseconds(200), 20000, milliseconds(400)});
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(sockets.client(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  stream.BeginRequest();
  char buffer[64];
  ASSERT_EQ(stream.read(buffer, sizeof buffer), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(milliseconds(800));  // longer than the request's whole allowance

  const std::string answer(60000, 'a');
  std::atomic<std::size_t> received = 0;
  std::thread client([&] {
    char block[4096];
    for (ssize_t got; (got = recv(sockets.client(), block, sizeof block, 0)) > 0;) received += static_cast<std::size_t>(got);
  });
  std::size_t written = 0;
  while (written < answer.size()) {
    const ssize_t sent = stream.write(answer.data() + written, answer.size() - written);
    if (sent <= 0) break;
    written += static_cast<std::size_t>(sent);
  }
  shutdown(sockets.collector(), SHUT_WR);
  client.join();
  EXPECT_EQ(written, answer.size());
  EXPECT_EQ(received, answer.size());
  EXPECT_FALSE(stream.failed());
}

}  // namespace
}  // namespace zq::collector
