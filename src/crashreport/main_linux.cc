// Entry of zq_crash_reporter on Linux.
#include <string>
#include <vector>

#include "crashreport/reporter_main.h"

int main(int argc, char* argv[]) {
  return zq::ReporterMain(std::vector<std::string>(argv, argv + argc));
}
