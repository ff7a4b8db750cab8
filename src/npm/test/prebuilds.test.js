'use strict';
// A package that is enough: the packed tarball carries, per platform, the
// addon, the reporter and what the reporter needs, and a README; install()
// with no options finds the package's reporter in an application installed
// from it, and inside a packed Electron application's app.asar.unpacked
// (the same layout of real folders, run by node), and says what is missing.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { makeApp, writeConfig, startCollector, runNode, waitForReport, removeApp } = require('./package_app');

const PACKAGE_FILES = {
  common: ['package.json', 'index.js', 'index.d.ts', 'js_errors.js', 'README.md'],
  'linux-x64': ['zq_crash_client.node', 'zq_crash_reporter', 'libquarlin.so'],
  'win32-x64': ['zq_crash_client.node', 'zq_crash_reporter.exe', 'quarlin.dll', 'zq_crash_wer.dll', 'zlib1.dll'],
};

let app;
let collector;

before(async () => {
  app = makeApp();
  collector = await startCollector(app);
});

after(async () => {
  if (collector) await collector.stop();
  if (app) removeApp(app);
});

test('the tarball holds each platform\'s addon, reporter and its libraries, and a README', () => {
  const listing = childProcess.execFileSync('tar', ['-tvzf', process.env.ZQ_NPM_TARBALL], { encoding: 'utf8' });
  const entries = new Map(listing.trim().split('\n').map((line) => {
    const fields = line.trim().split(/\s+/);
    return [fields[fields.length - 1], fields[0]];
  }));
  const expected = PACKAGE_FILES.common.map((name) => `package/${name}`)
    .concat(PACKAGE_FILES['linux-x64'].map((name) => `package/prebuilds/linux-x64/${name}`));
  const windows = PACKAGE_FILES['win32-x64'].map((name) => `package/prebuilds/win32-x64/${name}`);
  if (process.env.ZQ_NPM_WIN32_X64_ADDON) expected.push(...windows);
  assert.deepEqual([...entries.keys()].sort(), expected.sort());
  for (const name of ['zq_crash_reporter', 'zq_crash_client.node', 'libquarlin.so']) {
    assert.match(entries.get(`package/prebuilds/linux-x64/${name}`), /^-rwx/, `${name} is not executable`);
  }
  const readme = fs.readFileSync(path.join(app.dir, 'node_modules', 'zq-crash-client', 'README.md'), 'utf8');
  for (const part of ['## Quick start', '## Platforms', 'app.asar.unpacked', 'win32-x64']) {
    assert.ok(readme.includes(part), `the README lacks ${part}`);
  }
});

// Copies the installed package into |dir|, its JavaScript only, or its
// prebuilds only.
function copyPackage(dir, { javascript, prebuilds }) {
  const installed = path.join(app.dir, 'node_modules', 'zq-crash-client');
  fs.mkdirSync(dir, { recursive: true });
  for (const name of fs.readdirSync(installed)) {
    if ((name === 'prebuilds') === prebuilds || (name !== 'prebuilds') === javascript) {
      fs.cpSync(path.join(installed, name), path.join(dir, name), { recursive: true });
    }
  }
}

// A packed Electron application's resources/ as real folders: app.asar/
// with main.js and the package's JavaScript, and the package's prebuilds
// in app.asar.unpacked/ (|unpacked|) or inside app.asar/.
function makePackedApp(name, unpacked) {
  const resources = path.join(app.root, name, 'resources');
  const packedDir = path.join(resources, 'app.asar');
  fs.mkdirSync(packedDir, { recursive: true });
  fs.copyFileSync(path.join(app.dir, 'main.js'), path.join(packedDir, 'main.js'));
  fs.writeFileSync(path.join(packedDir, 'package.json'), '{"name":"packed-app","private":true}\n');
  const packageIn = (root) => path.join(root, 'node_modules', 'zq-crash-client');
  copyPackage(packageIn(packedDir), { javascript: true, prebuilds: !unpacked });
  if (unpacked) copyPackage(packageIn(path.join(resources, 'app.asar.unpacked')), { javascript: false, prebuilds: true });
  const nativeDir = path.join(packageIn(path.join(resources, unpacked ? 'app.asar.unpacked' : 'app.asar')),
                              'prebuilds', 'linux-x64');
  return { main: path.join(packedDir, 'main.js'), nativeDir };
}

const FOUND = [
  { name: 'installed', layout: () => ({ main: app.main,
                                        nativeDir: path.join(app.dir, 'node_modules', 'zq-crash-client',
                                                             'prebuilds', 'linux-x64') }) },
  { name: 'asar-unpacked', layout: () => makePackedApp('asar-unpacked', true) },
];

for (const c of FOUND) {
  test(`${c.name}: install() with no options finds the package's reporter`, async () => {
    const { main, nativeDir } = c.layout();
    writeConfig(app, { crashpad_server_url: collector.url }, nativeDir);
    const id = `${c.name}-${process.pid}`;
    const run = runNode(app, c.name, [main, 'crash', 'segv'], { ZQ_TEST_ID: id, ZQ_TEST_PACKAGED_REPORTER: '1' });
    assert.equal(run.signal, 'SIGSEGV', run.output);
    assert.equal(run.dumps.length, 1, run.output);
    const record = await waitForReport(collector.storage, id);
    assert.equal(record.annotations.ptype, 'browser');
  });
}

const INCOMPLETE = [
  { name: 'a companion missing', unpacked: true, remove: 'libquarlin.so',
    message: /the reporter .*zq_crash_reporter needs libquarlin\.so beside it, missing from .*app\.asar\.unpacked/ },
  { name: 'the reporter left in app.asar', unpacked: false,
    message: /the reporter .*app\.asar.*zq_crash_reporter is inside app\.asar, where it cannot run: unpack/ },
];

for (const c of INCOMPLETE) {
  test(`install() says what is wrong: ${c.name}`, () => {
    const { main, nativeDir } = makePackedApp(`incomplete-${c.unpacked}`, c.unpacked);
    if (c.remove) fs.rmSync(path.join(nativeDir, c.remove));
    const run = runNode(app, `incomplete-${c.unpacked}`, [main, 'dump', 'never'],
                        { ZQ_TEST_ID: 'never', ZQ_TEST_PACKAGED_REPORTER: '1' });
    assert.equal(run.status, 1, run.output);
    assert.match(run.output, /code: 'ZQ_CRASH_CLIENT_INCOMPLETE_PACKAGE'/);
    assert.match(run.output, c.message);
    assert.equal(run.dumps.length, 0, run.output);
  });
}
