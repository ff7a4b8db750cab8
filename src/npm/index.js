'use strict';
// zq-crash-client: hands this process's crashes to zq_crash_reporter.
// Every function checks its arguments here (TypeError, RangeError) before
// the addon sees them; the addon checks their types again.

const fs = require('fs');
const os = require('os');
const path = require('path');

const PREFIX = 'zq-crash-client: ';
const HANDOFFS = ['args', 'block'];
const CRASH_KINDS = ['segv', 'abort', 'stack-overflow'];
const INSTALL_OPTIONS = ['reporter', 'handoff', 'waitTimeoutMs', 'installDir'];
// Longest time-out a timer takes (setInterval's limit).
const MAX_TIMEOUT_MS = 2147483647;

// The addon of this platform, or the reason there is none.
let binding = null;
let bindingError = null;
try {
  binding = require(path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`,
                              'zq_crash_client.node'));
} catch (error) {
  bindingError = error;
}

// The client's caps in bytes of UTF-8 (the addon's, else the header's).
const limits = Object.freeze(Object.assign(
  { annotationKeyBytes: 255, annotationValueBytes: 20480, crashInfoBytes: 16384, dumpReasonBytes: 1024 },
  binding ? binding.limits : {}));

// The event loop's heartbeat timer of watchEventLoop, on this thread.
let eventLoopTimer = null;

function native(name) {
  if (!binding) {
    const error = new Error(`${PREFIX}no addon for ${process.platform}-${process.arch} in this package ` +
                            `(${bindingError && bindingError.message})`);
    error.code = 'ZQ_CRASH_CLIENT_NO_ADDON';
    throw error;
  }
  if (typeof binding[name] !== 'function') {
    const error = new Error(`${PREFIX}${name} is not supported by this build`);
    error.code = 'ZQ_CRASH_CLIENT_NOT_SUPPORTED';
    throw error;
  }
  return binding[name];
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value;
}

function checkString(fn, name, value, { maxBytes, nonEmpty = false, noNul = false }) {
  if (typeof value !== 'string') {
    throw new TypeError(`${PREFIX}${fn}: ${name} must be a string, not ${describe(value)}`);
  }
  if (nonEmpty && value.length === 0) throw new RangeError(`${PREFIX}${fn}: ${name} must not be empty`);
  if (noNul && value.includes('\0')) {
    throw new TypeError(`${PREFIX}${fn}: ${name} must not contain a NUL character`);
  }
  if (maxBytes !== undefined) {
    const bytes = Buffer.byteLength(value, 'utf8');
    if (bytes > maxBytes) {
      throw new RangeError(`${PREFIX}${fn}: ${name} is ${bytes} bytes of UTF-8, more than ${maxBytes}`);
    }
  }
}

function checkWholeNumber(fn, name, value, lowest, highest) {
  if (typeof value !== 'number') {
    throw new TypeError(`${PREFIX}${fn}: ${name} must be a number, not ${describe(value)}`);
  }
  if (!Number.isInteger(value) || value < lowest || value > highest) {
    throw new RangeError(`${PREFIX}${fn}: ${name} must be a whole number from ${lowest} to ${highest}, not ${value}`);
  }
}

// The reporter's executable when install names none: in
// process.resourcesPath (Electron) when it is there, else beside the
// executable that runs this process.
function defaultReporterPath() {
  const name = process.platform === 'win32' ? 'zq_crash_reporter.exe' : 'zq_crash_reporter';
  if (typeof process.resourcesPath === 'string' && process.resourcesPath !== '') {
    const inResources = path.join(process.resourcesPath, name);
    if (fs.existsSync(inResources)) return inResources;
  }
  return path.join(path.dirname(process.execPath), name);
}

// The application's installation folder when install names none: under
// Electron none (the reporter takes the executable's folder, the
// application's own); under Node.js the nearest folder above the main module
// that holds a package.json (the home folder and the file system's root
// excepted), else the main module's folder, so that the reporter lists the
// application's files rather than the folder of the node executable.
// Undefined without a main module (node -e, the REPL).
function defaultInstallDir() {
  if (process.versions.electron) return undefined;
  const main = (require.main && require.main.filename) || process.argv[1];
  if (typeof main !== 'string' || !path.isAbsolute(main)) return undefined;
  const mainDir = path.dirname(main);
  const home = os.homedir();
  for (let dir = mainDir; path.dirname(dir) !== dir && dir !== home; dir = path.dirname(dir)) {
    if (fs.existsSync(path.join(dir, 'package.json'))) return dir;
  }
  return mainDir;
}

function install(options) {
  if (options === undefined) options = {};
  if (typeof options !== 'object' || options === null || Array.isArray(options)) {
    throw new TypeError(`${PREFIX}install: options must be an object, not ${describe(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!INSTALL_OPTIONS.includes(key)) {
      throw new TypeError(`${PREFIX}install: unknown option "${key}" (known: ${INSTALL_OPTIONS.join(', ')})`);
    }
  }
  let reporter = options.reporter;
  if (reporter === undefined) {
    reporter = defaultReporterPath();
  } else {
    checkString('install', 'options.reporter', reporter, { nonEmpty: true, noNul: true });
  }
  const handoff = options.handoff === undefined ? 'block' : options.handoff;
  checkString('install', 'options.handoff', handoff, {});
  if (!HANDOFFS.includes(handoff)) {
    throw new RangeError(`${PREFIX}install: options.handoff must be "args" or "block", not "${handoff}"`);
  }
  const waitTimeoutMs = options.waitTimeoutMs === undefined ? 0 : options.waitTimeoutMs;
  if (options.waitTimeoutMs !== undefined) {
    checkWholeNumber('install', 'options.waitTimeoutMs', waitTimeoutMs, 1, 4294967295);
  }
  if (options.installDir !== undefined) {
    checkString('install', 'options.installDir', options.installDir, { nonEmpty: true, noNul: true });
  }
  const installFn = native('install');
  // Idempotent: whichever thread of the process installed first.
  if (native('installed')()) return;
  const installDir = options.installDir === undefined ? defaultInstallDir() : path.resolve(options.installDir);
  if (options.installDir !== undefined) {
    let folder = null;
    try {
      folder = fs.statSync(installDir);
    } catch (error) {
      // Reported below.
    }
    if (!folder || !folder.isDirectory()) {
      const error = new Error(`${PREFIX}install: no folder at ${installDir} (options.installDir)`);
      error.code = 'ZQ_CRASH_CLIENT_NO_INSTALL_DIR';
      throw error;
    }
  }
  let stat = null;
  try {
    stat = fs.statSync(reporter);
  } catch (error) {
    // Reported below.
  }
  if (!stat || !stat.isFile()) {
    const error = new Error(`${PREFIX}install: no reporter at ${reporter}`);
    error.code = 'ZQ_CRASH_CLIENT_NO_REPORTER';
    throw error;
  }
  installFn(path.resolve(reporter), handoff, waitTimeoutMs, installDir);
}

function setAnnotation(key, value) {
  checkString('setAnnotation', 'key', key, { maxBytes: limits.annotationKeyBytes, nonEmpty: true, noNul: true });
  checkString('setAnnotation', 'value', value, { maxBytes: limits.annotationValueBytes });
  native('setAnnotation')(key, value);
}

function removeAnnotation(key) {
  checkString('removeAnnotation', 'key', key, { maxBytes: limits.annotationKeyBytes, nonEmpty: true, noNul: true });
  native('removeAnnotation')(key);
}

function setCrashInfo(text) {
  checkString('setCrashInfo', 'text', text, { maxBytes: limits.crashInfoBytes });
  native('setCrashInfo')(text);
}

function dumpWithoutCrash(reason) {
  checkString('dumpWithoutCrash', 'reason', reason, { maxBytes: limits.dumpReasonBytes, nonEmpty: true, noNul: true });
  native('dumpWithoutCrash')(reason);
}

function watchThread(timeoutMs) {
  checkWholeNumber('watchThread', 'timeoutMs', timeoutMs, 1, MAX_TIMEOUT_MS);
  native('watchThread')(timeoutMs);
}

function heartbeat() {
  native('heartbeat')();
}

function stopEventLoopTimer() {
  if (eventLoopTimer !== null) clearInterval(eventLoopTimer);
  eventLoopTimer = null;
}

function unwatchThread() {
  const unwatch = native('unwatchThread');
  stopEventLoopTimer();
  unwatch();
}

function watchEventLoop(timeoutMs) {
  checkWholeNumber('watchEventLoop', 'timeoutMs', timeoutMs, 1, MAX_TIMEOUT_MS);
  const beat = native('heartbeat');
  native('watchThread')(timeoutMs);
  stopEventLoopTimer();
  // Four check-ins per time-out; the timer keeps no process alive.
  const timer = setInterval(beat, Math.max(1, Math.floor(timeoutMs / 4)));
  timer.unref();
  eventLoopTimer = timer;
  return function stop() {
    if (eventLoopTimer === timer) unwatchThread();
  };
}

function crashForTesting(kind) {
  checkString('crashForTesting', 'kind', kind, {});
  if (!CRASH_KINDS.includes(kind)) {
    throw new RangeError(`${PREFIX}crashForTesting: kind must be one of ${CRASH_KINDS.join(', ')}, not "${kind}"`);
  }
  native('crashForTesting')(kind);
}

// --- Report extras: breadcrumbs, attachments, upload consent ---
const BREADCRUMB_BYTES = { category: 23, message: 151 };
const MAX_ATTACHMENT_BYTES = 256 * 1024;

function addBreadcrumb(category, message) {
  // Longer texts are cut by the client (at a character boundary).
  checkString('addBreadcrumb', 'category', category, { noNul: true });
  checkString('addBreadcrumb', 'message', message, { noNul: true });
  native('addBreadcrumb')(category, message);
}

function addAttachment(filePath, maxBytes = MAX_ATTACHMENT_BYTES) {
  checkString('addAttachment', 'path', filePath, { nonEmpty: true, noNul: true, maxBytes: 1024 });
  if (!path.isAbsolute(filePath)) throw new RangeError(`${PREFIX}addAttachment: path must be absolute`);
  if (/[\r\n\t]/.test(filePath)) throw new RangeError(`${PREFIX}addAttachment: path must not hold a line break or tab`);
  checkWholeNumber('addAttachment', 'maxBytes', maxBytes, 1, MAX_ATTACHMENT_BYTES);
  native('addAttachment')(filePath, maxBytes);
}

function removeAttachment(filePath) {
  checkString('removeAttachment', 'path', filePath, { nonEmpty: true, noNul: true });
  native('removeAttachment')(filePath);
}

function setUploadConsent(given) {
  if (typeof given !== 'boolean') {
    throw new TypeError(`${PREFIX}setUploadConsent: given must be a boolean, not ${describe(given)}`);
  }
  native('setUploadConsent')(given);
}
// --- end of the report extras ---

module.exports = {
  install,
  setAnnotation,
  removeAnnotation,
  setCrashInfo,
  dumpWithoutCrash,
  watchThread,
  heartbeat,
  unwatchThread,
  watchEventLoop,
  crashForTesting,
  limits,
  addBreadcrumb,
  addAttachment,
  removeAttachment,
  setUploadConsent,
};
