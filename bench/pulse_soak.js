// Reads the tool's stream for `seconds`: its clock between two reads (after
// a warm-up of 5 s, and at the end), the tones' levels in the first and the
// last 10 s (the median of 0.2 s windows: a tone whose pitch the rate
// adjustment moves by a few hundredths of a percent reads at its level, one
// that is cut or doubled does not), and the tool's private memory every 30 s.
const { spawn } = require('child_process');
const fs = require('fs');
const [tool, seconds] = process.argv.slice(2);
const rate = 48000;

function privateKiB(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number((new RegExp(`${name}:\\s+(\\d+) kB`).exec(rollup) || [0, 0])[1]);
  return field('Private_Clean') + field('Private_Dirty');
}

// Level of `frequency` in channel 0 of interleaved stereo floats (Goertzel).
function windowLevel(samples, frequency) {
  const c = 2 * Math.cos((2 * Math.PI * frequency) / rate);
  let s1 = 0, s2 = 0;
  const frames = samples.length / 2;
  for (let i = 0; i < frames; ++i) {
    const s = samples[2 * i] + c * s1 - s2;
    s2 = s1; s1 = s;
  }
  return (2 * Math.sqrt(Math.max(s1 * s1 + s2 * s2 - c * s1 * s2, 0))) / frames;
}

function level(samples, frequency) {
  const window = (rate / 5) * 2;
  const levels = [];
  for (let at = 0; at + window <= samples.length; at += window) {
    levels.push(windowLevel(samples.subarray(at, at + window), frequency));
  }
  levels.sort((x, y) => x - y);
  return levels.length ? levels[Math.floor(levels.length / 2)] : 0;
}

const child = spawn(tool, [], { stdio: ['ignore', 'pipe', 'inherit'] });
let bytes = 0;
let first = null;   // the first 10 s after the warm-up
let last = [];      // the latest chunks, about 10 s
let lastBytes = 0;
let mark = null;
const memory = [];
const began = process.hrtime.bigint();
const since = () => Number(process.hrtime.bigint() - began) / 1e9;
let pending = [];
child.stdout.on('data', (chunk) => {
  bytes += chunk.length;
  const now = since();
  if (now >= 5 && !mark) mark = { at: process.hrtime.bigint(), bytes };
  if (mark && !first) {
    pending.push(chunk);
    if (pending.reduce((n, c) => n + c.length, 0) >= rate * 8 * 10) first = Buffer.concat(pending);
  }
  last.push(chunk); lastBytes += chunk.length;
  while (lastBytes - last[0].length >= rate * 8 * 10) lastBytes -= last.shift().length;
});
const sampler = setInterval(() => memory.push(privateKiB(child.pid)), 30000);
setTimeout(() => {
  const end = { at: process.hrtime.bigint(), bytes };
  clearInterval(sampler);
  memory.push(privateKiB(child.pid));
  child.kill('SIGTERM');
  const wall = Number(end.at - mark.at) / 1e9;
  const audio = (end.bytes - mark.bytes) / 8 / rate;
  const ratio = audio / wall;
  const floats = (buffer) => new Float32Array(buffer.buffer, buffer.byteOffset, Math.floor(buffer.length / 8) * 2);
  const tail = Buffer.concat(last);
  const a = floats(first), b = floats(tail);
  console.log(`clock   ${audio.toFixed(3)} s of audio in ${wall.toFixed(3)} s: ratio ${ratio.toFixed(5)} (goal within 0.001: ${Math.abs(ratio - 1) <= 0.001 ? 'met' : 'NOT met'})`);
  console.log(`levels  440 Hz ${level(a, 440).toFixed(3)} -> ${level(b, 440).toFixed(3)}, 1000 Hz ${level(a, 1000).toFixed(3)} -> ${level(b, 1000).toFixed(3)} (played at 0.300)`);
  console.log(`private KiB every 30 s: ${memory.join(' ')}`);
}, Number(seconds) * 1000);
