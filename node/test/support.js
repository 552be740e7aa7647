'use strict';
// What the package's tests share: the tools they run and bounded waits.
const path = require('path');
const { once } = require('events');
const { startCapture } = require('..');

const root = path.resolve(__dirname, '..', '..');

// The tool linked to the scripted fake audio layer (see coreaudio/fake/fake.h).
const fakeTool = process.env.VESK_AUDIOTAP_FAKE ? path.resolve(process.env.VESK_AUDIOTAP_FAKE) :
  path.join(root, 'build', 'release', 'tests', 'vesk-audiotap-fake');

// A stand-in for the tool that writes what a test chooses.
const standinTool = path.join(__dirname, 'fixtures', 'standin.js');

function fakeOptions(script) {
  return { binary: fakeTool, env: { ...process.env, VESK_FAKE_SCRIPT: JSON.stringify(script) } };
}

function standinOptions(steps, extraEnv = {}) {
  return {
    binary: standinTool,
    env: { ...process.env, STANDIN_STEPS: JSON.stringify(steps), ...extraEnv },
  };
}

// startCapture, with the tool killed when test `t` ends, should the test
// fail before the tool has ended.
function start(t, options) {
  const capture = startCapture(options);
  let ended = false;
  capture.once('exit', () => {
    ended = true;
  });
  t.after(() => {
    if (ended || capture.pid === undefined) return;
    capture.on('error', () => {});
    try {
      process.kill(capture.pid, 'SIGKILL');
    } catch (_) {
      // Gone already.
    }
  });
  return capture;
}

// `promise`, or a rejection naming `what` after `ms` milliseconds.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Resolves once `condition()` holds, checking every 10 ms.
function waitFor(condition, ms, what) {
  return within(new Promise((resolve) => {
    const check = () => (condition() ? resolve() : setTimeout(check, 10));
    check();
  }), ms, what);
}

// Reads chunks from `samples` until at least `count` samples have come, then
// pauses it. Resolves with the chunks.
function take(samples, count, ms = 10000) {
  const chunks = [];
  let total = 0;
  const done = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      chunks.push(chunk);
      total += chunk.length;
      if (total >= count) {
        samples.pause();
        samples.off('data', onData);
        samples.off('end', onEnd);
        resolve(chunks);
      }
    };
    const onEnd = () => reject(new Error(`the samples ended after ${total} of ${count}`));
    samples.on('data', onData);
    samples.once('end', onEnd);
    samples.resume();
  });
  return within(done, ms, `${count} samples`);
}

// Reads `samples` to its end. Resolves with the chunks.
function drain(samples, ms = 10000) {
  const chunks = [];
  samples.on('data', (chunk) => chunks.push(chunk));
  samples.resume();
  return within(once(samples, 'end').then(() => chunks), ms, 'the end of the samples');
}

// Resolves with [code, signal] once the tool has ended. (events.once would
// reject on the capture's 'error' events, which the tests want to see.)
function exited(capture) {
  return new Promise((resolve) => capture.once('exit', (...args) => resolve(args)));
}

// Every error a capture emits, kept for the test to look at.
function collectErrors(capture) {
  const errors = [];
  capture.on('error', (err) => errors.push(err));
  return errors;
}

function concat(chunks) {
  const out = new Float32Array(chunks.reduce((n, chunk) => n + chunk.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

module.exports = {
  root, fakeTool, standinTool, start, fakeOptions, standinOptions, within, waitFor, take, drain, exited, collectErrors,
  concat,
};
