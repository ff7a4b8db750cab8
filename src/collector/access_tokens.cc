/*
 * Turns a private tokens file into a table of digests and tells what a presented token may do.
 * AccessTokens::Load takes the text from ReadPrivateFile, checks it line by line and keeps the
 * SHA-256 digest, scopes and name of each token, not the token itself. For a request,
 * PresentedToken picks the token out of the header or query, and ScopesOf returns the scopes as
 * bits that can be tested against the one from ScopeNeeded. Load fills the table before handing it
 * out, and ScopesOf only reads it.
 */
#include "collector/access_tokens.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace zq::collector {
namespace {

std::array<std::uint8_t, 32> Digest(std::string_view text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, 32> digest;
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

bool IsTokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The file's content, read through a descriptor that was checked first.
std::optional<std::string> ReadPrivateFile(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can refuse it, and O_NOFOLLOW
  // refuses a symbolic link as the last path component.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open tokens file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  std::string content;
  const auto fail = [&](const std::string& why) {
    close(fd);
    *error = "tokens file " + path + " " + why;
    return std::nullopt;
  };
  // The checks use the open descriptor, so they hold for the very file that is read, even if the
  // path is replaced meanwhile.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return fail("is not a regular file");
  if (status.st_uid != geteuid() && status.st_uid != 0) return fail("belongs to another user");
  // Any group or other bit is refused: 0640 & 077 is 040, while 0600 gives 0.
  if ((status.st_mode & 077) != 0) {
    std::ostringstream mode;
    mode << std::oct << (status.st_mode & 0777);
    return fail("may be read or written by others (mode 0" + mode.str() + "): chmod 600 it");
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxTokensFileBytes) return fail("is larger than 1 MiB");
  // The spare byte lets a file of exactly 1 MiB that grows after fstat fill 1048577 bytes, which
  // the check after the loop refuses.
  content.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  close(fd);
  if (filled > kMaxTokensFileBytes) {
    *error = "tokens file " + path + " is larger than 1 MiB";
    return std::nullopt;
  }
  content.resize(filled);
  return content;
}

// The scopes of "upload,read", or 0 when a name is unknown.
unsigned ParseScopes(std::string_view text) {
  // For example "upload,read" gives 1 | 4 = 5. An empty text also yields 0, so Load refuses it
  // with the same test as an unknown name.
  unsigned scopes = 0;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (name == "upload") scopes |= kScopeUpload;
    else if (name == "symbols") scopes |= kScopeSymbols;
    else if (name == "read") scopes |= kScopeRead;
    else return 0;
  }
  return scopes;
}

}  // namespace

AccessScope ScopeNeeded(std::string_view method, std::string_view path) {
  const bool symbols = path == "/symbols" || path.starts_with("/symbols/");
  if (method == "POST") return symbols ? kScopeSymbols : kScopeUpload;
  return symbols ? kScopeSymbols : kScopeRead;
}

const char* ScopeName(AccessScope scope) {
  switch (scope) {
    case kScopeUpload: return "upload";
    case kScopeSymbols: return "symbols";
    case kScopeRead: return "read";
  }
  return "?";
}

std::optional<AccessTokens> AccessTokens::Load(const std::string& path, std::string* error) {
  const std::optional<std::string> content = ReadPrivateFile(path, error);
  if (!content) return std::nullopt;
  AccessTokens tokens;
  std::istringstream lines(*content);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string name, scopes_text, token, extra;
    fields >> name;
    // Skipped lines still count in number, so messages give the line as an editor shows it.
    if (name.empty() || name.front() == '#') continue;
    fields >> scopes_text >> token >> extra;
    const auto fail = [&](const std::string& why) {
      *error = "tokens file " + path + " line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (token.empty() || !extra.empty()) return fail("not \"<name> <scopes> <token>\"");
    const unsigned scopes = ParseScopes(scopes_text);
    if (scopes == 0) return fail("scopes are a comma-separated list of upload, symbols and read");
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength ||
        !std::all_of(token.begin(), token.end(), IsTokenCharacter)) {
      return fail("a token is 20..256 characters of A-Z a-z 0-9 - . _ ~");
    }
    const auto digest = Digest(token);
    // A token given twice would get the scopes of both lines in ScopesOf and the name of the later
    // one.
    for (const Entry& entry : tokens.entries_) {
      if (entry.digest == digest) return fail("this token is given twice");
    }
    tokens.entries_.push_back({digest, scopes, name});
  }
  if (tokens.entries_.empty()) {
    *error = "tokens file " + path + " holds no token";
    return std::nullopt;
  }
  return tokens;
}

unsigned AccessTokens::ScopesOf(std::string_view token, std::string* name) const {
  // The presented token is hashed, so that every comparison covers the same
  // 32 bytes whatever its length.
  const auto digest = Digest(token);
  unsigned scopes = 0;
  for (const Entry& entry : entries_) {
    const unsigned equal = memeql_sec(entry.digest.data(), digest.data(), digest.size()) ? 1u : 0u;
    // 0u - 1 is all ones and keeps the entry's scopes, 0u - 0 is zero and drops them; the loop has
    // no early exit, so its number of rounds does not depend on a match.
    scopes |= entry.scopes & (0u - equal);
    if (equal != 0 && name != nullptr) *name = entry.name;
  }
  return token.empty() ? 0 : scopes;
}

std::string PresentedToken(std::string_view authorization, const std::string* query_token) {
  const auto scheme_is = [&](std::string_view scheme) {
    // The size is tested first, so the index stays inside the header; a bare "Bearer" does not
    // match.
    if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ') return false;
    return std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
  };
  const auto rest = [&](std::size_t skip) {
    std::string_view value = authorization.substr(skip);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value;
  };
  if (scheme_is("Bearer")) return std::string(rest(7));
  if (scheme_is("Basic")) {
    const std::string_view encoded = rest(6);
    // 512 encoded characters decode to 384 bytes: a token of 256, the colon and a user name of up
    // to 127.
    if (encoded.size() > 2 * kMaxTokenLength) return {};
    std::string decoded(BASE64_DECODE_LENGTH(encoded.size()), '\0');
    base64_decode_ctx context;
    base64_decode_init(&context);
    std::size_t length = decoded.size();
    if (base64_decode_update(&context, &length, reinterpret_cast<std::uint8_t*>(decoded.data()),
                             encoded.size(), encoded.data()) != 1 ||
        base64_decode_final(&context) != 1) {
      return {};
    }
    decoded.resize(length);
    // The first colon splits the pair, since a Basic user name cannot hold one.
    const std::size_t colon = decoded.find(':');
    return colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  }
  // Reached only when the header is neither Bearer nor Basic; a malformed Basic value does not
  // fall back to the query.
  if (query_token != nullptr) return *query_token;
  return {};
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace zq::collector
