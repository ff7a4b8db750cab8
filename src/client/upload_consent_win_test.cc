// The consent on Windows: written by the client through %APPDATA%, read back
// by the reporter's reader through the user's roaming folder (the shell's
// answer): the two name the same folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/directories.h"
#include "platform/win/wide_string_win.h"
#include "upload/upload_consent.h"
#include "zq_crash_consent.h"

namespace zq::client {
namespace {

namespace fs = std::filesystem;

// Sets environment variable |name| for the scope (unset when |value| is
// nullopt) and puts the previous value back.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t old[32768];
    const DWORD length = GetEnvironmentVariableW(name, old, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(old, length);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(UploadConsentWin, RoundTripThroughTheRoamingFolder) {
  const std::optional<std::string> roaming = platform::GetRoamingAppDataDirectory();
  ASSERT_TRUE(roaming.has_value());
  const std::string app = "ZqConsentTest" + std::to_string(GetCurrentProcessId());
  const fs::path folder = fs::path(platform::Utf8ToWide(*roaming)) / app;
  const ScopedVariable name(L"crash_report_app_name", platform::Utf8ToWide(app));
  CrashReporterConfig config;
  config.require_upload_consent = true;
  EXPECT_EQ(ReadUploadConsent(config, app), UploadConsent::kNotAsked);

  // Each answer replaces the one before; no temporary file stays behind.
  for (const auto [given, expected] : {std::pair{1, UploadConsent::kGiven}, std::pair{0, UploadConsent::kWithdrawn},
                                       std::pair{1, UploadConsent::kGiven}}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(zq_crash_client_set_upload_consent(given), ZQ_CRASH_CLIENT_OK);
    EXPECT_EQ(ReadUploadConsent(config, app), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(fs::path(platform::Utf8ToWide(UploadConsentPath(app))), folder / "zq_upload_consent");
  config.require_upload_consent = false;
  EXPECT_EQ(ReadUploadConsent(config, app), UploadConsent::kNotRequired);
  // A file holding anything else is no consent.
  config.require_upload_consent = true;
  std::ofstream(folder / "zq_upload_consent", std::ios::binary | std::ios::trunc) << "yes please";
  EXPECT_EQ(ReadUploadConsent(config, app), UploadConsent::kNotAsked);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(UploadConsentWin, BadSettingsGiveAnError) {
  const struct {
    std::optional<std::wstring> app, appdata;
    int result;
  } cases[] = {
      {std::nullopt, L"C:\\", ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {L"..", L"C:\\", ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {L"a\\b", L"C:\\", ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {L"a/b", L"C:\\", ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT},
      {L"App", std::nullopt, ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR},
      {L"App", L"C:\\zq_no_such_folder\\deeper", ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR},
  };
  for (const auto& item : cases) {
    const ScopedVariable name(L"crash_report_app_name", item.app);
    const ScopedVariable appdata(L"APPDATA", item.appdata);
    EXPECT_EQ(zq_crash_client_set_upload_consent(1), item.result)
        << platform::WideToUtf8(item.app.value_or(L"(unset)"));
  }
}

}  // namespace
}  // namespace zq::client
