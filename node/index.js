'use strict';
// vesk-audiotap for a Node.js parent: starts the tool, reads its event lines,
// hands its stream on as whole frames and reports every way it ends.

const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Readable } = require('stream');
const { StringDecoder } = require('string_decoder');
const { FrameAssembler } = require('./frames');

// How long stop() gives the tool to end before SIGKILL. The tool ends within
// a second; this is only for one that hangs.
const STOP_GRACE_MS = 5000;

// How long to wait for the rest of standard error once the tool has exited.
const STDERR_GRACE_MS = 500;

class AudioTapError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'AudioTapError';
    this.code = code;
  }
}

// `dir`, or inside an Electron app, whose JavaScript sits in the archive
// app.asar that cannot hold an executable, the matching folder of
// app.asar.unpacked, where the app's build puts what it unpacks.
function unpackedFolder(dir) {
  const parts = dir.split(path.sep);
  const archive = parts.lastIndexOf('app.asar');
  if (archive < 0) return dir;
  parts[archive] = 'app.asar.unpacked';
  return parts.join(path.sep);
}

// The tool this package carries for this machine, if it carries one:
// prebuilds/<platform>-<arch>/, on macOS the universal binary.
function prebuiltTool() {
  const folder = process.platform === 'darwin' ? 'darwin-universal' : `${process.platform}-${process.arch}`;
  const tool = path.join(unpackedFolder(__dirname), 'prebuilds', folder, 'vesk-audiotap');
  try {
    fs.accessSync(tool, fs.constants.X_OK);
    return tool;
  } catch (_) {
    return null;
  }
}

// options.binary, else VESK_AUDIOTAP, else the package's own tool, else the
// one on PATH (of options.env when given).
function toolPath(options) {
  return options.binary || process.env.VESK_AUDIOTAP || prebuiltTool() || 'vesk-audiotap';
}

function spawnTool(options, args) {
  const binary = toolPath(options);
  const child = spawn(binary, args, {
    env: options.env || process.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return { binary, child };
}

function spawnFailed(binary, err) {
  return new AudioTapError('spawn-failed', `Could not start ${binary}: ${err.message}`);
}

// The exit status as a shell reports it: 128 + the signal's number for a
// process ended by a signal.
function statusOf(code, signal) {
  if (code !== null) return code;
  return 128 + (os.constants.signals[signal] || 0);
}

// Calls onLine for each line of `stream` (ended by "\n"), then for an
// unfinished last line, then onEnd.
function readLines(stream, onLine, onEnd) {
  const decoder = new StringDecoder('utf8');
  let text = '';
  stream.on('data', (chunk) => {
    text += decoder.write(chunk);
    let newline;
    while ((newline = text.indexOf('\n')) >= 0) {
      const line = text.slice(0, newline);
      text = text.slice(newline + 1);
      onLine(line);
    }
  });
  stream.on('end', () => {
    text += decoder.end();
    if (text !== '') onLine(text);
    onEnd();
  });
}

function parseEvent(line) {
  try {
    const event = JSON.parse(line);
    if (event !== null && typeof event === 'object' && typeof event.event === 'string') {
      return event;
    }
  } catch (_) {
    // Not JSON: reported below as unexpected output.
  }
  return null;
}

function isCount(value) {
  return Number.isSafeInteger(value) && value > 0;
}

// An assembler for frames of `channels` channels, or null when no buffer
// can hold one frame.
function assemblerFor(channels) {
  try {
    return new FrameAssembler(channels);
  } catch (_) {
    return null;
  }
}

// The tool's capture options, one --name=value argument each. Values go as
// given: one the tool does not take ends it with an "arguments" error, which
// the format promise rejects with.
function captureArgs(options) {
  const args = [];
  const excluded = [...(options.excludeProcesses || [])];
  if (options.excludeSelf) excluded.push(process.pid);
  for (const pid of excluded) args.push(`--exclude-pid=${pid}`);
  for (const pid of options.includeProcesses || []) args.push(`--include-pid=${pid}`);
  if (options.sampleRate !== undefined) args.push(`--sample-rate=${options.sampleRate}`);
  if (options.channels !== undefined) args.push(`--channels=${options.channels}`);
  return args;
}

class Capture extends EventEmitter {
  constructor(options = {}) {
    super();
    const { binary, child } = spawnTool(options, captureArgs(options));
    this._binary = binary;
    this._child = child;
    this.pid = child.pid;

    this._promiseFormat();
    this._offerSamples();
    this._startEndingRecord();
    this._readStdout();
    this._readStderr();
    this._watchProcess();
  }

  // `format`: settled once, by the format line, by a report before it, or by
  // the ending.
  _promiseFormat() {
    this._channels = 0; // known once the format line is read
    this._formatSettled = false;
    this.format = new Promise((resolve, reject) => {
      this._resolveFormat = resolve;
      this._rejectFormat = reject;
    });
  }

  // `samples`: whole frames, cut from standard output only while the reader
  // asks for more.
  _offerSamples() {
    this._assembler = null;
    this._wanted = false; // samples asked for more and got none since
    this._pumping = false;
    this.samples = new Readable({
      objectMode: true,
      highWaterMark: 16,
      read: () => {
        this._wanted = true;
        this._pump();
      },
      destroy: (err, callback) => {
        // A reader that is gone ends the tool (status 0), as the protocol has it.
        this._child.stdout.destroy();
        callback(err);
      },
    });
  }

  // What the ending is made of, gathered as it comes: the error line, a stop
  // asked for, the exit, the end of standard error; and who waits for it.
  _startEndingRecord() {
    this._sawErrorLine = false;
    this._stopRequested = false;
    this._stopTimer = null;
    this._termSent = false;
    this._killedAfterStop = false;
    this._samplesEnded = false;
    this._exit = null; // {code, signal} once exited
    this._stderrEnded = false;
    this._graceTimer = null;
    this._done = false;
    this._doneError = null; // spawn failure: stop() rejects with it
    this._status = null;
    this._stopWaiters = [];
  }

  // Standard output stays paused until someone reads the samples and the
  // format says how to cut them; a full pipe makes the tool wait.
  _readStdout() {
    const stdout = this._child.stdout;
    stdout.on('readable', () => this._pump());
    stdout.on('end', () => this._endSamples());
    stdout.on('error', () => this._endSamples());
  }

  // Standard error: one event line at a time, until it ends.
  _readStderr() {
    const stderr = this._child.stderr;
    readLines(stderr, (line) => this._onLine(line), () => this._onStderrEnded());
    stderr.on('error', () => this._onStderrEnded());
  }

  _onStderrEnded() {
    this._stderrEnded = true;
    this._maybeFinish();
  }

  // The process: a start that fails, and its exit.
  _watchProcess() {
    this._child.on('error', (err) => this._onProcessError(err));
    this._child.on('exit', (code, signal) => this._onExit(code, signal));
  }

  _onProcessError(err) {
    if (this._exit !== null || this._done) return;
    if (this._child.pid === undefined) this._failToStart(spawnFailed(this._binary, err));
  }

  // The ending is known once standard error has ended too, or after a short
  // grace for it.
  _onExit(code, signal) {
    this._exit = { code, signal };
    if (this._stopTimer !== null) clearTimeout(this._stopTimer);
    if (!this._stderrEnded) {
      this._graceTimer = setTimeout(() => this._finish(), STDERR_GRACE_MS);
    }
    this._maybeFinish();
  }

  // Sends SIGTERM (once) and resolves with the exit status: 0 on a clean
  // stop, 1 after an error line, 128 + N for a tool ended by signal N.
  stop() {
    return new Promise((resolve, reject) => {
      if (this._done) {
        if (this._doneError) reject(this._doneError);
        else resolve(this._status);
        return;
      }
      this._stopWaiters.push({ resolve, reject });
      this._end();
    });
  }

  // Asks the tool to end (once): SIGTERM, then SIGKILL after the grace period.
  _end() {
    if (this._stopRequested || this._exit !== null || this._done) return;
    this._stopRequested = true;
    // A tool that never started has no process to signal: its spawn error,
    // still to come, settles this stop with "spawn-failed".
    if (this._child.pid === undefined) return;
    // After an error line the tool is ending by itself, with status 1.
    if (!this._sawErrorLine) {
      this._signal('SIGTERM');
      this._termSent = true;
    }
    this._stopTimer = setTimeout(() => {
      this._stopTimer = null;
      this._killedAfterStop = true;
      this._signal('SIGKILL');
    }, STOP_GRACE_MS);
  }

  // Signals the tool while it runs. Never without a process ID: with none,
  // ChildProcess.kill() reaches kill(0, ...), which signals this process's
  // whole group.
  _signal(signal) {
    if (this._child.pid === undefined || this._exit !== null) return;
    this._child.kill(signal);
  }

  _onLine(line) {
    // Late lines after the tool was given up on are not news any more.
    if (this._done) return;
    const event = parseEvent(line);
    const assembler = event !== null && event.event === 'format' && !this._formatSettled &&
      isCount(event.sampleRate) && isCount(event.channels) ? assemblerFor(event.channels) : null;
    if (assembler !== null) {
      this._channels = event.channels;
      this._assembler = assembler;
      this._formatSettled = true;
      this._resolveFormat({ sampleRate: event.sampleRate, channels: event.channels });
      this._pump();
    } else if (event !== null && event.event === 'error' && typeof event.code === 'string' &&
               typeof event.message === 'string' && !this._sawErrorLine) {
      this._sawErrorLine = true;
      this._report(new AudioTapError(event.code, event.message));
    } else {
      this._report(new AudioTapError('protocol', `Unexpected output from ${this._binary}: ${line}`));
      // A capture whose set-up cannot be read is abandoned.
      if (this._channels === 0) this._end();
    }
  }

  // Before the format: the format promise rejects. After it: an 'error' event.
  _report(err) {
    if (!this._formatSettled) {
      this._formatSettled = true;
      this._rejectFormat(err);
    } else if (this._channels !== 0) {
      this.emit('error', err);
    }
    // Otherwise the format has been rejected already: that was the report.
  }

  _pump() {
    if (this._pumping || this._assembler === null || !this._wanted) return;
    this._pumping = true;
    try {
      const stdout = this._child.stdout;
      let chunk;
      while (this._wanted && (chunk = stdout.read()) !== null) {
        const frames = this._assembler.push(chunk);
        if (frames !== null) this._wanted = this.samples.push(frames);
      }
    } finally {
      this._pumping = false;
    }
  }

  _endSamples() {
    if (this._samplesEnded) return;
    this._samplesEnded = true;
    // A last frame begun and never finished is dropped.
    this.samples.push(null);
  }

  _failToStart(err) {
    this._done = true;
    if (this._stopTimer !== null) clearTimeout(this._stopTimer);
    this._stopTimer = null;
    this._doneError = err;
    this._formatSettled = true;
    // A stop() asked for before the failure was known rejects with the same
    // error: that is the report, and the format's need not end the process
    // as an unhandled rejection.
    if (this._stopRequested) this.format.catch(() => {});
    this._rejectFormat(err);
    this._endSamples();
    for (const waiter of this._stopWaiters.splice(0)) waiter.reject(err);
  }

  _maybeFinish() {
    if (this._exit !== null && this._stderrEnded) this._finish();
  }

  _finish() {
    if (this._done) return;
    this._done = true;
    if (this._graceTimer !== null) clearTimeout(this._graceTimer);
    const { code, signal } = this._exit;
    this._status = statusOf(code, signal);

    const problem = this._undescribedEnding(code, signal);
    if (!this._formatSettled) {
      this._formatSettled = true;
      const stopped = new AudioTapError('stopped', 'The capture was stopped before it started.');
      // Nobody needs to hear of a stop they asked for.
      if (problem === null) this.format.catch(() => {});
      this._rejectFormat(problem || stopped);
    } else if (problem !== null && this._channels !== 0) {
      this.emit('error', problem);
    }
    if (this._channels === 0) {
      // No format, no frames: whatever reached standard output is dropped.
      this._child.stdout.destroy();
      this._endSamples();
    }
    this.emit('exit', code, signal);
    for (const waiter of this._stopWaiters.splice(0)) waiter.resolve(this._status);
  }

  // The error for an ending the protocol does not describe, or null.
  _undescribedEnding(code, signal) {
    const beforeFormat = this._channels === 0;
    if (signal !== null) {
      if (this._killedAfterStop) {
        // After an error line the tool was left to end by itself: no SIGTERM.
        const after = this._termSent ? 'SIGTERM' : 'stop() after its error line';
        return new AudioTapError('killed',
          `${this._binary} did not end within ${STOP_GRACE_MS / 1000} s of ${after} and was killed.`);
      }
      // A stop before the device started: the signal's default action.
      if (this._stopRequested && signal === 'SIGTERM') return null;
      return new AudioTapError('killed', `${this._binary} was ended by ${signal}.`);
    }
    if (beforeFormat) {
      if (this._sawErrorLine || this._formatSettled || (this._stopRequested && code === 0)) {
        return null;
      }
      return new AudioTapError('unexpected-exit',
        `${this._binary} ended with status ${code} before announcing a format.`);
    }
    if (code === 0 || (code === 1 && this._sawErrorLine)) return null;
    return new AudioTapError('unexpected-exit', `${this._binary} ended with status ${code}.`);
  }
}

function startCapture(options) {
  return new Capture(options);
}

// The identifiers of the applications taking microphone input right now.
function micUsers(options = {}) {
  return new Promise((resolve, reject) => {
    const { binary, child } = spawnTool(options, ['--mic-users']);
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      output += text;
    });
    child.stderr.resume();
    child.on('error', (err) => reject(spawnFailed(binary, err)));
    child.on('close', (code, signal) => {
      if (signal !== null) {
        reject(new AudioTapError('killed', `${binary} was ended by ${signal}.`));
        return;
      }
      if (code !== 0) {
        reject(new AudioTapError('unexpected-exit', `${binary} --mic-users ended with status ${code}.`));
        return;
      }
      const event = output.endsWith('\n') && output.indexOf('\n') === output.length - 1
        ? parseEvent(output.slice(0, -1))
        : null;
      if (event === null || event.event !== 'mic-users' || !Array.isArray(event.apps) ||
          !event.apps.every((app) => typeof app === 'string')) {
        reject(new AudioTapError('protocol', `Unexpected output from ${binary} --mic-users: ${output}`));
        return;
      }
      resolve(event.apps);
    });
  });
}

module.exports = { startCapture, micUsers, Capture, AudioTapError };
