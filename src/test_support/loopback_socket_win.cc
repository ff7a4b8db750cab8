// The loopback server's socket calls on Windows (Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "test_support/loopback_http_server.h"

namespace zq::test::loopback {
namespace {

using Socket = LoopbackHttpServer::Socket;

SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket); }

// Winsock must be started before the first socket call. call_once does that once even when threads
// race, and a failure is kept, not retried.
bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

}  // namespace

// Starts Winsock for the other functions too, as the sockets they take come from here or from
// accepting on one made here. Port 0 lets the system choose, and getsockname tells which port it
// was.
Socket Listen(int* port) {
  if (!StartWinsock()) return LoopbackHttpServer::kNoSocket;
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return LoopbackHttpServer::kNoSocket;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(listener);
    return LoopbackHttpServer::kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return static_cast<Socket>(listener);
}

Socket AcceptWithin(Socket listener, int timeout_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(Native(listener), &ready);
  // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
  timeval timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Windows ignores the first argument. With one socket in the set, 1 means a waiting connection;
  // a timeout gives 0.
  if (select(0, &ready, nullptr, nullptr, &timeout) != 1) return LoopbackHttpServer::kNoSocket;
  const SOCKET connection = accept(Native(listener), nullptr, nullptr);
  if (connection == INVALID_SOCKET) return LoopbackHttpServer::kNoSocket;
  // Windows takes this option as a DWORD of milliseconds, where Linux takes a timeval.
  const DWORD receive_timeout_ms = 10000;
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_timeout_ms),
             sizeof receive_timeout_ms);
  return static_cast<Socket>(connection);
}

long Receive(Socket socket, char* buffer, std::size_t size) {
  return recv(Native(socket), buffer, static_cast<int>(size), 0);
}

bool SendAll(Socket socket, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // send may accept fewer bytes than offered, so the loop goes on from |sent|; empty data
    // succeeds without a call.
    const int n = send(Native(socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void Close(Socket socket) { closesocket(Native(socket)); }

}  // namespace zq::test::loopback
