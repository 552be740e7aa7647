// Measuring a sine in a stream of samples: its pitch, its level, and how
// long it goes wrong at a stretch.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace support {

// Pitch from the rising zero crossings, each placed between its two samples.
inline double pitchHz(const std::vector<float>& x, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0F && x[i] >= 0.0F) {
      const double at =
          static_cast<double>(i - 1) + static_cast<double>(x[i - 1] / (x[i - 1] - x[i]));
      if (first < 0.0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) / ((last - first) / rate);
}

// Level in dB relative to a full sine of `amplitude`.
inline double levelDb(const std::vector<float>& x, double amplitude) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
  return 20.0 * std::log10(rms / (amplitude / std::numbers::sqrt2));
}

// The longest stretch, in samples, of 5 ms blocks that do not look like the
// tone: a level more than 3 dB off, or a step between neighbours steeper than
// the sine can make (a gap, a jump, garbage).
inline std::size_t longestFault(const std::vector<float>& x, double rate, double frequency,
                                double amplitude) {
  const auto block = static_cast<std::size_t>(rate / 200.0);
  const double steepest = 1.5 * 2.0 * std::numbers::pi * frequency * amplitude / rate;
  std::size_t run = 0;
  std::size_t longest = 0;
  for (std::size_t start = 0; start + block <= x.size(); start += block) {
    const std::vector<float> part(x.begin() + static_cast<std::ptrdiff_t>(start),
                                  x.begin() + static_cast<std::ptrdiff_t>(start + block));
    bool bad = std::abs(levelDb(part, amplitude)) > 3.0;
    for (std::size_t i = 1; i < part.size() && !bad; ++i) {
      bad = static_cast<double>(std::abs(part[i] - part[i - 1])) > steepest;
    }
    run = bad ? run + block : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace support
