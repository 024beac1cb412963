// How long the demonstration model (models/demo) takes to recognise a five-second take on
// two threads, with both compute types, decoded as the program's recognition on the CPU
// decodes (beam 5, temperature 0, voice-activity filter with 500 ms pauses, timestamps,
// the language given). The take is samples/vi-en.wav with silence after it up to 5 s.
//
//   demo_model_bench [--model DIR] [--threads N] [--runs N]
//
// Each figure is the median of the runs after one warm-up run, in milliseconds; load is
// the model's own load time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/thu_am_thanh.hpp"
#include "engine/engine.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model = fs::path(KIVO_SOURCE_DIR) / "models" / "demo";
  int threads = 2, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model") model = argv[i + 1];
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    if (!fs::exists(model / "model.bin")) {
      std::fprintf(stderr, "demo_model_bench: no model in %s\n", model.c_str());
      return 1;
    }
    std::vector<float> take = kivo::ki_vo::doc_am_thanh(fs::path(KIVO_SOURCE_DIR) / "samples" / "vi-en.wav");
    take.resize(std::max<size_t>(take.size(), 5 * 16000), 0.0f);

    engine::TranscribeOptions o;
    o.language = "vi";
    o.beam_size = 5;
    o.temperatures = {0.0f};
    o.vad_filter = true;
    o.vad.min_silence_ms = 500;

    std::printf("model %s, %.1f s take, %d threads, median of %d\n", model.c_str(), take.size() / 16000.0, threads,
                runs);
    std::printf("%-14s %9s %12s  %s\n", "compute type", "load ms", "recognise ms", "text");
    for (const char* type : {"float32", "int8"}) {
      const Clock::time_point t = Clock::now();
      const auto m = engine::Model::load(model.string(), {"cpu", type, threads, 1});
      const double load = ms_since(t);
      std::string text;
      std::vector<double> times;
      for (int r = 0; r <= runs; ++r) {
        const Clock::time_point s = Clock::now();
        text.clear();
        for (const engine::Segment& seg : engine::transcribe(m, take, o).all()) text += seg.text;
        if (r > 0) times.push_back(ms_since(s));  // the first run warms caches and pools
      }
      std::printf("%-14s %9.1f %12.1f  %s\n", type, load, median(times), text.c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_model_bench: %s\n", e.what());
    return 1;
  }
}
