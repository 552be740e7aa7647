// Two modes, each phase `seconds` long:
//   side-by-side  the tool and parec in one reader process (so both pay the
//                 same reading cost): how much later each click reaches the
//                 tool's reader than parec's, peak RSS and private memory;
//   alone         the tool alone, then parec alone at the tool's own latency
//                 (a cycle of 1024 frames at 48 kHz: --latency-msec=21 on
//                 PulseAudio; 22 on PipeWire, whose graph would run at 512
//                 frames for 21 ms, 1008 frames), then parec alone at 10 ms:
//                 CPU time of the capturer and of the whole audio system (the
//                 capturer plus the server's daemons) over the same stretch,
//                 after a second of warm-up, and each capturer's CPU and
//                 wake-ups per thread.
// CPU time comes from per-thread schedstat, memory from /proc.
const { spawn } = require('child_process');
const fs = require('fs');
const { watchClicks, clickDelays, delaySummary } = require('./click_watcher');
const { threadTimes, perThread, threadLines } = require('./threads');
const [mode, tool, monitor, seconds, serverPidList, kind] = process.argv.slice(2);
const serverPids = (serverPidList || '').split(',').filter((p) => p);
const parecAt = (latencyMs) => [`--latency-msec=${latencyMs}`, '-d', monitor, '--format=float32le',
  '--rate=48000', '--channels=2', '--raw'];
const parecArgs = parecAt(10);
const ownLatencyMs = kind === 'pipewire' ? 22 : 21;
// The stream ring: 2 s of 32-bit float stereo at 48 kHz.
const kRingKiB = (2 * 48000 * 2 * 4) / 1024;

function watch(name, command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  // The watcher's own object: its clicks and bytes fill in as data arrives.
  return Object.assign(watchClicks(child.stdout), { name, child });
}

// CPU seconds summed over the process's threads (the clock ticks of
// /proc/PID/stat are too coarse for a few tenths of a second).
function cpu(pid) {
  let ns = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch (e) { /* a thread that ended */ }
  }
  return ns / 1e9;
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const hwm = /VmHWM:\s+(\d+) kB/.exec(status);
  // Private_Clean + Private_Dirty: what this process costs on its own.
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number((new RegExp(`${name}:\\s+(\\d+) kB`).exec(rollup) || [0, 0])[1]);
  return { rssKiB: hwm ? Number(hwm[1]) : 0, privateKiB: field('Private_Clean') + field('Private_Dirty') };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const stop = (state) => new Promise((resolve) => {
  state.child.on('exit', resolve);
  state.child.kill('SIGTERM');
});
const ratio = (a, b) => (a / Math.max(b, 1e-6)).toFixed(2);
const goal = (value, limit) => `${value.toFixed(2)}x (goal <= ${limit}x: ${value <= limit ? 'met' : 'NOT met'})`;

async function sideBySide() {
  const ours = watch('vesk-audiotap', tool, []);
  const theirs = watch('parec', 'parec', parecArgs);
  await sleep(Number(seconds) * 1000);
  const a = memory(ours.child.pid), b = memory(theirs.child.pid);
  await Promise.all([stop(ours), stop(theirs)]);
  // Pair each click of the tool with the nearest click of parec.
  const delays = clickDelays(ours.clicks, theirs.clicks);
  console.log(`rss     vesk-audiotap ${a.rssKiB} KiB   parec ${b.rssKiB} KiB`);
  console.log(`private vesk-audiotap ${a.privateKiB} KiB   parec ${b.privateKiB} KiB   ${goal(a.privateKiB / Math.max(b.privateKiB, 1), 1.0)}`);
  console.log(`        less the ring (${kRingKiB} KiB): ${goal((a.privateKiB - kRingKiB) / Math.max(b.privateKiB, 1), 1.0)}`);
  console.log(`click   vesk-audiotap later than parec by ms: ${delaySummary(delays)} (${delays.length} clicks)`);
  console.log(`bytes   vesk-audiotap ${ours.bytes}   parec ${theirs.bytes}`);
}

// CPU of one capturer alone and of the whole audio system with it.
async function alone(name, command, args) {
  const state = watch(name, command, args);
  await sleep(1000);
  const pids = [state.child.pid, ...serverPids];
  const before = pids.map(cpu);
  const threadsBefore = threadTimes(state.child.pid);
  const start = process.hrtime.bigint();
  await sleep(Number(seconds) * 1000);
  const after = pids.map(cpu);
  const threads = perThread(threadsBefore, threadTimes(state.child.pid),
    Number(process.hrtime.bigint() - start) / 1e9);
  await stop(state);
  const own = after[0] - before[0];
  let system = 0;
  for (let i = 0; i < pids.length; ++i) system += after[i] - before[i];
  return { name, own, system, threads };
}

(async () => {
  if (mode === 'side-by-side') {
    await sideBySide();
    return;
  }
  const ours = await alone('vesk-audiotap', tool, []);
  const same = await alone(`parec --latency-msec=${ownLatencyMs}`, 'parec', parecAt(ownLatencyMs));
  const theirs = await alone('parec --latency-msec=10', 'parec', parecArgs);
  console.log(`at the tool's own latency (parec --latency-msec=${ownLatencyMs}):`);
  console.log(`cpu     vesk-audiotap ${ours.own.toFixed(3)} s   parec ${same.own.toFixed(3)} s   ${goal(ours.own / Math.max(same.own, 1e-6), 1.0)}`);
  console.log(`system  with vesk-audiotap ${ours.system.toFixed(3)} s   with parec ${same.system.toFixed(3)} s   ratio ${ratio(ours.system, same.system)}`);
  console.log('at 10 ms (parec --latency-msec=10):');
  console.log(`cpu     vesk-audiotap ${ours.own.toFixed(3)} s   parec ${theirs.own.toFixed(3)} s   ${goal(ours.own / Math.max(theirs.own, 1e-6), 0.5)}`);
  console.log(`system  with vesk-audiotap ${ours.system.toFixed(3)} s   with parec ${theirs.system.toFixed(3)} s   ${goal(ours.system / Math.max(theirs.system, 1e-6), 0.8)}`);
  console.log(`        (${seconds} s each; the system is the capturer plus server processes ${serverPids.join(', ')}; ratio ${ratio(ours.system, theirs.system)})`);
  console.log('per thread (CPU ms and wake-ups per second):');
  for (const run of [ours, same, theirs]) {
    console.log(`${run.name}`);
    for (const line of threadLines([run.threads])) console.log(line);
  }
})();
