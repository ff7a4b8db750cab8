/*
 * Spawns Python's http.server with its standard output on a pipe, takes the port from the first
 * line it prints, and keeps the pid so that the destructor can kill and reap the child.
 */
#include "test_support/folder_http_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace zq::test {

FolderHttpServer::FolderHttpServer(const std::filesystem::path& root) {
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string dir = root.string();
  const char* argv[] = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                        dir.c_str(), nullptr};
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end still open, read() would never report the end of the stream if the
  // child died before printing a line.
  close(out[1]);
  std::string line;
  char c;
  // The whole line: a write to the pipe after it closes would end the server.
  while (line.find('\n') == std::string::npos && line.size() < 4096 && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  const auto at = line.find("port ");
  // at + 5 steps past "port " and atoi stops at the first non-digit, so "port 8123 (" gives 8123.
  if (at != std::string::npos) url_ = "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + at + 5));
}

FolderHttpServer::~FolderHttpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace zq::test
