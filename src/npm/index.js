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
const INSTALL_OPTIONS = ['reporter', 'handoff', 'waitTimeoutMs', 'installDir', 'productName', 'version',
                         'captureUncaughtExceptions'];
// Longest product name and version, in bytes of UTF-8.
const PRODUCT_TEXT_BYTES = 255;
// Longest time-out a timer takes (setInterval's limit).
const MAX_TIMEOUT_MS = 2147483647;

// |file| in the application's app.asar.unpacked when it is there (a packed
// Electron application: native files must be real files), else |file|.
function unpacked(file) {
  const packed = `${path.sep}app.asar${path.sep}`;
  if (!file.includes(packed)) return file;
  const real = file.replace(packed, `${path.sep}app.asar.unpacked${path.sep}`);
  return fs.existsSync(real) ? real : file;
}

// This platform's folder of native files: the addon, the reporter and what
// the reporter needs.
const nativeDir = unpacked(path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`));
const REPORTER_NAME = process.platform === 'win32' ? 'zq_crash_reporter.exe' : 'zq_crash_reporter';
// What the reporter needs beside itself.
const REPORTER_COMPANIONS = process.platform === 'win32' ? ['quarlin.dll', 'zq_crash_wer.dll', 'zlib1.dll']
                                                         : ['libquarlin.so'];

// The addon of this platform, or the reason there is none.
let binding = null;
let bindingError = null;
try {
  binding = require(path.join(nativeDir, 'zq_crash_client.node'));
} catch (error) {
  bindingError = error;
}

// The client's caps in bytes of UTF-8 (the addon's, else the header's).
const limits = Object.freeze(Object.assign(
  { annotationKeyBytes: 255, annotationValueBytes: 20480, crashInfoBytes: 16384, dumpReasonBytes: 1024 },
  binding ? binding.limits : {}));

// js_errors.js, loaded at the first report: require and install stay small.
let jsErrorsModule = null;
function jsErrors() {
  if (jsErrorsModule === null) jsErrorsModule = require('./js_errors');
  return jsErrorsModule;
}

// Whether this thread watches its uncaught exceptions already.
let watchingUncaught = false;

// Reports this thread's uncaught exceptions (and the unhandled rejections
// that Node turns into them) through |dump| before Node handles them as it
// would have; the monitor event changes nothing of that.
function watchUncaught(dump) {
  if (watchingUncaught) return;
  watchingUncaught = true;
  process.on('uncaughtExceptionMonitor', (error, origin) => {
    jsErrors().reportUncaught((reason, stack, kind) => dump(reason, stack, kind), error, origin,
                              limits.dumpReasonBytes);
  });
}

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

function packageError(message) {
  const error = new Error(`${PREFIX}install: ${message}`);
  error.code = 'ZQ_CRASH_CLIENT_INCOMPLETE_PACKAGE';
  return error;
}

// The reporter's executable when install names none: in
// process.resourcesPath (Electron's extraResources) when it is there, else
// this package's own in prebuilds/<platform>-<arch>/ (app.asar.unpacked in
// a packed application), else beside the executable that runs this
// process. The package's own is checked: an executable inside app.asar
// cannot run, and the reporter needs its companions beside it.
function defaultReporterPath() {
  if (typeof process.resourcesPath === 'string' && process.resourcesPath !== '') {
    const inResources = path.join(process.resourcesPath, REPORTER_NAME);
    if (fs.existsSync(inResources)) return inResources;
  }
  const own = path.join(nativeDir, REPORTER_NAME);
  if (fs.existsSync(own)) {
    if (own.includes(`${path.sep}app.asar${path.sep}`)) {
      throw packageError(`the reporter ${own} is inside app.asar, where it cannot run: unpack ` +
                         'node_modules/zq-crash-client/prebuilds/** (asarUnpack)');
    }
    const missing = REPORTER_COMPANIONS.filter((name) => !fs.existsSync(path.join(nativeDir, name)));
    if (missing.length > 0) {
      throw packageError(`the reporter ${own} needs ${missing.join(', ')} beside it, missing from ${nativeDir}`);
    }
    return own;
  }
  return path.join(path.dirname(process.execPath), REPORTER_NAME);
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

// The Electron application's name and version in Electron's main process
// (app.getName(), app.getVersion()); empty elsewhere.
function electronApp() {
  if (!process.versions.electron || process.type !== 'browser') return {};
  try {
    // eslint-disable-next-line global-require
    const { app } = require('electron');
    return { productName: app.getName(), version: app.getVersion() };
  } catch (error) {
    return {};
  }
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
  for (const name of ['productName', 'version']) {
    if (options[name] !== undefined) {
      checkString('install', `options.${name}`, options[name],
                  { maxBytes: PRODUCT_TEXT_BYTES, nonEmpty: true, noNul: true });
    }
  }
  const capture = options.captureUncaughtExceptions === undefined ? false : options.captureUncaughtExceptions;
  if (typeof capture !== 'boolean') {
    throw new TypeError(`${PREFIX}install: options.captureUncaughtExceptions must be a boolean, not ${describe(capture)}`);
  }
  const installFn = native('install');
  const dump = native('dumpWithoutCrash');
  const watch = () => {
    if (capture) watchUncaught(dump);
  };
  // Idempotent: whichever thread of the process installed first; this
  // thread's watch is added all the same.
  if (native('installed')()) {
    watch();
    return;
  }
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
    const looked = options.reporter === undefined
      ? ` (looked in process.resourcesPath, ${nativeDir} and beside ${process.execPath})` : '';
    const error = new Error(`${PREFIX}install: no reporter at ${reporter}${looked}`);
    error.code = 'ZQ_CRASH_CLIENT_NO_REPORTER';
    throw error;
  }
  const electron = options.productName === undefined || options.version === undefined ? electronApp() : {};
  // Electron's own values are used only when they are texts that fit.
  const fits = (text) => typeof text === 'string' && text !== '' && !text.includes('\0') &&
                         Buffer.byteLength(text, 'utf8') <= PRODUCT_TEXT_BYTES;
  const productName = options.productName !== undefined ? options.productName
                                                         : (fits(electron.productName) ? electron.productName : undefined);
  const version = options.version !== undefined ? options.version
                                                 : (fits(electron.version) ? electron.version : undefined);
  installFn(path.resolve(reporter), handoff, waitTimeoutMs, installDir, productName, version);
  watch();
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
  const dump = native('dumpWithoutCrash');
  dump(reason, jsErrors().callerStack(dumpWithoutCrash, reason), 'dump');
}

function reportError(error) {
  const dump = native('dumpWithoutCrash');
  const { reason, stack } = jsErrors().describeError(error, reportError, limits.dumpReasonBytes);
  dump(reason, stack, 'error');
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
  reportError,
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
