// Helper of bench/pipewire_soak: runs the tool for SECONDS, reading its
// stream as a parent would, and reports its length against the wall clock
// (from a read 10 s in to the latest read) and its private memory.
const { spawn } = require('child_process');
const fs = require('fs');

function privateKiB(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((new RegExp(`${name}:\\s+(\\d+) kB`).exec(rollup) || [0, 0])[1]);
    return field('Private_Clean') + field('Private_Dirty');
  } catch (e) { return 0; }
}

const [tool, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText);
const child = spawn(tool, [], { stdio: ['ignore', 'pipe', 'pipe'] });
let bytes = 0, last = null, since = null;
const now = () => Number(process.hrtime.bigint()) / 1e9;
child.stdout.on('data', (chunk) => {
  bytes += chunk.length;
  last = { at: now(), bytes };
});
child.stderr.on('data', (chunk) => process.stdout.write(`stderr: ${chunk}`));
const started = now();
const report = (label) => {
  if (!since || !last) return;
  const wall = last.at - since.at;
  const audio = (last.bytes - since.bytes) / 8 / 48000;
  console.log(`${label}: ${wall.toFixed(1)} s, stream ${audio.toFixed(3)} s, ` +
    `off by ${((audio / wall - 1) * 100).toFixed(3)}% (goal within 0.1%), ` +
    `private memory ${privateKiB(child.pid)} KiB`);
};
setTimeout(() => { since = last; }, 10000);
const minutes = setInterval(() => report(`at ${Math.round(now() - started)} s`), 60000);
setTimeout(() => {
  clearInterval(minutes);
  report('end');
  child.kill('SIGTERM');
}, seconds * 1000);
child.on('exit', (code, signal) => console.log(`tool ended: status ${code}, signal ${signal}`));
