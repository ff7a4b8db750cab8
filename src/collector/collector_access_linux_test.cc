// Access to a collector that others can reach: the tokens file and how it is
// read, and the real collector answering requests with and without tokens
// (sent by the curl command line).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collector/access_tokens.h"
#include "test_support/child_process.h"
#include "test_support/collector_process.h"
#include "test_support/scoped_temp_dir.h"

namespace zq::collector {
namespace {

namespace fs = std::filesystem;

constexpr char kUploadToken[] = "upload-token-0123456789abcdef";
// Holds '.', '_' and '~', so loading it also shows that these characters are accepted.
constexpr char kReadToken[] = "read.token_0123456789~abcdef";
constexpr char kSymbolsToken[] = "symbols-token-0123456789abcdef";

// A comment, an empty line and three entries. The last ends in "\r\n", so finding the symbols
// token later proves that the carriage return does not become part of it.
const std::string kTokensFile = std::string("# name scopes token\n\napp upload ") + kUploadToken +
                                "\nteam read,upload " + kReadToken + "\nci symbols " + kSymbolsToken +
                                "\r\n";

// Sets the mode with replace, so the file has exactly these permissions whatever the umask was.
fs::path WritePrivate(const fs::path& path, const std::string& content, fs::perms mode = fs::perms::owner_read |
                                                                                             fs::perms::owner_write) {
  test::WriteFileOrFail(path, content);
  fs::permissions(path, mode, fs::perm_options::replace);
  return path;
}

// Loads one good file and looks up its tokens, then checks that each faulty file is refused with a
// message that names the cause.
TEST(AccessTokens, FileReadOnlyWhenPrivateAndWellFormed) {
  test::ScopedTempDir root;
  const fs::path good = WritePrivate(root.path() / "good", kTokensFile);
  std::string error;
  const auto tokens = AccessTokens::Load(good, &error);
  ASSERT_TRUE(tokens) << error;
  EXPECT_EQ(tokens->size(), 3u);
  std::string name;
  // Scopes are bits, so "read,upload" gives both in one number. The name is filled in along with
  // them, and a null pointer is accepted where it is not wanted.
  EXPECT_EQ(tokens->ScopesOf(kReadToken, &name), unsigned{kScopeRead | kScopeUpload});
  EXPECT_EQ(name, "team");
  EXPECT_EQ(tokens->ScopesOf(kSymbolsToken, nullptr), unsigned{kScopeSymbols});
  // Only the whole token matches: one character more grants nothing, and neither does an empty
  // one.
  EXPECT_EQ(tokens->ScopesOf(std::string(kUploadToken) + "x", nullptr), 0u);
  EXPECT_EQ(tokens->ScopesOf("", nullptr), 0u);

  // Points at the good file, so a refusal can only be due to the link itself.
  fs::create_symlink(good, root.path() / "link");
  fs::create_directories(root.path() / "folder");
  // A plain blocking open of a FIFO waits for a writer, and there is none, so this case also shows
  // that Load does not hang.
  ASSERT_EQ(mkfifo((root.path() / "fifo").c_str(), 0600), 0);
  const std::string token = std::string(" ") + kUploadToken;
  const struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {WritePrivate(root.path() / "open", kTokensFile, fs::perms::owner_read | fs::perms::group_read),
       "may be read or written by others (mode 0440): chmod 600 it"},
      {root.path() / "link", "cannot open tokens file"},
      {root.path() / "fifo", "is not a regular file"},
      {root.path() / "folder", "is not a regular file"},
      {root.path() / "missing", "cannot open tokens file"},
      {WritePrivate(root.path() / "empty", "# nothing yet\n"), "holds no token"},
      {WritePrivate(root.path() / "scope", "app write" + token), "line 1: scopes are"},
      {WritePrivate(root.path() / "noscope", "app ,upload" + token), "line 1: scopes are"},
      {WritePrivate(root.path() / "short", "\napp upload 0123456789"), "line 2: a token is 20..256"},
      {WritePrivate(root.path() / "chars", "app upload " + std::string(24, 'a') + "/"), "a token is 20..256"},
      {WritePrivate(root.path() / "twice", "a upload" + token + "\nb read" + token), "line 2: this token is given twice"},
      {WritePrivate(root.path() / "fields", "a upload" + token + " more"), "not \"<name> <scopes> <token>\""},
      {WritePrivate(root.path() / "huge", std::string(kMaxTokensFileBytes + 1, '#')), "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    EXPECT_FALSE(AccessTokens::Load(c.path, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Several of these files contain the real upload token, and messages about them may end up in
    // logs.
    EXPECT_EQ(error.find(kUploadToken), std::string::npos) << "a refusal never shows a token";
  }
}

// Covers three pure functions: which token a request presents, which addresses count as loopback,
// and which scope a method and path need.
TEST(AccessTokens, PresentedTokenAndLoopbackAddresses) {
  const std::string query = "from-query";
  // |uploads| says whether the query token is offered at all. The scheme's case and extra blanks
  // do not matter, a header wins over the query, and Basic credentials give what follows the first
  // colon, so "user:secret:2" yields "secret:2". Anything else yields an empty token.
  const struct Case {
    std::string authorization;
    bool uploads;
    std::string token;
  } cases[] = {
      {"Bearer abc", false, "abc"},
      {"bearer  abc ", true, "abc"},
      {"Basic dXNlcjpzZWNyZXQ6Mg==", false, "secret:2"},  // user:secret:2
      {"Basic OnNlY3JldA==", false, "secret"},            // :secret
      {"Basic bm9jb2xvbg==", false, ""},                  // no colon
      {"Basic %%%", false, ""},
      {"Basic " + std::string(600, 'A'), false, ""},
      {"Digest abc", false, ""},
      {"Bearerabc", false, ""},
      {"", false, ""},
      {"", true, "from-query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(PresentedToken(c.authorization, c.uploads ? &query : nullptr), c.token);
  }
  for (const char* address : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1", "localhost"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "128.0.0.1", "::ffff:10.0.0.1", "crash.test", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
  // Paths under /symbols need the symbols scope for GET as well as POST; the other reads, HEAD
  // included, need read.
  EXPECT_EQ(ScopeNeeded("POST", "/submit"), kScopeUpload);
  EXPECT_EQ(ScopeNeeded("POST", "/symbols"), kScopeSymbols);
  EXPECT_EQ(ScopeNeeded("GET", "/symbols/a.pdb/ID/a.sym"), kScopeSymbols);
  EXPECT_EQ(ScopeNeeded("GET", "/reports/x/minidump"), kScopeRead);
  EXPECT_EQ(ScopeNeeded("HEAD", "/"), kScopeRead);
}

struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
};

// Sends one request. The body and headers go to files, which leaves only the status code from -w
// on standard output. Without --fail, curl exits with 0 for a 401 too, so the exit code check
// catches transport errors only. Calls that share |work| overwrite each other's files and must not
// overlap.
Answer Curl(const fs::path& work, std::vector<std::string> arguments, const std::string& url) {
  test::ChildProcessOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {options.program, "-sS", "-o", (work / "body").string(), "-D", (work / "head").string(),
                       "-w", "%{http_code}"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.arguments.push_back(url);
  const auto result = test::RunChildProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return {std::atoi(result.standard_output.c_str()), test::ReadFileOrEmpty(work / "body"),
          test::ReadFileOrEmpty(work / "head")};
}

// Runs the collector with the tokens file, sends it one request per case, then searches its log
// and stored reports for tokens.
TEST(CollectorAccess, EachRequestNeedsATokenOfItsScope) {
  test::ScopedTempDir root;
  const fs::path tokens = WritePrivate(root.path() / "tokens", kTokensFile);
  test::WriteFileOrFail(root.path() / "x.dmp", "MDMP not really a dump");
  test::WriteFileOrFail(root.path() / "m.sym", "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0 m\n");
  // Port 0 lets the system choose a free port, which Port() then reports.
  test::CollectorProcess collector({"--port", "0", "--storage", root.Child("storage"), "--tokens", tokens});
  const int port = collector.Port();
  ASSERT_GT(port, 0) << collector.first_line();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto bearer = [](const char* token) { return std::vector<std::string>{"-H", std::string("Authorization: Bearer ") + token}; };
  const std::vector<std::string> upload = {"-F", "prod=App", "-F", "upload_file_minidump=@" + root.Child("x.dmp")};
  const std::vector<std::string> symbols = {"--data-binary", "@" + root.Child("m.sym")};
  // Takes |a| by value, so the shared upload and symbols arguments stay unchanged for the next
  // case.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A missing or unknown token gives 401, a known one without the needed scope 403. The wrong
  // token differs from the real one in its last character only. A token in the query counts for
  // uploads alone, so a valid read token on "/" still gets 401. With -u, curl sends Basic
  // credentials, as a browser does.
  const struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"upload without token", upload, "/submit", 401, "a token is needed"},
      {"upload with a wrong token", with(upload, bearer("upload-token-0123456789abcdeX")), "/submit", 401,
       "the token is not known"},
      {"upload with a symbols token", with(upload, bearer(kSymbolsToken)), "/submit", 403,
       "the token of ci does not grant upload"},
      {"upload with a bearer", with(upload, bearer(kUploadToken)), "/submit", 200, ""},
      {"upload with ?token=", upload, std::string("/submit?token=") + kUploadToken, 200, ""},
      {"upload with ?token= of another scope", upload, std::string("/submit?token=") + kSymbolsToken, 403, ""},
      {"page without token", {}, "/", 401, "a token is needed"},
      {"page with ?token=", {}, std::string("/?token=") + kReadToken, 401, ""},
      {"page with an upload token", bearer(kUploadToken), "/", 403, "does not grant read"},
      {"page by a browser", {"-u", std::string("anyone:") + kReadToken}, "/groups.json", 200, ""},
      {"dump without token", {}, "/reports/0123456789abcdef0123456789abcdef/minidump", 401, ""},
      {"symbols with a read token", with(symbols, bearer(kReadToken)), "/symbols", 403, "does not grant symbols"},
      {"symbols with a symbols token", with(symbols, bearer(kSymbolsToken)), "/symbols", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Curl(root.path(), c.arguments, base + c.path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty expected text is found in any answer, so those cases check the status only.
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    if (c.status == 401) {
      // Among the 401 cases, those without curl arguments are page requests and are offered Basic,
      // which makes a browser ask for a password; the uploads are offered Bearer.
      EXPECT_NE(answer.headers.find(c.arguments.empty() ? "WWW-Authenticate: Basic realm=\"zq_crash_collector\""
                                                        : "WWW-Authenticate: Bearer realm=\"zq_crash_collector\""),
                std::string::npos)
          << answer.headers;
    }
  }
  // Stopping the collector yields its whole output, which the checks below need.
  const std::string output = collector.Stop();
  EXPECT_NE(output.find("401 the token is not known"), std::string::npos) << output;
  // The tokens reach neither the log nor the stored reports.
  std::string stored;
  for (const auto& entry : fs::directory_iterator(root.path() / "storage")) {
    if (entry.path().extension() == ".json") stored += test::ReadFileOrEmpty(entry.path());
  }
  // Without this, the searches for tokens below would also pass if nothing had been stored.
  EXPECT_NE(stored.find("\"prod\""), std::string::npos) << "two uploads were stored";
  for (const char* token : {kUploadToken, kReadToken, kSymbolsToken}) {
    EXPECT_EQ(output.find(token), std::string::npos) << token;
    EXPECT_EQ(stored.find(token), std::string::npos) << token;
  }
}

// Both runs must end by themselves with exit code 2, before the collector serves anything.
TEST(CollectorAccess, AnAddressOthersReachNeedsATokensFile) {
  test::ScopedTempDir root;
  const auto run = [&](std::vector<std::string> arguments) {
    test::ChildProcessOptions options;
    options.program = test::ProgramPath("zq_crash_collector");
    arguments.insert(arguments.begin(), {options.program, "--port", "0", "--storage", root.Child("s")});
    options.arguments = arguments;
    // Bounds the run in case the collector accepts the arguments and keeps serving.
    options.timeout_ms = 10000;
    return test::RunChildProcess(options);
  };
  auto result = run({"--address", "0.0.0.0"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.standard_error,
            "zq_crash_collector: --address 0.0.0.0 can be reached from other machines: give --tokens FILE to say "
            "who may upload and read\n");
  // Owner all plus others read makes 0704, the mode the message must quote.
  const fs::path open = WritePrivate(root.path() / "tokens", kTokensFile, fs::perms::owner_all | fs::perms::others_read);
  result = run({"--address", "0.0.0.0", "--tokens", open});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.standard_error, "zq_crash_collector: tokens file " + open.string() +
                                       " may be read or written by others (mode 0704): chmod 600 it\n");
  // Both runs were given the same storage folder, so this one check covers the two refusals.
  EXPECT_FALSE(fs::exists(root.path() / "s")) << "nothing is created before the tokens are read";
}

}  // namespace
}  // namespace zq::collector
