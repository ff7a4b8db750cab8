/* Crash annotations that an application publishes for zq_crash_reporter:
 * texts kept in this process's memory in the Crashpad client layout (an info
 * record with a simple annotations dictionary and a list of string
 * annotations), which the reporter reads from the crashed process.
 *
 * Linux: the record is found through an ELF note "Crashpad" of type INFO;
 * Windows: it is the start of the image's section "CPADinfo". Usable from
 * C and C++; thread-safe; never call from a signal handler.
 */
#ifndef ZQ_CLIENT_ZQ_CRASH_ANNOTATIONS_H_
#define ZQ_CLIENT_ZQ_CRASH_ANNOTATIONS_H_

#include <stddef.h>

#include "zq_crash_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the simple dictionary; keys and values are kept to this many
   bytes less one (their terminator). */
#define ZQ_CRASH_ANNOTATIONS_SIMPLE_ENTRIES 64
#define ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT 256
/* Longest string annotation name (with its terminator) and value kept. */
#define ZQ_CRASH_ANNOTATIONS_NAME_SIZE 256
#define ZQ_CRASH_ANNOTATIONS_VALUE_SIZE 20480

/* Sets simple annotation |key| to |value|, both zero-terminated and cut to
   255 bytes, replacing its earlier value. ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT
   for a null or empty key, a null value, or a full dictionary. */
ZQ_CRASH_CLIENT_EXPORT zq_crash_client_result zq_crash_annotations_set_simple(const char* key,
                                                                              const char* value);

/* Sets string annotation |name| (zero-terminated, cut to 255 bytes) to the
   |size| bytes at |value| (cut to ZQ_CRASH_ANNOTATIONS_VALUE_SIZE), replacing
   its earlier value; a size of 0 leaves it unset. The newest annotation comes
   first in the list. ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT for a null or
   empty name or a null value with a non-zero size. */
ZQ_CRASH_CLIENT_EXPORT zq_crash_client_result zq_crash_annotations_set_string(const char* name,
                                                                              const char* value,
                                                                              size_t size);

/* Points string annotation |name| (zero-terminated, cut to 255 bytes) at the
   |size| bytes at |value| (at most ZQ_CRASH_ANNOTATIONS_VALUE_SIZE are
   read) without copying them; a size of 0 leaves it unset. The caller keeps
   the bytes alive and unchanged until it points the annotation elsewhere or
   unsets it: for values that live only while a dump is taken, which
   zq_crash_annotations_set_string would keep for the process's life.
   ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT as zq_crash_annotations_set_string. */
ZQ_CRASH_CLIENT_EXPORT zq_crash_client_result zq_crash_annotations_point_string(const char* name,
                                                                                const char* value,
                                                                                size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_CLIENT_ZQ_CRASH_ANNOTATIONS_H_ */
