// A completed dump read by an independent reader: Breakpad's
// minidump_stackwalk finds the debug file and id of every module that got
// a CodeView record, and keeps reading the dump as a whole.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "minidump/module_identity.h"
#include "test_support/child_process.h"
#include "test_support/module_identity_scene.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::minidump {
namespace {

// minidump_stackwalk -m's module lines of |dump|, by module file name:
// "version|debug file|debug id".
std::map<std::string, std::string> StackwalkModules(const std::string& dump) {
  test::ScopedTempDir temp;
  const std::string path = temp.Child("modules.dmp");
  test::WriteFileOrFail(test::Utf8ToPath(path), dump);
  test::ChildProcessOptions options;
  options.program = test::MinidumpToolPath("minidump_stackwalk");
  options.arguments = {options.program, "-m", path};
  const test::ChildProcessResult result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  std::map<std::string, std::string> modules;
  std::istringstream lines(result.standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Module|")) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    if (fields.size() >= 5) modules[fields[1]] = fields[2] + "|" + fields[3] + "|" + fields[4];
  }
  return modules;
}

TEST(ModuleIdentityStackwalk, CompletedModulesShowTheirDebugFileAndId) {
  const test::IdentityScene scene = test::MakeIdentityScene();
  // A module of size 0 (zero.dll) spoils the whole module list for the reader.
  EXPECT_TRUE(StackwalkModules(scene.dump).empty());

  std::string dump = scene.dump;
  test::FileDouble file(&dump);
  ModuleIdentityReport report;
  std::string why;
  ASSERT_TRUE(CompleteModuleIdentities(file.reader(), scene.dump.size(), file.writer(),
                                       scene.memory.reader(), &report, &why))
      << why;
  const std::map<std::string, std::string> after = StackwalkModules(dump);
  ASSERT_EQ(after.size(), scene.cases.size());
  EXPECT_EQ(after.at("app.exe"), "|zq_app.pdb|6054CCB86B1BC1061A8731172368CE571");
  EXPECT_EQ(after.at("zero.dll"), "|zero.pdb|6054CCB86B1BC1061A8731172368CE013");
  // A record the writer wrote stays; the others stay without.
  EXPECT_EQ(after.at("kept.dll"), "|system.pdb|6054CC476B1BC1061A8731172368CE571");
  for (const char* name : {"unreadable.dll", "other.dll", "nodebug.dll"}) {
    EXPECT_EQ(after.at(name), "||") << name;
  }
}

}  // namespace
}  // namespace zq::minidump
