// The block callback runs on the audio thread every 50 ms and must return long before
// the next block; the take's threads copy the block list while it grows. The baselines
// are plain copies of the same samples, the least either can do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "controller/dieu_khien.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"

#include "bench/support/baseline.hpp"

namespace {

using namespace kivo;
using namespace kivo::bench;

// A main loop that never runs what it is given: the benchmarks start nothing.
class VongLapLang : public ki_vo::VongLap {
 public:
  void post_after(std::chrono::milliseconds, Action) override {}
  void chay() override {}
  void dong() override {}
};

std::vector<float> khoi_mau() {
  std::vector<float> khoi(platform::MIC_BLOCK);
  for (std::size_t i = 0; i < khoi.size(); ++i) khoi[i] = float(i % 97) / 97.0f - 0.5f;
  return khoi;
}

// One controller on fakes, in a folder of its own.
struct Controller {
  Controller() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    noi_luu::dat_thu_muc({root, root, root / "data"});
    noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}});
    ki_vo::NenKiVo nen;
    nen.nen = &fake;
    nen.tao_vong_lap = [] { return std::make_unique<VongLapLang>(); };
    kivo = std::make_unique<ki_vo::KiVo>(nen);
  }
  ~Controller() {
    kivo.reset();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
  platform::FakePlatform fake;
  std::unique_ptr<ki_vo::KiVo> kivo;
};

// Copying `n` blocks' samples into a new vector.
double copy_baseline(std::size_t n) {
  const std::vector<float> mau(n * platform::MIC_BLOCK, 0.25f);
  return seconds_per_call([&] { benchmark::DoNotOptimize(std::vector<float>(mau)); });
}

// Arg 0: idle (level only); 1: recording (level and the block kept). Baseline: one
// block copied.
void BM_BlockCallback(benchmark::State& state) {
  Controller c;
  const auto khoi = khoi_mau();
  std::vector<float> dich(khoi.size());
  const double baseline = seconds_per_call([&] {
    std::memcpy(dich.data(), khoi.data(), khoi.size() * sizeof(float));
    benchmark::ClobberMemory();
  });
  c.kivo->dang_ghi = state.range(0) == 1;
  std::size_t n = 0;
  run_against(state, baseline, [&] {
    c.kivo->_cb(khoi);
    // A take's room is made for its longest length: start a new take when it is full.
    if (++n == c.kivo->khung.suc_chua()) {
      c.kivo->khung.xoa();
      n = 0;
    }
  });
}
BENCHMARK(BM_BlockCallback)->Arg(0)->Arg(1);

// The take reader's copy of `khung`, as blocks (Arg 1 = 0) and joined (1), for 10 s and
// 6 minutes of audio. Baseline: the same samples copied as one vector.
void BM_TakeCopy(benchmark::State& state) {
  const auto so = std::size_t(state.range(0));
  ki_vo::KhungAm khung(so);
  const auto khoi = khoi_mau();
  for (std::size_t i = 0; i < so; ++i) khung.them(khoi);
  const double baseline = copy_baseline(so);
  if (state.range(1) == 0) run_against(state, baseline, [&] { benchmark::DoNotOptimize(khung.chep()); });
  else run_against(state, baseline, [&] { benchmark::DoNotOptimize(khung.noi()); });
}
BENCHMARK(BM_TakeCopy)->Args({200, 0})->Args({200, 1})->Args({7200, 0})->Args({7200, 1});

}  // namespace
