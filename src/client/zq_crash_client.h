/* The crash client: the part of an application that hands its own crash over
 * to zq_crash_reporter and waits until the reporter releases it.
 *
 * One header for Windows and Linux, usable from C and C++. Link either the
 * static library (define ZQ_CRASH_CLIENT_STATIC, which its CMake target does)
 * or the shared one (zq_crash_client.dll / libzq_crash_client.so).
 *
 * On a fatal exception (Windows) or signal (Linux: SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE, SIGABRT, SIGTRAP, SIGSYS) the installed handler starts the reporter
 * with the hand-off chosen at install, waits for its release event at most the
 * chosen time, and lets the process die as it would have without the client.
 */
#ifndef ZQ_CLIENT_ZQ_CRASH_CLIENT_H_
#define ZQ_CLIENT_ZQ_CRASH_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#if defined(ZQ_CRASH_CLIENT_STATIC)
#define ZQ_CRASH_CLIENT_EXPORT
#elif defined(_WIN32)
#if defined(ZQ_CRASH_CLIENT_BUILDING)
#define ZQ_CRASH_CLIENT_EXPORT __declspec(dllexport)
#else
#define ZQ_CRASH_CLIENT_EXPORT __declspec(dllimport)
#endif
#else
/* The shared library is built with hidden visibility; only these are seen. */
#define ZQ_CRASH_CLIENT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of crash information text kept; longer texts are cut. */
#define ZQ_CRASH_CLIENT_MAX_CRASH_INFO 16384

/* Longest wait for the reporter's release unless the options say otherwise. */
#define ZQ_CRASH_CLIENT_DEFAULT_WAIT_MS 60000u

/* How the crash reaches the reporter. */
typedef enum zq_crash_client_handoff {
  /* The switch "--zq-crash-reporter=<handle>" naming the 56-byte shared
     block, which also carries the crash information text. */
  ZQ_CRASH_CLIENT_HANDOFF_BLOCK = 0,
  /* Argument 0 "/crash:<pid>:<tid>:<process>:<event>:<exception pointers>";
     the reporter's executable is named separately. */
  ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT = 1
} zq_crash_client_handoff;

/* Results of the functions below. */
typedef enum zq_crash_client_result {
  ZQ_CRASH_CLIENT_OK = 0,
  ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT = 1, /* bad size, hand-off or text pointer */
  ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED = 2,
  ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED = 3,
  ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH = 4,   /* own directory unknown, or path too long */
  ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE = 5,  /* Linux: pidfd_open; Windows: process handle */
  ZQ_CRASH_CLIENT_ERROR_EVENT = 6,           /* Linux: eventfd; Windows: event */
  ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK = 7,    /* Linux: memfd; Windows: file mapping */
  ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY = 8,   /* buffers or the signal stack */
  ZQ_CRASH_CLIENT_ERROR_HANDLER = 9,         /* Linux: sigaction or sigaltstack */
  ZQ_CRASH_CLIENT_ERROR_TRUNCATED = 10,      /* crash information stored, but cut */
  ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED = 11,   /* dump: the reporter did not start, exited
                                                without the release, or the wait ran out */
  ZQ_CRASH_CLIENT_ERROR_BUSY = 12,           /* dump: a crash is being reported */
  ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR = 13     /* the installation folder cannot be made absolute */
} zq_crash_client_result;

/* Bytes of a dump's reason kept; longer reasons are cut. */
#define ZQ_CRASH_CLIENT_MAX_DUMP_REASON 1024

typedef struct zq_crash_client_options {
  /* sizeof(zq_crash_client_options); lets later versions add fields. The
     size of the first version, which ends with wait_timeout_ms
     (ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1), is taken too: install_dir is then
     not read; so is that of the second (ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2),
     without product_name and version. */
  size_t size;
  /* UTF-8 path of the reporter's executable. NULL: "zq_crash_reporter"
     ("zq_crash_reporter.exe" on Windows) in the directory of the running
     executable. Copied by zq_crash_client_install; must not be empty. A
     relative path is made absolute at install, against the working
     directory of that moment: a later change of directory cannot change
     which program a crash starts. */
  const char* reporter_path;
  /* The hand-off form, a zq_crash_client_handoff value (an int, so that an
     unknown value can be rejected); ZQ_CRASH_CLIENT_HANDOFF_BLOCK by default. */
  int handoff;
  /* Longest wait, in milliseconds, for the reporter's release event after it
     has started; 0 means ZQ_CRASH_CLIENT_DEFAULT_WAIT_MS. The wait also ends
     when the reporter exits or cannot be started. */
  uint32_t wait_timeout_ms;
  /* UTF-8 path of the application's installation folder, the folder whose
     files the reporter lists with their digests after a crash (the
     installation manifest) and compares with its md5.json. NULL: the folder
     of the crashed executable, which suits an application whose executable
     lives in its own folder; name it when the executable is a shared host
     (a runtime such as node in /usr/bin, whose folder the reporter does
     not list). Made absolute at install as reporter_path is, and handed to
     the reporter as the environment variable crash_report_install_dir,
     which overrides the configuration's install_dir. Must not be empty. */
  const char* install_dir;
  /* UTF-8 name of the application as crash servers file it: install sets
     the string annotation "prod" (the upload's "product"). NULL: none set
     here. Must not be empty. */
  const char* product_name;
  /* UTF-8 version of the application: install sets the string annotations
     "app_version" (the collector's version column) and "ver" (the upload's
     "version"; zq_crash_reporter replaces it with its configuration's
     electron_version, so that there the configuration decides). NULL: none
     set here. Must not be empty. */
  const char* version;
} zq_crash_client_options;

/* The size of the options' first version, before install_dir. */
#define ZQ_CRASH_CLIENT_OPTIONS_SIZE_V1 (offsetof(zq_crash_client_options, wait_timeout_ms) + sizeof(uint32_t))
/* The size of the options' second version, which ends with install_dir. */
#define ZQ_CRASH_CLIENT_OPTIONS_SIZE_V2 (offsetof(zq_crash_client_options, install_dir) + sizeof(const char*))

/* Fills |options| with the defaults: the size set, NULL reporter path, the
   block hand-off, the default wait, NULL installation folder, product name
   and version. Does nothing
   when |options| is NULL. */
ZQ_CRASH_CLIENT_EXPORT void zq_crash_client_options_init(zq_crash_client_options* options);

/* Installs the crash handler for the whole process. |options| NULL means the
   defaults. Everything the handler needs (handles, shared block, buffers, the
   reporter's argument and environment arrays, an alternate signal stack for
   the calling thread on Linux) is made here; the environment passed to the
   reporter is the one at this call.
   Threads started after install are covered on their own: on Linux each
   thread started through pthread_create gets an alternate signal stack at
   its start (see zq_crash_client_init_thread for the others); on Windows
   each new thread gets the stack guarantee that the filter needs after a
   stack overflow.
   Returns ZQ_CRASH_CLIENT_OK, or an error code (see zq_crash_client_error_text)
   with nothing installed; ALREADY_INSTALLED when it is installed already;
   REPORTER_PATH or INSTALL_DIR when a relative path cannot be made absolute
   (the working directory is gone, or the path is too long).
   On Linux a child made by fork() inherits the handler but reports nothing
   until it installs again, which drops the inherited state first.
   On Windows the handler is an unhandled-exception filter plus the fatal-
   error hooks of every C run-time loaded at install (ucrtbase.dll,
   msvcrt.dll) and of the C++ run-time linked with the client, for the
   errors that raise no exception, each reported from the frame that raised
   it: SIGABRT (abort(): STATUS_FATAL_APP_EXIT, then exits with 3), invalid
   parameters (STATUS_INVALID_CRUNTIME_PARAMETER, then the process ends with
   that code), pure virtual calls (0xE05A5101, then abort()) and
   std::terminate (0xE05A5102; 0xE05A5103 for an uncaught C++ exception;
   then the terminate handler it replaced). An invalid-parameter or pure-call
   handler that the application set before is kept. Install also starts a
   thread that starts the reporter when a crash comes, so that a stack
   overflow needs little of the crashing thread's stack.
   Install, uninstall and set_crash_info are serialised with each other. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_install(const zq_crash_client_options* options);

/* Sets the crash information text that the shared block points at: |length|
   bytes of |utf8|, which need not end with a NUL. A NULL |utf8| or a zero
   |length| clears it. Callable from any thread at any time after install; the
   text is copied, and a crash at any moment sees either the previous or the
   new text whole. Texts longer than ZQ_CRASH_CLIENT_MAX_CRASH_INFO bytes are
   cut at a UTF-8 character boundary below the limit.
   Returns ZQ_CRASH_CLIENT_OK; ERROR_TRUNCATED when the text was stored cut;
   ERROR_NOT_INSTALLED before install or after uninstall; ERROR_INVALID_ARGUMENT
   for a NULL |utf8| with a non-zero |length| (nothing changes then). */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_set_crash_info(const char* utf8, size_t length);

/* Removes the handler, restores the previous signal actions (Linux) or
   exception filter and fatal-error hooks (Windows, unless replaced since), ends
   the reporting thread (Windows; not from DllMain) and frees what install
   made. The alternate signal stack is freed only when called on
   the thread that installed; otherwise it stays allocated. The other threads'
   stacks stay theirs until they end. Waits for a dump in progress. Must not
   race a crash on another thread.
   Returns ZQ_CRASH_CLIENT_OK, or ERROR_NOT_INSTALLED. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_uninstall(void);

/* Prepares the calling thread for a stack overflow: on Linux gives it an
   alternate signal stack (SIGSTKSZ * 4, at least 128 KiB, and a guard page),
   unless it has one at least that large, on which the crash handler runs
   when the thread's own stack is exhausted; on Windows sets its stack
   guarantee (SetThreadStackGuarantee) to what the exception filter needs.
   Needed only by threads that existed before install (other than the one
   that installed) and by threads that the automatic start cannot reach
   (Linux: threads made with clone(2) or by the C library itself, or through
   a pthread_create that does not lead to this library's; see
   docs/integration.md). The stack is freed when the thread ends.
   Callable before and after install, more than once; not from a signal
   handler. Returns ZQ_CRASH_CLIENT_OK, ERROR_OUT_OF_MEMORY, or ERROR_HANDLER
   (sigaltstack refused, or called on the alternate stack). */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_init_thread(void);

/* Has the reporter capture this process while it keeps running: the
   calling thread's context is captured here and handed over as a crash's
   is (the hand-off chosen at install), with the string annotation
   "dump_reason" set to |reason| (UTF-8, cut to ZQ_CRASH_CLIENT_MAX_DUMP_REASON
   bytes) while the reporter reads the process. The reporter runs its crash
   steps (dumps, crash log, upload, events); the dumps show this thread as
   the thread of interest (Linux: signal SIGTRAP, code SI_USER; Windows:
   EXCEPTION_BREAKPOINT) with its stack from this call up. Waits for the
   release as for a crash (wait_timeout_ms at most), then returns; every
   thread is stopped briefly while the reporter reads them.
   Calls from several threads are serialised: each waits for the one before.
   A call while a crash is being reported returns ERROR_BUSY at once; a
   crash on another thread during a dump waits for the dump and is then
   reported. Not from a signal handler.
   Returns ZQ_CRASH_CLIENT_OK once the reporter released the process in
   time; ERROR_NOT_RELEASED when it did not start, exited without the release
   or the wait ran out (a late reporter may still write its dumps);
   ERROR_NOT_INSTALLED; ERROR_INVALID_ARGUMENT for a NULL or empty |reason|;
   ERROR_BUSY; the install error codes for handles it could not make. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_dump_without_crash(const char* reason);

/* Watches the calling thread for hangs: a watchdog thread of the client
   (started at the first call) notices when the thread has not called
   zq_crash_client_heartbeat for |timeout_ms| milliseconds and has the
   reporter capture the process as zq_crash_client_dump_without_crash does,
   with the hung thread as the thread of interest (its registers at that
   moment; Linux: taken by the signal SIGRTMAX - 3, whose handler holds the
   thread until the dump is handed over, so a system call it was blocked in
   may return EINTR; Windows: the thread is suspended while they are read),
   annotations "dump_reason" "hang" and "hang_ms" (how long it had not
   checked in). One report per hang: a thread that stays hung is reported
   again only after it checked in. A sleep of the machine or a stop of the
   process (SIGSTOP, a debugger) starts every count again. The thread starts
   out as checked in; calling this again changes its time-out. A thread that
   ends is no longer watched. At most 64 threads are watched at once.
   Returns ZQ_CRASH_CLIENT_OK; ERROR_INVALID_ARGUMENT for a zero |timeout_ms|;
   ERROR_NOT_INSTALLED; ERROR_OUT_OF_MEMORY when 64 threads are watched;
   ERROR_HANDLER when the watchdog or its signal handler cannot be set up.
   Uninstall stops the watchdog (waiting for a report in progress); watched
   threads stay marked, and the watchdog looks at them again once a thread
   calls this after the next install. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_watch_thread(unsigned timeout_ms);

/* The watched calling thread checks in: no lock, no system call; nothing for
   a thread that is not watched. */
ZQ_CRASH_CLIENT_EXPORT void zq_crash_client_heartbeat(void);

/* Stops watching the calling thread. Returns ZQ_CRASH_CLIENT_OK, also when it
   was not watched. */
ZQ_CRASH_CLIENT_EXPORT int zq_crash_client_unwatch_thread(void);

/* A static English text for a result code; "unknown error" for other values.
   Never NULL. */
ZQ_CRASH_CLIENT_EXPORT const char* zq_crash_client_error_text(int result);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZQ_CLIENT_ZQ_CRASH_CLIENT_H_ */
