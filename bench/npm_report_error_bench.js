'use strict';
// How long reportError holds the event loop, next to dumpWithoutCrash (the
// live dump it makes, plus the JavaScript stack it reads and bounds), in
// one small node process that installed zq-crash-client from a Linux build.
// A figure for the notes, never an assertion.
// Usage: node bench/npm_report_error_bench.js BUILD_DIR [ROUNDS]
//   BUILD_DIR: a Linux build (src/npm/package with its prebuilds, and
//   bin/zq_crash_config to write the reporter's configuration).

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [buildDir, roundsText = '10'] = process.argv.slice(2);
if (!buildDir) {
  console.error('usage: node bench/npm_report_error_bench.js BUILD_DIR [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText);
const packageDir = path.resolve(buildDir, 'src', 'npm', 'package');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zq_report_error_bench_'));

try {
  // The package's own reporter, its configuration in a copy of the folder.
  const native = path.join(root, 'prebuilds');
  fs.cpSync(path.join(packageDir, 'prebuilds', 'linux-x64'), native, { recursive: true });
  childProcess.execFileSync(path.resolve(buildDir, 'bin', 'zq_crash_config'),
    ['encrypt', '-', '-o', path.join(native, 'zq_crash_reporter_config.dat')],
    { input: JSON.stringify({ zq_crash_reporter: { app_name: 'ReportErrorBench' } }) });

  const probe = `
    const zq = require(${JSON.stringify(packageDir)});
    zq.install({ reporter: ${JSON.stringify(path.join(native, 'zq_crash_reporter'))} });
    const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
    const figures = { dumpWithoutCrash: [], reportError: [] };
    function deep(n, fn) { return n === 0 ? fn() : deep(n - 1, fn); }
    for (let i = 0; i < ${rounds}; ++i) {
      let at = process.hrtime.bigint();
      deep(20, () => zq.dumpWithoutCrash('bench'));
      figures.dumpWithoutCrash.push(ms(at));
      at = process.hrtime.bigint();
      deep(20, () => zq.reportError(new Error('bench')));
      figures.reportError.push(ms(at));
    }
    console.log(JSON.stringify(figures));`;
  const output = childProcess.execFileSync(process.execPath, ['-e', probe], {
    encoding: 'utf8', timeout: 600000,
    env: { PATH: process.env.PATH, HOME: root, TMPDIR: root, XDG_CONFIG_HOME: path.join(root, 'config'),
           XDG_CACHE_HOME: path.join(root, 'cache') },
  });
  const figures = JSON.parse(output.trim().split('\n').pop());
  console.log(`zq-crash-client in one node ${process.version} process, ${rounds} rounds, each call 20 frames deep:`);
  for (const [name, values] of Object.entries(figures)) {
    values.sort((a, b) => a - b);
    console.log(`  ${name}: median ${values[Math.floor(values.length / 2)].toFixed(1)} ms, ` +
                `min ${values[0].toFixed(1)}, max ${values[values.length - 1].toFixed(1)} (the event loop held)`);
  }
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
