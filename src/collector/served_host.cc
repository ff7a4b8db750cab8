/*
 * Decides whether the Host of a request names this collector. IsServedHost splits the header into
 * name and port, refuses a malformed port, and compares the name as text with the few names
 * accepted; no name is resolved.
 */
#include "collector/served_host.h"

#include <algorithm>
#include <cctype>

namespace zq::collector {
namespace {

// Two empty names do not match, so an empty |host_name| lets no empty Host through.
bool SameName(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// |address| without the brackets of an IPv6 literal.
std::string_view Unbracketed(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

}  // namespace

bool IsServedHost(std::string_view host_header, std::string_view bound_address,
                  std::string_view host_name) {
  std::string_view name = host_header, port;
  // An IPv6 literal holds colons itself, so it must be bracketed: a bare "::1" splits at its first
  // colon into an empty name and the port text ":1", which is no number.
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // The character dropped from |port| must have been a colon: in "[::1]:80" it is at 8 - 2 - 1 =
    // 5, while "[::1]x" has an x there.
    if (host_header[host_header.size() - port.size() - 1] != ':' || port.empty() ||
        port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
  }
  bound_address = Unbracketed(bound_address);
  const bool wildcard = bound_address == "0.0.0.0" || bound_address == "::";
  return SameName(name, "localhost") || SameName(name, Unbracketed(host_name)) ||
         (wildcard ? SameName(name, "127.0.0.1") || SameName(name, "::1")
                   : SameName(name, bound_address));
}

}  // namespace zq::collector
