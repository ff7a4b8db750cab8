'use strict';
// The installation that the reporter lists after a crash of a Node process
// (the manifest beside the dump): the application's folder that
// zq-crash-client states, never the folder of the node executable, which is
// the system's (/usr/bin here: 1341 files, 407 MB hashed at every crash).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { makeApp, writeConfig, runApp, runNode, removeApp } = require('./package_app');

// The folders of a system that the reporter refuses to list as an
// installation (a part of the reporter's list: where node lives).
const SYSTEM_FOLDERS = ['/bin', '/usr/bin', '/usr/local/bin', '/usr/sbin', '/sbin'];
// Bound of the wait for the reporter's end.
const REPORTER_TIMEOUT_MS = 60000;

let app;

before(() => {
  app = makeApp();
  writeConfig(app, {});
});

after(() => {
  if (app) removeApp(app);
});

// A script that runs the reporter with its messages into a file of its own
// and renames that file once the reporter has ended (node marks its
// standard descriptors close-on-exec: the reporter's would go nowhere).
// Returns { reporter, messages }.
function reporterThatReports(caseName) {
  const messages = path.join(app.root, `${caseName}.messages.txt`);
  const reporter = path.join(app.bin, `reporter_${caseName}.sh`);
  fs.writeFileSync(reporter, `#!/bin/sh\n"${app.reporter}" "$@" > "${messages}.part" 2>&1\n` +
                             `mv "${messages}.part" "${messages}"\n`, { flag: 'wx', mode: 0o700 });
  return { reporter, messages };
}

// The reporter's messages once it has ended (a bounded wait).
async function messagesOf(file) {
  const deadline = Date.now() + REPORTER_TIMEOUT_MS;
  while (!fs.existsSync(file)) {
    assert.ok(Date.now() < deadline, 'the reporter did not end');
    await new Promise((done) => setTimeout(done, 20));
  }
  return fs.readFileSync(file, 'utf8');
}

// The manifest of |run|'s one dump, or null when none was written.
function manifestOf(run) {
  assert.equal(run.dumps.length, 1, `one regular dump, not ${run.dumps.length}: ${run.output}`);
  const file = `${run.dumps[0]}.json`;
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

// [case, installDir option (relative to the application's folder, where the
// process starts), the root expected below the application's folder]
const CASES = [
  ['stated by default', undefined, ''],
  ['stated by the installDir option', 'node_modules', 'node_modules'],
];

for (const [name, installDir, expected] of CASES) {
  test(`a crash lists the application's folder, ${name}`, async () => {
    const caseName = name.replace(/ /g, '_');
    const { reporter, messages } = reporterThatReports(caseName);
    const env = { ZQ_TEST_ID: caseName, ZQ_TEST_REPORTER: reporter };
    if (installDir !== undefined) env.ZQ_TEST_INSTALL_DIR = installDir;
    const run = runApp(app, caseName, ['crash', 'segv'], env);
    assert.equal(run.signal, 'SIGSEGV', run.output);
    const output = await messagesOf(messages);
    const manifest = manifestOf(run);
    assert.ok(manifest, `no manifest beside the dump: ${output}`);
    const root = path.join(fs.realpathSync(app.dir), expected);
    assert.equal(manifest.root, root);
    const keys = Object.keys(manifest.files);
    const packageEntry = path.join('zq-crash-client', 'package.json');
    assert.ok(keys.includes(expected ? packageEntry : path.join('node_modules', packageEntry)),
              `the package's files are not listed: ${keys.slice(0, 20).join(' ')}`);
    assert.ok(!keys.includes(path.basename(process.execPath)), 'the node executable is listed');
    assert.doesNotMatch(output, /system folder/);
  });
}

test('without a stated folder, the node executable\'s system folder is not listed', async (t) => {
  const nodeFolder = path.dirname(fs.realpathSync(process.execPath));
  if (!SYSTEM_FOLDERS.includes(nodeFolder)) {
    t.skip(`node lives in ${nodeFolder}, no system folder`);
    return;
  }
  // No main module: the package has no application folder to state.
  const script = `const zq = require(${JSON.stringify(path.join(app.dir, 'node_modules', 'zq-crash-client'))});
    zq.install({ reporter: process.env.ZQ_TEST_REPORTER });
    zq.crashForTesting('abort');`;
  const { reporter, messages } = reporterThatReports('eval');
  const run = runNode(app, 'eval', ['-e', script], { ZQ_TEST_REPORTER: reporter });
  assert.equal(run.signal, 'SIGABRT', run.output);
  const output = await messagesOf(messages);
  assert.equal(manifestOf(run), null, 'a manifest of the system folder was written');
  assert.match(output, new RegExp(`no installation manifest: ${nodeFolder}, the executable's folder, ` +
                                      'is a system folder'));
});
