// Helpers of bench/pipewire_system: writes the click track, and runs the
// recorders in turns while reading the CPU time of every audio process from
// /proc (per-thread schedstat, nanoseconds).
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const { watchClicks, clickDelays, delaySummary } = require('./click_watcher');

function writeWav(path, data, rate, channels) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22); header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28); header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(path, Buffer.concat([header, data]));
}

function writeClicks(path, seconds) {
  const rate = 48000, channels = 2, frames = rate * seconds;
  const data = Buffer.alloc(frames * channels * 2);
  for (let f = 0; f < frames; f += rate / 4) {
    for (let i = 0; i < 48; ++i) {  // a 1 ms click at 0.8
      for (let c = 0; c < channels; ++c) data.writeInt16LE(26214, ((f + i) * channels + c) * 2);
    }
  }
  writeWav(path, data, rate, channels);
}

// A quiet tone (0.1: under the click watcher's threshold, with a click too).
function writeTone(path, seconds, frequency, rate) {
  const channels = 2, frames = rate * seconds;
  const data = Buffer.alloc(frames * channels * 2);
  for (let f = 0; f < frames; ++f) {
    const sample = Math.round(3277 * Math.sin(2 * Math.PI * frequency * f / rate));
    for (let c = 0; c < channels; ++c) data.writeInt16LE(sample, (f * channels + c) * 2);
  }
  writeWav(path, data, rate, channels);
}

function cpuSeconds(pid) {
  let ns = 0;
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    }
  } catch (e) { /* gone */ }
  return ns / 1e9;
}

// Private_Clean + Private_Dirty: what the process costs beyond shared pages.
function privateKiB(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((new RegExp(`${name}:\\s+(\\d+) kB`).exec(rollup) || [0, 0])[1]);
    return field('Private_Clean') + field('Private_Dirty');
  } catch (e) { return 0; }
}

function serverProcesses(pidsFile) {
  const found = {};
  for (const pid of fs.readFileSync(pidsFile, 'utf8').split('\n').filter(Boolean)) {
    let comm = '';
    try { comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch (e) { continue; }
    if (['pipewire', 'pipewire-pulse', 'wireplumber'].includes(comm)) found[comm] = Number(pid);
  }
  return found;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

async function measure(tool, pulseTool, pidsFile, rounds, seconds) {
  const parec = ['parec', '--latency-msec=10', '-d', 'speakers.monitor', '--format=float32le',
    '--rate=48000', '--channels=2', '--raw'];
  const recorders = [
    { name: 'vesk-audiotap (native)', argv: [tool] },
    { name: 'vesk-audiotap (libpulse)', argv: [pulseTool] },
    { name: 'parec --latency-msec=10', argv: parec },
    { name: 'pw-record --latency 10ms', argv: ['pw-record', '--latency', '10ms', '-P',
      '{ stream.capture.sink = true }', '--format', 'f32', '--rate', '48000', '--channels', '2',
      '/dev/null'] },
    { name: 'none (the player alone)', argv: null },
  ];
  const baseline = recorders.length - 1;
  const servers = serverProcesses(pidsFile);
  const columns = ['recorder', 'pipewire', 'pipewire-pulse', 'wireplumber', 'whole system'];
  const samples = recorders.map(() => columns.map(() => []));
  const memory = recorders.map(() => []);
  for (let round = 0; round < rounds; ++round) {
    for (const [index, recorder] of recorders.entries()) {
      const child = recorder.argv && spawn(recorder.argv[0], recorder.argv.slice(1),
        { stdio: ['ignore', 'pipe', 'ignore'] });
      if (child) child.stdout.resume();  // read and drop, as a parent would
      await sleep(1000);  // connected and running
      const before = { recorder: child ? cpuSeconds(child.pid) : 0 };
      for (const [name, pid] of Object.entries(servers)) before[name] = cpuSeconds(pid);
      const start = process.hrtime.bigint();
      await sleep(seconds * 1000);
      const after = { recorder: child ? cpuSeconds(child.pid) : 0 };
      for (const [name, pid] of Object.entries(servers)) after[name] = cpuSeconds(pid);
      const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
      if (child) {
        memory[index].push(privateKiB(child.pid));
        await stop(child);
      }
      let whole = 0;
      for (const [column, name] of columns.entries()) {
        if (name === 'whole system') continue;
        const msPerSecond = before[name] === undefined ? 0 : (after[name] - before[name]) * 1000 / elapsed;
        samples[index][column].push(msPerSecond);
        whole += msPerSecond;
      }
      samples[index][columns.length - 1].push(whole);
      await sleep(500);
    }
  }
  console.log(`CPU ms per second of capture (median of ${rounds})`);
  console.log(['', ...columns].join(' | '));
  const rows = recorders.map((recorder, index) => [recorder.name,
    ...columns.map((_, column) => median(samples[index][column]).toFixed(1))]);
  for (const row of rows) console.log(row.join(' | '));
  const whole = (index) => median(samples[index][columns.length - 1]);
  const own = (index) => median(samples[index][0]);
  console.log(`native whole system / libpulse tool whole system: ${(whole(0) / whole(1)).toFixed(2)} (goal <= 0.5)`);
  const added = (index) => whole(index) - whole(baseline);
  console.log(`the same, over what the player alone costs: ${(added(0) / added(1)).toFixed(2)}`);
  console.log(`native tool's own CPU / parec's: ${(own(0) / own(2)).toFixed(2)} (goal <= 1.0)`);
  console.log('private memory (Private_Clean + Private_Dirty, KiB, median): ' +
    recorders.filter((recorder) => recorder.argv)
      .map((recorder, index) => `${recorder.name} ${median(memory[index])}`).join(', '));

  // Click arrival: the native tool and parec record at once.
  const ours = spawn(tool, [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const theirs = spawn(parec[0], parec.slice(1), { stdio: ['ignore', 'pipe', 'ignore'] });
  const oursClicks = watchClicks(ours.stdout), theirsClicks = watchClicks(theirs.stdout);
  await sleep((seconds + 2) * 1000);
  await stop(ours);
  await stop(theirs);
  const delays = clickDelays(oursClicks.clicks, theirsClicks.clicks);
  console.log(`click: native tool later than parec by ms: ${delaySummary(delays)} (${delays.length} clicks; goal <= 30)`);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'clicks') {
  writeClicks(args[0], Number(args[1]));
} else if (mode === 'tone') {
  writeTone(args[0], Number(args[1]), Number(args[2]), Number(args[3]));
} else if (mode === 'measure') {
  measure(args[0], args[1], args[2], Number(args[3]), Number(args[4])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  console.error('usage: pipewire_system.js clicks FILE SECONDS | tone FILE SECONDS HZ RATE | measure TOOL PULSE_TOOL PIDS ROUNDS SECONDS');
  process.exit(2);
}
