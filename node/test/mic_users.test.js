'use strict';
// micUsers against the tool linked to the fake audio layer, and against a
// stand-in for answers the protocol does not have.
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const path = require('path');
const { micUsers, AudioTapError } = require('..');
const fs = require('fs');
const { fakeOptions, standinOptions, within, waitFor } = require('./support');

const BOUND = { timeout: 30000 };

test('the applications taking microphone input, in the order the tool gives', BOUND, async () => {
  const cases = [
    [[], []],
    [[{ id: 0x101, piri: 1, pbid: 'org.example.Recorder' }, { id: 0x102, piri: 0, pbid: 'org.example.Idle' },
      { id: 0x103, piri: 1, pbid: 'firefox' }, { id: 0x104, piri: 1, pbid: 'firefox' }],
    ['org.example.Recorder', 'firefox', 'firefox']],
  ];
  for (const [processes, apps] of cases) {
    assert.deepStrictEqual(await within(micUsers(fakeOptions({ processes })), 10000, 'mic-users'), apps);
  }
});

const failures = [
  ['a line that is not the answer', [{ out: Buffer.from('{"event":"format"}\n').toString('hex') }, { exit: 0 }],
    'protocol'],
  ['an answer without its newline', [{ out: Buffer.from('{"event":"mic-users","apps":[]}').toString('hex') }, { exit: 0 }],
    'protocol'],
  ['apps that are not strings', [{ out: Buffer.from('{"event":"mic-users","apps":[1]}\n').toString('hex') }, { exit: 0 }],
    'protocol'],
  ['an exit status other than 0', [{ out: Buffer.from('{"event":"mic-users","apps":[]}\n').toString('hex') }, { exit: 2 }],
    'unexpected-exit'],
  ['death by a signal', [{ kill: 'SIGKILL' }], 'killed'],
];
for (const [name, steps, code] of failures) {
  test(`${name}: rejects with "${code}"`, BOUND, async () => {
    const err = await within(micUsers(standinOptions(steps)).then(() => null, (e) => e), 10000, name);
    assert.ok(err instanceof AudioTapError, `${err}`);
    assert.strictEqual(err.code, code);
  });
}

test('a tool that cannot be started: rejects with "spawn-failed"', BOUND, async () => {
  const err = await micUsers({ binary: path.join(os.tmpdir(), 'no-such-dir', 'vesk-audiotap') })
    .then(() => null, (e) => e);
  assert.ok(err instanceof AudioTapError);
  assert.strictEqual(err.code, 'spawn-failed');
});

// Whether process `pid` is gone (or only a zombie left for its parent).
function gone(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2] === 'Z';
  } catch (_) {
    return true;
  }
}

// A tool that hangs or floods: micUsers() settles within its bound, with a
// short message, and the tool is ended. `ready`: the stand-in has started
// (its process ID is in the file).
const misbehaving = [
  // name, steps, options (ready, controller), code, settled within (ms)
  ['a tool that never answers, with the default timeout', [], () => ({}), 'timeout', 8000],
  // Long enough for the stand-in to start on a loaded machine, shorter than the default.
  ['a tool that never answers, with a timeout of 2 s', [], () => ({ timeout: 2000 }), 'timeout', 4500],
  ['a tool that ignores SIGTERM and never answers', [], () => ({ timeout: 2000 }), 'timeout', 4500,
    { STANDIN_TERM: 'ignore' }],
  ['an abort while the tool runs', [], (ready, controller) => {
    ready.then(() => controller.abort());
    return { signal: controller.signal };
  }, 'aborted', 8000],
  ['a line of 8 MiB on standard output', [{ flood: 'out', bytes: 8 << 20 }], () => ({}), 'protocol', 8000],
  ['a second line after the answer', [{ out: Buffer.from('{"event":"mic-users","apps":[]}\nmore\n').toString('hex') }],
    () => ({}), 'protocol', 8000],
];
for (const [name, steps, makeOptions, code, bound, env = {}] of misbehaving) {
  test(`${name}: rejects with "${code}" and ends the tool`, BOUND, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
    const readyFile = path.join(dir, 'ready');
    let pid = null;
    t.after(() => {
      if (pid !== null && !gone(pid)) process.kill(pid, 'SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const ready = waitFor(() => fs.existsSync(readyFile) && fs.readFileSync(readyFile, 'utf8') !== '', 10000,
      'the stand-in to start').then(() => {
      pid = Number(fs.readFileSync(readyFile, 'utf8'));
    });
    const options = { ...standinOptions(steps, { STANDIN_READY: readyFile, ...env }),
      ...makeOptions(ready, new AbortController()) };
    const began = Date.now();
    const err = await within(micUsers(options).then(() => null, (e) => e), bound + 2000, name);
    assert.ok(err instanceof AudioTapError, `${err}`);
    assert.strictEqual(err.code, code, err.message);
    assert.ok(Date.now() - began < bound, `settled after ${Date.now() - began} ms`);
    assert.ok(err.message.length < 1000, `a message of ${err.message.length} characters`);
    await ready;
    await waitFor(() => gone(pid), 2000, 'the tool to be ended');
  });
}

test('a signal aborted already: rejects with "aborted" and starts nothing', BOUND, async () => {
  const controller = new AbortController();
  controller.abort();
  const err = await micUsers({ binary: '/nonexistent/vesk-audiotap', signal: controller.signal })
    .then(() => null, (e) => e);
  assert.ok(err instanceof AudioTapError, `${err}`);
  assert.strictEqual(err.code, 'aborted');
});

// A timeout past what a timer can hold (Node's timers fire at once beyond
// 2^31 - 1 ms) means no limit, not an immediate "timeout".
test('a timeout longer than a timer holds, or Infinity: waits for the answer', BOUND, async () => {
  for (const timeout of [2 ** 31, 1e10, Infinity]) {
    const apps = await within(micUsers({ ...fakeOptions({ processes: [] }), timeout })
      .catch((e) => `rejected: ${e.code} ${e.message}`), 10000, `timeout ${timeout}`);
    assert.deepStrictEqual(apps, [], `timeout ${timeout}`);
  }
});

// An option that is no AbortSignal is refused before anything is started,
// rather than failing later inside the package with the tool left running.
test('a signal that is no AbortSignal: rejects with a TypeError and starts nothing', BOUND, async () => {
  for (const signal of [{}, 'abort', { aborted: false }, 1]) {
    const err = await micUsers({ binary: '/nonexistent/vesk-audiotap', signal })
      .then(() => null, (e) => e);
    assert.ok(err instanceof TypeError, `${JSON.stringify(signal)}: ${err}`);
    // A tool started all the same fails to spawn on a later tick, and the
    // package's handling of that throws: the test fails with it.
    await new Promise((resolve) => setImmediate(resolve));
  }
});
