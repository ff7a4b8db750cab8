// cpp-httplib's server with connections that slow or hostile clients cannot
// hold: each connection runs on a ConnectionStream (see its bounds), the
// workers are a WorkerPool of kWorkers, at most kMaxBodiesAtOnce of them
// read request bodies (see TakeBodyPlace), so that slow uploads never take
// the workers that pages need, and Shutdown ends every connection at once.
#ifndef ZQ_COLLECTOR_GUARDED_HTTP_SERVER_H_
#define ZQ_COLLECTOR_GUARDED_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <httplib.h>

namespace zq::collector {

// Connections served at the same time; more wait for a worker.
inline constexpr std::size_t kWorkers = 32;
// Connections waiting for a worker; more are answered 503 at once.
inline constexpr std::size_t kMaxWaitingConnections = 64;
// Requests whose bodies are read at the same time.
inline constexpr std::size_t kMaxBodiesAtOnce = kWorkers / 2;
// How long a connection may stay open between requests.
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{5000};
// How long, and how much, the rest of a refused body is read before the
// connection closes.
inline constexpr std::chrono::milliseconds kDrainTime{2000};
inline constexpr std::uint64_t kMaxDrainBytes = 64u << 20;
// Connections the system keeps waiting to be accepted (the library's own
// figure, 5, has a burst of clients wait a second for a resent SYN).
inline constexpr int kListenBacklog = 128;

// For handlers: closes the calling handler's connection after its answer.
// Any handler that leaves a body (partly) unread calls it.
void CloseConnectionAfterResponse();
// For handlers: closes the calling handler's connection right after its
// answer, without reading what the client still sends (a moment's drain
// would let clients that are turned away hold workers again).
void CloseConnectionAtOnce();
// For handlers: the body read so far gave content (see ConnectionStream).
void NoteRequestBodyContent();
// For handlers and the checks before them: takes one of the
// kMaxBodiesAtOnce places of requests whose bodies are being read for the
// calling handler's request, which keeps it until it ends (taking it again
// meanwhile gives true). False when every place is taken.
bool TakeBodyPlace();

class GuardedHttpServer final : public httplib::Server {
 public:
  GuardedHttpServer();
  ~GuardedHttpServer() override;

  // Binds to |address| and |port| (0: a free port) and listens with
  // kListenBacklog; the bound port, or -1.
  int Bind(const std::string& address, int port);
  // |setup| sees each request once its head is read, before routing, and may
  // change it.
  void set_request_setup(std::function<void(httplib::Request&)> setup) { setup_ = std::move(setup); }
  // Stops listening and ends every connection within moments, whatever its
  // client does. Callable from any thread, repeatedly.
  void Shutdown();

 private:
  bool process_and_close_socket(socket_t socket) override;

  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> bodies_ = 0;  // body places taken
  std::function<void(httplib::Request&)> setup_;
};

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_GUARDED_HTTP_SERVER_H_
