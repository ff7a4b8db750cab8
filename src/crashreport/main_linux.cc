// Entry of zq_crash_reporter on Linux.
#include <signal.h>

#include <string>
#include <vector>

#include "crashreport/reporter_main.h"

int main(int argc, char* argv[]) {
  // A reader of our output that went away (the crashed application's pipe)
  // or a file-size limit must fail a write, not end the run: the dumps and
  // the application's release come after the first message.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return zq::ReporterMain(std::vector<std::string>(argv, argv + argc));
}
