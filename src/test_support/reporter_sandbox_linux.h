// Whole runs of the reporter from a test's own folder (Linux): private copies
// of the programs, their encrypted configuration, and the processes they
// leave running.
#ifndef ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_
#define ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_

#include <filesystem>

#include <nlohmann/json.hpp>

namespace zq::test {

// Copies zq_crash_demo, zq_crash_reporter and libquarlin.so into |bin|
// (created): the demo finds the reporter beside it, and the test finds its
// own reporters by their path.
void CopyReporterPrograms(const std::filesystem::path& bin);

// Writes |document| as an encrypted configuration file at |file| (replacing
// one that is there); fails the test when it cannot.
void WriteEncryptedConfig(const std::filesystem::path& file, const nlohmann::json& document);

// Sends |signal| to every running process whose executable is |program| (0:
// none, to count them); returns how many it reached.
int SignalProgramCopies(const std::filesystem::path& program, int signal);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_
