'use strict';
// What zq-crash-client costs a Node process at its start: the time of
// require() and of install(), and the resident memory they add, each round
// in a fresh node process. A figure for the notes, never an assertion.
// Usage: node bench/npm_install_bench.js BUILD_DIR [ROUNDS]
//   BUILD_DIR: a Linux build (src/npm/package, with the reporter in its
//   prebuilds/linux-x64/, which install() finds with no reporter option).

const childProcess = require('node:child_process');
const path = require('node:path');

const [buildDir, roundsText = '30'] = process.argv.slice(2);
if (!buildDir) {
  console.error('usage: node bench/npm_install_bench.js BUILD_DIR [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText);
const packageDir = path.resolve(buildDir, 'src', 'npm', 'package');

// Runs in the measured process: one JSON line of figures.
const probe = `
  const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
  // Resident KiB, and of them anonymous (the rest: pages of mapped files).
  const rollup = () => {
    const text = require('fs').readFileSync('/proc/self/smaps_rollup', 'utf8');
    return { rss: Number(/^Rss:\\s+(\\d+)/m.exec(text)[1]), anon: Number(/^Anonymous:\\s+(\\d+)/m.exec(text)[1]) };
  };
  rollup();
  const before = rollup();
  const rssBefore = process.memoryUsage.rss();
  let at = process.hrtime.bigint();
  const zq = require(${JSON.stringify(packageDir)});
  const requireMs = ms(at);
  at = process.hrtime.bigint();
  zq.install({ productName: 'Bench', version: '1.0.0', captureUncaughtExceptions: true });
  const installMs = ms(at);
  const rssAfter = process.memoryUsage.rss();
  const after = rollup();
  console.log(JSON.stringify({ requireMs, installMs, rssKiB: (rssAfter - rssBefore) / 1024,
                               anonKiB: after.anon - before.anon, fileKiB: (after.rss - after.anon) - (before.rss - before.anon) }));`;

const samples = [];
for (let i = 0; i < rounds; ++i) {
  const output = childProcess.execFileSync(process.execPath, ['-e', probe], { encoding: 'utf8', timeout: 30000 });
  samples.push(JSON.parse(output));
}

function summary(name, unit) {
  const values = samples.map((s) => s[name]).sort((a, b) => a - b);
  const median = values[Math.floor(values.length / 2)];
  return `${name}: median ${median.toFixed(2)} ${unit}, min ${values[0].toFixed(2)}, ` +
         `max ${values[values.length - 1].toFixed(2)}`;
}

console.log(`zq-crash-client in ${rounds} fresh node ${process.version} processes:`);
console.log(`  ${summary('requireMs', 'ms')}`);
console.log(`  ${summary('installMs', 'ms')}`);
const total = samples.map((s) => s.requireMs + s.installMs).sort((a, b) => a - b);
console.log(`  require + install: median ${total[Math.floor(total.length / 2)].toFixed(2)} ms (goal: under 5 ms)`);
console.log(`  ${summary('rssKiB', 'KiB')} resident added (goal: under 1024 KiB)`);
console.log(`    of which ${summary('anonKiB', 'KiB')} (allocated memory)`);
console.log(`    and ${summary('fileKiB', 'KiB')} (pages of mapped files: the addon, node's own code)`);
