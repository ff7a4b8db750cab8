/*
 * Tests whether a host accepts TCP connections, under one deadline that covers both name
 * resolution and all connection attempts. ProbeTcpConnection fixes the deadline, gets the address
 * list from ResolveBy and hands the addresses to ConnectBy one at a time. The list belongs to a
 * Resolution shared with the resolving thread, so it is freed when the last of the two lets go.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/tcp_probe.h"

namespace zq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A resolution shared by the waiting caller and the resolving thread.
struct Resolution {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  addrinfo* addresses = nullptr;
  ~Resolution() {
    if (addresses != nullptr) freeaddrinfo(addresses);
  }
};

// Resolves |host| on a thread of its own; null when no answer came by
// |deadline| or the thread could not start.
std::shared_ptr<Resolution> ResolveBy(const std::string& host, std::uint16_t port,
                                      Clock::time_point deadline, std::string* reason) {
  auto resolution = std::make_shared<Resolution>();
  try {
    // The thread may outlive this call, so it captures copies of the host and port and its own
    // reference to the resolution, and nothing by reference.
    std::thread([resolution, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* addresses = nullptr;
      const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
      // Locked only after getaddrinfo returns. Were the mutex held during the lookup, the caller
      // could not retake it at the deadline and would wait for the resolver after all.
      const std::lock_guard lock(resolution->mutex);
      resolution->status = status;
      resolution->addresses = addresses;
      resolution->done = true;
      resolution->finished.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    *reason = std::string("name not resolved: ") + error.what();
    return nullptr;
  }
  std::unique_lock lock(resolution->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  if (!resolution->finished.wait_until(lock, deadline, [&] { return resolution->done; })) {
    *reason = "name not resolved in time";
    return nullptr;
  }
  if (resolution->status != 0) {
    *reason = std::string("name not resolved: ") + gai_strerror(resolution->status);
    return nullptr;
  }
  return resolution;
}

// Connects to |address| by |deadline|; false with the reason.
bool ConnectBy(const addrinfo& address, Clock::time_point deadline, std::string* reason) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address.ai_protocol);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  int error = connect(fd, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
  // A non-blocking connect usually ends up here: the attempt goes on in the background, and poll
  // reports its end by making the socket writable.
  if (error == EINPROGRESS) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry = {fd, POLLOUT, 0};
    int ready = 0;
    do {
      // Clamped to 0 because poll takes a negative time-out as "wait for ever"; once the deadline
      // has passed it just looks once.
      ready = poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    socklen_t size = sizeof error;
    if (ready == 1) {
      // Writable means finished, not connected: a refused attempt also wakes poll, and SO_ERROR
      // tells which it was.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    } else {
      error = ETIMEDOUT;
    }
  }
  close(fd);
  if (error == ETIMEDOUT) {
    *reason = "no answer in time";
  } else if (error == ECONNREFUSED) {
    *reason = "connection refused";
  } else if (error != 0) {
    *reason = std::strerror(error);
  }
  return error == 0;
}

}  // namespace

bool ProbeTcpConnection(const std::string& host, std::uint16_t port, int timeout_ms,
                        std::string* reason) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::shared_ptr<Resolution> resolution = ResolveBy(host, port, deadline, reason);
  if (!resolution) return false;
  *reason = "no address";
  // "no address" survives only if the list is empty or the first attempt succeeds; each failed
  // attempt overwrites it, so after several failures the caller gets the last one's reason.
  for (const addrinfo* address = resolution->addresses; address != nullptr;
       address = address->ai_next) {
    if (Clock::now() >= deadline) {
      *reason = "no answer in time";
      return false;
    }
    if (ConnectBy(*address, deadline, reason)) return true;
  }
  return false;
}

}  // namespace zq::platform
