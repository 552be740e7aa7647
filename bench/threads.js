// Per-thread CPU time and wake-ups of a process, from /proc: for the
// benchmarks that say where a recorder's time goes.
//   CPU: the first field of /proc/PID/task/TID/schedstat (nanoseconds on the
//   CPU); wake-ups: voluntary plus involuntary context switches of
//   /proc/PID/task/TID/status (each time the thread left the CPU, so each
//   time it had to be run again).
const fs = require('fs');

function read(path) {
  try { return fs.readFileSync(path, 'utf8'); } catch (e) { return null; }
}

// { tid: { name, ns, switches } } for every live thread of `pid`.
function threadTimes(pid) {
  const threads = {};
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { return threads; }
  for (const tid of tasks) {
    const base = `/proc/${pid}/task/${tid}`;
    const schedstat = read(`${base}/schedstat`), status = read(`${base}/status`);
    if (schedstat === null || status === null) continue;  // a thread that ended
    const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [0, 0])[1]);
    threads[tid] = {
      name: (read(`${base}/comm`) || '?').trim() + (Number(tid) === pid ? ' (main)' : ''),
      ns: Number(schedstat.split(' ')[0]),
      switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
    };
  }
  return threads;
}

// Per thread name, between two threadTimes of one process over `seconds`:
// { name: { ms: CPU ms per second, wakeups: per second } }. Threads of one
// name are summed; a thread born in between counts from zero.
function perThread(before, after, seconds) {
  const rows = {};
  for (const [tid, now] of Object.entries(after)) {
    const then = before[tid] || { ns: 0, switches: 0 };
    const row = rows[now.name] || (rows[now.name] = { ms: 0, wakeups: 0 });
    row.ms += (now.ns - then.ns) / 1e6 / seconds;
    row.wakeups += (now.switches - then.switches) / seconds;
  }
  return rows;
}

// Medians over rounds of perThread results, one line per thread name:
// "name ms/s, wake-ups/s".
function threadLines(rounds) {
  const names = [...new Set(rounds.flatMap((round) => Object.keys(round)))].sort();
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
  };
  const total = { ms: median(rounds.map((r) => Object.values(r).reduce((a, t) => a + t.ms, 0))),
    wakeups: median(rounds.map((r) => Object.values(r).reduce((a, t) => a + t.wakeups, 0))) };
  return [...names.map((name) => {
    const ms = median(rounds.map((round) => (round[name] || { ms: 0 }).ms));
    const wakeups = median(rounds.map((round) => (round[name] || { wakeups: 0 }).wakeups));
    return `  ${name.padEnd(26)} ${ms.toFixed(2).padStart(6)} ms/s ${wakeups.toFixed(1).padStart(7)} wake-ups/s`;
  }), `  ${'all threads'.padEnd(26)} ${total.ms.toFixed(2).padStart(6)} ms/s ${total.wakeups.toFixed(1).padStart(7)} wake-ups/s`];
}

module.exports = { threadTimes, perThread, threadLines };
