'use strict';
// Cuts a byte stream into whole interleaved frames of 32-bit floats, however
// its bytes were split into chunks on the way.

class FrameAssembler {
  constructor(channels) {
    this.frameBytes = 4 * channels;
    this.rest = Buffer.alloc(this.frameBytes);
    this.restLength = 0;
  }

  // The whole frames that `chunk` completes, as one Float32Array in a buffer
  // of its own (aligned, whatever the chunk's offset), or null if none.
  push(chunk) {
    const total = this.restLength + chunk.length;
    const wholeBytes = total - (total % this.frameBytes);
    if (wholeBytes === 0) {
      chunk.copy(this.rest, this.restLength);
      this.restLength = total;
      return null;
    }
    const frames = new Float32Array(wholeBytes / 4);
    const bytes = Buffer.from(frames.buffer);
    this.rest.copy(bytes, 0, 0, this.restLength);
    const used = wholeBytes - this.restLength;
    chunk.copy(bytes, this.restLength, 0, used);
    this.restLength = chunk.copy(this.rest, 0, used);
    return frames;
  }

  // Bytes of a frame begun and not finished.
  get pending() {
    return this.restLength;
  }
}

module.exports = { FrameAssembler };
