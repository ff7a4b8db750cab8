// Whole runs of the reporter from a test's own folder (Linux): private copies
// of the programs, their encrypted configuration, and the processes they
// leave running.
#ifndef ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_
#define ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq::test {

// Copies zq_crash_demo, zq_crash_reporter and libquarlin.so into |bin|
// (created): the demo finds the reporter beside it, and the test finds its
// own reporters by their path.
void CopyReporterPrograms(const std::filesystem::path& bin);

// Writes |document| as an encrypted configuration file at |file| (replacing
// one that is there); fails the test when it cannot.
void WriteEncryptedConfig(const std::filesystem::path& file, const nlohmann::json& document);

// Crashes the built zq_crash_demo with --crash=|kind| and |arguments|,
// captured by the built reporter under |root| (application "ZqDemo", its
// configuration, cache and temporary folders there); returns the regular
// dump, or an empty path (and a test failure) when none was written.
std::filesystem::path CaptureDemoCrash(const std::filesystem::path& root, const std::string& kind,
                                       const std::vector<std::string>& arguments = {});

// Sends |signal| to every running process whose executable is |program| (0:
// none, to count them); returns how many it reached.
int SignalProgramCopies(const std::filesystem::path& program, int signal);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_REPORTER_SANDBOX_LINUX_H_
