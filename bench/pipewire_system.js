// Helpers of bench/pipewire_system: writes the click track, and runs the
// recorders in turns while reading the CPU time of every audio process from
// /proc (per-thread schedstat, nanoseconds), and each recorder's threads
// (bench/threads.js).
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const { watchClicks, clickDelays, delaySummary } = require('./click_watcher');
const { threadTimes, perThread, threadLines } = require('./threads');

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

// The node.latency of every node a process made, through its clients (parec's
// node is pipewire-pulse's, and carries parec's pid itself): what the graph
// was asked for, so that "equal latency" is seen, not assumed.
function nodeLatencies(pid) {
  try {
    const objects = JSON.parse(execFileSync('pw-dump', [], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
    const props = (o) => (o.info && o.info.props) || {};
    const clients = new Set(objects.filter((o) => o.type === 'PipeWire:Interface:Client' &&
      Number(props(o)['application.process.id']) === pid).map((o) => o.id));
    return objects.filter((o) => o.type === 'PipeWire:Interface:Node' &&
      (clients.has(Number(props(o)['client.id'])) || Number(props(o)['application.process.id']) === pid))
      .map((o) => props(o)['node.latency'] || 'none').join(' ') || 'no node';
  } catch (e) { return 'pw-dump failed'; }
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

// The tool's cycle: 1024 frames at 48 kHz, the graph's default quantum.
const kCyclesPerSecond = 48000 / 1024;
// The stream ring: 2 s of 32-bit float stereo at 48 kHz.
const kRingKiB = (2 * 48000 * 2 * 4) / 1024;

// The graph runs at the largest power of two within the smallest node
// latency asked: parec --latency-msec=21 asks 1008/48000 and so makes it run
// at 512 frames; 22 ms (1056/48000) is the tool's 1024.
function parecArgs(latencyMs) {
  return ['parec', `--latency-msec=${latencyMs}`, '-d', 'speakers.monitor', '--format=float32le',
    '--rate=48000', '--channels=2', '--raw'];
}
// pw-record's --latency takes a count of frames or a time with its unit; a
// fraction such as 1024/48000 is refused with "bad unit" and the default of
// 100 ms is used instead, which lets the graph run at its largest quantum.
// It writes to `file`: '-' is its standard output, a pipe the bench reads as
// it reads the tool's and parec's.
function pwRecordArgs(latency, file = '/dev/null') {
  return ['pw-record', '--latency', latency, '-P', '{ stream.capture.sink = true }', '--format',
    'f32', '--rate', '48000', '--channels', '2', file];
}

async function measure(tool, pulseTool, pidsFile, rounds, seconds) {
  const recorders = [
    { name: 'vesk-audiotap (native)', argv: [tool], table: 0 },
    { name: 'vesk-audiotap (libpulse)', argv: [pulseTool], table: 0 },
    { name: 'parec --latency-msec=22', argv: parecArgs(22), table: 0 },
    { name: 'pw-record --latency 1024', argv: pwRecordArgs('1024'), table: 0 },
    { name: 'pw-record --latency 1024 -', argv: pwRecordArgs('1024', '-'), table: 0 },
    { name: 'none (the player alone)', argv: null, table: 0 },
    { name: 'parec --latency-msec=10', argv: parecArgs(10), table: 1 },
    { name: 'pw-record --latency 10ms', argv: pwRecordArgs('10ms'), table: 1 },
  ];
  const [native, libpulse, parec, pwRecord, pwRecordPiped, baseline] = [0, 1, 2, 3, 4, 5];
  const servers = serverProcesses(pidsFile);
  const columns = ['recorder', 'pipewire', 'pipewire-pulse', 'wireplumber', 'whole system'];
  const samples = recorders.map(() => columns.map(() => []));
  const memory = recorders.map(() => []);
  const threads = recorders.map(() => []);
  const latencies = recorders.map(() => '');
  for (let round = 0; round < rounds; ++round) {
    for (const [index, recorder] of recorders.entries()) {
      const child = recorder.argv && spawn(recorder.argv[0], recorder.argv.slice(1),
        { stdio: ['ignore', 'pipe', 'ignore'] });
      if (child) child.stdout.resume();  // read and drop, as a parent would
      await sleep(1000);  // connected and running
      const before = { recorder: child ? cpuSeconds(child.pid) : 0 };
      const threadsBefore = child ? threadTimes(child.pid) : {};
      for (const [name, pid] of Object.entries(servers)) before[name] = cpuSeconds(pid);
      const start = process.hrtime.bigint();
      await sleep(seconds * 1000);
      const after = { recorder: child ? cpuSeconds(child.pid) : 0 };
      const threadsAfter = child ? threadTimes(child.pid) : {};
      for (const [name, pid] of Object.entries(servers)) after[name] = cpuSeconds(pid);
      const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
      if (child) {
        threads[index].push(perThread(threadsBefore, threadsAfter, elapsed));
        memory[index].push(privateKiB(child.pid));
        if (round === 0) latencies[index] = nodeLatencies(child.pid);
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
  const cell = (index, column) => median(samples[index][column]);
  const printTable = (title, indices) => {
    console.log(title);
    console.log(['', ...columns, 'node.latency'].join(' | '));
    for (const index of indices) {
      console.log([recorders[index].name, ...columns.map((_, column) => cell(index, column).toFixed(1)),
        recorders[index].argv ? latencies[index] : ''].join(' | '));
    }
  };
  printTable(`CPU ms per second of capture, at the tool's own latency (1024 frames at 48 kHz; median of ${rounds})`,
    [native, libpulse, parec, pwRecord, pwRecordPiped, baseline]);
  printTable(`\nThe same at 10 ms (the graph runs at 512 frames; median of ${rounds})`,
    [...recorders.keys()].filter((index) => recorders[index].table === 1).concat([baseline]));

  console.log(`\nPer thread (CPU ms and wake-ups per second, median of ${rounds}):`);
  for (const [index, recorder] of recorders.entries()) {
    if (!recorder.argv) continue;
    console.log(recorder.name);
    for (const line of threadLines(threads[index])) console.log(line);
  }

  const whole = (index) => cell(index, columns.length - 1);
  const own = (index) => cell(index, 0);
  const daemons = (index) => whole(index) - own(index);
  const goal = (label, value, limit) =>
    console.log(`${label}: ${value.toFixed(2)} (goal <= ${limit}: ${value <= limit ? 'met' : 'NOT met'})`);
  const wakeups = median(threads[native].map((round) => Object.values(round).reduce((a, t) => a + t.wakeups, 0)));
  console.log('');
  // Against pw-record writing to a pipe its parent reads, as the tool does
  // (its protocol), and against pw-record writing to /dev/null, which pays
  // neither the pipe nor the reader's wake-ups.
  for (const [against, label] of [[pwRecordPiped, 'pw-record --latency 1024 -'], [pwRecord, 'pw-record --latency 1024 (to /dev/null)']]) {
    console.log(`against ${label}:`);
    goal('  native whole system / its whole system', whole(native) / whole(against), 1.1);
    goal('  native tool\'s own CPU / its own', own(native) / own(against), 1.0);
    goal('  daemons for the native tool / for it', daemons(native) / daemons(against), 1.2);
    // A round where the player alone cost the daemons as much as pw-record
    // did (a noisy machine) leaves nothing to divide by.
    const overPlayer = daemons(against) - whole(baseline);
    console.log(`    (over what the player alone costs: ${overPlayer > 0.1
      ? ((daemons(native) - whole(baseline)) / overPlayer).toFixed(2)
      : 'n/a, the player alone cost the daemons as much'})`);
  }
  goal(`native tool's wake-ups per cycle (${kCyclesPerSecond.toFixed(1)} cycles/s)`, wakeups / kCyclesPerSecond, 2);
  goal('native whole system / libpulse tool whole system', whole(native) / whole(libpulse), 0.5);
  console.log(`the same, over what the player alone costs: ${((whole(native) - whole(baseline)) /
    (whole(libpulse) - whole(baseline))).toFixed(2)}`);
  goal('native tool\'s own CPU / parec --latency-msec=22\'s', own(native) / own(parec), 1.0);
  console.log('private memory (Private_Clean + Private_Dirty, KiB, median): ' +
    recorders.map((recorder, index) => [recorder, index]).filter(([recorder]) => recorder.argv)
      .map(([recorder, index]) => `${recorder.name} ${median(memory[index])}`).join(', '));
  goal(`native tool's private memory less the ring (${kRingKiB} KiB) / parec's`,
    (median(memory[native]) - kRingKiB) / median(memory[parec]), 1.0);

  // Click arrival: the native tool and parec record at once.
  const theirArgv = parecArgs(22);
  const ours = spawn(tool, [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const theirs = spawn(theirArgv[0], theirArgv.slice(1), { stdio: ['ignore', 'pipe', 'ignore'] });
  const oursClicks = watchClicks(ours.stdout), theirsClicks = watchClicks(theirs.stdout);
  await sleep((seconds + 2) * 1000);
  await stop(ours);
  await stop(theirs);
  const delays = clickDelays(oursClicks.clicks, theirsClicks.clicks);
  console.log(`click: native tool later than parec --latency-msec=22 by ms: ${delaySummary(delays)} (${delays.length} clicks; goal <= 30)`);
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
