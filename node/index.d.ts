// vesk-audiotap for a Node.js parent.
/// <reference types="node" />
import { EventEmitter } from 'events';
import { Readable } from 'stream';

export interface Options {
  /**
   * The tool to run; else the VESK_AUDIOTAP environment variable, else the
   * tool the package carries for this platform (in app.asar.unpacked inside
   * an Electron app), else `vesk-audiotap` on PATH.
   */
  binary?: string;
  /** The tool's environment; the parent's by default. */
  env?: NodeJS.ProcessEnv;
}

export interface MicUsersOptions extends Options {
  /**
   * Milliseconds to wait for the answer (5000 by default): then the tool is
   * ended and the promise rejects with "timeout". A positive number;
   * Infinity (or anything longer than 2^31 - 1 ms) waits without limit.
   */
  timeout?: number;
  /**
   * Aborting it ends the tool; the promise rejects with "aborted". Anything
   * else that cannot be listened to for 'abort' is refused with a TypeError.
   */
  signal?: AbortSignal;
}

export interface CaptureOptions extends Options {
  /**
   * Leave out the sound of these processes and of every process descended
   * from them, also of those started later. A PID of no process is no error.
   */
  excludeProcesses?: Iterable<number> | number;
  /**
   * Take only the sound of these processes and their descendants (less the
   * excluded ones). None of them playing is silence, the stream a clock still.
   */
  includeProcesses?: Iterable<number> | number;
  /** Leave out this process's own sound, and its whole tree's (Electron helpers). */
  excludeSelf?: boolean;
  /** The stream's rate, 8000 to 192000 Hz; the device's by default. */
  sampleRate?: number;
  /** 1 (the mean of the channels) or 2; the device's by default. */
  channels?: 1 | 2;
}

export interface Format {
  sampleRate: number;
  channels: number;
}

/**
 * "permission", "tap-failed" and "arguments" (an option's value the tool
 * does not take) come from the tool, with its message. The
 * others describe endings the tool's protocol does not:
 * "spawn-failed" (the tool could not be started; the message says where
 * it was looked for and why each place was passed over), "stopped" (stop()
 * before the format was announced), "killed" (ended by a signal),
 * "unexpected-exit" (an exit status without an error line), "protocol"
 * (output the protocol does not have, such as a line longer than any of
 * its lines), and for micUsers() "timeout" and "aborted".
 */
export type AudioTapErrorCode =
  | 'permission'
  | 'tap-failed'
  | 'arguments'
  | 'spawn-failed'
  | 'stopped'
  | 'killed'
  | 'unexpected-exit'
  | 'protocol'
  | 'timeout'
  | 'aborted';

export class AudioTapError extends Error {
  constructor(code: string, message: string);
  readonly code: AudioTapErrorCode | string;
}

/**
 * The capture's frames: object mode, each chunk a Float32Array of whole
 * interleaved frames, so `for await (const frames of capture.samples)` gives
 * Float32Arrays.
 */
export interface SampleStream extends Readable {
  read(size?: number): Float32Array | null;
  [Symbol.asyncIterator](): AsyncIterableIterator<Float32Array>;
  on(event: 'data', listener: (frames: Float32Array) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'data', listener: (frames: Float32Array) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

export class Capture extends EventEmitter {
  /** The tool's process ID; undefined when it could not be started. */
  readonly pid: number | undefined;
  /**
   * The announced format (the rate and channels asked for, where asked);
   * rejects with an AudioTapError when capture does not start. That
   * rejection is the one report of a failed start ('error' is not emitted
   * for it), and a parent that does not await it is not ended by it as an
   * unhandled rejection.
   */
  readonly format: Promise<Format>;
  /**
   * Whole interleaved frames. Reading slowly pauses the tool's pipe;
   * destroying the stream ends the tool. It ends after the tool's last
   * frame, once the tool has exited and what was left in the pipe is read.
   */
  readonly samples: SampleStream;
  /**
   * Sends SIGTERM (none after an error line: the tool is ending then) and
   * resolves with the exit status: 0 on a clean stop, in set-up (the format
   * rejects with "stopped") as during capture; 1 after an error line; 128 + N
   * for a tool ended by another signal N ('error' "killed"), 137 for one
   * killed because it did not end within 5 s. Rejects with "spawn-failed" for
   * a tool that could not be started. Once the tool has ended, it resolves
   * at once with the same status.
   */
  stop(): Promise<number>;

  /** A failure after the format was announced, or an ending the protocol does not describe. */
  on(event: 'error', listener: (err: AudioTapError) => void): this;
  /** The tool has ended (not emitted when it could not be started). */
  on(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | null) => void): this;
  once(event: 'error', listener: (err: AudioTapError) => void): this;
  once(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | null) => void): this;
}

/** Starts capturing what the machine plays. */
export function startCapture(options?: CaptureOptions): Capture;

/** The identifiers of the applications taking microphone input right now. */
export function micUsers(options?: MicUsersOptions): Promise<string[]>;
