// A crash report built to make the collector's pages as large as a client
// can: a real crash of the demo whose thread list repeats one thread, and
// the demo's symbol file with every function name padded to a great length.
#ifndef ZQ_TEST_SUPPORT_HOSTILE_REPORT_LINUX_H_
#define ZQ_TEST_SUPPORT_HOSTILE_REPORT_LINUX_H_

#include <cstddef>
#include <filesystem>
#include <string>

namespace zq::test {

struct HostileReport {
  std::string dump;     // the minidump to upload
  std::string symbols;  // the Breakpad symbol file of the dump's main module
};

// Crashes the demo under |root| (see CaptureDemoCrash) and builds the
// report: the dump's first thread named |threads| times, each FUNC and
// PUBLIC name of the demo's symbol file padded to |name_bytes|. Empty
// texts (and a test failure) when the crash or dump_syms fails.
HostileReport BuildHostileReport(const std::filesystem::path& root, std::size_t threads,
                                 std::size_t name_bytes);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_HOSTILE_REPORT_LINUX_H_
