/*
 * Tests whether a TCP connection to a host and port can be made within one time budget, and gives
 * a reason as text when it cannot. ProbeTcpConnection turns the timeout into a single deadline,
 * which name resolution and the connection attempts share. ResolveBy runs getaddrinfo on a
 * detached thread, because that call takes no timeout, and receives the answer through a shared
 * Resolution. The addresses are then tried in turn until one connects or the deadline passes.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
  // Runs when the last owner lets go, so an answer that arrives after the caller gave up is still
  // freed.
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
    // The host and the port text are captured by value, because this thread may outlive ResolveBy
    // and its arguments.
    std::thread([resolution, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* addresses = nullptr;
      const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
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
  // The predicate covers an answer that came before this wait began, as well as spurious wake-ups.
  if (!resolution->finished.wait_until(lock, deadline, [&] { return resolution->done; })) {
    *reason = "name not resolved in time";
    return nullptr;
  }
  if (resolution->status != 0) {
    *reason = "name not resolved: error " + std::to_string(resolution->status);
    return nullptr;
  }
  return resolution;
}

// Connects to |address| by |deadline|; false with the reason.
bool ConnectBy(const addrinfo& address, Clock::time_point deadline, std::string* reason) {
  const SOCKET fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (fd == INVALID_SOCKET) {
    *reason = "socket error " + std::to_string(WSAGetLastError());
    return false;
  }
  u_long non_blocking = 1;
  int error = ioctlsocket(fd, FIONBIO, &non_blocking) == 0 ? 0 : WSAGetLastError();
  if (error == 0 && connect(fd, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    error = WSAGetLastError();
  }
  // A non-blocking connect reports WSAEWOULDBLOCK while it is under way; select then waits for the
  // outcome.
  if (error == WSAEWOULDBLOCK) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A deadline already passed becomes a wait of zero; 2500000 microseconds become 2 seconds and
    // 500000 microseconds.
    const long long micros = std::max<long long>(left.count(), 0);
    timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready > 0 && FD_ISSET(fd, &writable)) {
      error = 0;
    } else if (ready > 0) {
      // Winsock reports a failed connect through the except set, and SO_ERROR holds its cause.
      // Without a readable cause the attempt still counts as failed.
      int size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
          error == 0) {
        error = WSAECONNREFUSED;
      }
    } else {
      error = WSAETIMEDOUT;
    }
  }
  closesocket(fd);
  if (error == WSAETIMEDOUT) {
    *reason = "no answer in time";
  } else if (error == WSAECONNREFUSED) {
    *reason = "connection refused";
  } else if (error != 0) {
    *reason = "connect error " + std::to_string(error);
  }
  return error == 0;
}

}  // namespace

bool ProbeTcpConnection(const std::string& host, std::uint16_t port, int timeout_ms,
                        std::string* reason) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *reason = "no sockets (WSAStartup failed)";
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool connected = false;
  if (const std::shared_ptr<Resolution> resolution = ResolveBy(host, port, deadline, reason)) {
    *reason = "no address";
    // After a success the reason may still hold "no address" or an earlier address's failure, so
    // it has a meaning only when the result is false.
    for (const addrinfo* address = resolution->addresses; address != nullptr && !connected;
         address = address->ai_next) {
      if (Clock::now() >= deadline) {
        *reason = "no answer in time";
        break;
      }
      connected = ConnectBy(*address, deadline, reason);
    }
  }
  // The resolving thread may still need the sockets library: it stays started.
  return connected;
}

}  // namespace zq::platform
