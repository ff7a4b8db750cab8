// A small HTTPS server for tests on 127.0.0.1 port 443 (the port a client
// that names no port uses; binding it needs root), with a certificate made
// by the openssl command line. Linux only: it is built on OpenSSL's libssl.
#ifndef ZQ_TEST_SUPPORT_LOOPBACK_HTTPS_SERVER_H_
#define ZQ_TEST_SUPPORT_LOOPBACK_HTTPS_SERVER_H_

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/loopback_http_server.h"

namespace zq::test {

// A certificate authority and a server certificate for "localhost" that it
// signed, as PEM files made by the openssl command line.
struct TestCertificates {
  std::filesystem::path authority;    // the authority's certificate
  std::filesystem::path certificate;  // the server's certificate
  std::filesystem::path key;          // the server's private key
};

// Makes a fresh authority and server certificate in |directory|, under file
// names that begin with |name|. False, with the reason in |*error|, when the
// openssl command fails.
bool MakeTestCertificates(const std::filesystem::path& directory, const std::string& name,
                          TestCertificates* certificates, std::string* error);

// One request as received: the request head as sent (request line and
// header lines, up to the blank line) and the parsed record.
struct HttpsRequestRecord {
  std::string head;
  HttpRequestRecord request;
  std::string tls_version;  // as OpenSSL names it, e.g. TLSv1.2
};

class LoopbackHttpsServer final {
 public:
  // Listens on 127.0.0.1:443 and serves, on a thread of its own, with the
  // certificate and key of |certificates|; with |tls13_only| it refuses
  // every older protocol. Check error().
  explicit LoopbackHttpsServer(const TestCertificates& certificates, bool tls13_only = false);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // Empty when the server runs, else why it does not (port 443 taken, no
  // permission to bind it, certificate not loaded).
  const std::string& error() const { return error_; }

  // The answer to every later request: |status| with |body| (Content-Length
  // framing, connection closed afterwards). A status of 0 closes the
  // connection once the request is read, without answering.
  void SetResponse(int status, const std::string& body);

  // The requests received so far, in order.
  std::vector<HttpsRequestRecord> Requests();

 private:
  void Run();
  void Serve(int connection);

  std::string error_;
  int listener_ = -1;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<HttpsRequestRecord> requests_;
  std::thread thread_;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_LOOPBACK_HTTPS_SERVER_H_
