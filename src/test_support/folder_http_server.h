// Python's http.server over a folder, on loopback (Linux): the plainest
// static file server, as symbol servers are often run.
#ifndef ZQ_TEST_SUPPORT_FOLDER_HTTP_SERVER_H_
#define ZQ_TEST_SUPPORT_FOLDER_HTTP_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zq::test {

class FolderHttpServer final {
 public:
  // Serves |root| on a port of the server's choosing; url() is empty when
  // it did not start.
  explicit FolderHttpServer(const std::filesystem::path& root);
  ~FolderHttpServer();
  FolderHttpServer(const FolderHttpServer&) = delete;
  FolderHttpServer& operator=(const FolderHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_FOLDER_HTTP_SERVER_H_
