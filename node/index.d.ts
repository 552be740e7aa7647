// vesk-audiotap for a Node.js parent.
/// <reference types="node" />
import { EventEmitter } from 'events';
import { Readable } from 'stream';

export interface Options {
  /**
   * The tool to run; else the VESK_AUDIOTAP environment variable, else the
   * package's own tool (prebuilds/), else `vesk-audiotap` on PATH.
   */
  binary?: string;
  /** The tool's environment; the parent's by default. */
  env?: NodeJS.ProcessEnv;
}

export interface Format {
  sampleRate: number;
  channels: number;
}

/**
 * "permission" and "tap-failed" come from the tool, with its message. The
 * others describe endings the tool's protocol does not:
 * "spawn-failed" (the tool could not be started), "stopped" (stop() before
 * the format was announced), "killed" (ended by a signal), "unexpected-exit"
 * (an exit status without an error line), "protocol" (output the protocol
 * does not have).
 */
export type AudioTapErrorCode =
  | 'permission'
  | 'tap-failed'
  | 'spawn-failed'
  | 'stopped'
  | 'killed'
  | 'unexpected-exit'
  | 'protocol';

export class AudioTapError extends Error {
  constructor(code: string, message: string);
  readonly code: AudioTapErrorCode | string;
}

export class Capture extends EventEmitter {
  /** The tool's process ID; undefined when it could not be started. */
  readonly pid: number | undefined;
  /** The announced format; rejects with an AudioTapError when capture does not start. */
  readonly format: Promise<Format>;
  /**
   * Object mode: each chunk a Float32Array of whole interleaved frames.
   * Reading slowly pauses the tool's pipe; destroying the stream ends the tool.
   */
  readonly samples: Readable;
  /**
   * Sends SIGTERM; resolves with the exit status (0 on a clean stop, 1 after
   * an error line, 128 + N for a tool ended by signal N).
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
export function startCapture(options?: Options): Capture;

/** The identifiers of the applications taking microphone input right now. */
export function micUsers(options?: Options): Promise<string[]>;
