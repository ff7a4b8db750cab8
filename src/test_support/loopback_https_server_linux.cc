/*
 * Serves HTTPS to tests one connection at a time and makes the certificates for it with the
 * openssl program. The constructor loads the certificate, opens the listener and then starts the
 * thread, which polls, accepts and serves until the destructor sets the stop flag and joins it. A
 * connection carries at most one request, which is read, recorded, answered and closed. The answer
 * and the recorded requests are shared with the test's threads under one mutex.
 */
#include "test_support/loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zq::test {
namespace {

// Runs |command| through the shell; its output goes to |log|.
bool RunCommand(const std::string& command, const std::filesystem::path& log, std::string* error) {
  const std::string full = command + " >>'" + log.string() + "' 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  // The log is appended to, so the error text also shows what earlier commands with the same log
  // printed.
  std::ifstream in(log);
  *error = "failed: " + command + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  return false;
}

}  // namespace

bool MakeTestCertificates(const std::filesystem::path& directory, const std::string& name,
                          TestCertificates* certificates, std::string* error) {
  const auto file = [&](const char* suffix) { return (directory / (name + suffix)).string(); };
  const std::string authority_key = file("_ca.key");
  certificates->authority = file("_ca.pem");
  certificates->certificate = file("_server.pem");
  certificates->key = file("_server.key");
  const std::string request = file("_server.csr");
  const std::string extensions = file("_server.ext");
  const std::filesystem::path log = file("_openssl.log");
  // The temporary stream closes at the end of this statement, so the text is on file before
  // openssl reads it below.
  std::ofstream(extensions) << "subjectAltName=DNS:localhost\n"
                               "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n";
  const std::string key_options = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the last command signs the request that the second wrote with the authority
  // that the first made. The first failure stops the chain and leaves its reason in |*error|.
  return RunCommand("openssl req -x509" + key_options + " -keyout '" + authority_key +
                        "' -out '" + certificates->authority.string() +
                        "' -days 2 -subj '/CN=zq test authority " + name +
                        "' -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign",
                    log, error) &&
         RunCommand("openssl req -new" + key_options + " -keyout '" +
                        certificates->key.string() + "' -out '" + request +
                        "' -subj /CN=localhost",
                    log, error) &&
         RunCommand("openssl x509 -req -in '" + request + "' -CA '" +
                        certificates->authority.string() + "' -CAkey '" + authority_key +
                        "' -CAcreateserial -days 2 -extfile '" + extensions + "' -out '" +
                        certificates->certificate.string() + "'",
                    log, error);
}

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificates& certificates, bool tls13_only) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // Stored before any check, so the destructor frees the context also when the constructor returns
  // early; SSL_CTX_free accepts null.
  context_ = context;
  if (context != nullptr && tls13_only) SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, certificates.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificates.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load the server certificate " + certificates.certificate.string();
    return;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(443);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    error_ = std::string("cannot listen on 127.0.0.1:443 (") + std::strerror(errno) +
             "): the port is taken by another program, or the test does not run as root";
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  // Started last, because the thread reads listener_ and context_ without the lock.
  thread_ = std::thread([this] { Run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // The thread uses the listener and the context, so it must have ended before they are released.
  // The join waits for the current poll of up to 50 ms, or for the connection being served.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void LoopbackHttpsServer::SetResponse(int status, const std::string& body) {
  const std::lock_guard lock(mutex_);
  status_ = status;
  body_ = body;
}

std::vector<HttpsRequestRecord> LoopbackHttpsServer::Requests() {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpsServer::Run() {
  while (!stop_) {
    pollfd entry = {listener_, POLLIN, 0};
    if (poll(&entry, 1, 50) != 1) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Without a limit on each receive, a silent client would hold the only serving thread, and
    // with it the destructor's join, forever.
    const timeval timeout = {10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Serve(connection);
    close(connection);
  }
}

void LoopbackHttpsServer::Serve(int connection) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  if (ssl == nullptr) return;
  // SSL_free does not close a descriptor set this way; Run closes it.
  SSL_set_fd(ssl, connection);
  // A client that rejects the certificate ends here.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  bool complete = true;
  // A read may bring part of the head or run on into the body. A connection that ends or times out
  // before the blank line is not recorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) {
      complete = false;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (complete) {
    HttpsRequestRecord record;
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" head_end is 23, so the head is 23 characters long
    // and the body begins at 27.
    record.head = data.substr(0, head_end);
    record.tls_version = SSL_get_version(ssl);
    record.request = ParseHttpRequestHead(record.head);
    const auto length = record.request.headers.find("content-length");
    const std::size_t body_size =
        length == record.request.headers.end() ? 0 : std::strtoull(length->second.c_str(), nullptr, 10);
    record.request.body = data.substr(head_end + 4);
    // Part of the body may have come with the head. If the client stops early, the short body is
    // still recorded and answered.
    while (record.request.body.size() < body_size) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      record.request.body.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    std::string body;
    {
      // Recording comes before the answer is sent, so a test that has its response finds the
      // request in Requests(). Status and body are copied together, and the lock is released
      // before the slow network write.
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(record));
      status = status_;
      body = body_;
    }
    if (status != 0) {
      const std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace zq::test
