// The libFuzzer program of one target; ZQ_FUZZ_ENTRY names its body.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ZQ_FUZZ_ENTRY(data, size);
}
