'use strict';
// Whole frames from any split of the bytes.
const test = require('node:test');
const assert = require('node:assert');
const { FrameAssembler } = require('../frames');

// `frames` frames of `channels` channels, every sample distinct.
function stream(frames, channels) {
  const samples = Float32Array.from({ length: frames * channels }, (_, i) => i + 0.5);
  return { samples, bytes: Buffer.from(samples.buffer) };
}

// Feeds `chunks` and returns what came out, checking each piece is whole frames.
function assemble(channels, chunks) {
  const assembler = new FrameAssembler(channels);
  const out = [];
  for (const chunk of chunks) {
    const frames = assembler.push(chunk);
    if (frames === null) continue;
    assert.ok(frames instanceof Float32Array);
    assert.ok(frames.length > 0 && frames.length % channels === 0);
    out.push(...frames);
  }
  return { out: Float32Array.from(out), pending: assembler.pending };
}

// A copy at an odd offset of a larger buffer, as pooled buffers can be.
function misaligned(bytes) {
  const holder = Buffer.alloc(bytes.length + 3);
  bytes.copy(holder, 3);
  return holder.subarray(3);
}

for (const channels of [1, 2, 3, 6]) {
  test(`${channels} channel(s): every pair of cut points gives the same samples`, () => {
    const { samples, bytes } = stream(3, channels);
    for (let a = 0; a <= bytes.length; ++a) {
      for (let b = a; b <= bytes.length; ++b) {
        const chunks = [bytes.subarray(0, a), bytes.subarray(a, b), bytes.subarray(b)]
          .map(misaligned);
        const { out, pending } = assemble(channels, chunks);
        assert.deepStrictEqual(out, samples, `cut at ${a} and ${b}`);
        assert.strictEqual(pending, 0);
      }
    }
  });
}

test('one byte at a time', () => {
  const { samples, bytes } = stream(4, 2);
  const chunks = Array.from(bytes, (byte) => Buffer.from([byte]));
  assert.deepStrictEqual(assemble(2, chunks).out, samples);
});

test('a frame begun and not finished is held back', () => {
  const { samples, bytes } = stream(2, 2);
  const { out, pending } = assemble(2, [bytes.subarray(0, bytes.length - 5)]);
  assert.deepStrictEqual(out, samples.subarray(0, 2));
  assert.strictEqual(pending, 3);
});

test('frames do not share memory with the chunk they came from', () => {
  const { bytes } = stream(2, 2);
  const chunk = Buffer.from(bytes);
  const frames = new FrameAssembler(2).push(chunk);
  chunk.fill(0);
  assert.strictEqual(frames[3], 3.5);
});
