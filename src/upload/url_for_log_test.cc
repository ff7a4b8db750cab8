/*
 * Checks UrlForLog against a table of URLs and the exact text expected for each. Rows whose two
 * strings are equal guard against masking too much, such as a port taken for a password or an '@'
 * in the path taken for the end of a user part.
 */
#include "upload/url_for_log.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(UrlForLog, HidesCredentialsAndKeepsTheRest) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:8723/submit", "http://127.0.0.1:8723/submit"},
      {"https://h/submit?token=s3cret", "https://h/submit?token=***"},
      {"https://h/submit?a=1&Token=s3cret&b=2", "https://h/submit?a=1&Token=***&b=2"},
      {"https://h/s?api_key=k&key=k&secret=k&password=k&access_token=k&tokens=keep",
       "https://h/s?api_key=***&key=***&secret=***&password=***&access_token=***&tokens=keep"},
      {"https://h/s?token=&x", "https://h/s?token=***&x"},
      {"https://h/s?token=a#frag?token=b", "https://h/s?token=***#frag?token=b"},
      {"https://user:pw@h:1/s", "https://user:***@h:1/s"},
      {"https://user@h/s?x=a@b", "https://user@h/s?x=a@b"},
      {"https://h/a@b:c", "https://h/a@b:c"},
      {"h:8723/s?token=x", "h:8723/s?token=***"},
      {"", ""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the URL printed tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace zq
