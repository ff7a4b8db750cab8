// Who may use a collector that others can reach: tokens from a private file,
// each with the scopes it grants.
#ifndef ZQ_COLLECTOR_ACCESS_TOKENS_H_
#define ZQ_COLLECTOR_ACCESS_TOKENS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::collector {

// What a token lets its holder do; a token grants a set of them.
enum AccessScope : unsigned {
  kScopeUpload = 1u << 0,   // POST of crash reports
  kScopeSymbols = 1u << 1,  // POST /symbols and the symbol checks
  kScopeRead = 1u << 2,     // pages, JSON and dumps
};

// Token files and their tokens are bounded.
inline constexpr std::size_t kMaxTokensFileBytes = 1u << 20;
inline constexpr std::size_t kMinTokenLength = 20;
inline constexpr std::size_t kMaxTokenLength = 256;

// The scope that a request of |method| to |path| needs.
AccessScope ScopeNeeded(std::string_view method, std::string_view path);

// The scope's name as the tokens file writes it.
const char* ScopeName(AccessScope scope);

class AccessTokens final {
 public:
  // Reads the tokens file |path|: one token per line, "<name> <scopes>
  // <token>", where scopes is a comma-separated list of upload, symbols and
  // read, the token 20..256 characters of A-Z a-z 0-9 - . _ ~, and the name
  // a label for the log; empty lines and lines starting with '#' are skipped.
  // The file must be a regular file of this user (or root) that no one else
  // may read or write. Nothing, with one line saying why in |error|, when any
  // of this does not hold, when a token is given twice, or when the file
  // holds no token.
  static std::optional<AccessTokens> Load(const std::string& path, std::string* error);

  // The scopes that |token| grants, and the name of its line in |name|; 0
  // for an unknown token. Every stored token is compared, each in constant
  // time, so the time taken tells nothing about how close |token| came.
  unsigned ScopesOf(std::string_view token, std::string* name) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<std::uint8_t, 32> digest;  // SHA-256 of the token
    unsigned scopes;
    std::string name;
  };
  std::vector<Entry> entries_;
};

// The token a request presents: "Authorization: Bearer <token>", the
// password of "Authorization: Basic" (so that browsers can ask for it), or,
// when |query_token| is given (uploads), the value of the "token" query
// parameter. Empty when none.
std::string PresentedToken(std::string_view authorization, const std::string* query_token);

// True when |address| can be reached only from this machine: 127.0.0.0/8,
// ::1, ::ffff:127.x.x.x or localhost.
bool IsLoopbackAddress(const std::string& address);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_ACCESS_TOKENS_H_
