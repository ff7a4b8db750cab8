'use strict';
// The application that the tests run from their application folder (as
// main.js): installs zq-crash-client, publishes annotations and does what
// its arguments say.
//   crash KIND          crashes the main thread (after a WebAssembly trap,
//                       caught, with ZQ_TEST_WASM_TRAP)
//   worker-crash KIND   crashes a worker_threads Worker
//   dump REASON         dumpWithoutCrash, then goes on and exits 0
//   hang TIMEOUT_MS     watchEventLoop, then blocks the loop until the
//                       collector holds the hang's report, and 2 time-outs more
//   report-error MSG    reportError(new TypeError(MSG)) from validateOrder,
//                       then goes on and exits 0
//   uncaught MSG        throws Error(MSG) from parseConfig, uncaught
//   rejection MSG       rejects with Error(MSG) from loadSettings, unhandled
// Environment: ZQ_TEST_ID (annotation test_id), ZQ_TEST_REPORTER, else
// ZQ_TEST_RESOURCES (process.resourcesPath, as Electron sets it, and the
// default reporter path), else with ZQ_TEST_PACKAGED_REPORTER none (the
// package's own), ZQ_TEST_HANDOFF, ZQ_TEST_INSTALL_DIR (the
// installDir option), ZQ_TEST_REPORTS (the collector's storage),
// ZQ_TEST_PRODUCT and ZQ_TEST_VERSION (productName, version),
// ZQ_TEST_CAPTURE (captureUncaughtExceptions: true), ZQ_TEST_ELECTRON_MAIN.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const zq = require('zq-crash-client');

const [mode, argument] = process.argv.slice(2);
const id = process.env.ZQ_TEST_ID;

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Whether the collector holds a hang report of this run.
function hangReported() {
  const storage = process.env.ZQ_TEST_REPORTS;
  if (!fs.existsSync(storage)) return false;
  return fs.readdirSync(storage).some((name) => {
    if (!name.endsWith('.json') || name.endsWith('.stacks.json')) return false;
    try {
      const { annotations } = JSON.parse(fs.readFileSync(path.join(storage, name), 'utf8'));
      return annotations.test_id === id && annotations.dump_reason === 'hang';
    } catch (error) {
      return false;
    }
  });
}

// Electron's main process as the package sees it (ZQ_TEST_ELECTRON_MAIN):
// process.versions.electron, process.type "browser", and require('electron')
// answered by the application's stand-in module.
if (process.env.ZQ_TEST_ELECTRON_MAIN) {
  Object.defineProperty(process, 'versions', { value: { ...process.versions, electron: '31.2.0' } });
  process.type = 'browser';
}

const options = {};
if (process.env.ZQ_TEST_RESOURCES) {
  process.resourcesPath = process.env.ZQ_TEST_RESOURCES;
} else if (!process.env.ZQ_TEST_PACKAGED_REPORTER) {
  options.reporter = process.env.ZQ_TEST_REPORTER;
}
if (process.env.ZQ_TEST_HANDOFF) options.handoff = process.env.ZQ_TEST_HANDOFF;
if (process.env.ZQ_TEST_INSTALL_DIR) options.installDir = process.env.ZQ_TEST_INSTALL_DIR;
if (process.env.ZQ_TEST_PRODUCT) options.productName = process.env.ZQ_TEST_PRODUCT;
if (process.env.ZQ_TEST_VERSION) options.version = process.env.ZQ_TEST_VERSION;
if (process.env.ZQ_TEST_CAPTURE) options.captureUncaughtExceptions = true;
zq.install(options);
zq.install(options);
zq.setAnnotation('test_id', id);
zq.setAnnotation('js_text', 'caf\u00e9 \u2713');
zq.setAnnotation('removed', 'yes');
zq.removeAnnotation('removed');
zq.setCrashInfo('build:77');

if (mode === 'crash') {
  if (process.env.ZQ_TEST_WASM_TRAP) {
    // (module (memory 1) (func (export "load") (param i32) (result i32)
    //   local.get 0 i32.load)): a load past the memory traps.
    const wasm = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 3, 2, 1, 0, 5, 3, 1, 0, 1,
                                 7, 8, 1, 4, 108, 111, 97, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40, 2, 0, 11]);
    const { load } = new WebAssembly.Instance(new WebAssembly.Module(wasm)).exports;
    try {
      load(1 << 20);
    } catch (error) {
      console.log(`wasm trap: ${error.constructor.name}`);
    }
  }
  zq.crashForTesting(argument);
} else if (mode === 'worker-crash') {
  // The worker loads the package (its thread's alternate signal stack) and
  // installs again: the process has the handler already.
  const worker = new Worker(`
    const zq = require(${JSON.stringify(require.resolve('zq-crash-client'))});
    zq.install();
    zq.crashForTesting(${JSON.stringify(argument)});`, { eval: true });
  worker.on('exit', (code) => console.log(`worker exited with ${code}`));
} else if (mode === 'dump') {
  (function checkQueue() {
    zq.dumpWithoutCrash(argument);
  }());
  console.log('went on');
} else if (mode === 'report-error') {
  (function validateOrder() {
    zq.reportError(new TypeError(argument));
  }());
  console.log('went on');
} else if (mode === 'uncaught') {
  (function parseConfig() {
    throw new Error(argument);
  }());
} else if (mode === 'rejection') {
  (async function loadSettings() {
    await null;
    throw new Error(argument);
  }());
} else if (mode === 'hang') {
  const timeoutMs = Number(argument);
  zq.watchEventLoop(timeoutMs);
  setTimeout(() => {
    const deadline = Date.now() + 30000;
    while (!hangReported() && Date.now() < deadline) sleep(20);
    const end = Date.now() + 2 * timeoutMs;
    while (Date.now() < end) sleep(20);
    setTimeout(() => console.log('went on'), timeoutMs);
  }, timeoutMs);
} else {
  throw new Error(`unknown mode ${mode}`);
}
