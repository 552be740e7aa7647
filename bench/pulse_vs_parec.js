// Runs the tool and parec side by side in one reader process (so both pay the
// same reading cost), timestamps each click's arrival, and reads CPU time and
// peak RSS from /proc just before stopping them.
const { spawn } = require('child_process');
const fs = require('fs');
const [tool, monitor, seconds] = process.argv.slice(2);

function watch(name, command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  const state = { name, child, clicks: [], lastLoud: -Infinity, carry: Buffer.alloc(0), bytes: 0 };
  child.stdout.on('data', (chunk) => {
    const now = Number(process.hrtime.bigint()) / 1e6;
    const data = Buffer.concat([state.carry, chunk]);
    const whole = data.length - (data.length % 8);
    for (let at = 0; at < whole; at += 8) {
      if (Math.abs(data.readFloatLE(at)) > 0.4) {
        if (now - state.lastLoud > 100) state.clicks.push(now);
        state.lastLoud = now;
      }
    }
    state.carry = data.subarray(whole);
    state.bytes += chunk.length;
  });
  return state;
}

// CPU time summed over the process's threads from schedstat (nanoseconds; the
// clock ticks of /proc/PID/stat are too coarse for a few tenths of a second).
function usage(pid) {
  let ns = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
  }
  const hwm = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { cpu: ns / 1e9, rssKiB: hwm ? Number(hwm[1]) : 0 };
}

const ours = watch('vesk-audiotap', tool, []);
const theirs = watch('parec', 'parec', ['--latency-msec=10', '-d', monitor, '--format=float32le',
  '--rate=48000', '--channels=2', '--raw']);

setTimeout(() => {
  const a = usage(ours.child.pid), b = usage(theirs.child.pid);
  ours.child.kill('SIGTERM');
  theirs.child.kill('SIGTERM');
  // Pair each click of the tool with the nearest click of parec.
  const delays = [];
  for (const t of ours.clicks) {
    let best = Infinity;
    for (const p of theirs.clicks) if (Math.abs(t - p) < Math.abs(best)) best = t - p;
    if (Math.abs(best) < 120) delays.push(best);
  }
  delays.sort((x, y) => x - y);
  const pick = (q) => delays.length ? delays[Math.min(delays.length - 1, Math.floor(q * delays.length))].toFixed(1) : 'n/a';
  console.log(`cpu   vesk-audiotap ${a.cpu.toFixed(3)} s   parec ${b.cpu.toFixed(3)} s   ratio ${(a.cpu / Math.max(b.cpu, 0.001)).toFixed(2)}`);
  console.log(`rss   vesk-audiotap ${a.rssKiB} KiB   parec ${b.rssKiB} KiB`);
  console.log(`click vesk-audiotap later than parec by ms: median ${pick(0.5)}, p90 ${pick(0.9)}, max ${pick(1)} (${delays.length} clicks)`);
  console.log(`bytes vesk-audiotap ${ours.bytes}   parec ${theirs.bytes}`);
}, Number(seconds) * 1000);
