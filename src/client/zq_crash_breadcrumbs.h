/* Breadcrumbs: the last events an application records, kept in a fixed ring
 * in its own memory (the last ZQ_CRASH_BREADCRUMB_SLOTS, each with the time
 * it was recorded) that zq_crash_reporter reads out of the crashed process
 * and stores with the crash's annotations (in both dumps, in the upload).
 * Crashes, live dumps and hang reports carry them. Usable from C and C++.
 */
#ifndef ZQ_CLIENT_ZQ_CRASH_BREADCRUMBS_H_
#define ZQ_CLIENT_ZQ_CRASH_BREADCRUMBS_H_

#include "zq_crash_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Breadcrumbs kept; an older one is overwritten by the newest. */
#define ZQ_CRASH_BREADCRUMB_SLOTS 100
/* Bytes of a category and of a message kept, less one (their terminator);
   longer texts are cut at a UTF-8 character boundary. */
#define ZQ_CRASH_BREADCRUMB_CATEGORY_SIZE 24
#define ZQ_CRASH_BREADCRUMB_MESSAGE_SIZE 152

/* Records one breadcrumb: |category| and |message| (zero-terminated UTF-8)
   with the current time. No allocation, no lock, no system call: safe from
   any thread, before install, and from a signal handler. A breadcrumb whose
   writer is interrupted by the crash is noted by the reporter, not taken.
   Returns ZQ_CRASH_CLIENT_OK, or ERROR_INVALID_ARGUMENT for a NULL text. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_add_breadcrumb(const char* category, const char* message);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_CLIENT_ZQ_CRASH_BREADCRUMBS_H_ */
