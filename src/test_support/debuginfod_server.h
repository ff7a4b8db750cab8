// Debian's debuginfod server over a folder of debug files (Linux), on a free
// port, asked on loopback; its database and its log in a folder of the
// test's. It is started without DEBUGINFOD_URLS, so it never forwards a
// request it cannot answer to another server.
#ifndef ZQ_TEST_SUPPORT_DEBUGINFOD_SERVER_H_
#define ZQ_TEST_SUPPORT_DEBUGINFOD_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zq::test {

class DebuginfodServer final {
 public:
  // Serves the ELF files under |files|, with its database and log in
  // |work|, and waits until it answers /buildid/|build_id|/debuginfo. When
  // debuginfod is not installed or never answers, adds a test failure that
  // says why and url() is empty.
  DebuginfodServer(const std::filesystem::path& files, const std::filesystem::path& work,
                   const std::string& build_id);
  ~DebuginfodServer();
  DebuginfodServer(const DebuginfodServer&) = delete;
  DebuginfodServer& operator=(const DebuginfodServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // How many requests for any file of |build_id| the server has logged.
  int RequestsFor(const std::string& build_id) const;

 private:
  void Kill();

  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::string url_;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_DEBUGINFOD_SERVER_H_
