// Pages as a person's browser shows them (Linux): Debian's chromium,
// headless, installed by scripts/setup.
#ifndef ZQ_TEST_SUPPORT_HEADLESS_BROWSER_LINUX_H_
#define ZQ_TEST_SUPPORT_HEADLESS_BROWSER_LINUX_H_

#include <filesystem>
#include <string>

namespace zq::test {

inline constexpr char kChromium[] = "/usr/bin/chromium";

// The DOM of the page at |url| once Chromium has loaded it (scripts, had any
// run, included), with its profile in |profile|; a test failure when the
// browser does not end well.
std::string LoadInBrowser(const std::filesystem::path& profile, const std::string& url);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_HEADLESS_BROWSER_LINUX_H_
