// zq-crash-client: hands this process's crashes to zq_crash_reporter.
// Strings are measured in bytes of UTF-8; a check that fails throws a
// TypeError (wrong type) or RangeError (out of range) and changes nothing.

export interface InstallOptions {
  /** Path of the reporter's executable (a relative path is resolved at
   *  install). Default: `zq_crash_reporter` (`.exe` on Windows) in
   *  `process.resourcesPath` when it is there (Electron), else the package's
   *  own in `prebuilds/<platform>-<arch>/` (in `app.asar.unpacked` when the
   *  application is packed; checked for the files it needs beside it, code
   *  `ZQ_CRASH_CLIENT_INCOMPLETE_PACKAGE`), else beside `process.execPath`. */
  reporter?: string;
  /** How the crash reaches the reporter: a shared block named by a switch
   *  ("block", the default) or the `/crash:` argument ("args"). */
  handoff?: 'args' | 'block';
  /** Longest wait for the reporter's release, 1 to 4294967295 ms
   *  (default 60000). */
  waitTimeoutMs?: number;
  /** The application's installation folder, which the reporter lists with
   *  the digest of each file after a crash (a relative path is resolved
   *  at install). Default: under Electron none (the executable's folder);
   *  under Node.js the nearest folder above the main module that holds a
   *  package.json, else the main module's folder. The reporter never lists
   *  a system folder such as /usr/bin, where node lives. */
  installDir?: string;
  /** The application's name as crash servers file its reports (annotation
   *  `prod`, the upload's `product`), 1 to 255 bytes. Default: in
   *  Electron's main process `app.getName()`, else none. */
  productName?: string;
  /** The application's version (annotations `app_version`, the collector's
   *  version column, and `ver`), 1 to 255 bytes. Default: in Electron's main
   *  process `app.getVersion()`, else none. */
  version?: string;
  /** Reports every uncaught exception, and every unhandled rejection that
   *  Node turns into one (its default `--unhandled-rejections=throw`), as
   *  `reportError` does, before Node handles it as it would have: it prints
   *  the error and exits with its usual code. Uses the
   *  `uncaughtExceptionMonitor` event, which changes nothing of that.
   *  Default false. */
  captureUncaughtExceptions?: boolean;
}

/** The client's caps, in bytes of UTF-8. */
export interface Limits {
  readonly annotationKeyBytes: number;   // 255
  readonly annotationValueBytes: number; // 20480
  readonly crashInfoBytes: number;       // 16384
  readonly dumpReasonBytes: number;      // 1024
}

/** Installs the crash handler for the whole process; later calls, from any
 *  thread, do nothing. Relative paths are resolved now, never at a crash.
 *  Throws an Error (code `ZQ_CRASH_CLIENT_NO_REPORTER`) when the reporter's
 *  file is missing, (code `ZQ_CRASH_CLIENT_NO_INSTALL_DIR`) when
 *  `installDir` is no folder, and the client's error text (code
 *  `ZQ_CRASH_CLIENT_ERROR_...`) when install fails. */
export function install(options?: InstallOptions): void;

/** Sets the string annotation `key` (1 to 255 bytes, no NUL) to `value`
 *  (up to 20480 bytes; "" removes it). The reporter reads it from the
 *  crashed process into the dump's comment and the upload's form fields.
 *  Each value set is kept for the process's life: set annotations when they
 *  change, not per frame. */
export function setAnnotation(key: string, value: string): void;

/** Removes the string annotation `key`. */
export function removeAnnotation(key: string): void;

/** Sets the crash information text ("key:value#key:value", up to 16384
 *  bytes) of every later report. After install only. */
export function setCrashInfo(text: string): void;

/** Has the reporter capture the running process (the calling thread as the
 *  thread of interest, annotation `dump_reason` = `reason`, 1 to 1024
 *  bytes; `js_kind` = "dump" and `js_stack` = the caller's JavaScript stack
 *  while the reporter reads the process), and returns once it released the
 *  process; the thread is blocked
 *  meanwhile. Throws the client's error text when the reporter did not
 *  release it in time. */
export function dumpWithoutCrash(reason: string): void;

/** Reports `error` (any value) as dumpWithoutCrash does, without crashing:
 *  annotation `dump_reason` = the first line of its message (else its name;
 *  cut to 1024 bytes), `js_kind` = "error" and `js_stack` = its stack (the
 *  error's own; for a value without one the caller's), cut to 16384 bytes of
 *  whole lines. The collector signs it by the stack's top application frames
 *  and titles it "error: <message>". Blocks the calling thread for the dump. */
export function reportError(error: unknown): void;

/** Watches the calling thread (the main thread or a Worker's) for hangs: a
 *  thread that has not called `heartbeat` for `timeoutMs` (1 to 2147483647)
 *  is reported once, with `dump_reason` "hang" and `hang_ms`. */
export function watchThread(timeoutMs: number): void;

/** The watched calling thread checks in. */
export function heartbeat(): void;

/** Stops watching the calling thread (and the timer of watchEventLoop). */
export function unwatchThread(): void;

/** Watches this thread's event loop: `watchThread(timeoutMs)` and an
 *  `unref`'d timer that checks in four times per time-out, so that a task
 *  that blocks the loop for longer is reported as a hang. Returns a function
 *  that stops the watch. */
export function watchEventLoop(timeoutMs: number): () => void;

/** Crashes the calling thread for integration tests: a write to an unmapped
 *  address ("segv"), `abort()` ("abort") or unbounded native recursion
 *  ("stack-overflow"). Does not return. */
export function crashForTesting(kind: 'segv' | 'abort' | 'stack-overflow'): never;

export const limits: Limits;

/** Records a breadcrumb (category cut to 23 bytes, message to 151) with the
 *  current time in a ring of the last 100 in this process's memory, which
 *  the reporter reads at a crash, a live dump or a hang report: no
 *  allocation, no lock, no system call. */
export function addBreadcrumb(category: string, message: string): void;

/** Names the file at `path` (absolute) as an attachment of every report:
 *  the reporter copies its last `maxBytes` (1 to 262144, the default) right
 *  after the crash and uploads them with the dump. */
export function addAttachment(path: string, maxBytes?: number): void;

/** Stops attaching the file at `path`. */
export function removeAttachment(path: string): void;

/** Records the user's answer about uploading crash reports (an installation
 *  with require_upload_consent uploads nothing without it); kept in the
 *  application's roaming folder, the application named by the environment
 *  variable crash_report_app_name. */
export function setUploadConsent(given: boolean): void;
