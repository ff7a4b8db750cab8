/*
 * Rebuilds a URL from left to right for the log, masking as it goes: first the authority, then the
 * path, then the query pair by pair, then the fragment. The view is shortened after the authority
 * and again at the question mark, so later positions count from the new start.
 */
#include "upload/url_for_log.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zq {
namespace {

constexpr std::array<std::string_view, 6> kSecretParameters = {"token",  "access_token", "api_key",
                                                               "key",    "secret",       "password"};

bool IsSecretParameter(std::string_view name) {
  return std::any_of(kSecretParameters.begin(), kSecretParameters.end(), [&](std::string_view secret) {
    // Comparing sizes first keeps std::equal inside the name and makes the match whole: "tokens"
    // is not "token". Only the URL's side is lowered, so entries of the list must be lower case.
    return secret.size() == name.size() &&
           std::equal(secret.begin(), secret.end(), name.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

std::string UrlForLog(std::string_view url) {
  std::string shown;
  // The authority: "user:password@" loses the password.
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last '@' ends the user part, so "user:p@ss@h" becomes "user:***@h" with no piece of the
  // password left.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const std::size_t colon = url.substr(0, at).find(':', authority);
    shown.append(url.substr(0, colon == std::string_view::npos ? at : colon));
    if (colon != std::string_view::npos) shown += ":***";
    shown.append(url.substr(at, authority_end - at));
  } else {
    shown.append(url.substr(0, authority_end));
  }
  url.remove_prefix(authority_end);
  const std::size_t query = url.find('?');
  shown.append(url.substr(0, query));
  if (query == std::string_view::npos) return shown;
  url.remove_prefix(query);
  const std::size_t fragment = std::min(url.find('#'), url.size());
  // The view starts at '?', which is skipped: in "?token=a#f" the fragment is at 8, and the 7
  // characters taken are "token=a".
  std::string_view rest = url.substr(1, fragment - 1);
  shown += '?';
  for (bool first = true; ; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) shown += '&';
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && IsSecretParameter(pair.substr(0, equals))) {
      shown.append(pair.substr(0, equals + 1)) += "***";
    } else {
      shown.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  shown.append(url.substr(fragment));
  return shown;
}

}  // namespace zq
