// Speed of the float32 path: encoder time for one window and decoder time per token, for
// Whisper's tiny, base and small shapes at several thread counts.
//
//   engine_bench [--shapes tiny,base,small] [--threads 1,2,4,8] [--runs 3] [--tokens 100]
//                [--models DIR]
//
// Models with random weights are written by tools/make_test_model.py into DIR (a
// temporary folder by default). Each figure is the median of the runs. Two ratios put
// the figures in context: "gemm" divides by the time the same matrix products take as
// bare OpenBLAS calls in this run (the overhead of everything else), "ct2" by what
// CTranslate2 4.8.1 measured on a machine of this kind (float32 encoder; int8 greedy
// decoding, the closest decoder figure there is). Other work on the machine makes all
// of these noisy.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>

#include "engine/decoding/generate.hpp"
#include "engine/engine.hpp"
#include "engine/model/whisper_model.hpp"
#include "engine/ops/parallel.hpp"

namespace fs = std::filesystem;

namespace {

struct Shape {
    int width, layers, heads;
};
const std::map<std::string, Shape> kShapes = {{"tiny", {384, 4, 6}}, {"base", {512, 6, 8}}, {"small", {768, 12, 12}}};

// CTranslate2's milliseconds (anchors): float32 encode, int8 greedy x100.
const std::map<std::pair<std::string, int>, std::pair<double, double>> kAnchors = {
    {{"tiny", 1}, {1257, 1031}}, {{"tiny", 2}, {646, 647}},    {{"tiny", 4}, {475, 408}},    {{"tiny", 8}, {241, 260}},
    {{"base", 1}, {2518, 1978}}, {{"base", 2}, {1375, 1470}},  {{"base", 4}, {719, 854}},    {{"base", 8}, {481, 656}},
    {{"small", 1}, {6410, 6406}}, {{"small", 2}, {4136, 3695}}, {{"small", 4}, {2286, 2459}}, {{"small", 8}, {1636, 1327}},
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The encoder's matrix products as bare sgemm calls: convolutions, projections,
// attention scores and mixing, feed-forward.
double encoder_gemm_ms(const Shape& s, int runs) {
    const int T = 1500, F = 3000, d = s.width, dh = d / s.heads;
    std::vector<float> a(size_t(F) * 3 * d, 0.01f), b(size_t(4 * d) * 3 * d, 0.01f), c(size_t(F) * 4 * d), sc(size_t(T) * T);
    auto mm = [&](int m, int n, int k, bool tb = true) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(),
                    tb ? k : n, 0.0f, c.data(), n);
    };
    return median_ms(runs, [&] {
        mm(F, d, 80 * 3);
        mm(T, d, d * 3);
        for (int l = 0; l < s.layers; ++l) {
            mm(T, 3 * d, d);
            for (int h = 0; h < s.heads; ++h) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, T, dh, 1.0f, a.data(), 3 * d, b.data(), 3 * d,
                            0.0f, sc.data(), T);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, T, dh, T, 1.0f, sc.data(), T, b.data(), 3 * d,
                            0.0f, c.data(), d);
            }
            mm(T, d, d);
            mm(T, 4 * d, d);
            mm(T, d, 4 * d);
        }
    });
}

std::string make_model(const std::string& dir, const std::string& shape) {
    const fs::path out = fs::path(dir) / shape;
    if (fs::exists(out / "model.bin")) return out.string();
    const std::string command = "/usr/bin/python3 " + std::string(KIVO_SOURCE_DIR) + "/tools/make_test_model.py " +
                                out.string() + " --shape " + shape + " > /dev/null";
    std::fprintf(stderr, "writing the %s model...\n", shape.c_str());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "make_test_model.py failed\n");
        std::exit(1);
    }
    return out.string();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> shapes = {"tiny", "base", "small"};
    std::vector<int> threads = {1, 2, 4, 8};
    int runs = 3, tokens = 100;
    std::string models;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i], v = argv[i + 1];
        if (o == "--shapes") shapes = split(v);
        else if (o == "--threads") {
            threads.clear();
            for (auto& t : split(v)) threads.push_back(std::stoi(t));
        } else if (o == "--runs") runs = std::max(1, std::stoi(v));
        else if (o == "--tokens") tokens = std::max(1, std::stoi(v));
        else if (o == "--models") models = v;
    }
    bool temporary = models.empty();
    if (temporary) {
        models = (fs::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()))).string();
        fs::create_directories(models);
    }

    std::printf("%-6s %7s %12s %9s %8s %13s %8s\n", "model", "threads", "encode_ms", "x_gemm", "x_ct2", "ms_per_token",
                "x_ct2");
    for (const auto& shape : shapes) {
        if (!kShapes.count(shape)) continue;
        const std::string dir = make_model(models, shape);
        for (int n : threads) {
            const auto model = engine::Model::load(dir, {.threads = n});
            const auto& m = model->impl();
            engine::Features f{80, 3000, std::vector<float>(80 * 3000)};
            for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = float((i * 7919) % 1000) / 1000.0f - 0.5f;
            // The baseline lets OpenBLAS spread each product over the threads itself; its
            // threads spin for a while after their last product, so the engine waits
            // until they sleep before it is timed.
            openblas_set_num_threads(n);
            const double base = encoder_gemm_ms(kShapes.at(shape), runs);
            openblas_set_num_threads(1);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::vector<float> encoded;
            const double enc = median_ms(runs, [&] { encoded = engine::encode_window(*model, f); });

            // Exactly `tokens` steps: the end of text is suppressed.
            const engine::CrossCache cross = m.decoder.cross(encoded, int(encoded.size() / m.encoder.width));
            engine::GenerateOptions g;
            g.max_new_tokens = tokens;
            g.suppress_tokens = {-1, m.vocab.eot};
            const auto prompt = engine::make_prompt(*model, "en", "transcribe", true);
            const double dec = median_ms(runs, [&] { engine::generate(m, cross, prompt, g); }) / tokens;

            const auto anchor = kAnchors.at({shape, n});
            std::printf("%-6s %7d %12.1f %9.2f %8.2f %13.2f %8.2f\n", shape.c_str(), n, enc, enc / base,
                        enc / anchor.first, dec, dec * 100 / anchor.second);
            std::fflush(stdout);
        }
    }
    if (temporary) fs::remove_all(models);
    return 0;
}
