#include "base/path_component.h"

namespace zq {

std::string CleanPathComponent(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) continue;
    kept.push_back(c);
  }
  // Removing one ".." can join two dots into another: repeat until none is left.
  for (std::size_t at; (at = kept.find("..")) != std::string::npos;) kept.erase(at, 2);
  return kept == "." ? std::string() : kept;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace zq
