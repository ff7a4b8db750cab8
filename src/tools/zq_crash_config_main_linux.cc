// Entry of zq_crash_config on Linux.
#include <iostream>
#include <string>
#include <vector>

#include "tools/zq_crash_config.h"

int main(int argc, char* argv[]) {
  return zq::ConfigToolMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
