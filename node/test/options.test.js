'use strict';
// The capture options of startCapture, end to end with the fake-linked tool:
// what reaches the tool, the format it announces, and a value it refuses.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { AudioTapError } = require('..');
const { start, fakeOptions, within, take, collectErrors } = require('./support');

const BOUND = { timeout: 30000 };

test('options reach the tool: processes by PID, its own tree, and the format it announces', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-options-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'calls.log');
  const options = fakeOptions({
    machine: [{ pid: 4242, ppid: 1, object: 0x300 }, { pid: process.pid, ppid: 1, object: 0x301 }],
    io: { frames: 480, periodMs: 5 },
  });
  options.env.VESK_FAKE_LOG = log;
  const capture = start(t, {
    ...options,
    excludeProcesses: [4242],
    excludeSelf: true,
    sampleRate: 16000,
    channels: 1,
  });
  const errors = collectErrors(capture);
  assert.deepStrictEqual(await within(capture.format, 10000, 'format'), { sampleRate: 16000, channels: 1 });
  const chunks = await take(capture.samples, 1600);
  assert.ok(chunks.every((chunk) => chunk instanceof Float32Array));
  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
  const calls = fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  // The parent's own tree (its process here) is left out with the one it named.
  const described = calls.find((call) => /(TapButExclude|MixdownOf)Processes$/.test(call.op));
  assert.deepStrictEqual(described, { op: 'monoGlobalTapButExcludeProcesses', excluded: [0x300, 0x301] });
  assert.deepStrictEqual(errors, []);
});

test('includeProcesses takes only those processes\' trees', BOUND, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-options-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'calls.log');
  const options = fakeOptions({
    machine: [{ pid: 4242, ppid: 1, object: 0x300 }, { pid: 4243, ppid: 4242, object: 0x301 }],
  });
  options.env.VESK_FAKE_LOG = log;
  const capture = start(t, { ...options, includeProcesses: [4242] });
  assert.deepStrictEqual(await within(capture.format, 10000, 'format'), { sampleRate: 48000, channels: 2 });
  assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
  const calls = fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  const described = calls.find((call) => /(TapButExclude|MixdownOf)Processes$/.test(call.op));
  assert.deepStrictEqual(described, { op: 'stereoMixdownOfProcesses', included: [0x300, 0x301] });
});

// A single PID, or any iterable of them, is what it names; a string is one
// PID, not a list of its digits (those would name processes 4, 2 and their
// trees: the first of them most of the machine).
const lists = [
  ['a string', { excludeProcesses: '4242' }, { op: 'stereoGlobalTapButExcludeProcesses', excluded: [0x300] }],
  ['a number', { includeProcesses: 4242 }, { op: 'stereoMixdownOfProcesses', included: [0x300] }],
  ['a Set', { excludeProcesses: new Set([4242, 4243]) },
    { op: 'stereoGlobalTapButExcludeProcesses', excluded: [0x300, 0x301] }],
];
for (const [kind, given, expected] of lists) {
  test(`PIDs given as ${kind} name those processes`, BOUND, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-options-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const log = path.join(dir, 'calls.log');
    const options = fakeOptions({
      machine: [
        { pid: 2, ppid: 1, object: 0x200 },
        { pid: 4, ppid: 1, object: 0x400 },
        { pid: 4242, ppid: 1, object: 0x300 },
        { pid: 4243, ppid: 1, object: 0x301 },
      ],
    });
    options.env.VESK_FAKE_LOG = log;
    const capture = start(t, { ...options, ...given });
    assert.deepStrictEqual(await within(capture.format, 10000, 'format'), { sampleRate: 48000, channels: 2 });
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 0);
    const calls = fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.deepStrictEqual(calls.find((call) => /(TapButExclude|MixdownOf)Processes$/.test(call.op)), expected);
  });
}

const refused = [
  [{ sampleRate: 16000.5 }, '--sample-rate=16000.5: the sample rate must be a whole number from 8000 to 192000'],
  [{ channels: 6 }, '--channels=6: the channel count must be 1 or 2'],
  [{ excludeProcesses: [-1] }, '--exclude-pid=-1: a process ID must be a whole number from 1 to 2147483647'],
];
for (const [given, message] of refused) {
  test(`a value the tool does not take (${JSON.stringify(given)}): the format rejects with "arguments"`, BOUND, async (t) => {
    const capture = start(t, { ...fakeOptions({}), ...given });
    const err = await within(capture.format.catch((e) => e), 10000, 'the rejection');
    assert.ok(err instanceof AudioTapError, `${err}`);
    assert.strictEqual(err.code, 'arguments');
    assert.strictEqual(err.message, message);
    assert.strictEqual(await within(capture.stop(), 5000, 'stop'), 1);
  });
}
