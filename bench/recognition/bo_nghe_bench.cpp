// What a dictation costs on this machine: building the recogniser from prepared models,
// the warm-up run, and recognising ten seconds of speech, as file transcription does them.
// The baseline, measured in the same run, is the engine loading the same two models (the
// main one and the detector) on its own, so the report shows what the recogniser adds to
// a load; recognition is shown against the length of the audio (the real-time factor).
// On random weights the warm-up is slow: nothing it decodes passes the engine's checks,
// so it falls back through every temperature; a trained model decodes silence at once.
//
//   recognition_bench [--model DIR] [--shape micro|tiny|base] [--beam N]
//
// Without --model it runs the demonstration model (models/demo) when that is present, else
// a random-weight model of the given shape (default tiny), made once in the build tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "controller/thu_am_thanh.hpp"
#include "engine/engine.hpp"
#include "recognition/bo_nghe.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "storage/noi_luu.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

double giay(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fs::path mo_hinh_ngau_nhien(const std::string& shape) {
  const fs::path dir = fs::path(KIVO_BINARY_DIR) / "bench-models" / shape;
  if (fs::exists(dir / "model.bin")) return dir;
  fs::create_directories(dir.parent_path());
  const auto r = process::run({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tools/make_test_model.py",
                               dir.string(), "--shape", shape, "--tokenizer"});
  if (r.exit_code != 0) throw std::runtime_error("make_test_model.py failed: " + r.err);
  return dir;
}

// Ten seconds of speech: espeak-ng's Vietnamese, repeated to length.
std::vector<float> mau_10_giay(const fs::path& tam) {
  const fs::path wav = tam / "mau.wav";
  const auto r = process::run({"espeak-ng", "-v", "vi", "-w", wav.string(),
                               "Xin chào, hôm nay tôi gửi email cho team về buổi meeting ngày mai lúc chín giờ."});
  if (r.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + r.err);
  const std::vector<float> mot = ki_vo::doc_am_thanh(wav);
  std::vector<float> a;
  while (a.size() < 160000) a.insert(a.end(), mot.begin(), mot.end());
  a.resize(160000);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "tiny", model;
  int beam = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--shape") shape = argv[i + 1];
    else if (a == "--model") model = argv[i + 1];
    else if (a == "--beam") beam = std::atoi(argv[i + 1]);
  }
  try {
    const fs::path demo = fs::path(KIVO_SOURCE_DIR) / "models" / "demo";
    fs::path folder = !model.empty() ? fs::path(model)
                      : fs::exists(demo / "model.bin") ? demo
                                                       : mo_hinh_ngau_nhien(shape);
    folder = fs::absolute(folder);

    std::string tmpl = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
    const fs::path tam = ::mkdtemp(tmpl.data());
    noi_luu::dat_thu_muc({tam, tam / "nha", tam / "nha" / "data"});
    fs::create_directories(tam / "nha" / "data");
    // The folder itself is the main model; "tiny" is the same files with the marker.
    const fs::path tiny = tam / "nha" / "mo-hinh" / "tiny";
    fs::create_directories(tiny);
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) fs::create_symlink(e.path(), tiny / e.path().filename());
    write_file_atomic(tiny / "xong.json", "{}");
    const json::Json ch = {{"mo_hinh_cpu", folder.string()}, {"beam_cpu", beam}, {"ngon_ngu_noi", {"vi"}}};
    const std::vector<float> audio = mau_10_giay(tam);

    const int luong = std::clamp(bo_nghe::suc_may().nhan, 2, 8);
    Clock::time_point t = Clock::now();
    engine::Model::load(folder.string(), {"cpu", "int8", luong, 1});
    engine::Model::load(tiny.string(), {"cpu", "int8", 0, 1});
    const double nap_rieng = giay(t);

    tai_mo_hinh::TaiMoHinh tai = tai_mo_hinh::tai_mo_hinh_nguoi_dung(ch);
    t = Clock::now();
    bo_nghe::BoNghe bo(ch, [&](const std::vector<std::string>& ten) { return tai.chuan_bi(ten); });
    const double nap = giay(t);
    t = Clock::now();
    bo.lam_nong("vi");
    const double lam_nong = giay(t);
    t = Clock::now();
    const auto [text, lang] = bo.nghe(audio, "vi");
    const double nghe = giay(t);

    std::printf("model      %s\n", folder.c_str());
    std::printf("threads    %d\n", bo.m().so_luong());
    std::printf("load       %.3f s   engine alone %.3f s   ratio %.2f\n", nap, nap_rieng, nap / nap_rieng);
    std::printf("warm-up    %.3f s\n", lam_nong);
    std::printf("recognise  %.3f s   for 10.0 s of audio, real-time factor %.3f (beam %d)\n", nghe, nghe / 10.0,
                bo.beam());
    std::printf("text       %s\n", text.c_str());
    std::error_code ec;
    fs::remove_all(tam, ec);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recognition_bench: %s\n", e.what());
    return 1;
  }
}
