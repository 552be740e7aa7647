#!/usr/bin/env node
'use strict';
// The Node.js package's cost to its parent: CPU time of this process per
// second of 48 kHz stereo audio from the fake-linked tool, through
// startCapture beside a bare child_process reader that only counts bytes.
//
//   bench/node_package.js [--seconds N]
// Needs build/release/tests/vesk-audiotap-fake (or VESK_AUDIOTAP_FAKE).
const { spawn } = require('child_process');
const path = require('path');
const { startCapture } = require('../node');

const root = path.resolve(__dirname, '..');
const fake = process.env.VESK_AUDIOTAP_FAKE ||
  path.join(root, 'build', 'release', 'tests', 'vesk-audiotap-fake');
const at = process.argv.indexOf('--seconds');
const seconds = at > 0 ? Number(process.argv[at + 1]) : 10;
const env = { ...process.env, VESK_FAKE_SCRIPT: JSON.stringify({ io: { frames: 480, periodMs: 10 } }) };

function cpuMs(since) {
  const used = process.cpuUsage(since);
  return (used.user + used.system) / 1000;
}

async function withPackage() {
  const capture = startCapture({ binary: fake, env });
  const { channels } = await capture.format;
  let frames = 0;
  const start = process.cpuUsage();
  capture.samples.on('data', (samples) => {
    frames += samples.length / channels;
  });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const cpu = cpuMs(start);
  await capture.stop();
  return { cpu, frames };
}

async function bare() {
  const child = spawn(fake, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let bytes = 0;
  const start = process.cpuUsage();
  child.stdout.on('data', (chunk) => {
    bytes += chunk.length;
  });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const cpu = cpuMs(start);
  child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
  return { cpu, frames: bytes / 8 };
}

async function main() {
  const rows = [['bare child_process reader', await bare()], ['startCapture', await withPackage()]];
  console.log(`${seconds} s of 48 kHz stereo from the fake tool, 10 ms cycles`);
  for (const [name, { cpu, frames }] of rows) {
    const audio = frames / 48000;
    console.log(`${name.padEnd(28)} ${(cpu / audio).toFixed(2)} ms CPU per second of audio` +
      ` (${audio.toFixed(2)} s received)`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
