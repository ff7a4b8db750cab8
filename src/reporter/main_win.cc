// Entry of zq_crash_reporter.exe on Windows: the wide arguments in UTF-8.
#include <string>
#include <vector>

#include "platform/win/wide_string_win.h"
#include "reporter/reporter_main.h"

int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(zq::platform::WideToUtf8(argv[i]));
  return zq::ReporterMain(arguments);
}
