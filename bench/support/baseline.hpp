// Timing against a baseline measured in the same run: the machines these run on are
// shared, so a figure is quoted as a multiple of plain work timed beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace kivo::bench {

// Seconds per call of `f`, over enough calls to fill `span`.
template <class F>
double seconds_per_call(F f, std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
  using Clock = std::chrono::steady_clock;
  std::size_t calls = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    f();
    ++calls;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls);
}

// Runs the benchmark's loop over `f` and reports the counter "x_baseline": a call's time
// as a multiple of the baseline's, both measured on the clock in this run.
template <class F>
void run_against(benchmark::State& state, double baseline, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_baseline"] = seconds / static_cast<double>(state.iterations()) / baseline;
}

}  // namespace kivo::bench
