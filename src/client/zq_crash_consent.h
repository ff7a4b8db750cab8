/* The user's consent to upload crash reports, for an application installed
 * with the configuration's require_upload_consent set: until the user
 * consents, zq_crash_reporter writes the dumps and keeps them pending,
 * uploading nothing; the next sweep (zq_crash_reporter /crashpad_upload)
 * after the consent sends them; a withdrawn consent makes the next sweep
 * delete the pending reports. The answer is kept across runs in the file
 * "zq_upload_consent" of the application's folder in the roaming
 * application-data folder (Linux: $XDG_CONFIG_HOME or ~/.config; Windows:
 * %APPDATA%), the
 * application named by the environment variable crash_report_app_name, as
 * the reporter names it. Usable from C and C++; never call from a signal
 * handler.
 */
#ifndef ZQ_CLIENT_ZQ_CRASH_CONSENT_H_
#define ZQ_CLIENT_ZQ_CRASH_CONSENT_H_

#include "zq_crash_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records the user's answer: |given| non-zero gives the consent, zero
   withdraws it. The file is written private (0600), created exclusively
   under a temporary name and renamed over the previous answer; the
   application's folder is made (0700) when missing.
   On Windows the file and folder take the rights of the user's roaming
   folder, and the rename replaces the previous answer (MoveFileExW).
   Returns ZQ_CRASH_CLIENT_OK; ERROR_INVALID_ARGUMENT when
   crash_report_app_name is unset, empty or not one path component;
   ERROR_INSTALL_DIR when the roaming folder is unknown or the file cannot be
   written. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_set_upload_consent(int given);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_CLIENT_ZQ_CRASH_CONSENT_H_ */
