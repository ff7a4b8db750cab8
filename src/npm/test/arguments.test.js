'use strict';
// Every function of zq-crash-client (installed from the packed tarball)
// refuses bad arguments with a TypeError or RangeError that says what is
// wrong, and the addon itself does the same when called directly; nothing
// is installed by these calls.

const assert = require('node:assert/strict');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { makeApp, removeApp } = require('./package_app');

let app;
let zq;
let binding;

before(() => {
  app = makeApp();
  const entry = path.join(app.dir, 'node_modules', 'zq-crash-client');
  zq = require(entry);
  binding = require(path.join(entry, 'prebuilds', `${process.platform}-${process.arch}`, 'zq_crash_client.node'));
});

after(() => {
  if (app) removeApp(app);
});

const long = (bytes) => 'x'.repeat(bytes);

// [call, arguments, error type, message pattern]
const BAD_CALLS = [
  ['install', [null], TypeError, /options must be an object, not null/],
  ['install', ['/path'], TypeError, /options must be an object, not string/],
  ['install', [{ reporterPath: '/x' }], TypeError, /unknown option "reporterPath"/],
  ['install', [{ reporter: 7 }], TypeError, /options\.reporter must be a string, not number/],
  ['install', [{ reporter: '' }], RangeError, /options\.reporter must not be empty/],
  ['install', [{ reporter: 'a\0b' }], TypeError, /must not contain a NUL/],
  ['install', [{ handoff: 'pipe' }], RangeError, /handoff must be "args" or "block", not "pipe"/],
  ['install', [{ handoff: 1 }], TypeError, /handoff must be a string/],
  ['install', [{ waitTimeoutMs: 0 }], RangeError, /waitTimeoutMs must be a whole number from 1/],
  ['install', [{ waitTimeoutMs: 1.5 }], RangeError, /waitTimeoutMs/],
  ['install', [{ waitTimeoutMs: '100' }], TypeError, /waitTimeoutMs must be a number, not string/],
  ['install', [{ installDir: 5 }], TypeError, /options\.installDir must be a string, not number/],
  ['install', [{ installDir: '' }], RangeError, /options\.installDir must not be empty/],
  ['install', [{ installDir: 'a\0b' }], TypeError, /installDir must not contain a NUL/],
  ['install', [{ productName: 5 }], TypeError, /options\.productName must be a string, not number/],
  ['install', [{ productName: '' }], RangeError, /options\.productName must not be empty/],
  ['install', [{ version: long(256) }], RangeError, /options\.version is 256 bytes of UTF-8, more than 255/],
  ['install', [{ version: '1\0' }], TypeError, /options\.version must not contain a NUL/],
  ['install', [{ captureUncaughtExceptions: 'yes' }], TypeError,
   /options\.captureUncaughtExceptions must be a boolean, not string/],
  ['setAnnotation', [], TypeError, /key must be a string, not undefined/],
  ['setAnnotation', ['k'], TypeError, /value must be a string, not undefined/],
  ['setAnnotation', ['', 'v'], RangeError, /key must not be empty/],
  ['setAnnotation', [long(256), 'v'], RangeError, /key is 256 bytes of UTF-8, more than 255/],
  ['setAnnotation', ['\u00e9'.repeat(128), 'v'], RangeError, /key is 256 bytes/],
  ['setAnnotation', ['k', long(20481)], RangeError, /value is 20481 bytes of UTF-8, more than 20480/],
  ['setAnnotation', ['k\0', 'v'], TypeError, /key must not contain a NUL/],
  ['setAnnotation', [{}, 'v'], TypeError, /key must be a string, not object/],
  ['removeAnnotation', [[]], TypeError, /key must be a string, not an array/],
  ['removeAnnotation', [''], RangeError, /key must not be empty/],
  ['setCrashInfo', [42], TypeError, /text must be a string/],
  ['setCrashInfo', [long(16385)], RangeError, /more than 16384/],
  ['dumpWithoutCrash', [], TypeError, /reason must be a string/],
  ['dumpWithoutCrash', [''], RangeError, /reason must not be empty/],
  ['dumpWithoutCrash', [long(1025)], RangeError, /more than 1024/],
  ['watchThread', [0], RangeError, /timeoutMs must be a whole number from 1 to 2147483647, not 0/],
  ['watchThread', [NaN], RangeError, /timeoutMs/],
  ['watchThread', [2 ** 31], RangeError, /timeoutMs/],
  ['watchThread', ['5'], TypeError, /timeoutMs must be a number, not string/],
  ['watchEventLoop', [-1], RangeError, /timeoutMs/],
  ['watchEventLoop', [], TypeError, /timeoutMs must be a number, not undefined/],
  ['crashForTesting', ['bus'], RangeError, /kind must be one of segv, abort, stack-overflow, not "bus"/],
  ['crashForTesting', [Symbol('segv')], TypeError, /kind must be a string, not symbol/],
];

test('bad calls throw TypeError or RangeError with a clear message', () => {
  for (const [name, args, type, message] of BAD_CALLS) {
    assert.throws(() => zq[name](...args), (error) => {
      assert.ok(error instanceof type, `${name}(${args.length} args): ${error}`);
      assert.match(error.message, /^zq-crash-client: /);
      assert.match(error.message, message);
      return true;
    }, `${name} accepted ${String(args[0]).slice(0, 40)}`);
  }
});

test('the addon called directly refuses bad arguments too', () => {
  const calls = [
    ['install', [], TypeError, /reporter must be a string/],
    ['install', ['/bin/sh', 'pipe', 0], RangeError, /handoff must be "args" or "block"/],
    ['install', ['/bin/sh', 'args', -1], RangeError, /waitTimeoutMs is out of range/],
    ['install', ['/bin/sh', 'args', 'x'], TypeError, /waitTimeoutMs must be a number/],
    // Relative paths would be looked up in whatever folder the process is
    // in when it crashes.
    ['install', ['zq_crash_reporter', 'block', 0], RangeError, /reporter must be an absolute path/],
    ['install', ['./bin/zq_crash_reporter', 'args', 0], RangeError, /reporter must be an absolute path/],
    ['install', ['/bin/sh', 'block', 0, 'app'], RangeError, /installDir must be an absolute path/],
    ['install', ['/bin/sh', 'block', 0, 7], TypeError, /installDir must be a string/],
    ['setAnnotation', [1, 'v'], TypeError, /key must be a string/],
    ['setAnnotation', ['', 'v'], RangeError, /key must not be empty/],
    ['removeAnnotation', ['k\0'], TypeError, /NUL/],
    ['setCrashInfo', [null], TypeError, /text must be a string/],
    ['dumpWithoutCrash', [undefined], TypeError, /reason must be a string/],
    ['dumpWithoutCrash', ['r', 5], TypeError, /jsStack must be a string/],
    ['dumpWithoutCrash', ['r', 'at f', ''], RangeError, /jsKind must not be empty/],
    ['install', ['/bin/sh', 'block', 0, undefined, ''], RangeError, /productName must not be empty/],
    ['install', ['/bin/sh', 'block', 0, undefined, 'P', 7], TypeError, /version must be a string/],
    ['watchThread', [0], RangeError, /timeoutMs is out of range/],
    ['watchThread', [4294967296], RangeError, /timeoutMs is out of range/],
    ['crashForTesting', ['bus'], RangeError, /kind must be/],
  ];
  for (const [name, args, type, message] of calls) {
    assert.throws(() => binding[name](...args), (error) => error instanceof type && message.test(error.message),
                  `the addon's ${name} accepted ${String(args[0])}`);
  }
});

test('calls that need install say so with the client\'s error', () => {
  for (const call of [() => zq.setCrashInfo('build:1'), () => zq.dumpWithoutCrash('reason'),
                      () => zq.reportError(new Error('e')), () => zq.watchThread(1000)]) {
    assert.throws(call, { code: 'ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED', message: /not installed/ });
  }
  assert.throws(() => zq.install({ reporter: path.join(app.bin, 'no_such_reporter') }),
                { code: 'ZQ_CRASH_CLIENT_NO_REPORTER', message: /no reporter at .*no_such_reporter/ });
  assert.throws(() => zq.install({ reporter: app.reporter, installDir: path.join(app.root, 'no_such_folder') }),
                { code: 'ZQ_CRASH_CLIENT_NO_INSTALL_DIR', message: /no folder at .*no_such_folder/ });
  // Annotations need no install; an empty value leaves the key unset.
  zq.setAnnotation('k', 'v');
  zq.setAnnotation('k', '');
  zq.removeAnnotation('k');
});

// Whatever value reportError is given (a thrown value can be anything), its
// reason and stack are texts within their bounds, and reading them never
// throws.
test('reportError takes any value: its reason and stack are bounded texts', () => {
  const jsErrors = require(path.join(app.dir, 'node_modules', 'zq-crash-client', 'js_errors.js'));
  const hostile = new Proxy({}, { get() { throw new Error('trap'); } });
  const multi = new Error('first line\nsecond line');
  const CASES = [
    [new TypeError('bad input'), 'bad input', /^TypeError: bad input\n\s+at /],
    [multi, 'first line', /^Error: first line\nsecond line\n\s+at /],
    ['a string', 'a string', /^Error: a string\n\s+at .*arguments\.test\.js/],
    [undefined, 'undefined', /^Error: undefined\n/],
    [Symbol('s'), 'Symbol(s)', /^Error: Symbol\(s\)\n/],
    [{ name: 'Custom' }, 'Custom', /^Error: Custom\n/],
    [hostile, 'Error', /^Error: Error\n/],
    [new Error(''), 'Error', /^Error\n\s+at /],
    [new Error('nul\0inside'), 'nul inside', /^Error: nul/],
    [new Error('\u00e9'.repeat(600)), '\u00e9'.repeat(512), /^Error: /],
  ];
  // As reportError calls it: a value without its own stack gets the stack of
  // reportError's caller.
  const reportError = (value) => jsErrors.describeError(value, reportError, 1024);
  for (const [value, reason, stack] of CASES) {
    const described = reportError(value);
    assert.equal(described.reason, reason);
    assert.match(described.stack, stack);
  }
  const deep = new Error('deep');
  deep.stack = `Error: deep\n${'    at f (/a.js:1:1)\n'.repeat(5000)}`;
  const bounded = jsErrors.describeError(deep, () => {}, 1024).stack;
  assert.ok(Buffer.byteLength(bounded) <= jsErrors.JS_STACK_BYTES, `${Buffer.byteLength(bounded)} bytes`);
  assert.match(bounded, /\(\/a\.js:1:1\)$/);
});
