# zq_add_test(NAME SOURCES... LIBS ...): one GoogleTest binary per layer.
# Linux registers each test case with CTest; Windows registers the binary as
# one test that runs under Wine (discovery would start Wine at build time).
include(GoogleTest)

# Breakpad's minidump tools, installed by scripts/setup: an independent reader
# of the dumps that the tests write (a Linux program, also for Wine's dumps).
set(ZQ_MINIDUMP_TOOLS ${CMAKE_SOURCE_DIR}/.tools/node_modules/minidump/bin/linux-x64)
# One variable only: test discovery splits lists. Other paths are compiled
# into the test support library.
set(ZQ_TEST_ENVIRONMENT "ZQ_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

if(WIN32)
  set(ZQ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  add_test(NAME wine_prefix_setup
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh setup ${ZQ_WINE_PREFIX})
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
  add_test(NAME wine_prefix_cleanup
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh cleanup ${ZQ_WINE_PREFIX})
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)
endif()

# Properties every test gets: Windows tests need the Wine prefix fixture.
function(zq_test_properties test_name)
  if(WIN32)
    set_tests_properties(${test_name} PROPERTIES
      FIXTURES_REQUIRED wine
      ENVIRONMENT "ZQ_WINE_PREFIX=${ZQ_WINE_PREFIX};${ZQ_TEST_ENVIRONMENT}")
  else()
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${ZQ_TEST_ENVIRONMENT}")
  endif()
endfunction()

# RESOURCE_LOCK names a resource that the binary's tests hold exclusively
# (e.g. a fixed port).
function(zq_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  set(locks)
  if(ARG_RESOURCE_LOCK)
    set(locks RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    set(extra_locks ";${ARG_RESOURCE_LOCK}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zq_test_support GTest::gtest GTest::gtest_main)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    zq_test_properties(${name})
    # One debug-output listener per session: Windows test binaries run one at a time.
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
                         RESOURCE_LOCK "wine_debug_output${extra_locks}")
  else()
    gtest_discover_tests(${name}
      PROPERTIES ENVIRONMENT "${ZQ_TEST_ENVIRONMENT}" ${locks}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
