// The loopback server's socket calls on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "test_support/loopback_http_server.h"

namespace zq::test::loopback {

using Socket = LoopbackHttpServer::Socket;

// The port is left at 0, so the system picks a free one, which getsockname then reads back.
// |*port| is set only on success.
Socket Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LoopbackHttpServer::kNoSocket;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return LoopbackHttpServer::kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

Socket AcceptWithin(Socket listener, int timeout_ms) {
  pollfd entry = {static_cast<int>(listener), POLLIN, 0};
  // A timeout gives 0 and an error -1; the caller gets kNoSocket for both.
  if (poll(&entry, 1, timeout_ms) != 1) return LoopbackHttpServer::kNoSocket;
  const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return LoopbackHttpServer::kNoSocket;
  const timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Returns 0 when the peer has closed, and -1 on an error or after the ten seconds set in
// AcceptWithin.
long Receive(Socket socket, char* buffer, std::size_t size) {
  return recv(static_cast<int>(socket), buffer, size, 0);
}

bool SendAll(Socket socket, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error result instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(static_cast<int>(socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void Close(Socket socket) { close(static_cast<int>(socket)); }

}  // namespace zq::test::loopback
