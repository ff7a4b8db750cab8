/* Attachments: files whose tails go with this application's crash reports
 * (its own log, say). zq_crash_reporter copies the last bytes of each named
 * file right after it released the crashed application, into a private
 * folder beside the dump, and uploads them with the dump as further file
 * parts; they stay beside the dump until it is uploaded. The files of the
 * configuration's "attachments" go too. Usable from C and C++; thread-safe;
 * never call from a signal handler.
 */
#ifndef ZQ_CLIENT_ZQ_CRASH_ATTACHMENTS_H_
#define ZQ_CLIENT_ZQ_CRASH_ATTACHMENTS_H_

#include <stdint.h>

#include "zq_crash_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a file's end taken by default, and at most. */
#define ZQ_CRASH_ATTACHMENT_DEFAULT_BYTES (256u * 1024u)
/* Files named at run time at once; a report takes at most 16 in all and
   2 MiB of them. */
#define ZQ_CRASH_ATTACHMENT_MAX_FILES 16
/* Longest path kept, in bytes. */
#define ZQ_CRASH_ATTACHMENT_MAX_PATH 1024

/* Names the file at |path| (absolute, UTF-8, no line break or tab) as an
   attachment of every report from now on, of which the last |max_bytes| are
   taken (0: ZQ_CRASH_ATTACHMENT_DEFAULT_BYTES; more is cut to it). Naming a
   file again changes its byte count. The file need not exist yet: what is
   there at the crash is taken. The reporter copies only a regular file that
   the user could read (never a link's target, a FIFO, a device or a folder).
   Returns ZQ_CRASH_CLIENT_OK; ERROR_INVALID_ARGUMENT for a NULL, relative,
   too long or multi-line path; ERROR_OUT_OF_MEMORY when
   ZQ_CRASH_ATTACHMENT_MAX_FILES files are named already. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_add_attachment(const char* path, uint64_t max_bytes);

/* Stops attaching the file at |path|. Returns ZQ_CRASH_CLIENT_OK, also when
   it was not named; ERROR_INVALID_ARGUMENT for a NULL path. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_remove_attachment(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_CLIENT_ZQ_CRASH_ATTACHMENTS_H_ */
