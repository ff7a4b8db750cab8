// Property checks of the fuzz targets.
#ifndef ZQ_FUZZ_FUZZ_CHECK_H_
#define ZQ_FUZZ_FUZZ_CHECK_H_

#include <string>

namespace zq::fuzz {

// What a broken property does: by default prints |what| and aborts (so that
// libFuzzer keeps the input); the replay test installs a handler that throws.
using CheckFailureHandler = void (*)(const std::string& what);
void SetCheckFailureHandler(CheckFailureHandler handler);

[[noreturn]] void FuzzCheckFailed(const char* file, int line, const std::string& what);

}  // namespace zq::fuzz

#define ZQ_FUZZ_CHECK(condition)                                                  \
  do {                                                                           \
    if (!(condition)) ::zq::fuzz::FuzzCheckFailed(__FILE__, __LINE__, #condition); \
  } while (0)

#endif  // ZQ_FUZZ_FUZZ_CHECK_H_
