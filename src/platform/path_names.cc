/*
 * Handles paths by their characters alone: the joining functions test the last one, the splitting
 * ones search for the last separator. Nothing resolves "..", merges doubled separators or treats
 * an absolute second part specially. The functions don't call one another.
 */
#include "platform/path_names.h"

#include "platform/platform_native.h"

namespace zq::platform {

std::string AppendPathComponent(std::string_view path, std::string_view component) {
  std::string result(path);
  if (!result.empty() && result.back() != kPathSeparator && result.back() != '/') {
    result.push_back(kPathSeparator);
  }
  result.append(component);
  return result;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  const bool has_separator =
      !directory.empty() && (directory.back() == kPathSeparator || directory.back() == '/');
  return has_separator ? directory + name : directory + kPathSeparator + name;
}

std::string WithTrailingSeparator(std::string directory) {
  if (!directory.empty() && directory.back() != '/' && directory.back() != kPathSeparator) {
    directory.push_back(kPathSeparator);
  }
  return directory;
}

std::string DirectoryOf(std::string_view path) {
  const auto separator = path.find_last_of(kPathSeparator == '/' ? "/" : "\\/");
  if (separator == std::string_view::npos) return {};
  // "/app" has its separator at 0 and keeps one character, "/"; "/opt/app" has it at 4 and gives
  // "/opt".
  return std::string(path.substr(0, separator == 0 ? 1 : separator));
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // The view points into |path|'s characters and must not outlive them.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zq::platform
