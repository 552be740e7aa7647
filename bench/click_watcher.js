// Click arrival for the benchmarks that play clicks while recorders record
// them: timestamps each click as it reaches a reader of 32-bit float stereo
// frames, and pairs one recorder's clicks with another's.

// Reads `stream` (raw float32le stereo) and returns { clicks, bytes }, filled
// in as data arrives: clicks holds the arrival time (ms) of each click, a
// sample above 0.4 after more than 100 ms of quiet.
function watchClicks(stream) {
  const state = { clicks: [], bytes: 0 };
  let lastLoud = -Infinity;
  let carry = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    const now = Number(process.hrtime.bigint()) / 1e6;
    const data = Buffer.concat([carry, chunk]);
    const whole = data.length - (data.length % 8);
    for (let at = 0; at < whole; at += 8) {
      if (Math.abs(data.readFloatLE(at)) > 0.4) {
        if (now - lastLoud > 100) state.clicks.push(now);
        lastLoud = now;
      }
    }
    carry = data.subarray(whole);
    state.bytes += chunk.length;
  });
  return state;
}

// How much later (ms) each of `clicks` arrived than the nearest of `reference`,
// for the pairs less than 120 ms apart, in ascending order.
function clickDelays(clicks, reference) {
  const delays = [];
  for (const t of clicks) {
    let best = Infinity;
    for (const p of reference) if (Math.abs(t - p) < Math.abs(best)) best = t - p;
    if (Math.abs(best) < 120) delays.push(best);
  }
  return delays.sort((a, b) => a - b);
}

// "median M, p90 P, max X" of ascending delays ("n/a" for none).
function delaySummary(delays) {
  const pick = (q) => delays.length
    ? delays[Math.min(delays.length - 1, Math.floor(q * delays.length))].toFixed(1)
    : 'n/a';
  return `median ${pick(0.5)}, p90 ${pick(0.9)}, max ${pick(1)}`;
}

module.exports = { watchClicks, clickDelays, delaySummary };
