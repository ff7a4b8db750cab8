/*
 * Runs the collector with its standard output on a pipe and cuts that stream into lines, sorted
 * into two queues. ReadAnyLine does the reading of the pipe; ReadLine and ReadWalkLine first empty
 * their own queue, then pull new lines and park those of the other kind, so a test may ask for the
 * two kinds in either order. Stop hands back what is still parked or unread, then reaps the child.
 */
#include "test_support/collector_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <utility>

#include "test_support/scoped_temp_dir.h"

extern char** environ;

namespace zq::test {

CollectorProcess::CollectorProcess(const std::vector<std::string>& arguments) {
  const std::string program = ProgramPath("zq_crash_collector");
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
  // original pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With a write end still open here, read would never report the end of the output.
  close(out[1]);
  out_ = out[0];
  if (pid_ > 0) first_line_ = ReadAnyLine();
}

CollectorProcess::~CollectorProcess() {
  if (pid_ > 0) Stop();
  if (out_ >= 0) close(out_);
}

int CollectorProcess::Port() const {
  std::smatch match;
  static const std::regex kUrl(R"(^zq_crash_collector listening on http://127\.0\.0\.1:(\d+)/submit )");
  // A first line with ":8080/submit " gives 8080; an empty first line, after a failed start, gives
  // 0.
  return std::regex_search(first_line_, match, kUrl) ? std::stoi(match[1]) : 0;
}

namespace {

bool IsWalkLine(const std::string& line) {
  static const std::regex kWalk(R"(^report [0-9a-f]{32} (walked|not walked))");
  return std::regex_search(line, kWalk);
}

// The next line of |from|, else the next line read by |read| that is of
// the kind |wanted|; lines of the other kind read meanwhile go to |other|.
template <typename Read>
std::string NextLine(std::deque<std::string>& from, std::deque<std::string>& other, bool wanted,
                     Read read) {
  if (!from.empty()) {
    std::string line = std::move(from.front());
    from.pop_front();
    return line;
  }
  for (;;) {
    std::string line = read();
    // An empty string is the end of the output or the time-out, so it is returned whichever kind
    // is wanted.
    if (line.empty() || IsWalkLine(line) == wanted) return line;
    other.push_back(std::move(line));
  }
}

}  // namespace

std::string CollectorProcess::ReadLine() {
  return NextLine(other_lines_, walk_lines_, false, [this] { return ReadAnyLine(); });
}

std::string CollectorProcess::ReadWalkLine() {
  return NextLine(walk_lines_, other_lines_, true, [this] { return ReadAnyLine(); });
}

std::string CollectorProcess::ReadAnyLine() {
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    pollfd poll_fd{out_, POLLIN, 0};
    if (poll(&poll_fd, 1, 60000) <= 0) return {};
    char chunk[4096];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    // A last line without a newline is returned once; the emptied buffer makes the next call
    // return empty.
    if (got <= 0) return std::exchange(buffer_, {});
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

std::string CollectorProcess::Stop(int* status) {
  kill(pid_, SIGTERM);
  std::string rest;
  for (auto& line : other_lines_) rest += line + "\n";
  for (auto& line : walk_lines_) rest += line + "\n";
  other_lines_.clear();
  walk_lines_.clear();
  // Read before waiting: a collector blocked on a full pipe could not exit.
  for (std::string line = ReadAnyLine(); !line.empty(); line = ReadAnyLine()) rest += line + "\n";
  int wait_status = 0;
  waitpid(pid_, &wait_status, 0);
  // Keeps the destructor from stopping an already reaped process.
  pid_ = -1;
  if (status != nullptr) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return rest;
}

}  // namespace zq::test
