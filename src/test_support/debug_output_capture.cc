/*
 * Searches the messages for an exactly equal string; a mere substring does not count.
 */
#include "test_support/debug_output_capture.h"

#include <algorithm>

namespace zq::test {

bool HasMessage(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace zq::test
