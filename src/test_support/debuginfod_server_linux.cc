/*
 * Starts debuginfod as a child process and takes it as ready once it serves one known build id
 * over HTTP. The constructor tries up to five ports and sets url_ after a 200 answer, so an empty
 * url_ means that no server is usable. The server's output goes to a log file, which RequestsFor
 * reads afresh at each call to count requests.
 */
#include "test_support/debuginfod_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/scoped_temp_dir.h"

extern char** environ;

namespace zq::test {
namespace {

constexpr char kDebuginfod[] = "/usr/bin/debuginfod";

// A loopback port free at the time of the call, 0 when none is found.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The address still has port 0, which makes the kernel choose a free port; getsockname then
  // tells which.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The HTTP status of a GET of |url| by curl, 0 when none came.
int StatusOf(const std::string& url) {
  ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  // The body is discarded, so standard output holds just the status; curl prints 000 when no
  // answer came, which atoi turns into 0.
  options.arguments = {options.program, "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code}", url};
  return std::atoi(RunChildProcess(options).standard_output.c_str());
}

}  // namespace

DebuginfodServer::DebuginfodServer(const std::filesystem::path& files, const std::filesystem::path& work,
                                   const std::string& build_id)
    : log_(work / "debuginfod.log") {
  if (access(kDebuginfod, X_OK) != 0) {
    ADD_FAILURE() << kDebuginfod << " is not installed: run scripts/setup (it installs Debian's debuginfod)";
    return;
  }
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // The pointers are borrowed from environ, which must stay unchanged until the spawn.
    if (!std::string_view(*variable).starts_with("DEBUGINFOD_")) environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  // The port is free when chosen, not when taken: another try with another
  // port when the server ends at once.
  for (int attempt = 0; attempt < 5 && url_.empty(); ++attempt) {
    const std::string port = std::to_string(FreePort());
    // The port in the name gives a try on another port a fresh database.
    const std::string database = (work / ("debuginfod-" + port + ".sqlite")).string();
    const std::string root = files.string();
    // -F: scan ELF files under the folder; -t 0 and -g 0: one scan, no grooming.
    const char* argv[] = {kDebuginfod, "-F", "-d", database.c_str(), "-p", port.c_str(), "-t", "0", "-g", "0",
                          root.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps the output of earlier tries for the failure message. The actions run in
    // order, so standard error is copied from the already opened log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, kDebuginfod, &actions, nullptr, const_cast<char**>(argv), environment.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) break;
    const std::string base = "http://127.0.0.1:" + port;
    // The first scan takes a moment; a hung server is given up after a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Collects a server that has ended, for example because its port was taken. The cleared pid_
      // keeps Kill off a reaped process, and the empty url_ leads to the next try.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (StatusOf(base + "/buildid/" + build_id + "/debuginfo") == 200) {
        url_ = base;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // After the deadline the server still runs and must go before pid_ is overwritten by the next
    // try.
    if (url_.empty()) Kill();
  }
  if (url_.empty()) {
    ADD_FAILURE() << "debuginfod never served " << build_id << " from " << files
                  << "; its log: " << ReadFileOrEmpty(log_).substr(0, 3000);
  }
}

DebuginfodServer::~DebuginfodServer() { Kill(); }

void DebuginfodServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be ignored, so this wait ends, and it leaves no zombie behind.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int DebuginfodServer::RequestsFor(const std::string& build_id) const {
  std::istringstream log(ReadFileOrEmpty(log_));
  int requests = 0;
  for (std::string line; std::getline(log, line);) {
    // The closing slash makes the id match whole: "ab" does not count a request for "abc". The
    // constructor's own probes ask for such a path too, so the count for its build id may start
    // above zero.
    if (line.find(" GET /buildid/" + build_id + "/") != std::string::npos) ++requests;
  }
  return requests;
}

}  // namespace zq::test
