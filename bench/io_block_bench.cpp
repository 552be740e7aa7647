// ioBlock's two paths beside a plain memcpy of the same bytes, writing to
// /dev/null, with heap allocations per call counted.
//
//   build/release/bench/io_block_bench
// Goals: interleaving at least half of memcpy's throughput; no allocation
// per call once running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capture/capture.h"

namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using coreaudio::AudioBuffer;
using coreaudio::AudioBufferList;

// Device-like input: `buffers` buffers of `floatsPerBuffer` samples each.
struct Input {
  Input(std::size_t buffers, std::size_t floatsPerBuffer)
      : samples(buffers * floatsPerBuffer, 0.25F),
        storage(sizeof(AudioBufferList) + sizeof(AudioBuffer) * buffers) {
    list()->mNumberBuffers = static_cast<std::uint32_t>(buffers);
    for (std::size_t b = 0; b < buffers; ++b) {
      list()->mBuffers[b] = AudioBuffer{1, static_cast<std::uint32_t>(floatsPerBuffer * 4),
                                        samples.data() + b * floatsPerBuffer};
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
  std::vector<float> samples;
  std::vector<unsigned char> storage;
};

void run(benchmark::State& state, bool interleavedInput) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  capture::out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  capture::channels = static_cast<std::int64_t>(channels);
  capture::interleaved = interleavedInput;
  Input input = interleavedInput ? Input(1, frames * channels) : Input(channels, frames);
  capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);  // warm scratch
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frames * channels * 4));
  ::close(capture::out);
}

void BM_PassThrough(benchmark::State& state) {
  run(state, true);
}
void BM_Interleaving(benchmark::State& state) {
  run(state, false);
}

// The yardstick: copying the same bytes once, then the same write.
void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  std::vector<char> source(bytes, 1);
  std::vector<char> destination(bytes);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(::write(devNull, destination.data(), bytes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  ::close(devNull);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const int channels : {2, 6}) {
    for (const int frames : {480, 4096}) b->Args({channels, frames});
  }
  b->ArgNames({"channels", "frames"});
}

BENCHMARK(BM_PassThrough)->Apply(shapes);
BENCHMARK(BM_Interleaving)->Apply(shapes);
BENCHMARK(BM_Memcpy)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
