#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "collector/symbols_command.h"

int main(int argc, char** argv) {
  // A collector that goes away fails its request, not the command.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zq::collector::SymbolsCommandMain(arguments, stdout, stderr);
}
