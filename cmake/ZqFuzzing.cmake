# ZQ_BUILD_FUZZERS: the libFuzzer programs under fuzz/ (clang only; preset
# "fuzz"). Every target is then built with coverage feedback, AddressSanitizer
# and UndefinedBehaviorSanitizer, so that the fuzzers see into the product code.
option(ZQ_BUILD_FUZZERS "Build the libFuzzer programs (clang only)" OFF)
if(ZQ_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZQ_BUILD_FUZZERS needs clang (cmake --preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      # The logging header's gnu_printf format check is gcc's.
                      -Wno-ignored-attributes)
  add_link_options(-fsanitize=address,undefined)
endif()
