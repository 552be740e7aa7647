// ioBlock's two paths into the stream ring beside a plain memcpy of the same
// bytes, with heap allocations per call counted; the writer's throughput from
// the ring to /dev/null and to a pipe that another thread drains; and one
// cycle converted after a format change beside the same cycle on the plain
// path.
//
//   build/release/bench/io_block_bench
// Goals: a call into the ring at least 0.8x memcpy's throughput; no
// allocation per call once running; a converted cycle under 5% of one core at
// 48 kHz (the "core%" counter: CPU time per call over the cycle's length).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/format_change.h"
#include "capture/stream_writer.h"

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

// Room for many calls; the consumer side is emptied whenever a call finds
// the ring full, so almost every call goes straight in, as with a writer
// that keeps up.
void useRing(std::size_t channels, std::size_t bytes) {
  capture::channels = static_cast<std::int64_t>(channels);
  capture::ring.allocate(bytes, channels * sizeof(float));
}

void emptyRing() {
  for (;;) {
    const auto chunk = capture::ring.peek(std::size_t{1} << 30, std::size_t{1} << 30);
    if (chunk.bytes == 0) return;
    capture::ring.release(chunk);
  }
}

void run(benchmark::State& state, bool interleavedInput) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const std::size_t bytes = frames * channels * sizeof(float);
  useRing(channels, 64 * bytes);
  capture::interleaved = interleavedInput;
  Input input = interleavedInput ? Input(1, frames * channels) : Input(channels, frames);
  capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
  const std::size_t before = allocations.load();
  std::size_t calls = 1;
  for (auto _ : state) {
    if (calls++ % 64 == 0) emptyRing();
    capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(capture::ring.droppedBytes());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_PassThrough(benchmark::State& state) {
  run(state, true);
}
void BM_Interleaving(benchmark::State& state) {
  run(state, false);
}

// The yardstick: copying the same bytes once, into a buffer of the ring's
// size, as the ring does.
void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  std::vector<char> source(bytes, 1);
  std::vector<char> destination(64 * bytes);
  std::size_t slot = 0;
  for (auto _ : state) {
    std::memcpy(destination.data() + slot * bytes, source.data(), bytes);
    slot = (slot + 1) % 64;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The writer: 100 ms of stereo at 48 kHz put in the ring by ioBlock, then
// handed on to the descriptor, in the chunks the writer uses for it.
void handOn(benchmark::State& state, int fd) {
  constexpr std::size_t kChannels = 2;
  constexpr std::size_t kFrames = 480;
  useRing(kChannels, 2 * 48000 * kChannels * sizeof(float));
  capture::interleaved = true;
  Input input(1, kFrames * kChannels);
  const std::size_t chunk = capture::streamChunkBytes(fd, kChannels * sizeof(float));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int call = 0; call < 10; ++call) {
      capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
    }
    state.ResumeTiming();
    if (capture::writeFromRing(fd, chunk, chunk) != app::WriteResult::written) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += static_cast<std::int64_t>(10 * kFrames * kChannels * sizeof(float));
  }
  state.counters["chunk"] = static_cast<double>(chunk);
  state.SetBytesProcessed(bytes);
}

void BM_WriterToDevNull(benchmark::State& state) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  handOn(state, devNull);
  ::close(devNull);
}

void BM_WriterToPipe(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader([fd = fds[0]] {
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  handOn(state, fds[1]);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

// The Linux cycle, 1024 stereo frames, put in the ring and handed on to a
// pipe that a reader drains, one cycle per iteration: in writes of at most
// PIPE_BUF (argument 0), or first in one write that never waits (1), as the
// writer does on a pipe. The writer's system calls and the reader's wakes
// per cycle are what differ.
void BM_WriterCycleToPipe(benchmark::State& state) {
  constexpr std::size_t kChannels = 2;
  constexpr std::size_t kFrames = 1024;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader([fd = fds[0]] {
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  useRing(kChannels, 2 * 48000 * kChannels * sizeof(float));
  capture::interleaved = true;
  Input input(1, kFrames * kChannels);
  const std::size_t frameBytes = kChannels * sizeof(float);
  const std::size_t chunk = capture::streamChunkBytes(fds[1], frameBytes);
  const std::size_t span = state.range(0) != 0 ? capture::streamSpanBytes(fds[1], frameBytes) : 0;
  if (state.range(0) != 0 && span == 0) state.SkipWithError("no writes that never wait here");
  for (auto _ : state) {
    capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
    if (capture::writeFromRing(fds[1], chunk, chunk, span) != app::WriteResult::written) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrames * frameBytes));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One 512-frame stereo cycle from a device at `deviceRate`, into a stream
// announced at `streamRate`: converted when they differ, plain when not.
void cycle(benchmark::State& state, double deviceRate, double streamRate) {
  constexpr std::size_t kFrames = 512;
  constexpr std::uint32_t kChannels = 2;
  useRing(kChannels, 2 * 48000 * kChannels * sizeof(float));
  capture::interleaved = true;
  capture::format = coreaudio::AudioStreamBasicDescription{};
  capture::format.mSampleRate = streamRate;
  coreaudio::AudioStreamBasicDescription device = capture::format;
  device.mSampleRate = deviceRate;
  device.mFormatID = coreaudio::fourCC("lpcm");
  device.mFormatFlags = 0x9;
  device.mChannelsPerFrame = kChannels;
  device.mBitsPerChannel = 32;
  auto path = std::make_unique<capture::IoPath>();
  if (deviceRate != streamRate) {
    coreaudio::OSStatus why = 0;
    path->kind = capture::IoPath::Kind::convert;
    path->converter = capture::FormatConverter::make(device, streamRate, kChannels, &why);
  }
  capture::ioPaths.offer(std::move(path));
  Input input(1, kFrames * kChannels);
  for (std::size_t i = 0; i < input.samples.size(); ++i) {
    input.samples[i] = 0.5F * static_cast<float>(i % 109) / 109.0F;  // not silence
  }
  input.list()->mBuffers[0].mNumberChannels = kChannels;
  capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
  const std::size_t before = allocations.load();
  const double cpuBefore = threadCpuSeconds();
  std::size_t calls = 1;
  for (auto _ : state) {
    if (calls++ % 32 == 0) emptyRing();
    capture::ioBlock(nullptr, input.list(), nullptr, nullptr, nullptr);
  }
  const double cpu = threadCpuSeconds() - cpuBefore;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / iterations);
  state.counters["dropped"] = static_cast<double>(capture::ring.droppedBytes());
  // CPU time per call as a share of the cycle's own length, in percent.
  const double cycleSeconds = static_cast<double>(kFrames) / deviceRate;
  state.counters["core%"] = benchmark::Counter(100.0 * cpu / (iterations * cycleSeconds));
  capture::ioPaths.offer(std::make_unique<capture::IoPath>());
}

void BM_CyclePlain48k(benchmark::State& state) {
  cycle(state, 48000, 48000);
}
void BM_CycleConverted48kTo24k(benchmark::State& state) {
  cycle(state, 48000, 24000);
}
void BM_CycleConverted24kTo48k(benchmark::State& state) {
  cycle(state, 24000, 48000);
}
BENCHMARK(BM_CyclePlain48k);
BENCHMARK(BM_CycleConverted48kTo24k);
BENCHMARK(BM_CycleConverted24kTo48k);

void shapes(benchmark::internal::Benchmark* b) {
  for (const int channels : {2, 6}) {
    for (const int frames : {480, 4096}) b->Args({channels, frames});
  }
  b->ArgNames({"channels", "frames"});
}

BENCHMARK(BM_PassThrough)->Apply(shapes);
BENCHMARK(BM_Interleaving)->Apply(shapes);
BENCHMARK(BM_Memcpy)->Apply(shapes);
BENCHMARK(BM_WriterToDevNull);
BENCHMARK(BM_WriterToPipe);
BENCHMARK(BM_WriterCycleToPipe)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
