// Runs every input of fuzz/corpus/<target> and fuzz/regressions/<target>
// through the target's body, as the libFuzzer program would, with the
// properties' failures reported as test failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {

// Test names and messages show the target's name.
void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

namespace {

namespace fs = std::filesystem;

struct PropertyBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowPropertyBroken(const std::string& what) { throw PropertyBroken(what); }

std::vector<fs::path> InputsIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplayTest : public testing::TestWithParam<FuzzTarget> {
 protected:
  void SetUp() override { SetCheckFailureHandler(ThrowPropertyBroken); }
  void TearDown() override { SetCheckFailureHandler(nullptr); }

  // Runs every input of |dir|; returns how many ran.
  std::size_t Replay(const fs::path& dir) {
    const std::vector<fs::path> inputs = InputsIn(dir);
    for (const fs::path& path : inputs) {
      const std::string bytes = ReadFile(path);
      try {
        GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      } catch (const PropertyBroken& e) {
        ADD_FAILURE() << path << ": " << e.what();
      }
    }
    return inputs.size();
  }
};

TEST_P(FuzzReplayTest, CorpusAndRegressionsKeepEveryProperty) {
  const fs::path root(ZQ_FUZZ_DIR);
  const std::string name(GetParam().name);
  // The seed corpus is part of the tree: an empty one means a broken checkout.
  EXPECT_GT(Replay(root / "corpus" / name), 0u) << "no seed corpus for " << name;
  Replay(root / "regressions" / name);
}

// A broken property is reported, not ignored: the handler turns it into an
// exception that the replay catches.
TEST(FuzzCheckTest, BrokenPropertyReachesTheHandler) {
  SetCheckFailureHandler(ThrowPropertyBroken);
  EXPECT_THROW(ZQ_FUZZ_CHECK(1 + 1 == 3), PropertyBroken);
  SetCheckFailureHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzReplayTest, testing::ValuesIn(FuzzTargets().begin(), FuzzTargets().end()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zq::fuzz
