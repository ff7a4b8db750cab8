'use strict';
// Node processes that install zq-crash-client from the packed tarball crash
// in each kind, on the main thread and on a Worker; the real reporter
// captures them, Breakpad's minidump_stackwalk reads the dumps, and the
// JavaScript annotations reach the dump's comment and the crash server.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, test } = require('node:test');
const { makeApp, writeConfig, startCollector, runApp, waitForReport, walk, removeApp } = require('./package_app');

let app;
let collector;

before(async () => {
  app = makeApp();
  collector = await startCollector(app);
  writeConfig(app, { crashpad_server_url: collector.url });
});

after(async () => {
  if (collector) await collector.stop();
  if (app) removeApp(app);
});

// Each crash: how it is made, the signal that ends the process, the
// function that the crashed thread's walk names, the process type.
const CASES = [
  { name: 'segv', args: ['crash', 'segv'], signal: 'SIGSEGV', fn: 'CrashWithNullWrite', ptype: 'browser',
    wasmTrap: true },
  { name: 'abort-renderer', args: ['crash', 'abort', '--type=renderer'], handoff: 'args', signal: 'SIGABRT',
    fn: 'CrashWithAbort', ptype: 'renderer' },
  { name: 'stack-overflow', args: ['crash', 'stack-overflow'], signal: 'SIGSEGV', fn: 'Recurse', ptype: 'browser',
    resources: true },
  { name: 'worker-stack-overflow', args: ['worker-crash', 'stack-overflow', '--type=utility',
                                          '--utility-sub-type=node.mojom.Worker'],
    signal: 'SIGSEGV', fn: 'Recurse', ptype: 'node.mojom.Worker' },
];

for (const c of CASES) {
  test(`a ${c.name} crash is captured`, async () => {
    const id = `${c.name}-${process.pid}`;
    const env = { ZQ_TEST_ID: id };
    if (c.handoff) env.ZQ_TEST_HANDOFF = c.handoff;
    // Electron's way: the reporter found in process.resourcesPath.
    if (c.resources) env.ZQ_TEST_RESOURCES = app.bin;
    // A WebAssembly trap first: Node's handler turns it into a RuntimeError.
    if (c.wasmTrap) env.ZQ_TEST_WASM_TRAP = '1';
    const run = runApp(app, c.name, c.args, env);
    assert.equal(run.signal, c.signal, run.output);
    if (c.wasmTrap) assert.match(run.output, /^wasm trap: RuntimeError$/m);
    assert.equal(run.dumps.length, 1, `one regular dump, not ${run.dumps.length}: ${run.output}`);

    const dump = fs.readFileSync(run.dumps[0]);
    for (const text of [`"test_id":"${id}"`, `"ptype":"${c.ptype}"`]) {
      assert.ok(dump.includes(text), `${text} is not in the dump's comment`);
    }
    assert.ok(!dump.includes('"removed":'), 'a removed annotation is in the dump\'s comment');
    // The crash information travels in the shared block only.
    if (!c.handoff) assert.ok(dump.includes('"build":"77"'), 'the crash information is not in the dump\'s comment');

    const { reason, frames } = walk(run.dumps[0]);
    assert.match(reason, new RegExp(`^${c.signal}`));
    const names = frames.map((f) => `${f.module}!${f.fn}`);
    assert.ok(frames.some((f) => f.module === 'zq_crash_client.node' &&
                                 (!process.env.ZQ_SYMBOLS_DIR || f.fn.includes(c.fn))),
              `the crashed thread's walk does not pass through ${c.fn}: ${names.slice(0, 12).join(' ')}`);

    const record = await waitForReport(collector.storage, id);
    assert.equal(record.annotations.js_text, 'caf\u00e9 \u2713');
    assert.equal(record.annotations.ptype, c.ptype);
    assert.equal(record.annotations.removed, undefined);
  });
}
