/*
 * Turns arbitrary text into a single path component of bounded length, and trims slashes from the
 * end of whole paths.
 */
#include "base/path_component.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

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
  return kept == "." ? std::string() : FitPathComponent(kept, kMaxPathComponentBytes);
}

std::string FitPathComponent(std::string_view name, std::size_t max_bytes) {
  // With at least 16 bytes, 7 remain for the head beside the 9-byte mark.
  max_bytes = std::max<std::size_t>(max_bytes, 16);
  if (name.size() <= max_bytes) return std::string(name);
  // FNV-1a, 32 bits.
  std::uint32_t hash = 2166136261u;
  // Hashes the full name, so long names that share a head still get different marks, barring a
  // collision.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  // '~', eight hex digits and the terminating null.
  char mark[10];
  std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(hash));
  std::size_t head = max_bytes - 9;
  // Not inside a character: continuation bytes are 10xxxxxx.
  while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) --head;
  return std::string(name.substr(0, head)) + mark;
}

// A lone "/" stays, so the root does not become an empty path.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace zq
