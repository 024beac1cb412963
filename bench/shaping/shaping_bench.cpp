// Filler removal with basic punctuation runs on every take and on the live text while the
// user speaks; a voice shortcut is looked up at every take. Each must cost far less than
// a millisecond once the language's matchers are compiled. Each prints its time as a
// multiple of a baseline measured in the same run ("x_baseline"): for the text steps one
// NFC pass over the same transcript, the least that filler removal does to it; for the
// shortcut lookup one read of the shortcut file, which every lookup does first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/ki_vo.hpp"
#include "shaping/tinh_nang.hpp"
#include "shaping/tu_dem.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

#include "bench/support/baseline.hpp"

namespace {

using namespace kivo;
using namespace kivo::bench;

// About 2,000 characters of Vietnamese speech with fillers, English words and commas.
std::string transcript() {
  const std::string sentence =
      "ờ thì hôm nay mình họp với team về cái deadline, à, của dự án mobile app, ừm, "
      "anh Nam nói là cần thêm hai tuần nữa. ";
  std::string text;
  while (length_cp(text) < 2000) text += sentence;
  return text;
}

double nfc_baseline() {
  static const double seconds = [] {
    const std::string text = transcript();
    return seconds_per_call([&text] { benchmark::DoNotOptimize(nfc(text)); });
  }();
  return seconds;
}

void BM_BaselineNfc(benchmark::State& state) {
  const std::string text = transcript();
  for (auto _ : state) benchmark::DoNotOptimize(nfc(text));
}
BENCHMARK(BM_BaselineNfc);

void BM_BoTuDem(benchmark::State& state) {
  const std::string text = transcript();
  tu_dem::bo_tu_dem(text, "vi");  // compiles the matchers
  run_against(state, nfc_baseline(), [&text] { benchmark::DoNotOptimize(tu_dem::bo_tu_dem(text, "vi")); });
}
BENCHMARK(BM_BoTuDem)->Unit(benchmark::kMicrosecond);

void BM_ChamCauCoBan(benchmark::State& state) {
  const std::string text = transcript();
  ki_vo::cham_cau_co_ban(text, "vi");
  run_against(state, nfc_baseline(), [&text] { benchmark::DoNotOptimize(ki_vo::cham_cau_co_ban(text, "vi")); });
}
BENCHMARK(BM_ChamCauCoBan)->Unit(benchmark::kMicrosecond);

// The shortcut lookup against 200 lines; its baseline is reading the file, which every
// lookup does first.
void BM_GoTat(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  noi_luu::dat_thu_muc({root, root, root / "data"});
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i)
    lines.push_back(tu_dien::dong_go_tat("địa chỉ công ty số " + std::to_string(i),
                                         "Tầng " + std::to_string(i) + "\nSố 1 Tràng Tiền, Hà Nội"));
  tu_dien::ghi_dong(root / "go-tat.txt", lines);
  const double read = seconds_per_call([] { benchmark::DoNotOptimize(tu_dien::doc_go_tat()); });
  run_against(state, read, [] { benchmark::DoNotOptimize(tinh_nang::go_tat("Địa chỉ công ty số 150!")); });
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_GoTat)->Unit(benchmark::kMicrosecond);

}  // namespace
