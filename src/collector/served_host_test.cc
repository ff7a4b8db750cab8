/*
 * Runs IsServedHost over a table of Host headers, bound addresses and host names, each row with
 * the answer expected. The rows pair accepted forms (with and without port, bracketed, other case,
 * wildcard bound) with near misses such as a trailing dot, an empty or six-digit port and an
 * unbracketed IPv6 address.
 */
#include "collector/served_host.h"

#include <gtest/gtest.h>

namespace zq::collector {
namespace {

TEST(ServedHost, NamesTheBoundAddressLocalhostOrTheGivenName) {
  const struct Case {
    const char* host;
    const char* bound;
    const char* name;
    bool served;
  } cases[] = {
      {"127.0.0.1:8723", "127.0.0.1", "", true},
      {"127.0.0.1", "127.0.0.1", "", true},
      {"LocalHost:80", "127.0.0.1", "", true},
      {"[::1]:8723", "::1", "", true},
      {"[::1]", "::1", "", true},
      {"crash-box.test:8723", "0.0.0.0", "Crash-Box.test", true},
      {"127.0.0.1:8723", "0.0.0.0", "", true},
      {"[::1]:1", "::", "", true},
      {"", "127.0.0.1", "", false},
      {"attacker.example", "127.0.0.1", "", false},
      {"attacker.example:8723", "127.0.0.1", "crash-box.test", false},
      {"127.0.0.2", "127.0.0.1", "", false},
      {"localhost.", "127.0.0.1", "", false},
      {"localhost:x", "127.0.0.1", "", false},
      {"localhost:", "127.0.0.1", "", false},
      {"localhost:123456", "127.0.0.1", "", false},
      {"[::1]x", "::1", "", false},
      {"::1", "::1", "", false},
      {"0.0.0.0", "0.0.0.0", "", false},
  };
  for (const auto& c : cases) {
    // The rows share this one expectation, so the inputs are printed to tell which row failed; the
    // later rows still run.
    EXPECT_EQ(IsServedHost(c.host, c.bound, c.name), c.served) << c.host << " " << c.bound << " " << c.name;
  }
}

}  // namespace
}  // namespace zq::collector
