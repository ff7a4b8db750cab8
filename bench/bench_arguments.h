// The command line of the benchmarks that take positional arguments only.
#ifndef ZQ_BENCH_BENCH_ARGUMENTS_H_
#define ZQ_BENCH_BENCH_ARGUMENTS_H_

#include <cstdio>
#include <string>

// Answers --help (usage on standard output, 0) and refuses an option or a
// count of arguments outside |fewest|..|most| (usage on standard error, 2);
// -1 when the program goes on.
inline int CheckPositionalArguments(int argc, char** argv, const char* name, const char* usage,
                                    int fewest, int most) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (argument.starts_with("-")) {
      std::fprintf(stderr, "%s: unknown option %s\n%s", name, argv[i], usage);
      return 2;
    }
  }
  if (argc - 1 < fewest || argc - 1 > most) {
    std::fputs(usage, stderr);
    return 2;
  }
  return -1;
}

#endif  // ZQ_BENCH_BENCH_ARGUMENTS_H_
