// zq_crash_collector running as a child process, for tests (Linux).
#ifndef ZQ_TEST_SUPPORT_COLLECTOR_PROCESS_H_
#define ZQ_TEST_SUPPORT_COLLECTOR_PROCESS_H_

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

namespace zq::test {

// The collector as a child process; its standard output is read through a
// pipe.
class CollectorProcess final {
 public:
  // Starts the collector with |arguments| and waits for its first line.
  explicit CollectorProcess(const std::vector<std::string>& arguments);
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  const std::string& first_line() const { return first_line_; }

  // The port of the announced URL, or 0.
  int Port() const;

  // The next line of output that is not about a report's stack walk; empty
  // once the output has ended (or after 60 s of silence, which only a hung
  // collector causes).
  std::string ReadLine();
  // The next line about a report's stack walk ("report <id> walked: ..." or
  // "report <id> not walked ..."); empty as ReadLine.
  std::string ReadWalkLine();

  // Sends SIGTERM; returns the rest of the output, and the exit status in
  // |status| (-1 when the collector did not exit normally).
  std::string Stop(int* status = nullptr);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // The next line of any kind.
  std::string ReadAnyLine();

  std::string buffer_;
  std::deque<std::string> walk_lines_;
  std::deque<std::string> other_lines_;
  std::string first_line_;
};

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_COLLECTOR_PROCESS_H_
