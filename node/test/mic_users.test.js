'use strict';
// micUsers against the tool linked to the fake audio layer, and against a
// stand-in for answers the protocol does not have.
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const path = require('path');
const { micUsers, AudioTapError } = require('..');
const { fakeOptions, standinOptions, within } = require('./support');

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
