/*
 * Finds a helper program by trying the running program's own folder, then the folders of PATH from
 * left to right, and returns the first candidate that access reports as executable.
 */
#include "collector/program_search.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zq::collector {

std::string FindProgramBesideOrOnPath(const std::string& name) {
  std::error_code error;
  const auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / name;
  // When the link cannot be read, beside is just the bare name, relative to the working directory,
  // so the error is tested first.
  if (!error && access(beside.c_str(), X_OK) == 0) return beside;
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path != nullptr ? path : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // After the last entry rest becomes empty, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry names no fixed program
    const std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace zq::collector
