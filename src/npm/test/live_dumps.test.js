'use strict';
// Dumps of a running Node process through zq-crash-client: dumpWithoutCrash
// returns and the process goes on; a blocked event loop under
// watchEventLoop is reported once as a hang.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, test } = require('node:test');
const { makeApp, writeConfig, startCollector, runApp, reportsOf, waitForReport, removeApp } =
  require('./package_app');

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

test('dumpWithoutCrash returns and the process goes on', async () => {
  const id = `dump-${process.pid}`;
  const run = runApp(app, 'dump', ['dump', 'queue invariant broken'], { ZQ_TEST_ID: id });
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /^went on$/m);
  assert.equal(run.dumps.length, 1, run.output);
  assert.ok(fs.readFileSync(run.dumps[0]).includes('"dump_reason":"queue invariant broken"'),
            'dump_reason is not in the dump\'s comment');
  const record = await waitForReport(collector.storage, id);
  assert.equal(record.annotations.dump_reason, 'queue invariant broken');
  assert.equal(record.annotations.js_text, 'caf\u00e9 \u2713');
});

test('a blocked event loop is reported once as a hang', async () => {
  const id = `hang-${process.pid}`;
  // Long enough that a loaded machine delays no idle loop's timer past it.
  const timeoutMs = 1000;
  const run = runApp(app, 'hang', ['hang', String(timeoutMs)],
                     { ZQ_TEST_ID: id, ZQ_TEST_REPORTS: collector.storage });
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /^went on$/m);
  // The loop stayed blocked for two time-outs (eight looks of the watchdog)
  // after the report: still one dump.
  assert.equal(run.dumps.length, 1, run.output);
  const record = await waitForReport(collector.storage, id);
  assert.equal(record.annotations.dump_reason, 'hang');
  assert.ok(Number(record.annotations.hang_ms) >= timeoutMs, `hang_ms ${record.annotations.hang_ms}`);
  assert.equal(reportsOf(collector.storage, id).length, 1);
});
