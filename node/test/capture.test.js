'use strict';
// startCapture against the tool linked to the fake audio layer, and against a
// stand-in for the endings and byte splits the fake cannot make.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const { once } = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { AudioTapError } = require('..');
const {
  fakeTool, start, fakeOptions, standinOptions, within, waitFor, take, drain, exited, collectErrors, concat,
} = require('./support');

const BOUND = { timeout: 30000 };
const FORMAT_LINE = '{"event":"format","sampleRate":48000,"channels":2}\n';

// The fake device's sample for `channel` of `frame` (coreaudio/fake/fake.h).
function fakeSample(frame, channel) {
  return (frame % 1048576) * 8 + channel;
}

// Checks that `samples` are the fake's frames from frame 0 on, with nothing
// lost, repeated or shifted between channels.
function assertFakeFrames(samples, channels) {
  assert.strictEqual(samples.length % channels, 0);
  for (let i = 0; i < samples.length; ++i) {
    const frame = Math.floor(i / channels);
    if (samples[i] !== fakeSample(frame, i % channels)) {
      assert.fail(`sample ${i} (frame ${frame}, channel ${i % channels}) is ${samples[i]}`);
    }
  }
}

async function expectRejection(promise, code, message) {
  const err = await within(promise.then(
    () => assert.fail('resolved'),
    (e) => e,
  ), 10000, `a ${code} rejection`);
  assert.ok(err instanceof AudioTapError, `${err}`);
  assert.strictEqual(err.code, code);
  if (message instanceof RegExp) assert.match(err.message, message);
  else if (message !== undefined) assert.strictEqual(err.message, message);
  return err;
}

test('a capture announces the format and hands on every frame, whole, until stop() ends it with 0', BOUND, async (t) => {
  const capture = start(t, fakeOptions({
    format: { sampleRate: 44100, channels: 3 },
    io: { frames: 7, periodMs: 1 },
  }));
  const errors = collectErrors(capture);
  const ended = exited(capture);
  assert.deepStrictEqual(await within(capture.format, 10000, 'format'),
    { sampleRate: 44100, channels: 3 });
  const before = await take(capture.samples, 3 * 2000);
  for (const chunk of before) assert.strictEqual(chunk.length % 3, 0);

  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
  assert.deepStrictEqual(await ended, [0, null]);
  const after = await drain(capture.samples);
  assertFakeFrames(concat(before.concat(after)), 3);
  assert.deepStrictEqual(errors, []);
  assert.strictEqual(await capture.stop(), 0, 'a second stop() answers the same');
});

// A parent that keeps reading has had the samples' end, every frame before
// it, by the time stop() answers.
test('for a reader that keeps reading, the samples end before stop() answers', BOUND, async (t) => {
  for (let run = 0; run < 5; ++run) {
    const capture = start(t, fakeOptions({ io: { frames: 480, periodMs: 1 } }));
    let frames = 0;
    let ended = false;
    capture.samples.on('data', (chunk) => { frames += chunk.length; });
    capture.samples.on('end', () => { ended = true; });
    await within(capture.format, 10000, 'format');
    await waitFor(() => frames > 0, 10000, 'frames');
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
    assert.ok(ended, `run ${run}: stop() answered before the samples ended`);
  }
});

const permission = 'Allow Vesk in System Settings > Privacy & Security > Screen & System Audio ' +
  'Recording (System Audio Recording Only), then try again. ';
const setUpFailures = [
  ['AudioHardwareCreateProcessTap', 'permission', `${permission}(2003332927)`],
  ['AudioObjectGetPropertyData', 'tap-failed', 'Could not read the system audio format (2003332927).'],
  ['AudioHardwareCreateAggregateDevice', 'tap-failed', 'Could not create the audio device (2003332927).'],
  ['AudioDeviceCreateIOProcIDWithBlock', 'tap-failed', 'Could not read the system audio (2003332927).'],
  ['AudioDeviceStart', 'tap-failed', 'Could not start the system audio (2003332927).'],
];
for (const [operation, code, message] of setUpFailures) {
  test(`${operation} failing: the format rejects with "${code}" and the tool's message`, BOUND, async (t) => {
    const capture = start(t, fakeOptions({ status: { [operation]: 2003332927 } }));
    const errors = collectErrors(capture);
    await expectRejection(capture.format, code, message);
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 1);
    assert.deepStrictEqual(await drain(capture.samples), []);
    assert.deepStrictEqual(errors, [], 'reported once, by the format');
  });
}

test('the audio system stopping during capture: one "tap-failed" error event, then status 1', BOUND, async (t) => {
  const capture = start(t, fakeOptions({ loseDeviceAfterCycles: 20, lostStatus: -6 }));
  const errors = collectErrors(capture);
  const ended = exited(capture);
  await within(capture.format, 10000, 'format');
  const samples = drain(capture.samples);
  assert.deepStrictEqual(await within(ended, 10000, 'exit'), [1, null]);
  assert.strictEqual(errors.length, 1);
  assert.ok(errors[0] instanceof AudioTapError);
  assert.strictEqual(errors[0].code, 'tap-failed');
  assert.strictEqual(errors[0].message, 'The system audio stopped (-6).');
  assertFakeFrames(concat(await samples), 2);
  assert.strictEqual(await capture.stop(), 1);
});

test('the tool killed by a signal: a "killed" error event; stop() answers 128 + N', BOUND, async (t) => {
  const capture = start(t, fakeOptions({}));
  const errors = collectErrors(capture);
  await within(capture.format, 10000, 'format');
  const ended = exited(capture);
  process.kill(capture.pid, 'SIGKILL');
  assert.deepStrictEqual(await within(ended, 5000, 'exit'), [null, 'SIGKILL']);
  assert.strictEqual(errors.length, 1);
  assert.strictEqual(errors[0].code, 'killed');
  assert.match(errors[0].message, /SIGKILL/);
  assert.strictEqual(await capture.stop(), 137);
});

test('a consumer that does not read pauses the pipe instead of buffering without bound', BOUND, async (t) => {
  // About 19 MB a second when nothing holds it back.
  const capture = start(t, fakeOptions({ io: { frames: 4800, periodMs: 2 } }));
  await within(capture.format, 10000, 'format');
  await take(capture.samples, 2 * 4800);
  // The stall: a second in which nobody reads.
  await new Promise((resolve) => setTimeout(resolve, 1000));

  // Everything held in this process comes out of a synchronous drain: no
  // pipe read can happen before it returns.
  let held = 0;
  for (let chunk; (chunk = capture.samples.read()) !== null;) held += chunk.byteLength;
  assert.ok(held < 4 * 1024 * 1024, `${held} bytes held in memory`);

  // Reading again gets the stream going again.
  await take(capture.samples, 2 * 48000);
  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
});

test('frames come whole however the bytes were split on the pipe', BOUND, async (t) => {
  for (const channels of [2, 3]) {
    const frameBytes = 4 * channels;
    const frames = 40;
    const expected = Float32Array.from({ length: frames * channels }, (_, i) => i - 100.25);
    const bytes = Buffer.from(expected.buffer);
    // Pieces of 1, 2, 3... bytes: the cuts fall at every offset within a frame.
    const steps = [{ err: `{"event":"format","sampleRate":16000,"channels":${channels}}\n` }];
    for (let at = 0, size = 1; at < bytes.length; at += size, size = size % (frameBytes + 1) + 1) {
      steps.push({ out: bytes.subarray(at, at + size).toString('hex') }, { pause: 2 });
    }
    const capture = start(t, standinOptions(steps));
    assert.deepStrictEqual(await within(capture.format, 10000, 'format'),
      { sampleRate: 16000, channels });
    const chunks = await take(capture.samples, expected.length);
    for (const chunk of chunks) assert.strictEqual(chunk.length % channels, 0);
    assert.deepStrictEqual(concat(chunks), expected);
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
  }
});

test('bytes that come before the format line are kept', BOUND, async (t) => {
  const expected = Float32Array.from([1, 2, 3, 4]);
  const capture = start(t, standinOptions([
    { out: Buffer.from(expected.buffer).toString('hex') }, { pause: 50 }, { err: FORMAT_LINE },
  ]));
  await within(capture.format, 10000, 'format');
  assert.deepStrictEqual(concat(await take(capture.samples, 4)), expected);
  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
});

// The two pipes end in either order, or one outlives the tool: every whole
// frame still comes, and the ending is the tool's.
const FIVE_FRAMES = Float32Array.from({ length: 10 }, (_, i) => i + 0.5);
const fiveFrames = Buffer.from(FIVE_FRAMES.buffer).toString('hex');
const pipeEndings = [
  // name, steps after the format line, read only after the exit, error codes, exit
  ['standard error closed first, the stream going on',
    [{ close: 'err' }, { pause: 50 }, { out: fiveFrames }, { pause: 50 }, { exit: 0 }], false, [], [0, null]],
  ['standard output closed first, then an error line',
    [{ out: fiveFrames }, { close: 'out' }, { pause: 50 },
      { err: '{"event":"error","code":"tap-failed","message":"No (5)."}\n' }, { exit: 1 }],
    false, ['tap-failed'], [1, null]],
  ['a last frame left unfinished, read after the exit', [{ out: `${fiveFrames}0000803f` }, { exit: 0 }], true, [],
    [0, null]],
  ['standard error held open past the exit by a child of the tool',
    [{ out: fiveFrames }, { hold: 'err' }, { exit: 0 }], false, [], [0, null]],
];
for (const [name, steps, late, codes, ending] of pipeEndings) {
  test(`pipes ending: ${name}`, BOUND, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
    const held = path.join(dir, 'held');
    t.after(() => {
      try {
        process.kill(Number(fs.readFileSync(held, 'utf8')), 'SIGKILL');
      } catch (_) {
        // No child left behind, or gone already.
      }
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const capture = start(t, standinOptions([{ err: FORMAT_LINE }, ...steps], { STANDIN_HELD: held }));
    const errors = collectErrors(capture);
    const ended = exited(capture);
    await within(capture.format, 10000, 'format');
    if (late) await within(ended, 10000, 'exit');
    const samples = drain(capture.samples);
    assert.deepStrictEqual(await within(ended, 10000, 'exit'), ending);
    assert.deepStrictEqual(concat(await samples), FIVE_FRAMES);
    assert.deepStrictEqual(errors.map((err) => err.code), codes);
    assert.strictEqual(await capture.stop(), ending[0]);
  });
}

// Endings before the format line: the format rejects, nothing is emitted.
const endingsBeforeFormat = [
  // The package stops a tool whose set-up it cannot read.
  ['output the protocol does not have', [{ err: 'W: something\n' }], {}, 'protocol', /W: something/, 0],
  ['an exit with no error line', [{ exit: 0 }], {}, 'unexpected-exit', /status 0 before/, 0],
  ['an error line, then status 1',
    [{ err: '{"event":"error","code":"tap-failed","message":"No (5)."}\n' }, { exit: 1 }], {},
    'tap-failed', 'No (5).', 1],
  ['an error line with a code of its own',
    [{ err: '{"event":"error","code":"other","message":"Odd (1)."}\n' }, { exit: 1 }], {},
    'other', 'Odd (1).', 1],
  ['death by a signal', [{ kill: 'SIGKILL' }], {}, 'killed', /SIGKILL/, 137],
];
for (const [name, steps, env, code, message, status] of endingsBeforeFormat) {
  test(`before the format, ${name}: the format rejects with "${code}"`, BOUND, async (t) => {
    const capture = start(t, standinOptions(steps, env));
    const errors = collectErrors(capture);
    const ended = exited(capture);
    await expectRejection(capture.format, code, message);
    await within(ended, 10000, 'exit');
    assert.strictEqual(await capture.stop(), status);
    assert.deepStrictEqual(await drain(capture.samples), []);
    assert.deepStrictEqual(errors, []);
  });
}

// Endings after the format line: an 'error' event for what the protocol
// does not describe, and nothing for what it does.
const endingsAfterFormat = [
  ['output the protocol does not have', [{ err: 'ALSA lib: oops\n' }, { exit: 0 }], 'protocol', /ALSA lib: oops/, 0],
  ['a second format line', [{ err: FORMAT_LINE }, { exit: 0 }], 'protocol', /format/, 0],
  ['an unfinished last line', [{ err: '{"event":' }, { exit: 0 }], 'protocol', /\{"event":$/, 0],
  ['an exit status with no error line', [{ exit: 1 }], 'unexpected-exit', /status 1\./, 1],
  ['death by a signal', [{ kill: 'SIGSEGV' }], 'killed', /SIGSEGV/, 139],
  ['an error line, then status 1',
    [{ err: '{"event":"error","code":"tap-failed","message":"Could not write the audio stream (5)."}\n' },
      { exit: 1 }],
    'tap-failed', 'Could not write the audio stream (5).', 1],
  ['status 0 (the parent or the reader gone)', [{ exit: 0 }], null, null, 0],
];
for (const [name, steps, code, message, status] of endingsAfterFormat) {
  test(`after the format, ${name}: ${code ? `an error event "${code}"` : 'no error event'}`, BOUND, async (t) => {
    const capture = start(t, standinOptions([{ err: FORMAT_LINE }, { pause: 50 }, ...steps]));
    const errors = collectErrors(capture);
    const ended = exited(capture);
    await within(capture.format, 10000, 'format');
    await within(ended, 10000, 'exit');
    assert.strictEqual(errors.length, code ? 1 : 0, errors.join('; '));
    if (code) {
      assert.ok(errors[0] instanceof AudioTapError);
      assert.strictEqual(errors[0].code, code);
      if (message instanceof RegExp) assert.match(errors[0].message, message);
      else assert.strictEqual(errors[0].message, message);
    }
    assert.strictEqual(await capture.stop(), status);
  });
}

test('stop() before the format: the format rejects with "stopped", stop() answers 0', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Ended by the signal (the tool before its device starts), or exiting on
  // it: a stop that was asked for, either way.
  for (const [term, status] of [['default', 0], ['exit', 0]]) {
    const ready = path.join(dir, term);
    const capture = start(t, standinOptions([], { STANDIN_TERM: term, STANDIN_READY: ready }));
    const errors = collectErrors(capture);
    await waitFor(() => fs.existsSync(ready), 10000, 'the stand-in to be ready');
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), status);
    await expectRejection(capture.format, 'stopped');
    assert.deepStrictEqual(errors, []);
  }
});

// A tool that does not end after stop() is killed after a grace period.
const notEnding = [
  ['a tool that ignores SIGTERM', [], { STANDIN_TERM: 'ignore' }, [], /within 5 s of SIGTERM/],
  // Left to end by itself, it is sent no SIGTERM (which would end it with 0).
  ['a tool that goes on after its error line',
    [{ err: '{"event":"error","code":"tap-failed","message":"No (5)."}\n' }], {}, ['tap-failed'],
    /within 5 s of stop\(\) after its error line/],
];
for (const [name, steps, env, before, message] of notEnding) {
  test(`${name} is killed after a grace period`, BOUND, async (t) => {
    const capture = start(t, standinOptions([{ err: FORMAT_LINE }, ...steps], env));
    const errors = collectErrors(capture);
    await within(capture.format, 10000, 'format');
    await waitFor(() => errors.length === before.length, 10000, 'the error line');
    assert.strictEqual(await within(capture.stop(), 10000, 'stop'), 137);
    assert.deepStrictEqual(errors.map((err) => err.code), [...before, 'killed']);
    assert.match(errors.at(-1).message, message);
  });
}

test('destroying the samples ends the tool as a reader that is gone', BOUND, async (t) => {
  const capture = start(t, fakeOptions({}));
  const errors = collectErrors(capture);
  const ended = exited(capture);
  await within(capture.format, 10000, 'format');
  await take(capture.samples, 2);
  capture.samples.destroy();
  assert.deepStrictEqual(await within(ended, 5000, 'exit'), [0, null]);
  assert.deepStrictEqual(errors, []);
});

test('a tool that cannot be started: the format and stop() reject with "spawn-failed"', BOUND, async (t) => {
  const capture = start(t, { binary: path.join(os.tmpdir(), 'no-such-dir', 'vesk-audiotap') });
  assert.strictEqual(capture.pid, undefined);
  await expectRejection(capture.format, 'spawn-failed', /ENOENT/);
  await expectRejection(capture.stop(), 'spawn-failed', /ENOENT/);
  assert.deepStrictEqual(await drain(capture.samples), []);
});

// A parent that calls stop() in the same tick as a start that fails: it runs
// as a process of its own, in a process group of its own, so that a signal
// sent to "its group" (kill(0, ...)) ends it and not the test runner.
test('stop() before a failed start is reported signals nobody and settles with "spawn-failed"', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const unexecutable = path.join(dir, 'vesk-audiotap');
  fs.writeFileSync(unexecutable, '#!/bin/sh\nexit 0\n', { mode: 0o644 });
  const parent = `
    const { startCapture } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    const capture = startCapture({ binary: process.argv[1] });
    const settled = (p) => p.then((v) => ['resolved', String(v)], (e) => [e.code, e.message]);
    Promise.all([settled(capture.stop()), settled(capture.format), settled(capture.stop())]).then((results) => {
      // Nothing may be left to run: a stop timer still pending would signal later.
      const timers = process.getActiveResourcesInfo().filter((r) => r === 'Timeout');
      console.log(JSON.stringify({ results, timers }));
    });`;
  for (const [name, binary, reason] of [
    ['a missing tool', path.join(dir, 'no-such-dir', 'vesk-audiotap'), /ENOENT/],
    ['a tool that is not executable', unexecutable, /EACCES/],
  ]) {
    const child = spawn(process.execPath, ['-e', parent, binary], {
      detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    t.after(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch (_) {
        // Gone already.
      }
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const [status, signal] = await within(once(child, 'close'), 10000, name);
    assert.deepStrictEqual([status, signal], [0, null], `${name}: the parent ended (${err})`);
    const { results, timers } = JSON.parse(out);
    assert.deepStrictEqual(results.map(([code]) => code), ['spawn-failed', 'spawn-failed', 'spawn-failed'], name);
    for (const [, message] of results) assert.match(message, reason, name);
    assert.deepStrictEqual(timers, [], `${name}: timers left`);
  }
});

// A parent of its own, so that the test runner's timers do not count: once
// stop() has answered, no timer of the capture is left to keep it running.
test('once stop() has answered, no timer of the capture is left', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const parent = `
    const { startCapture } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    const capture = startCapture(JSON.parse(process.argv[1]));
    capture.on('error', () => {});
    capture.samples.resume();
    const stop = () => capture.stop().then((status) => {
      const timers = process.getActiveResourcesInfo().filter((r) => r === 'Timeout');
      console.log(JSON.stringify({ status, timers }));
    });
    if (process.argv[2] === 'at-once') stop();
    else capture.format.then(stop, stop);`;
  const cases = [
    ['a clean stop', standinOptions([{ err: FORMAT_LINE }]), 'after-format', 0],
    ['a stop before the format', standinOptions([], { STANDIN_TERM: 'default' }), 'at-once', 0],
    ['an error line, then the stop', standinOptions([
      { err: '{"event":"error","code":"tap-failed","message":"No (5)."}\n' }, { pause: 50 }, { exit: 1 },
    ]), 'after-format', 1],
  ];
  for (const [name, options, when, status] of cases) {
    const child = spawn(process.execPath, ['-e', parent, JSON.stringify(options), when], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    t.after(() => child.kill('SIGKILL'));
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    assert.deepStrictEqual(await within(once(child, 'close'), 15000, name), [0, null], `${name}: ${err}`);
    assert.deepStrictEqual(JSON.parse(out), { status, timers: [] }, name);
  }
});

test('which tool runs, and with which environment', BOUND, async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-bin-'));
  fs.symlinkSync(fakeTool, path.join(bin, 'vesk-audiotap'));
  const saved = { ...process.env };
  t.after(() => {
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
    fs.rmSync(bin, { recursive: true, force: true });
  });
  const script = (rate) => JSON.stringify({ format: { sampleRate: rate } });
  const cases = [
    ['options.binary, with the parent\'s environment', { binary: fakeTool }, { VESK_FAKE_SCRIPT: script(22050) }, 22050],
    ['VESK_AUDIOTAP', { env: { ...process.env, VESK_FAKE_SCRIPT: script(32000) } }, { VESK_AUDIOTAP: fakeTool }, 32000],
    ['vesk-audiotap on the PATH of options.env',
      { env: { ...process.env, PATH: bin, VESK_FAKE_SCRIPT: script(8000) } }, { VESK_AUDIOTAP: '' }, 8000],
  ];
  for (const [name, options, parentEnv, rate] of cases) {
    Object.assign(process.env, parentEnv);
    const capture = start(t, options);
    const format = await within(capture.format, 10000, name);
    assert.strictEqual(format.sampleRate, rate, name);
    // Stopped at once: until its signal handling is in place the tool may be
    // ended by SIGTERM itself.
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
    for (const key of Object.keys(parentEnv)) delete process.env[key];
  }
});

// The package's own tool: a copy of the package with the fake tool as its
// prebuilt, plain and in an Electron app's layout (the JavaScript in
// app.asar, the tool only in app.asar.unpacked).
test('the package\'s own tool comes after options.binary and VESK_AUDIOTAP, before PATH', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-prebuilt-'));
  const saved = process.env.VESK_AUDIOTAP;
  t.after(() => {
    if (saved === undefined) delete process.env.VESK_AUDIOTAP;
    else process.env.VESK_AUDIOTAP = saved;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const folder = process.platform === 'darwin' ? 'darwin-universal' : `${process.platform}-${process.arch}`;
  const copyPackage = (to) => {
    fs.mkdirSync(to, { recursive: true });
    for (const file of ['index.js', 'frames.js', 'package.json']) {
      fs.copyFileSync(path.join(__dirname, '..', file), path.join(to, file));
    }
    return to;
  };
  const addTool = (pkg) => {
    fs.mkdirSync(path.join(pkg, 'prebuilds', folder), { recursive: true });
    fs.symlinkSync(fakeTool, path.join(pkg, 'prebuilds', folder, 'vesk-audiotap'));
  };
  const plain = copyPackage(path.join(dir, 'app', 'node_modules', 'vesk-audiotap'));
  addTool(plain);
  const electron = copyPackage(path.join(dir, 'resources', 'app.asar', 'node_modules', 'vesk-audiotap'));
  addTool(path.join(dir, 'resources', 'app.asar.unpacked', 'node_modules', 'vesk-audiotap'));

  const unexecutable = copyPackage(path.join(dir, 'unexecutable', 'node_modules', 'vesk-audiotap'));
  fs.mkdirSync(path.join(unexecutable, 'prebuilds', folder), { recursive: true });
  fs.copyFileSync(fakeTool, path.join(unexecutable, 'prebuilds', folder, 'vesk-audiotap'));
  fs.chmodSync(path.join(unexecutable, 'prebuilds', folder, 'vesk-audiotap'), 0o644);
  const other = path.join(dir, 'other-tool');
  fs.symlinkSync(fakeTool, other);
  const prebuilt = (pkg) => path.join(pkg, 'prebuilds', folder, 'vesk-audiotap');
  const unpacked = prebuilt(path.join(dir, 'resources', 'app.asar.unpacked', 'node_modules', 'vesk-audiotap'));
  const cases = [
    // name, package, options, VESK_AUDIOTAP, the program that must run
    ['the prebuilt, with no tool on PATH', plain, {}, undefined, prebuilt(plain)],
    ['the prebuilt in app.asar.unpacked', electron, {}, undefined, unpacked],
    ['VESK_AUDIOTAP before the prebuilt', plain, {}, other, other],
    ['options.binary before the prebuilt', plain, { binary: other }, undefined, other],
    ['PATH when the app.asar copy has no tool unpacked', copyPackage(path.join(dir, 'bare', 'app.asar', 'x')),
      { PATH: path.dirname(other) }, undefined, 'vesk-audiotap'],
    ['PATH when the prebuilt is not executable', unexecutable, { PATH: path.dirname(other) }, undefined, 'vesk-audiotap'],
  ];
  fs.symlinkSync(fakeTool, path.join(dir, 'vesk-audiotap'));
  let rate = 8000;
  for (const [name, pkg, { PATH = '/nonexistent', ...options }, variable, program] of cases) {
    if (variable === undefined) delete process.env.VESK_AUDIOTAP;
    else process.env.VESK_AUDIOTAP = variable;
    const { startCapture: startFrom } = require(pkg);
    rate += 1000;
    const env = { ...process.env, PATH, VESK_FAKE_SCRIPT: JSON.stringify({ format: { sampleRate: rate } }) };
    const capture = startFrom({ ...options, env });
    const format = await within(capture.format, 10000, name);
    assert.strictEqual(format.sampleRate, rate, name);
    // argv[0] is the program as the package named it.
    assert.strictEqual(fs.readFileSync(`/proc/${capture.pid}/cmdline`, 'utf8').split('\0')[0], program, name);
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0, name);
  }
});

// A parent that hears of a failed start from stop() alone: the format's
// rejection is the same news and must not end the parent as an unhandled
// rejection.
test('a parent that handles stop()\'s "spawn-failed" is not ended by the format\'s rejection', BOUND, async () => {
  const parent = `
    const { startCapture } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    startCapture({ binary: process.argv[1] }).stop().then(
      (status) => console.log('resolved', status), (err) => console.log(err.code));`;
  const child = spawn(process.execPath, ['-e', parent, path.join(os.tmpdir(), 'no-such-dir', 'vesk-audiotap')], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const [status, signal] = await within(once(child, 'close'), 10000, 'the parent to end');
  assert.deepStrictEqual([status, signal, out], [0, null, 'spawn-failed\n'], err);
});

test('a tool that ignores SIGTERM after output the protocol does not have is killed, without a stop()', BOUND,
  async (t) => {
    const capture = start(t, standinOptions([{ pause: 300 }, { err: 'W: something\n' }], { STANDIN_TERM: 'ignore' }));
    const errors = collectErrors(capture);
    const ended = exited(capture);
    await expectRejection(capture.format, 'protocol', /W: something/);
    // The grace period (5 s) and a wide margin.
    assert.deepStrictEqual(await within(ended, 20000, 'the abandoned tool to end'), [null, 'SIGKILL']);
    assert.strictEqual(await capture.stop(), 137);
    assert.deepStrictEqual(errors, []);
  });

test('a format line whose frame no buffer can hold: the format rejects with "protocol"', BOUND, async (t) => {
  const capture = start(t, standinOptions([
    { err: `{"event":"format","sampleRate":48000,"channels":${Number.MAX_SAFE_INTEGER}}\n` },
  ]));
  const errors = collectErrors(capture);
  await expectRejection(capture.format, 'protocol', /channels/);
  assert.strictEqual(await within(capture.stop(), 10000, 'stop'), 0);
  assert.deepStrictEqual(errors, []);
});

// Standard error that never ends its line: a protocol fault with a short
// message, and nothing of it kept; before the format it ends the capture,
// after it the capture goes on.
const floods = [
  // name, steps, the format's code (or null: it resolves), the error events' codes, stop()'s answer
  ['a line of 8 MiB before the format', [{ flood: 'err', bytes: 8 << 20 }], 'protocol', [], 0],
  ['a line of 8 MiB after the format', [{ err: FORMAT_LINE }, { flood: 'err', bytes: 8 << 20 }, { err: '\n' }],
    null, ['protocol'], 0],
];
for (const [name, steps, formatCode, codes, status] of floods) {
  test(`${name}: one short "protocol" report`, BOUND, async (t) => {
    const capture = start(t, standinOptions(steps));
    const errors = collectErrors(capture);
    if (formatCode === null) {
      await within(capture.format, 10000, 'format');
      await waitFor(() => errors.length === codes.length, 10000, 'the error event');
    } else {
      const err = await expectRejection(capture.format, formatCode);
      assert.ok(err.message.length < 1000, `a message of ${err.message.length} characters`);
    }
    assert.strictEqual(await within(capture.stop(), 10000, 'stop'), status);
    assert.deepStrictEqual(errors.map((err) => err.code), codes);
    for (const err of errors) assert.ok(err.message.length < 1000, `a message of ${err.message.length} characters`);
  });
}

// Runs `script` as a parent of its own (the package is `pkg` in it) and
// returns what it printed as JSON; it must end with status 0.
async function runParent(t, script, args, name) {
  const child = spawn(process.execPath, ['-e', `const pkg = require(${JSON.stringify(path.resolve(__dirname, '..'))});\n${script}`,
    ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  assert.deepStrictEqual(await within(once(child, 'close'), 15000, name), [0, null], `${name}: ${err}`);
  return JSON.parse(out);
}

// An 'error' listener that throws (its exception is the parent's to handle)
// keeps neither stop() from answering nor 'exit' from being emitted.
test('an \'error\' listener that throws: stop() answers and \'exit\' is emitted all the same', BOUND, async (t) => {
  const parent = `
    const seen = { thrown: 0, exit: null, status: null };
    process.on('uncaughtException', (e) => { if (e.message === 'listener') seen.thrown += 1; else throw e; });
    const capture = pkg.startCapture(JSON.parse(process.argv[1]));
    capture.on('error', () => { throw new Error('listener'); });
    capture.on('exit', (code, signal) => { seen.exit = [code, signal]; });
    capture.samples.resume();
    capture.format.then(() => capture.stop()).then((status) => {
      seen.status = status;
      setImmediate(() => console.log(JSON.stringify(seen)));
    });`;
  const cases = [
    // name, steps, env, exit, status
    ['an error line, then exit 1', [{ err: FORMAT_LINE }, { pause: 100 },
      { err: '{"event":"error","code":"tap-failed","message":"No (5)."}\n' }, { pause: 50 }, { exit: 1 }],
    { STANDIN_TERM: 'ignore' }, [1, null], 1],
    ['killed by a signal', [{ err: FORMAT_LINE }, { pause: 100 }, { kill: 'SIGKILL' }],
      { STANDIN_TERM: 'ignore' }, [null, 'SIGKILL'], 137],
  ];
  for (const [name, steps, env, exit, status] of cases) {
    const seen = await runParent(t, parent, [JSON.stringify(standinOptions(steps, env))], name);
    assert.deepStrictEqual(seen, { thrown: 1, exit, status }, name);
  }
});

// The format's rejection and 'error' are two channels: a parent that
// listens to 'error' and 'exit' alone is not ended by the format's rejection.
test('a parent that does not await the format is not ended by its rejection', BOUND, async (t) => {
  const parent = `
    const capture = pkg.startCapture(JSON.parse(process.argv[1]));
    capture.on('error', () => {});
    capture.on('exit', (code) => setTimeout(() => console.log(JSON.stringify({ code })), 50));`;
  const steps = [{ err: '{"event":"error","code":"permission","message":"No (-1)."}\n' }, { exit: 1 }];
  assert.deepStrictEqual(await runParent(t, parent, [JSON.stringify(standinOptions(steps))], 'parent'), { code: 1 });
});

// A tool the package cannot run: the message says where it looked and why
// each place was passed over, with the fix where one is known.
test('a failed lookup says which paths were tried and why each was passed over', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-lookup-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const saved = process.env.VESK_AUDIOTAP;
  delete process.env.VESK_AUDIOTAP;
  t.after(() => {
    if (saved !== undefined) process.env.VESK_AUDIOTAP = saved;
  });
  const folder = `${process.platform}-${process.arch}`;
  const copyPackage = (to) => {
    fs.mkdirSync(to, { recursive: true });
    for (const file of ['index.js', 'frames.js', 'package.json']) {
      fs.copyFileSync(path.join(__dirname, '..', file), path.join(to, file));
    }
    return to;
  };
  const asar = copyPackage(path.join(dir, 'resources', 'app.asar', 'node_modules', 'vesk-audiotap'));
  const modeless = copyPackage(path.join(dir, 'modeless', 'vesk-audiotap'));
  fs.mkdirSync(path.join(modeless, 'prebuilds', folder), { recursive: true });
  fs.copyFileSync(fakeTool, path.join(modeless, 'prebuilds', folder, 'vesk-audiotap'));
  fs.chmodSync(path.join(modeless, 'prebuilds', folder, 'vesk-audiotap'), 0o644);
  const otherPlatform = copyPackage(path.join(dir, 'other-platform', 'vesk-audiotap'));
  fs.mkdirSync(path.join(otherPlatform, 'prebuilds', 'darwin-universal'), { recursive: true });
  const cases = [
    // name, package, what the message must say
    ['an app.asar without its tool unpacked', asar, [
      path.join(dir, 'resources', 'app.asar.unpacked', 'node_modules', 'vesk-audiotap', 'prebuilds', folder, 'vesk-audiotap'),
      /did not unpack it from app\.asar: add "asarUnpack": \["\*\*\/node_modules\/vesk-audiotap\/prebuilds\/\*\*"\]/]],
    ['a prebuilt without its execute bit', modeless, [
      path.join(modeless, 'prebuilds', folder, 'vesk-audiotap'), /no execute permission \(mode 644;.*chmod \+x/]],
    ['a platform the package carries no tool for', otherPlatform, [
      `carries no tool for ${folder} (it carries darwin-universal)`]],
  ];
  for (const [name, pkg, says] of cases) {
    const { startCapture: startFrom } = require(pkg);
    const capture = startFrom({ env: { ...process.env, PATH: path.join(dir, 'empty') } });
    // The copy's own AudioTapError class: compared by its code.
    const err = await within(capture.format.then(() => null, (e) => e), 10000, name);
    assert.strictEqual(err && err.code, 'spawn-failed', `${name}: ${err}`);
    for (const part of [...says, `vesk-audiotap on PATH (${path.join(dir, 'empty')}): not found`]) {
      if (typeof part === 'string') assert.ok(err.message.includes(part), `${name}: ${err.message}`);
      else assert.match(err.message, part, name);
    }
  }
});
