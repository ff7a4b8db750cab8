// Entry of zq_dump_syms.
#include <iostream>
#include <string>
#include <vector>

#include "dump_syms/dump_syms.h"

int main(int argc, char* argv[]) {
  std::ios::sync_with_stdio(false);
  return zq::dump_syms::DumpSymsMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
