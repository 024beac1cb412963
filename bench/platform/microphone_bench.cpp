// The microphone's own work on the audio thread, per 800-frame block: from the pieces of
// audio the sound server hands over to the call of the block handler. It runs with the
// server's loop waiting on it every 50 ms, so it must stay a small part of what the
// handler itself does. Each case prints its time as a multiple of a baseline measured in
// the same run ("x_baseline"): the listener's own handler work for one block, one mean
// square and one copy of the block into room made beforehand.
//
// BM_BlocksFromPieces times the cutting alone; BM_ServerStream (built with the tests,
// whose private sound server it borrows) the whole audio thread of a real stream: the CPU
// time libpulse's thread spends per block, reading the socket included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/linux/pulse_microphone.hpp"
#ifdef KIVO_BENCH_PULSE_SERVER
#include <time.h>

#include <atomic>

#include "platform/platform.hpp"
#include "tests/support/pulse_session.hpp"

#include "bench/support/baseline.hpp"
#endif

namespace {

using namespace kivo::platform;
using namespace kivo::bench;
using kivo::platform::pulse::BlockCutter;

// What the listener does with a block: its level and a copy for the take.
struct Listener {
  std::vector<float> take = std::vector<float>(MIC_BLOCK * 64);
  std::size_t at = 0;
  double level = 0;
  void on_block(std::span<const float> b) {
    double sum = 0;
    for (float x : b) sum += double(x) * x;
    level = std::sqrt(sum / double(b.size()));
    std::memcpy(take.data() + at, b.data(), b.size_bytes());
    at = (at + MIC_BLOCK) % take.size();
  }
};

std::vector<float> audio() {
  std::vector<float> a(MIC_BLOCK * 16);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(std::sin(0.05 * double(i)) * 0.3);
  return a;
}

double baseline() {
  static const double seconds = [] {
    const std::vector<float> a = audio();
    Listener l;
    std::size_t b = 0;
    return seconds_per_call([&] {
      l.on_block(std::span<const float>(a.data() + (b++ % 16) * MIC_BLOCK, MIC_BLOCK));
      benchmark::DoNotOptimize(l.level);
    }, std::chrono::milliseconds(100));
  }();
  return seconds;
}

// The blocks of the stream handed over in pieces of `piece` bytes, as the server cuts
// them; the time per block, handler included, against the handler alone.
void BM_BlocksFromPieces(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  const std::vector<float> a = audio();
  Listener l;
  const Microphone::BlockHandler handler = [&](std::span<const float> b) { l.on_block(b); };
  BlockCutter cutter(handler);
  const auto* bytes = reinterpret_cast<const unsigned char*>(a.data());
  const std::size_t total = a.size() * sizeof(float);
  const double base = baseline();
  std::size_t at = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One block's worth of bytes, in pieces.
    for (std::size_t left = MIC_BLOCK * sizeof(float); left > 0;) {
      const std::size_t n = std::min({piece, left, total - at});
      cutter.take(bytes + at, n);
      at = (at + n) % total;
      left -= n;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_baseline"] = seconds / static_cast<double>(state.iterations()) / base;
  state.counters["us_per_block"] = seconds / static_cast<double>(state.iterations()) * 1e6;
  benchmark::DoNotOptimize(l.level);
}
// 3200 bytes: one fragment a block, as the stream asks the server for; the others: a
// server that cuts its own way (PipeWire's quanta, say).
BENCHMARK(BM_BlocksFromPieces)->Arg(3200)->Arg(1024)->Arg(256);

#ifdef KIVO_BENCH_PULSE_SERVER
// Two seconds of a stream on the fake microphone of a private server: the audio thread's
// CPU time from one block to the next, all of it spent for this stream.
void BM_ServerStream(benchmark::State& state) {
  kivo::test::PulseSession session;
  auto machine = make_platform();
  constexpr int blocks = 41;
  std::atomic<int> seen{0};
  double cpu[blocks] = {};
  Listener l;
  const double base = baseline();
  for (auto _ : state) {
    seen = 0;
    auto stream = machine->microphone().open(std::nullopt, [&](std::span<const float> b) {
      const int n = seen.load();
      if (n >= blocks) return;
      l.on_block(b);
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      cpu[n] = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
      seen = n + 1;
    });
    kivo::test::eventually([&] { return seen.load() >= blocks; }, std::chrono::seconds(30));
  }
  const double per_block = (cpu[blocks - 1] - cpu[0]) / (blocks - 1);
  state.counters["us_per_block"] = per_block * 1e6;
  state.counters["x_baseline"] = per_block / base;
}
BENCHMARK(BM_ServerStream)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
