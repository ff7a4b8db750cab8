'use strict';
// Breadcrumbs, attachments and the upload consent through zq-crash-client:
// a Node process records a breadcrumb and names an attachment, crashes into
// the real reporter, and the collector holds both; the functions check their
// arguments; the consent is kept in the application's roaming folder.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { APP_NAME, makeApp, writeConfig, startCollector, runNode, waitForReport, removeApp } =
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

test('a crash carries the breadcrumb and the attachment to the collector', async () => {
  const id = `extras-${process.pid}`;
  const log = path.join(app.root, 'app.log');
  fs.writeFileSync(log, 'x'.repeat(5000) + 'the last line\n');
  const script = `
    const zq = require('zq-crash-client');
    zq.install({ reporter: process.env.ZQ_TEST_REPORTER });
    zq.setAnnotation('test_id', ${JSON.stringify(id)});
    zq.addBreadcrumb('js', 'opened <b>window</b> caf\\u00e9');
    zq.addAttachment(${JSON.stringify(log)}, 1000);
    zq.addAttachment(${JSON.stringify(log + '.gone')});
    zq.removeAttachment(${JSON.stringify(log + '.gone')});
    zq.crashForTesting('segv');`;
  const run = runNode(app, 'extras', ['-e', script]);
  assert.equal(run.signal, 'SIGSEGV', run.output);
  const record = await waitForReport(collector.storage, id);
  assert.match(record.annotations.breadcrumbs, /^\d{4}-\d\d-\d\dT[\d:.]+Z\tjs\topened <b>window<\/b> caf\u00e9\n$/);
  assert.equal(record.attachments.length, 1, JSON.stringify(record.attachments));
  assert.equal(record.attachments[0].name, '1_app.log');
  assert.equal(record.attachments[0].size, 1000);
  assert.equal(record.annotations.zq_attachments, undefined);
});

test('bad arguments are refused before the addon sees them', () => {
  const script = `
    const zq = require('zq-crash-client');
    const cases = [
      () => zq.addBreadcrumb(1, 'm'), () => zq.addBreadcrumb('c', 'a\\0b'),
      () => zq.addAttachment('relative.log'), () => zq.addAttachment('/a.log', 0),
      () => zq.addAttachment('/a.log', 300000), () => zq.addAttachment('/a\\nb.log'),
      () => zq.removeAttachment(''), () => zq.setUploadConsent('yes'),
    ];
    for (const call of cases) {
      try { call(); console.log('accepted'); } catch (error) { console.log(error.constructor.name); }
    }`;
  const run = runNode(app, 'arguments', ['-e', script]);
  assert.equal(run.status, 0, run.output);
  assert.deepEqual(run.output.trim().split('\n'),
                   ['TypeError', 'TypeError', 'RangeError', 'RangeError', 'RangeError', 'RangeError', 'RangeError',
                    'TypeError']);
});

test('the consent is kept in a private file of the roaming folder', () => {
  const script = `
    const zq = require('zq-crash-client');
    zq.setUploadConsent(true);
    console.log('given');
    zq.setUploadConsent(false);
    console.log('withdrawn');`;
  const run = runNode(app, 'consent', ['-e', script], { crash_report_app_name: APP_NAME });
  assert.equal(run.status, 0, run.output);
  const file = path.join(app.root, 'cases', 'consent', 'config', APP_NAME, 'zq_upload_consent');
  assert.equal(fs.readFileSync(file, 'utf8'), '0\n');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  // Without the application's name there is no folder to keep it in.
  const unnamed = runNode(app, 'consent-unnamed', ['-e', `require('zq-crash-client').setUploadConsent(true);`]);
  assert.notEqual(unnamed.status, 0);
  assert.match(unnamed.output, /setUploadConsent: /);
});
