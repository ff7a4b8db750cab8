'use strict';
// An application folder for the tests: the packed zq-crash-client installed
// into it offline by npm, the reporter's programs and its encrypted
// configuration in its bin/, a local crash server, and runs of node
// processes that use the package. Paths come from the environment that the
// build's test registration sets: ZQ_BIN_DIR, ZQ_NPM, ZQ_NPM_TARBALL,
// ZQ_MINIDUMP_TOOLS, ZQ_SYMBOLS_DIR.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const APP_NAME = 'NodeApp';
// Bounds of every wait of these tests.
const RUN_TIMEOUT_MS = 60000;
const REPORT_TIMEOUT_MS = 60000;

function requiredEnv(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set (run the tests through ctest)`);
  return value;
}

// Makes a private folder holding the installed package and bin/ with the
// reporter, libquarlin.so and zq_crash_config. Returns its paths.
function makeApp() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zq_npm_'));
  const dir = path.join(root, 'app');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(dir, { mode: 0o700 });
  fs.mkdirSync(bin, { mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"zq-npm-test-app","private":true}\n',
                   { flag: 'wx', mode: 0o600 });
  childProcess.execFileSync(requiredEnv('ZQ_NPM'),
    ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts',
     '--cache', path.join(root, 'npm-cache'), requiredEnv('ZQ_NPM_TARBALL')],
    { cwd: dir, stdio: 'pipe', timeout: RUN_TIMEOUT_MS });
  fs.copyFileSync(path.join(__dirname, 'app_main.js'), path.join(dir, 'main.js'), fs.constants.COPYFILE_EXCL);
  for (const name of ['zq_crash_reporter', 'libquarlin.so', 'zq_crash_config']) {
    fs.copyFileSync(path.join(requiredEnv('ZQ_BIN_DIR'), name), path.join(bin, name), fs.constants.COPYFILE_EXCL);
    fs.chmodSync(path.join(bin, name), 0o700);
  }
  return { root, dir, bin, reporter: path.join(bin, 'zq_crash_reporter'), main: path.join(dir, 'main.js') };
}

// The reporter's configuration beside it (in |dir|, by default the app's
// bin/), encrypted by zq_crash_config.
function writeConfig(app, settings, dir = app.bin) {
  childProcess.execFileSync(path.join(app.bin, 'zq_crash_config'),
    ['encrypt', '-', '-o', path.join(dir, 'zq_crash_reporter_config.dat')],
    { input: JSON.stringify({ zq_crash_reporter: { app_name: APP_NAME, ...settings } }), stdio: 'pipe' });
}

// Starts zq_crash_collector on a free loopback port, storing under the app's
// root, its stacks walked by Breakpad's minidump_stackwalk with |walk|;
// resolves to { url, base, storage, stop }.
function startCollector(app, { walk = false } = {}) {
  const storage = path.join(app.root, 'reports');
  const stackwalk = walk ? path.join(requiredEnv('ZQ_MINIDUMP_TOOLS'), 'minidump_stackwalk') : 'none';
  const collector = childProcess.spawn(path.join(requiredEnv('ZQ_BIN_DIR'), 'zq_crash_collector'),
    ['--port', '0', '--storage', storage, '--stackwalk', stackwalk], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => {
      collector.kill();
      reject(new Error(`zq_crash_collector did not start: ${output}`));
    }, RUN_TIMEOUT_MS);
    collector.on('exit', (code) => reject(new Error(`zq_crash_collector exited with ${code}: ${output}`)));
    collector.stderr.on('data', (chunk) => { output += chunk; });
    collector.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/submit)/.exec(output);
      if (!match) return;
      clearTimeout(timer);
      collector.stdout.removeAllListeners('data');
      collector.stdout.resume();
      collector.removeAllListeners('exit');
      resolve({
        url: match[1],
        base: match[1].replace(/\/submit$/, ''),
        storage,
        stop: () => new Promise((done) => {
          collector.on('exit', done);
          collector.kill('SIGTERM');
        }),
      });
    });
  });
}

// Runs `node main.js ...args` in the application with its own dump folder
// (XDG_CACHE_HOME of the case); returns { status, signal, output, dumps }.
function runApp(app, caseName, args, extraEnv = {}) {
  return runNode(app, caseName, [app.main, ...args], extraEnv);
}

// Runs node with |nodeArgs| as runApp runs main.js.
function runNode(app, caseName, nodeArgs, extraEnv = {}) {
  const home = path.join(app.root, 'cases', caseName);
  fs.mkdirSync(path.join(home, 'config'), { recursive: true, mode: 0o700 });
  const result = childProcess.spawnSync(process.execPath, nodeArgs, {
    cwd: app.dir,
    encoding: 'utf8',
    timeout: RUN_TIMEOUT_MS,
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TMPDIR: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      ZQ_CRASH_REPORTER_DEBUG: 'stdout',
      ZQ_TEST_REPORTER: app.reporter,
      ...extraEnv,
    },
  });
  const dumpDir = path.join(home, 'cache', APP_NAME, 'crash_dumps');
  const dumps = fs.existsSync(dumpDir)
    ? fs.readdirSync(dumpDir).filter((name) => name.endsWith('.dmp') && !name.endsWith('_full.dmp'))
        .map((name) => path.join(dumpDir, name))
    : [];
  return { status: result.status, signal: result.signal, output: `${result.stdout}${result.stderr}`, dumps };
}

// The records of the collector's storage whose annotation test_id is |id|.
function reportsOf(storage, id) {
  if (!fs.existsSync(storage)) return [];
  const records = [];
  for (const name of fs.readdirSync(storage)) {
    if (!/^[0-9a-zA-Z_-]+\.json$/.test(name) || name.endsWith('.stacks.json')) continue;
    let record;
    try {
      record = JSON.parse(fs.readFileSync(path.join(storage, name), 'utf8'));
    } catch (error) {
      continue;  // being written
    }
    if (record.annotations && record.annotations.test_id === id) records.push(record);
  }
  return records;
}

// Waits (bounded) until the collector holds a report of |id|; returns it.
async function waitForReport(storage, id) {
  const deadline = Date.now() + REPORT_TIMEOUT_MS;
  for (;;) {
    const records = reportsOf(storage, id);
    if (records.length > 0) return records[0];
    assert.ok(Date.now() < deadline, `no report with test_id ${id} on the collector`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// Breakpad's minidump_stackwalk over |dump| (machine-readable): the crash
// reason and the crashed thread's frames as { module, fn }.
function walk(dump) {
  const stackwalk = path.join(requiredEnv('ZQ_MINIDUMP_TOOLS'), 'minidump_stackwalk');
  const args = ['-m', dump];
  if (process.env.ZQ_SYMBOLS_DIR) args.push(process.env.ZQ_SYMBOLS_DIR);
  const text = childProcess.execFileSync(stackwalk, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
                                                           maxBuffer: 64 << 20 });
  const crash = text.split('\n').find((line) => line.startsWith('Crash|'));
  assert.ok(crash, `no crash line in the walk of ${dump}`);
  const [, reason, , thread] = crash.split('|');
  const frames = text.split('\n').filter((line) => line.startsWith(`${thread}|`))
    .map((line) => { const f = line.split('|'); return { module: f[2], fn: f[3] }; });
  return { reason, frames };
}

function removeApp(app) {
  fs.rmSync(app.root, { recursive: true, force: true });
}

module.exports = { APP_NAME, makeApp, writeConfig, startCollector, runApp, runNode, reportsOf, waitForReport, walk,
                   removeApp };
