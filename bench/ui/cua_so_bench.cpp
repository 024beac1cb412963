// The settings window from its process's start to the first paint of its page with the
// bridge's data (the moment the page marks as window.kivoVeXong), on a private X server
// and the tests' stand-in bridge; the goal is within a second. The baseline is the same
// program started until it prints its usage and ends: what any start costs here.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "tests/support/x_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double ms_since_epoch() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Folders {
  Folders() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-bench-cua-so-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "nha");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// One start: seconds from the spawn to the first paint with data.
double one_start(const fs::path& nha) {
  const double start = ms_since_epoch();
  kivo::test::Process p({KIVO_CUA_SO_THU, std::string(KIVO_BINARY_DIR) + "/program", nha.string(), "trang-chu"});
  const std::string ask = "eval " + kivo::test::hex("return window.kivoVeXong || 0;");
  const auto until = std::chrono::steady_clock::now() + 60s;
  double painted = 0;
  while (painted == 0 && std::chrono::steady_clock::now() < until) {
    p.write_line(ask);
    const auto line = p.read_line(60s);
    if (line && line->rfind("ok ", 0) == 0) painted = kivo::json::parse(kivo::test::unhex(line->substr(3)), "eval").get<double>();
    if (painted == 0) std::this_thread::sleep_for(10ms);
  }
  p.write_line("quit");
  p.wait(30s);
  if (painted == 0) throw std::runtime_error("the page never painted");
  return (painted - start) / 1000.0;
}

double usage_start() {
  const auto t = std::chrono::steady_clock::now();
  kivo::test::run({KIVO_CUA_SO_THU});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_CuaSoDenLanVeDau(benchmark::State& state) {
  Folders f;
  kivo::test::XSession x(kivo::test::XSession::Options{true, false});
  one_start(f.root / "nha");  // the first start fills the system's caches
  double base = 0;
  for (int i = 0; i < 3; ++i) base += usage_start() / 3;
  double total = 0;
  for (auto _ : state) {
    const double s = one_start(f.root / "nha");
    state.SetIterationTime(s);
    total += s;
  }
  state.counters["x_baseline"] = total / double(state.iterations()) / base;
  state.counters["ms_first_paint"] = 1000.0 * total / double(state.iterations());
}
BENCHMARK(BM_CuaSoDenLanVeDau)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
