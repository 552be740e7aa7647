'use strict';
// vesk-audiotap for a Node.js parent: starts the tool, reads its event lines,
// hands its stream on as whole frames and reports every way it ends.

const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Readable } = require('stream');
const { FrameAssembler } = require('./frames');

// How long stop() gives the tool to end before SIGKILL. The tool ends within
// a second; this is only for one that hangs.
const STOP_GRACE_MS = 5000;

// How long to wait for the rest of standard error once the tool has exited.
const STDERR_GRACE_MS = 500;

// How long micUsers() waits for its answer by default; the tool answers
// within three seconds even when the sound server does not.
const MIC_USERS_TIMEOUT_MS = 5000;

// The longest delay a timer holds: beyond it Node fires the timer at once.
const MAX_TIMER_MS = 2 ** 31 - 1;

// The longest line kept: far longer than any line of the protocol (an event
// line, or a mic-users answer naming thousands of apps). A longer one is
// output the protocol does not have; its bytes past this are not kept.
const MAX_LINE_BYTES = 1024 * 1024;

// How much of unexpected output an error message quotes.
const EXCERPT_CHARS = 200;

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

const UNPACK_HINT = 'the app\'s build did not unpack it from app.asar: add ' +
  '"asarUnpack": ["**/node_modules/vesk-audiotap/prebuilds/**"] (electron-builder) or ' +
  'packagerConfig.asar.unpack (Electron Forge)';

// Why the prebuilt `tool` cannot be run, from the error of its access check.
function whyNotRunnable(tool, err, inArchive, folder) {
  if (err.code === 'ENOENT') {
    if (inArchive) return `not there: ${UNPACK_HINT}`;
    let carried = [];
    try {
      carried = fs.readdirSync(path.join(__dirname, 'prebuilds'));
    } catch (_) {
      // None at all.
    }
    if (!carried.includes(folder)) {
      return `not there: the package carries no tool for ${folder} (it carries ${carried.join(', ') || 'none'})`;
    }
    return 'not there';
  }
  if (err.code === 'EACCES') {
    let mode = null;
    try {
      mode = fs.statSync(tool).mode;
    } catch (_) {
      // Reported as it is below.
    }
    if (mode !== null && (mode & 0o111) === 0) {
      return `not executable: it has no execute permission (mode ${(mode & 0o777).toString(8)}; ` +
        'the package was unpacked without its file modes; chmod +x restores it)';
    }
    if (mode !== null) {
      return 'not executable here: its file system does not let programs run (mounted noexec?); ' +
        'install the app where programs may run';
    }
  }
  return err.message;
}

// The tool this package carries for this machine, if it can run:
// prebuilds/<platform>-<arch>/, on macOS the universal binary. Why not goes
// into `tried`.
function prebuiltTool(tried) {
  const folder = process.platform === 'darwin' ? 'darwin-universal' : `${process.platform}-${process.arch}`;
  const unpacked = unpackedFolder(__dirname);
  const tool = path.join(unpacked, 'prebuilds', folder, 'vesk-audiotap');
  try {
    fs.accessSync(tool, fs.constants.X_OK);
    return tool;
  } catch (err) {
    tried.push(`${tool}: ${whyNotRunnable(tool, err, unpacked !== __dirname, folder)}`);
    return null;
  }
}

// options.binary, else VESK_AUDIOTAP, else the package's own tool, else the
// one on PATH (of options.env when given). `tried`: the places passed over,
// each with why.
function findTool(options) {
  const tried = [];
  const binary = options.binary || process.env.VESK_AUDIOTAP || prebuiltTool(tried) || 'vesk-audiotap';
  return { binary, tried };
}

function spawnTool(options, args) {
  const { binary, tried } = findTool(options);
  const env = options.env || process.env;
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  return { binary, child, tried, searchPath: env.PATH };
}

// The error of a tool that could not be started, with where it was looked
// for when the package chose it.
function spawnFailed({ binary, tried, searchPath }, err) {
  let message = `Could not start ${binary}: ${err.message}`;
  if (tried.length > 0) {
    const onPath = `${binary} on PATH (${searchPath || 'unset'}): ` +
      (err.code === 'ENOENT' ? 'not found' : err.message);
    message += `. Looked for the tool at: ${[...tried, onPath].join('; ')}`;
  }
  return new AudioTapError('spawn-failed', message);
}

// The start of `text`, for an error message.
function excerpt(text) {
  return text.length > EXCERPT_CHARS ? `${text.slice(0, EXCERPT_CHARS)}...` : text;
}

// The exit status as a shell reports it: 128 + the signal's number for a
// process ended by a signal.
function statusOf(code, signal) {
  if (code !== null) return code;
  return 128 + (os.constants.signals[signal] || 0);
}

// Calls onLine(line, true) for each line of `stream` (ended by "\n"), then
// onLine(line, false) for an unfinished last line, then onEnd. A line longer
// than MAX_LINE_BYTES is not kept: onTooLong gets its start, and the rest of
// it, up to its newline, is passed over.
function readLines(stream, onLine, onTooLong, onEnd) {
  let parts = [];
  let size = 0;
  let skipping = false;
  const text = () => Buffer.concat(parts, size).toString('utf8');
  stream.on('data', (chunk) => {
    for (let at = 0; at < chunk.length;) {
      const newline = chunk.indexOf(10, at);
      const end = newline < 0 ? chunk.length : newline;
      if (!skipping) {
        if (size + (end - at) > MAX_LINE_BYTES) {
          parts.push(chunk.subarray(at, at + Math.min(end - at, EXCERPT_CHARS * 4)));
          size += Math.min(end - at, EXCERPT_CHARS * 4);
          const start = text();
          parts = [];
          size = 0;
          skipping = true;
          onTooLong(start);
        } else {
          parts.push(chunk.subarray(at, end));
          size += end - at;
        }
      }
      if (newline < 0) break;
      if (!skipping) {
        const line = text();
        parts = [];
        size = 0;
        onLine(line, true);
      }
      skipping = false;
      at = newline + 1;
    }
  });
  stream.on('end', () => {
    if (!skipping && size > 0) onLine(text(), false);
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

// The PIDs of a process option: an array or any other iterable of them, or
// one PID alone (a string too: one PID, not its digits one by one).
function pidList(value) {
  if (value === undefined || value === null) return [];
  if (typeof value !== 'string' && typeof value[Symbol.iterator] === 'function') return [...value];
  return [value];
}

// The tool's capture options, one --name=value argument each. Values go as
// given: one the tool does not take ends it with an "arguments" error, which
// the format promise rejects with.
function captureArgs(options) {
  const args = [];
  const excluded = pidList(options.excludeProcesses);
  if (options.excludeSelf) excluded.push(process.pid);
  for (const pid of excluded) args.push(`--exclude-pid=${pid}`);
  for (const pid of pidList(options.includeProcesses)) args.push(`--include-pid=${pid}`);
  if (options.sampleRate !== undefined) args.push(`--sample-rate=${options.sampleRate}`);
  if (options.channels !== undefined) args.push(`--channels=${options.channels}`);
  return args;
}

class Capture extends EventEmitter {
  constructor(options = {}) {
    super();
    this._started = spawnTool(options, captureArgs(options));
    const { binary, child } = this._started;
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
  // the ending. Its rejection is the report of a capture that did not start,
  // for whoever awaits it; a parent that does not (one that listens to
  // 'error' and 'exit' alone) is not ended by it as an unhandled rejection.
  _promiseFormat() {
    this._channels = 0; // known once the format line is read
    this._formatSettled = false;
    this.format = new Promise((resolve, reject) => {
      this._resolveFormat = resolve;
      this._rejectFormat = reject;
    });
    this.format.catch(() => {});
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
    readLines(stderr, (line) => this._onLine(line), (start) => this._onLineTooLong(start),
      () => this._onStderrEnded());
    stderr.on('error', () => this._onStderrEnded());
  }

  _onLineTooLong(start) {
    if (this._done) return;
    this._unexpectedOutput(`a line longer than ${MAX_LINE_BYTES} bytes: ${excerpt(start)}`);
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
    if (this._child.pid === undefined) this._failToStart(spawnFailed(this._started, err));
  }

  // The ending is known once standard error has ended too (and, for a
  // reader that keeps reading, the samples), or after a short grace for them.
  _onExit(code, signal) {
    this._exit = { code, signal };
    if (this._stopTimer !== null) clearTimeout(this._stopTimer);
    this._maybeFinish();
    if (!this._done) this._graceTimer = setTimeout(() => this._finish(), STDERR_GRACE_MS);
  }

  // Sends SIGTERM (once) and resolves with the exit status: 0 on a clean
  // stop (also one before the format, where the tool ends by the signal
  // itself), 1 after an error line, 128 + N for a tool ended by signal N.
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
      this._unexpectedOutput(excerpt(line));
    }
  }

  _unexpectedOutput(what) {
    this._report(new AudioTapError('protocol', `Unexpected output from ${this._binary}: ${what}`));
    // A capture whose set-up cannot be read is abandoned.
    if (this._channels === 0) this._end();
  }

  // Before the format: the format promise rejects. After it: an 'error' event.
  _report(err) {
    if (!this._formatSettled) {
      this._formatSettled = true;
      this._rejectFormat(err);
    } else if (this._channels !== 0) {
      this._emitLater('error', err);
    }
    // Otherwise the format has been rejected already: that was the report.
  }

  // Events go out on a tick of their own, after the capture's state is
  // settled: a listener that throws then leaves nothing half done (stop()
  // answered, the 'exit' that follows still emitted on its own tick).
  _emitLater(name, ...args) {
    process.nextTick(() => this.emit(name, ...args));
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
    this._maybeFinish();
  }

  _failToStart(err) {
    this._done = true;
    if (this._stopTimer !== null) clearTimeout(this._stopTimer);
    this._stopTimer = null;
    this._doneError = err;
    this._formatSettled = true;
    this._rejectFormat(err);
    this._endSamples();
    for (const waiter of this._stopWaiters.splice(0)) waiter.reject(err);
  }

  // A reader that waits for more (and has a format to cut frames by) sees
  // the samples end before stop() answers; one that has paused gets the rest,
  // and the end, whenever it reads again.
  _maybeFinish() {
    const samplesDone = this._samplesEnded || !this._wanted || this._channels === 0;
    if (this._exit !== null && this._stderrEnded && samplesDone) this._finish();
  }

  _finish() {
    if (this._done) return;
    this._done = true;
    if (this._graceTimer !== null) clearTimeout(this._graceTimer);
    const { code, signal } = this._exit;
    // A tool stopped during its set-up ends by the SIGTERM's default action:
    // a stop all the same.
    const stoppedInSetUp = this._termSent && !this._killedAfterStop && signal === 'SIGTERM';
    this._status = stoppedInSetUp ? 0 : statusOf(code, signal);
    // Whatever comes on standard error now (from a process that inherited it)
    // is not read any more.
    this._child.stderr.destroy();

    const problem = this._undescribedEnding(code, signal);
    if (!this._formatSettled) {
      this._formatSettled = true;
      const stopped = new AudioTapError('stopped', 'The capture was stopped before it started.');
      this._rejectFormat(problem || stopped);
    } else if (problem !== null && this._channels !== 0) {
      this._emitLater('error', problem);
    }
    if (this._channels === 0) {
      // No format, no frames: whatever reached standard output is dropped.
      this._child.stdout.destroy();
      this._endSamples();
    }
    for (const waiter of this._stopWaiters.splice(0)) waiter.resolve(this._status);
    this._emitLater('exit', code, signal);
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
// Rejects, and ends the tool, when it has not answered within
// options.timeout milliseconds or options.signal is aborted first.
function micUsers(options = {}) {
  return new Promise((resolve, reject) => {
    const timeoutMs = options.timeout === undefined ? MIC_USERS_TIMEOUT_MS : options.timeout;
    if (typeof timeoutMs !== 'number' || !(timeoutMs > 0)) {
      reject(new RangeError(`options.timeout must be a positive number of milliseconds, not ${timeoutMs}`));
      return;
    }
    const { signal } = options;
    // An AbortSignal, or one of another realm or a polyfill: one that can be listened to.
    if (signal !== undefined && (signal === null || typeof signal !== 'object' ||
        typeof signal.addEventListener !== 'function' || typeof signal.removeEventListener !== 'function')) {
      reject(new TypeError(`options.signal must be an AbortSignal, not ${signal}`));
      return;
    }
    if (signal && signal.aborted) {
      reject(new AudioTapError('aborted', 'micUsers() was aborted before it started.'));
      return;
    }
    const started = spawnTool(options, ['--mic-users']);
    const { binary, child } = started;
    const what = `${binary} --mic-users`;
    let settled = false;
    let timer = null;
    const onAbort = () => fail(new AudioTapError('aborted', `${what} was aborted.`));
    const settle = () => {
      settled = true;
      if (timer !== null) clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
    };
    // Ends the tool, if it still runs, and rejects with `err`.
    function fail(err) {
      if (settled) return;
      settle();
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
      }
      child.stdout.destroy();
      child.stderr.destroy();
      reject(err);
    }
    // Longer than a timer holds (Infinity, say): no limit.
    if (timeoutMs <= MAX_TIMER_MS) {
      timer = setTimeout(() => fail(new AudioTapError('timeout',
        `${what} did not answer within ${timeoutMs} ms and was ended.`)), timeoutMs);
    }
    if (signal) signal.addEventListener('abort', onAbort, { once: true });

    // The answer is one line: anything more is output the protocol does not have.
    let answer = null;
    const unexpected = (text) => fail(new AudioTapError('protocol', `Unexpected output from ${what}: ${text}`));
    readLines(child.stdout, (line, complete) => {
      if (answer === null && complete) answer = line;
      else unexpected(excerpt(answer === null ? line : `${answer}\n${line}`));
    }, (lineStart) => unexpected(`a line longer than ${MAX_LINE_BYTES} bytes: ${excerpt(lineStart)}`),
    () => {});
    child.stdout.on('error', () => {});
    child.stderr.resume();
    child.on('error', (err) => fail(spawnFailed(started, err)));
    child.on('close', (code, sig) => {
      if (settled) return;
      if (sig !== null) {
        fail(new AudioTapError('killed', `${binary} was ended by ${sig}.`));
        return;
      }
      if (code !== 0) {
        fail(new AudioTapError('unexpected-exit', `${what} ended with status ${code}.`));
        return;
      }
      const event = answer === null ? null : parseEvent(answer);
      if (event === null || event.event !== 'mic-users' || !Array.isArray(event.apps) ||
          !event.apps.every((app) => typeof app === 'string')) {
        unexpected(excerpt(answer === null ? '(no answer line)' : answer));
        return;
      }
      settle();
      resolve(event.apps);
    });
  });
}

module.exports = { startCapture, micUsers, Capture, AudioTapError };
