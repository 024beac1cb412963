// Speed and memory of the engine, float32 and int8, for Whisper's tiny, base and small
// shapes at several thread counts, against what CTranslate2 4.8.1 measured on a machine
// of this kind (the anchors: the AVX2 table, or the VNNI one where the int8 kernel here
// is VNNI).
//
//   engine_bench [--shapes tiny,base,small] [--types float32,int8] [--threads 1,2,4,8]
//                [--runs 5] [--tokens 100] [--models DIR] [--short-takes]
//
// Every model, compute type and thread count runs in a process of its own, so that its
// peak resident memory (model, one window, beam 5) is its own. Each time is the median
// of the runs, in milliseconds:
//   mel      log-mel features of 30 s of audio
//   encode   the encoder over one 30-second window
//   greedy / beam5   per generated token, 100 tokens (end of text suppressed), beam 1 / 5
//   e2e      one window end to end: encoder, cross-attention keys and values, 100 tokens greedy
//   load     Model::load
//   rss      peak resident memory of the process, MiB
// x_* is ours / CTranslate2's. int8 rows compare with CTranslate2 int8; float32 rows
// with CTranslate2 float32 for the encoder and memory, and for decoding where the table
// has float32 decoding (VNNI, 1 and 4 threads), else with its int8 figures. Other work on the machine makes all
// of these noisy: compare ratios measured in one run.
//
// --short-takes instead times takes of 2, 5 and 10 s (encoder, keys and values, 30 greedy
// tokens) with the full window and with encode_audio_only, base and small int8.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/decoding/generate.hpp"
#include "engine/engine.hpp"
#include "engine/model/whisper_model.hpp"
#include "engine/ops/ops.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// CTranslate2's milliseconds and MiB (anchors).
struct Anchor {
    double int8_encode, int8_greedy100, int8_beam100, int8_e2e, f32_encode;
    double f32_greedy100 = NAN, f32_beam100 = NAN;  // where float32 decoding was timed
};
const std::map<std::pair<std::string, int>, Anchor> kAnchors = {
    {{"tiny", 1}, {1021, 1031, 1761, 1680, 1257}},   {{"tiny", 2}, {501, 647, 1095, 1198, 646}},
    {{"tiny", 4}, {352, 408, 738, 686, 475}},        {{"tiny", 8}, {329, 260, 580, 541, 241}},
    {{"base", 1}, {2004, 1978, 3321, 4325, 2518}},   {{"base", 2}, {1458, 1470, 2205, 2515, 1375}},
    {{"base", 4}, {863, 854, 1346, 1493, 719}},      {{"base", 8}, {560, 656, 983, 1366, 481}},
    {{"small", 1}, {5371, 6406, 9797, 12036, 6410}}, {{"small", 2}, {3621, 3695, 6145, 7449, 4136}},
    {{"small", 4}, {2172, 2459, 3674, 4629, 2286}},  {{"small", 8}, {1337, 1327, 2149, 2668, 1636}},
};
// The same, measured side by side on a CPU with AVX-512 VNNI (AMD EPYC Zen 4), whose
// CTranslate2 int8 products use VNNI too: the table to compare with where the int8
// kernel here is VNNI. Float32 encodes were taken at 1 and 4 threads only.
const std::map<std::pair<std::string, int>, Anchor> kVnniAnchors = {
    {{"tiny", 1}, {294, 364, 516, 686, 356, 555, 1324}},
    {{"tiny", 2}, {179, 202, 292, 387, NAN}},
    {{"tiny", 4}, {136, 126, 223, 288, 169, 290, 468}},
    {{"tiny", 8}, {101, 103, 205, 208, NAN}},
    {{"base", 1}, {605, 780, 1057, 1535, 805, 1249, 2070}},
    {{"base", 2}, {359, 431, 600, 839, NAN}},
    {{"base", 4}, {316, 341, 478, 618, 317, 549, 957}},
    {{"base", 8}, {181, 207, 318, 373, NAN}},
    {{"small", 1}, {2047, 2334, 3006, 4094, 2782, 3444, 6207}},
    {{"small", 2}, {1206, 1255, 1732, 2293, NAN}},
    {{"small", 4}, {864, 993, 1327, 1575, 826, 1347, 2216}},
    {{"small", 8}, {547, 609, 965, 1258, NAN}},
};
// Lower ends of the measured ranges, MiB: int8, float32.
const std::map<std::string, std::pair<double, double>> kRss = {
    {"tiny", {201, 290}}, {"base", {312, 483}}, {"small", {724, 1.29 * 1024}}};
const std::map<std::string, std::pair<double, double>> kVnniRss = {
    {"tiny", {177, 285}}, {"base", {262, 461}}, {"small", {649, 1201}}};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double a = now_ms();
        f();
        t.push_back(now_ms() - a);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::string make_model(const std::string& dir, const std::string& shape) {
    const fs::path out = fs::path(dir) / shape;
    if (fs::exists(out / "model.bin")) return out.string();
    // float16, as the anchors' models were stored.
    const std::string command = "/usr/bin/python3 " + std::string(KIVO_SOURCE_DIR) + "/tools/make_test_model.py " +
                                out.string() + " --shape " + shape + " --dtype float16 > /dev/null";
    std::fprintf(stderr, "writing the %s model...\n", shape.c_str());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "make_test_model.py failed\n");
        std::exit(1);
    }
    return out.string();
}

engine::Features window_features() {
    engine::Features f{80, 3000, std::vector<float>(80 * 3000)};
    for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = float((i * 7919) % 1000) / 1000.0f - 0.5f;
    return f;
}

engine::GenerateOptions exact_tokens(const engine::Model::Impl& m, int beam, int tokens) {
    engine::GenerateOptions g;
    g.beam_size = beam;
    g.max_new_tokens = tokens;
    g.suppress_tokens = {-1, m.vocab.eot};
    return g;
}

// One model, type and thread count: prints "mel encode greedy beam5 e2e load rss".
int run_one(const std::string& dir, const std::string& type, int threads, int runs, int tokens) {
    const double t0 = now_ms();
    const auto model = engine::Model::load(dir, {.compute_type = type, .threads = threads});
    const double load = now_ms() - t0;
    const auto& m = model->impl();
    const engine::ThreadPool::Use use(m.pool.get());  // for the features
    std::vector<float> audio(480000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * float(std::sin(double(i) * 0.05));
    const double mel = median_ms(runs, [&] { engine::log_mel(audio, 80); });
    const engine::Features f = window_features();
    std::vector<float> encoded;
    const double enc = median_ms(runs, [&] { encoded = engine::encode_window(*model, f); });
    const int positions = int(encoded.size() / m.encoder.width);
    const engine::CrossCache cross = m.decoder.cross(encoded, positions);
    const auto prompt = engine::make_prompt(*model, "en", "transcribe", true);
    const double greedy = median_ms(runs, [&] { engine::generate(m, cross, prompt, exact_tokens(m, 1, tokens)); });
    const double beam = median_ms(runs, [&] { engine::generate(m, cross, prompt, exact_tokens(m, 5, tokens)); });
    const double e2e = median_ms(runs, [&] {
        const auto e = engine::encode_window(*model, f);
        engine::generate(m, m.decoder.cross(e, positions), prompt, exact_tokens(m, 1, tokens));
    });
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%f %f %f %f %f %f %f\n", mel, enc, greedy / tokens, beam / tokens, e2e, load, u.ru_maxrss / 1024.0);
    return 0;
}

// Takes of 2, 5 and 10 s: the full window against encode_audio_only.
int short_takes(const std::string& models, const std::vector<int>& threads, int runs) {
    std::printf("%-6s %7s %6s %10s %10s %8s\n", "model", "threads", "take_s", "full_ms", "short_ms", "speedup");
    for (const std::string shape : {"base", "small"}) {
        const std::string dir = make_model(models, shape);
        for (int n : threads) {
            const auto model = engine::Model::load(dir, {.compute_type = "int8", .threads = n});
            const auto& m = model->impl();
            const engine::Features f = window_features();
            const auto prompt = engine::make_prompt(*model, "en", "transcribe", true);
            for (int seconds : {2, 5, 10}) {
                const int audio = seconds * 100;
                auto take = [&](int frames) {
                    std::vector<float> w(size_t(80) * frames, 0.0f);
                    for (int b = 0; b < 80; ++b)
                        std::copy_n(f.data.begin() + b * 3000, audio, w.begin() + size_t(b) * frames);
                    const auto e = m.encoder.forward(w.data(), frames);
                    engine::generate(m, m.decoder.cross(e, int(e.size() / m.encoder.width)), prompt,
                                     exact_tokens(m, 1, 30));
                };
                engine::TranscribeOptions o;
                const int g = o.encode_granularity_frames;
                const int frames = std::min(3000, (audio + g - 1) / g * g);
                const double full = median_ms(runs, [&] { take(3000); });
                const double cut = median_ms(runs, [&] { take(frames); });
                std::printf("%-6s %7d %6d %10.1f %10.1f %8.2f\n", shape.c_str(), n, seconds, full, cut, full / cut);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> shapes = {"tiny", "base", "small"}, types = {"float32", "int8"};
    std::vector<int> threads = {1, 2, 4, 8};
    int runs = 5, tokens = 100;
    std::string models;
    bool takes = false;
    std::vector<std::string> child;
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--short-takes") {
            takes = true;
            continue;
        }
        if (o == "--child") {
            for (int k = i + 1; k < argc; ++k) child.push_back(argv[k]);
            break;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (o == "--shapes") shapes = split(v);
        else if (o == "--types") types = split(v);
        else if (o == "--threads") {
            threads.clear();
            for (auto& t : split(v)) threads.push_back(std::stoi(t));
        } else if (o == "--runs") runs = std::max(1, std::stoi(v));
        else if (o == "--tokens") tokens = std::max(1, std::stoi(v));
        else if (o == "--models") models = v;
    }
    if (child.size() == 5)
        return run_one(child[0], child[1], std::stoi(child[2]), std::stoi(child[3]), std::stoi(child[4]));

    const bool temporary = models.empty();
    if (temporary) {
        models = (fs::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()))).string();
        fs::create_directories(models);
    }
    if (takes) {
        const int rc = short_takes(models, threads, runs);
        if (temporary) fs::remove_all(models);
        return rc;
    }

    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    const bool vnni = std::string(engine::int8_kernel()) == "avx512vnni";
    const auto& anchors = vnni ? kVnniAnchors : kAnchors;
    std::printf("%u cores, %d of them for this run; int8 kernel %s; ratios to CTranslate2 on a CPU %s\n\n",
                std::thread::hardware_concurrency(), CPU_COUNT(&usable), engine::int8_kernel(),
                vnni ? "with AVX-512 VNNI" : "with AVX2 only");
    std::printf("| type | model | thr | mel ms | encode ms | x | greedy ms/tok | x | beam5 ms/tok | x | e2e ms | x | "
                "load ms | rss MiB | x |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const auto& shape : shapes) {
        if (!kRss.count(shape)) continue;
        const std::string dir = make_model(models, shape);
        for (const auto& type : types)
            for (int n : threads) {
                // A process of its own: its peak memory is this model's.
                const std::string self = fs::read_symlink("/proc/self/exe").string();
                const std::string out = models + "/result-" + std::to_string(getpid());
                const std::string command = "'" + self + "' --child '" + dir + "' " + type + " " + std::to_string(n) +
                                            " " + std::to_string(runs) + " " + std::to_string(tokens) + " > '" + out +
                                            "'";
                if (std::system(command.c_str()) != 0) {
                    std::fprintf(stderr, "%s %s %d failed\n", shape.c_str(), type.c_str(), n);
                    continue;
                }
                double mel = 0, enc = 0, greedy = 0, beam = 0, e2e = 0, load = 0, rss = 0;
                if (FILE* in = std::fopen(out.c_str(), "r")) {
                    if (std::fscanf(in, "%lf %lf %lf %lf %lf %lf %lf", &mel, &enc, &greedy, &beam, &e2e, &load, &rss) != 7)
                        std::fprintf(stderr, "%s %s %d: no result\n", shape.c_str(), type.c_str(), n);
                    std::fclose(in);
                }
                const bool int8 = type.rfind("int8", 0) == 0;
                const auto a = anchors.count({shape, n}) ? anchors.at({shape, n}) : Anchor{NAN, NAN, NAN, NAN, NAN};
                const auto& rss_table = vnni ? kVnniRss : kRss;
                const double rss_anchor = int8 ? rss_table.at(shape).first : rss_table.at(shape).second;
                // Float32 decoding against CTranslate2's float32 where it was timed, else its int8.
                const double greedy100 = !int8 && !std::isnan(a.f32_greedy100) ? a.f32_greedy100 : a.int8_greedy100;
                const double beam100 = !int8 && !std::isnan(a.f32_beam100) ? a.f32_beam100 : a.int8_beam100;
                std::printf("| %s | %s | %d | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.2f | %.0f | %.0f | "
                            "%.2f |\n",
                            type.c_str(), shape.c_str(), n, mel, enc, enc / (int8 ? a.int8_encode : a.f32_encode),
                            greedy, greedy * 100 / greedy100, beam, beam * 100 / beam100, e2e,
                            e2e / a.int8_e2e, load, rss, rss / rss_anchor);
                std::fflush(stdout);
            }
    }
    if (temporary) fs::remove_all(models);
    return 0;
}
