// The user's consent to upload crash reports, for applications installed
// with require_upload_consent: a file "zq_upload_consent" in the
// application's folder of the roaming application-data folder, written by
// the client (zq_crash_client_set_upload_consent), holding "1" (given) or
// "0" (withdrawn). Without consent the dumps stay pending; a sweep with the
// consent withdrawn deletes them.
#ifndef ZQ_UPLOAD_UPLOAD_CONSENT_H_
#define ZQ_UPLOAD_UPLOAD_CONSENT_H_

#include <string>
#include <string_view>

#include "config/zq_electron_config.h"

namespace zq {

inline constexpr char kUploadConsentFileName[] = "zq_upload_consent";

enum class UploadConsent {
  kNotRequired,  // require_upload_consent is false: uploads go
  kGiven,
  kNotAsked,     // required, and the user has not answered: the dumps wait
  kWithdrawn,    // required and withdrawn: pending reports are deleted
};

// The consent file of application |app_name| (a clean path component);
// empty when the roaming folder is unknown.
std::string UploadConsentPath(std::string_view app_name);

// The state for |app_name| under |config|; reads at most a few bytes of the
// file, never through a link; a file holding anything else counts as not
// asked, with a message.
UploadConsent ReadUploadConsent(const CrashReporterConfig& config, std::string_view app_name);

// A short text of |consent| for messages and the check: "not required",
// "given", "not given yet", "withdrawn".
const char* UploadConsentText(UploadConsent consent);

// Whether dumps may be uploaded in |consent|.
inline bool UploadAllowed(UploadConsent consent) {
  return consent == UploadConsent::kNotRequired || consent == UploadConsent::kGiven;
}

// Whether the upload of a crash's dump waits for consent: writes the
// message that says so when it does.
bool UploadHeldForConsent(const CrashReporterConfig& config, std::string_view app_name);

// What the sweep of |dump_directory| may do: true when it may upload; false
// when it must not (with a message), after deleting the pending reports
// when the consent is withdrawn.
bool SweepAllowedByConsent(const CrashReporterConfig& config, std::string_view app_name,
                           const std::string& dump_directory);

// Deletes every pending (not uploaded) regular dump of |dump_directory| with
// its full dump and its attachments; one message per report deleted.
// Returns how many were deleted.
int DeletePendingReports(const std::string& dump_directory);

}  // namespace zq

#endif  // ZQ_UPLOAD_UPLOAD_CONSENT_H_
