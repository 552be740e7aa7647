'use strict';
// The package with the real tool on a private sound server, which the test
// starts itself (scripts/soundserver), while a tone plays and a recorder
// takes the microphone.
//   VESK_AUDIOTAP_REAL   the tool (default: build/release/vesk-audiotap)
//   VESK_SOUND_CLIENT    the tests' sound client (default: its release build)
//   VESK_SOUND_SERVER    pulseaudio (default) or pipewire
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { micUsers } = require('..');
const { root, start, within, take, exited, collectErrors, concat } = require('./support');

const tool = process.env.VESK_AUDIOTAP_REAL || path.join(root, 'build', 'release', 'vesk-audiotap');
const client = process.env.VESK_SOUND_CLIENT ||
  path.join(root, 'build', 'release', 'tests', 'e2e', 'vesk_e2e_sound_client');
const kind = process.env.VESK_SOUND_SERVER || 'pulseaudio';
const soundserver = path.join(root, 'scripts', 'soundserver');
// Run by hand without a build, the test is skipped; named, the tools must exist.
const missing = process.env.VESK_AUDIOTAP_REAL ? [] : [tool, client].filter((file) => !fs.existsSync(file));

// The environment that reaches the private server: ours plus DIR/env.
function serverEnv(dir) {
  const text = execFileSync('bash', ['-c', '. "$1" && env -0', 'env', path.join(dir, 'env')]);
  const env = {};
  for (const entry of text.toString().split('\0')) {
    const at = entry.indexOf('=');
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  return env;
}

// Spawns the sound client, ended when the test ends.
function soundClient(t, args, env) {
  const child = spawn(client, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  return child;
}

function untilReady(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('ready\n')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the recorder ended with ${code}`)));
  });
}

test(`the real tool on a private ${kind} server`, {
  timeout: 120000,
  skip: missing.length > 0 ? `not built: ${missing.join(', ')}` : false,
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-server-'));
  t.after(() => {
    execFileSync(soundserver, ['stop', dir], { stdio: 'inherit' });
    fs.rmSync(dir, { recursive: true, force: true });
  });
  execFileSync(soundserver, ['start', kind, dir], { stdio: 'inherit', timeout: 60000 });
  const env = serverEnv(dir);

  const recorder = soundClient(t, ['record', '--device', 'mic', '--app-id', 'org.example.Notes'], env);
  await within(untilReady(recorder), 20000, 'the recorder');
  assert.deepStrictEqual(await within(micUsers({ binary: tool, env }), 10000, 'mic-users'),
    ['org.example.Notes']);

  soundClient(t, ['play', '--freq', '440', '--amp', '0.5', '--seconds', '60'], env);
  const capture = start(t, { binary: tool, env });
  const errors = collectErrors(capture);
  const ended = exited(capture);
  assert.deepStrictEqual(await within(capture.format, 20000, 'format'), { sampleRate: 48000, channels: 2 });

  // The tone, at its level, in both channels, for half a second on end.
  let peak = [0, 0];
  const deadline = Date.now() + 20000;
  for (let heard = 0; heard < 24000 && Date.now() < deadline;) {
    const block = concat(await take(capture.samples, 2 * 4800, 20000));
    peak = [0, 0];
    for (let i = 0; i < block.length; ++i) peak[i % 2] = Math.max(peak[i % 2], Math.abs(block[i]));
    heard = peak.every((p) => p > 0.4 && p < 0.6) ? heard + block.length / 2 : 0;
  }
  assert.ok(peak.every((p) => p > 0.4 && p < 0.6), `peaks ${peak}`);

  capture.samples.resume();
  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
  assert.deepStrictEqual(await ended, [0, null]);
  assert.deepStrictEqual(errors, []);
});
