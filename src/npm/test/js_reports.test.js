'use strict';
// The JavaScript side of reports: a Node application that installed the
// packed zq-crash-client (offline) with its product name and version reports
// an error, a live dump, an uncaught exception, an unhandled rejection and a
// crash to a real collector on loopback, which walks the dumps with
// Breakpad's minidump_stackwalk; its pages, loaded by headless Chromium,
// sign and title the reports by their JavaScript frames.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { makeApp, writeConfig, startCollector, runApp, waitForReport, removeApp } = require('./package_app');

const PRODUCT = 'Order Desk';
const VERSION = '3.4.5-beta.1';
const CHROMIUM = '/usr/bin/chromium';
// Bound of the wait for a report's walk.
const WALK_TIMEOUT_MS = 120000;

let app;
let collector;

before(async () => {
  app = makeApp();
  collector = await startCollector(app, { walk: true });
  writeConfig(app, { crashpad_server_url: collector.url });
});

after(async () => {
  if (collector) await collector.stop();
  if (app) removeApp(app);
});

// One GET on a connection of its own: the collector closes idle ones, and
// Node's agent would reuse one that is closing.
function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    }).on('error', reject);
  });
}

async function getJson(url) {
  const { status, body } = await get(url);
  assert.equal(status, 200, `${url}: ${body}`);
  return JSON.parse(body);
}

// The report's JSON twin once its stacks are walked (bounded wait).
async function walkedReport(id) {
  const deadline = Date.now() + WALK_TIMEOUT_MS;
  for (;;) {
    const twin = await getJson(`${collector.base}/reports/${id}.json`);
    if (twin.report.stacks !== 'pending') return twin;
    assert.ok(Date.now() < deadline, `report ${id} was not walked`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// The DOM of |url| as headless Chromium loads it.
function loadInBrowser(url) {
  assert.ok(fs.existsSync(CHROMIUM), `no ${CHROMIUM}: run scripts/setup`);
  const result = childProcess.spawnSync(CHROMIUM,
    ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
     `--user-data-dir=${path.join(app.root, 'chromium')}`, '--virtual-time-budget=2000', '--dump-dom', url],
    { encoding: 'utf8', timeout: 120000, maxBuffer: 64 << 20 });
  assert.equal(result.status, 0, String(result.stderr).slice(0, 2000));
  return result.stdout;
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Each report: how the application makes it, how the process ends (as Node
// ends it without the package: compared in the test), what the collector
// makes of it.
const CASES = [
  { name: 'report-error', args: ['report-error', 'order 17 has no lines'], status: 0, kind: 'error',
    title: 'error: order 17 has no lines', frame: 'validateOrder', signature: /^error \| validateOrder \(main\.js:\d+:\d+\)/ },
  { name: 'dump', args: ['dump', 'queue invariant broken'], status: 0, kind: 'dump',
    title: 'dump: queue invariant broken', frame: 'checkQueue',
    signature: /^dump: queue invariant broken \| checkQueue \(main\.js:\d+:\d+\)/ },
  { name: 'uncaught', args: ['uncaught', 'config unreadable'], kind: 'uncaught-exception',
    title: 'error: config unreadable', frame: 'parseConfig', signature: /^error \| parseConfig \(main\.js:\d+:\d+\)/,
    printed: /Error: config unreadable\n\s+at parseConfig/ },
  { name: 'rejection', args: ['rejection', 'settings missing'], kind: 'unhandled-rejection',
    title: 'error: settings missing', frame: 'loadSettings', signature: /^error \| loadSettings \(main\.js:\d+:\d+\)/,
    printed: /Error: settings missing\n\s+at loadSettings/ },
];

for (const c of CASES) {
  test(`${c.name}: reported with its JavaScript stack, signed and titled by it`, async () => {
    const id = `${c.name}-${process.pid}`;
    const env = { ZQ_TEST_ID: id, ZQ_TEST_PRODUCT: PRODUCT, ZQ_TEST_VERSION: VERSION, ZQ_TEST_CAPTURE: '1' };
    const run = runApp(app, c.name, c.args, env);
    if (c.printed) {
      // As Node would have ended it: the same exit status, the error printed.
      const plain = runApp(app, `${c.name}-plain`, c.args, { ZQ_TEST_ID: `${id}-plain` });
      assert.notEqual(plain.status, 0, plain.output);
      assert.equal(run.status, plain.status, run.output);
      assert.equal(run.signal, null, run.output);
      assert.match(run.output, c.printed);
      assert.match(plain.output, c.printed);
      assert.equal(plain.dumps.length, 0, plain.output);
    } else {
      assert.equal(run.status, c.status, run.output);
      assert.match(run.output, /^went on$/m);
    }
    assert.equal(run.dumps.length, 1, run.output);

    const record = await waitForReport(collector.storage, id);
    assert.equal(record.annotations.js_kind, c.kind);
    assert.match(record.annotations.js_stack, new RegExp(`\\n\\s+at ${c.frame} \\(${escapeRegExp(app.dir)}/main\\.js:`));
    assert.ok(!/zq-crash-client[/\\]index\.js/.test(record.annotations.js_stack.split('\n')[1]),
              `the package's own frame heads the stack: ${record.annotations.js_stack}`);
    assert.equal(record.annotations.prod, PRODUCT);
    assert.equal(record.annotations.app_version, VERSION);
    assert.equal(record.query.product, PRODUCT);

    const twin = await walkedReport(record.id);
    assert.equal(twin.report.stacks, 'walked', JSON.stringify(twin.report));
    assert.match(twin.report.signature, c.signature);
    assert.equal(twin.report.title, c.title);
    assert.equal(twin.report.product, PRODUCT);
    assert.equal(twin.report.version, VERSION);

    const page = loadInBrowser(`${collector.base}/reports/${record.id}`);
    assert.ok(page.includes(`<h1>${c.title} in`), page.slice(0, 3000));
    const jsAt = page.indexOf('<h2>JavaScript stack</h2>');
    const nativeAt = page.indexOf('<h2>Requesting thread (');
    assert.ok(jsAt >= 0 && nativeAt > jsAt, 'the JavaScript stack is not above the requesting thread');
    assert.ok(!page.includes('<h2>Crashed thread ('), 'a live report shows a crashed thread');
    assert.match(page.slice(jsAt, nativeAt), new RegExp(`<td class="mono">${c.frame}</td>`));
    assert.match(page, /Dump without crash/);
  });
}

test('a crash carries product and version; the group list shows and filters them', async () => {
  const id = `crash-${process.pid}`;
  const run = runApp(app, 'crash', ['crash', 'segv'],
                     { ZQ_TEST_ID: id, ZQ_TEST_PRODUCT: PRODUCT, ZQ_TEST_VERSION: VERSION, ZQ_TEST_CAPTURE: '1' });
  assert.equal(run.signal, 'SIGSEGV', run.output);
  const record = await waitForReport(collector.storage, id);
  assert.equal(record.annotations.js_stack, undefined);
  assert.equal(record.query.product, PRODUCT);
  const twin = await walkedReport(record.id);
  assert.match(twin.report.title, /^SIGSEGV/);
  assert.equal(twin.report.product, PRODUCT);

  const query = `product=${encodeURIComponent(PRODUCT)}&version=${encodeURIComponent(VERSION)}`;
  const listed = await getJson(`${collector.base}/groups.json?${query}`);
  assert.deepEqual(listed.filter, { product: PRODUCT, version: VERSION });
  const group = listed.groups.find((g) => g.id === twin.report.group);
  assert.ok(group, JSON.stringify(listed));
  assert.deepEqual(group.products, [PRODUCT]);
  assert.deepEqual(group.versions, [VERSION]);
  const none = await getJson(`${collector.base}/groups.json?product=${encodeURIComponent(`${PRODUCT}'--`)}`);
  assert.equal(none.groups.length, 0);
  assert.equal(none.report_count, 0);

  const page = loadInBrowser(`${collector.base}/?${query}`);
  assert.ok(page.includes('<th>Products</th>'), page.slice(0, 3000));
  assert.ok(page.includes(`>${PRODUCT}</a>`), 'the product is not listed');
  for (const frame of ['validateOrder', 'checkQueue', 'parseConfig', 'loadSettings']) {
    assert.match(page, new RegExp(`class="sig"[^>]*>[^<]*${frame} \\(main\\.js:\\d+:\\d+\\)`), `${frame} is not in a signature`);
  }
});

// In Electron's main process product and version default to the app's
// (app.getName(), app.getVersion()); Electron is stood in for here by a
// module of the application's, since it cannot run on these machines.
test('in Electron\'s main process productName and version default to the app\'s', async () => {
  const stand_in = path.join(app.dir, 'node_modules', 'electron');
  fs.mkdirSync(stand_in, { recursive: true });
  fs.writeFileSync(path.join(stand_in, 'index.js'),
                   "module.exports = { app: { getName: () => 'Stub Notes', getVersion: () => '7.7.7' } };\n");
  const id = `electron-defaults-${process.pid}`;
  const run = runApp(app, 'electron-defaults', ['report-error', 'defaults'],
                     { ZQ_TEST_ID: id, ZQ_TEST_ELECTRON_MAIN: '1', ZQ_TEST_INSTALL_DIR: app.dir });
  assert.equal(run.status, 0, run.output);
  const record = await waitForReport(collector.storage, id);
  assert.equal(record.annotations.prod, 'Stub Notes');
  assert.equal(record.annotations.app_version, '7.7.7');
  assert.equal(record.query.product, 'Stub Notes');
  fs.rmSync(stand_in, { recursive: true });
});
