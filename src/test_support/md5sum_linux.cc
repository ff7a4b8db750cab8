/*
 * Feeds a file to md5sum through a shell pipe and keeps the first 32 characters of the line it
 * prints, the digest.
 */
#include "test_support/md5sum_linux.h"

#include <cstdio>

namespace zq::test {

std::string Md5sumOf(const std::string& path) {
  const std::string command = "md5sum < '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::string(line).substr(0, 32) : "no output";
}

}  // namespace zq::test
