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
#include "platform/keys.hpp"
#include "recognition/bo_nghe.hpp"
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

// An engine that is never asked to transcribe: a take here never reaches the worker.
struct DongCoLang : bo_nghe::DongCo {
  struct MoHinhLang : bo_nghe::MoHinh {
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
        std::span<const float>, const engine::TranscribeOptions&) override {
      return {};
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {{"vi", 1.0f}}; }
    int so_luong() const override { return 1; }
  };
  int so_cuda() override { return 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    return std::make_shared<MoHinhLang>();
  }
};

// From the key-down that completes the talk combination (Ctrl+Win) to a recording take:
// the hook handler and the take's start on the keyboard thread, which must wait on
// nothing. Baseline: the hook handling a key that is no part of any combination.
void BM_HookToRecording(benchmark::State& state) {
  Controller c;
  platform::use(&c.fake);
  DongCoLang dong_co;
  c.kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(c.kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
  c.kivo->_mo_mic();
  c.kivo->_cai_phim();
  const auto an = [&](std::string_view ten) {
    c.fake.keyboard_keys.hold(platform::keys_named(ten).at(0));
    c.fake.watch.press(ten);
  };
  const auto tha = [&](std::string_view ten) {
    c.fake.keyboard_keys.let_go(platform::keys_named(ten).at(0));
    c.fake.watch.release(ten);
  };
  const double baseline = seconds_per_call([&] {
    an("x");
    tha("x");
  }) / 2;
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    an("ctrl");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    an("windows");
    held += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (!c.kivo->dang_ghi.load()) {
      state.SkipWithError("the combination started no take");
      break;
    }
    c.kivo->huy = true;  // cancelled, as Esc does: nothing is processed
    c.kivo->dung();
    tha("windows");
    tha("ctrl");
    state.ResumeTiming();
  }
  state.counters["us_to_recording"] = held / static_cast<double>(state.iterations()) * 1e6;
  state.counters["x_baseline"] = held / static_cast<double>(state.iterations()) / baseline;
  c.kivo->thoat();
  platform::use(nullptr);
}
BENCHMARK(BM_HookToRecording)->Iterations(200);

}  // namespace
