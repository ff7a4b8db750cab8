// Entry of zq_crash_config.exe on Windows: the wide arguments in UTF-8.
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win/wide_string_win.h"
#include "tools/zq_crash_config.h"

int wmain(int argc, wchar_t* argv[]) {
  // Binary standard streams: the hex text must not gain a carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(zq::platform::WideToUtf8(argv[i]));
  return zq::ConfigToolMain(arguments, std::cout, std::cerr);
}
