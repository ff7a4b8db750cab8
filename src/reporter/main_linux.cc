// Entry of zq_crash_reporter on Linux.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reporter/reporter_main.h"

namespace {

// An application that closed its standard descriptors hands them on closed:
// the first files the reporter opens would take those numbers, and a later
// message would land in a dump or the crash log. /dev/null takes them first.
void OccupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  OccupyClosedStandardDescriptors();
  // A reader of our output that went away (the crashed application's pipe)
  // or a file-size limit must fail a write, not end the run: the dumps and
  // the application's release come after the first message.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return zq::ReporterMain(std::vector<std::string>(argv, argv + argc));
}
