// Correction pairs are read and applied at every take: both must stay well below the
// time a user notices. The baseline is one pass of case folding over the same take,
// the least any case-blind search must do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

namespace {

using namespace kivo;

std::string take_text() {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "hôm nay tôi dùng gi pi ti và hugging phase để viết code ừm ";
  return text;
}

std::vector<tu_dien::CapSua> pairs(int n) {
  std::vector<tu_dien::CapSua> out;
  for (int i = 0; i < n; ++i) out.emplace_back("từ sai số " + std::to_string(i), "Đúng " + std::to_string(i));
  out.emplace_back("hugging phase", "Hugging Face");
  out.emplace_back("gi pi ti", "GPT");
  out.emplace_back("ừm", "");
  return out;
}

void BM_FoldOnce(benchmark::State& state) {
  const std::string text = take_text();
  for (auto _ : state) benchmark::DoNotOptimize(fold_case(text));
}
BENCHMARK(BM_FoldOnce);

void BM_ApSuaTu(benchmark::State& state) {
  const std::string text = take_text();
  const auto p = pairs(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tu_dien::ap_sua_tu(text, p));
}
BENCHMARK(BM_ApSuaTu)->Arg(10)->Arg(500);

void BM_DocSuaTu(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  noi_luu::dat_thu_muc({root, root, root / "data"});
  std::vector<std::string> lines;
  for (const auto& [sai, dung] : pairs(500)) lines.push_back(tu_dien::dong_sua_tu(sai, dung));
  write_file_atomic(root / "sua-tu.txt", join_crlf(lines));
  for (auto _ : state) benchmark::DoNotOptimize(tu_dien::doc_sua_tu());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DocSuaTu);

}  // namespace
