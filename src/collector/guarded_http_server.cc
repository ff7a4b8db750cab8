#include "collector/guarded_http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/connection_stream.h"
#include "collector/worker_pool.h"

namespace zq::collector {
namespace {

// The connection of the calling handler thread.
struct Connection {
  ConnectionStream* stream;
  std::atomic<std::size_t>* bodies;  // the server's body places taken
  bool close_after_response = false;
  bool drain = true;                  // after a refused request
  bool holds_body_place = false;      // for the current request
};
thread_local Connection* current_connection = nullptr;

}  // namespace

void CloseConnectionAfterResponse() {
  if (current_connection != nullptr) current_connection->close_after_response = true;
}

void CloseConnectionAtOnce() {
  if (current_connection == nullptr) return;
  current_connection->close_after_response = true;
  current_connection->drain = false;
}

void NoteRequestBodyContent() {
  if (current_connection != nullptr) current_connection->stream->NoteBodyContent();
}

bool TakeBodyPlace() {
  if (current_connection == nullptr || current_connection->holds_body_place) return true;
  std::atomic<std::size_t>& bodies = *current_connection->bodies;
  for (std::size_t taken = bodies.load(); taken < kMaxBodiesAtOnce;) {
    if (bodies.compare_exchange_weak(taken, taken + 1)) {
      current_connection->holds_body_place = true;
      return true;
    }
  }
  return false;
}

GuardedHttpServer::GuardedHttpServer() {
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  new_task_queue = [] { return new WorkerPool(kWorkers, kMaxWaitingConnections); };
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveTimeout).count());
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count();
  set_read_timeout(idle);
  set_write_timeout(idle);
}

GuardedHttpServer::~GuardedHttpServer() {
  for (const int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

int GuardedHttpServer::Bind(const std::string& address, int port) {
  const int bound = port == 0 ? bind_to_any_port(address) : (bind_to_port(address, port) ? port : -1);
  // Listening again on a listening socket sets its backlog.
  if (bound > 0 && ::listen(svr_sock_, kListenBacklog) != 0) return -1;
  return bound > 0 ? bound : -1;
}

void GuardedHttpServer::Shutdown() {
  // The pipe's read end stays readable from now on: every wait of every
  // connection ends.
  if (!stopping_.exchange(true) && stop_pipe_[1] >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe_[1], "x", 1);
  }
  stop();
}

bool GuardedHttpServer::process_and_close_socket(socket_t socket) {
  ConnectionStream stream(socket, stop_pipe_[0]);
  if (WorkerPool::RunningAsOverflow()) {
    stream.WriteWithoutWaiting(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nbusy\n");
    ::shutdown(socket, SHUT_RDWR);
    close(socket);
    return false;
  }
  Connection connection{&stream, &bodies_};
  current_connection = &connection;
  auto wait = kIdleTimeout;
  for (std::size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && stream.AwaitRequest(wait); --left, wait = kKeepAliveTimeout) {
    stream.BeginRequest();
    bool closed = false, served = false;
    try {
      served = process_request(stream, left == 1, closed, [&](httplib::Request& request) {
        stream.BeginBody();
        if (setup_) setup_(request);
      });
    } catch (...) {
      // Out of memory while reading a head, say: the connection ends.
    }
    if (connection.holds_body_place) {
      connection.holds_body_place = false;
      --bodies_;
    }
    if (!served || closed || connection.close_after_response || stream.failed()) break;
  }
  current_connection = nullptr;
  // A refused request may have left a body unread: read it for a moment, so
  // that the client gets the answer rather than a reset connection.
  if ((connection.close_after_response || stream.failed()) && connection.drain && stream.writable()) {
    stream.Drain(kDrainTime, kMaxDrainBytes);
  }
  ::shutdown(socket, SHUT_RDWR);
  close(socket);
  return true;
}

}  // namespace zq::collector
