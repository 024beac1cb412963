// kivo-whisper: runs the engine on a WAV file or a features file and prints JSON.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "engine/engine.hpp"
#include "engine/npy.hpp"

namespace {

const char* kUsage =
    "usage: kivo-whisper --model DIR (--audio FILE.wav | --features FILE.npy) [options]\n"
    "  --device cpu|cuda  --compute-type NAME  --threads N\n"
    "  --language xx | --detect-language  --task transcribe|translate\n"
    "  --beam N (1 = greedy)  --best-of N  --patience X  --length-penalty X\n"
    "  --temperatures 0,0.2,0.4  --no-timestamps  --no-condition-on-previous-text\n"
    "  --hotwords TEXT  --initial-prompt TEXT  --max-new-tokens N  --seed N\n"
    "  --vad  --vad-min-silence-ms N\n"
    "  --encode-audio-only [--encode-granularity FRAMES]  (short takes; off by default)\n"
    "  --encoder-stats  --dump-encoder OUT.npy  --dump-logits OUT.npy\n";

struct Args {
    std::string model, audio, features, dump_encoder, dump_logits;
    engine::LoadOptions load;
    engine::TranscribeOptions options;
    bool detect_language = false, encoder_stats = false;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "kivo-whisper: " << message << "\n";
    std::exit(1);
}

double number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) fail(option + " needs a number, not \"" + text + "\"");
    return v;
}

int whole(const std::string& option, const std::string& text) {
    const double v = number(option, text);
    if (v != std::floor(v) || v < 0 || v > 1e9) fail(option + " needs a whole number, not \"" + text + "\"");
    return int(v);
}

Args parse(int argc, char** argv) {
    Args a;
    a.options.temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(o + " needs a value");
            return argv[++i];
        };
        if (o == "--model") a.model = value();
        else if (o == "--audio") a.audio = value();
        else if (o == "--features") a.features = value();
        else if (o == "--device") a.load.device = value();
        else if (o == "--compute-type") a.load.compute_type = value();
        else if (o == "--threads") a.load.threads = whole(o, value());
        else if (o == "--language") a.options.language = value();
        else if (o == "--detect-language") a.detect_language = true;
        else if (o == "--task") a.options.task = value();
        else if (o == "--beam") a.options.beam_size = whole(o, value());
        else if (o == "--best-of") a.options.best_of = whole(o, value());
        else if (o == "--patience") a.options.patience = float(number(o, value()));
        else if (o == "--length-penalty") a.options.length_penalty = float(number(o, value()));
        else if (o == "--temperatures") {
            a.options.temperatures.clear();
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) a.options.temperatures.push_back(float(number(o, item)));
        } else if (o == "--no-timestamps") a.options.without_timestamps = true;
        else if (o == "--no-condition-on-previous-text") a.options.condition_on_previous_text = false;
        else if (o == "--hotwords") a.options.hotwords = value();
        else if (o == "--initial-prompt") a.options.initial_prompt = value();
        else if (o == "--vad") a.options.vad_filter = true;
        else if (o == "--vad-min-silence-ms") {
            a.options.vad.min_silence_ms = whole(o, value());
            a.options.vad_filter = true;
        } else if (o == "--max-new-tokens") a.options.max_new_tokens = whole(o, value());
        else if (o == "--seed") a.options.seed = uint64_t(whole(o, value()));
        else if (o == "--encode-audio-only") a.options.encode_audio_only = true;
        else if (o == "--encode-granularity") a.options.encode_granularity_frames = whole(o, value());
        else if (o == "--encoder-stats") a.encoder_stats = true;
        else if (o == "--dump-encoder") a.dump_encoder = value();
        else if (o == "--dump-logits") a.dump_logits = value();
        else if (o == "--help" || o == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else fail("unknown option " + o + "\n" + kUsage);
    }
    if (a.model.empty()) fail("--model is required\n" + std::string(kUsage));
    if (a.audio.empty() == a.features.empty()) fail("give one of --audio or --features\n" + std::string(kUsage));
    if (a.detect_language && a.options.language) fail("--language and --detect-language exclude each other");
    return a;
}

std::vector<float> read_wav(const std::string& path, int rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) fail(path + ": cannot read the audio (" + sf_strerror(nullptr) + ")");
    if (info.samplerate != rate) {
        sf_close(f);
        fail(path + ": the audio is at " + std::to_string(info.samplerate) + " Hz; " + std::to_string(rate) +
             " Hz is needed");
    }
    // Read in pieces: the frame count of the header is a claim, not a size to allocate.
    std::vector<float> piece(size_t(4096) * size_t(info.channels));
    std::vector<float> mono;
    sf_count_t got;
    while ((got = sf_readf_float(f, piece.data(), 4096)) > 0)
        for (sf_count_t i = 0; i < got; ++i) {
            double s = 0;
            for (int c = 0; c < info.channels; ++c) s += piece[size_t(i) * info.channels + c];
            mono.push_back(float(s / info.channels));
        }
    sf_close(f);
    if (mono.empty() && info.frames > 0)
        fail(path + ": none of the " + std::to_string(info.frames) + " frames the header announces could be decoded");
    return mono;
}

engine::Features read_features(const std::string& path, int mels) {
    engine::NpyArray a = engine::read_npy(path);
    if (a.shape.size() == 3 && a.shape[0] == 1) a.shape.erase(a.shape.begin());
    if (a.shape.size() != 2) fail(path + ": features must have the shape [mels, frames] or [1, mels, frames]");
    if (int(a.shape[0]) != mels)
        fail(path + ": the features have " + std::to_string(a.shape[0]) + " mel bins, the model takes " +
             std::to_string(mels));
    return {int(a.shape[0]), int(a.shape[1]), std::move(a.data)};
}

nlohmann::ordered_json ids(const std::vector<int>& v) {
    auto j = nlohmann::ordered_json::array();
    for (int t : v) j.push_back(t);
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    try {
        const auto model = engine::Model::load(args.model, args.load);
        const auto& info = model->info();
        if (!info.note.empty()) std::cerr << "kivo-whisper: " << info.note << "\n";

        engine::Features features;
        std::vector<float> audio;
        if (!args.features.empty()) features = read_features(args.features, info.n_mels);
        else audio = read_wav(args.audio, info.sample_rate);

        engine::Transcription t = args.features.empty() ? engine::transcribe(model, audio, args.options)
                                                        : engine::transcribe_features(model, features, args.options);
        for (const auto& w : t.info().warnings) std::cerr << "kivo-whisper: " << w << "\n";
        const auto segments = t.all();

        nlohmann::ordered_json out;
        out["language"] = t.info().language;
        out["language_probability"] = double(t.info().language_probability);
        if (args.detect_language) {
            auto probs = nlohmann::ordered_json::object();
            for (const auto& [code, p] : t.info().language_probs) probs[code] = double(p);
            out["language_probs"] = probs;
        }
        auto windows = nlohmann::ordered_json::array();
        for (const auto& w : t.windows()) {
            nlohmann::ordered_json j;
            j["seek"] = w.seek;
            j["prompt"] = ids(w.prompt);
            j["tokens"] = ids(w.tokens);
            j["no_speech_prob"] = double(w.no_speech_prob);
            j["avg_logprob"] = double(w.avg_logprob);
            j["sum_logprob"] = double(w.sum_logprob);
            j["temperature"] = double(w.temperature);
            j["compression_ratio"] = double(w.compression_ratio);
            j["skipped"] = w.skipped;
            windows.push_back(j);
        }
        out["windows"] = windows;
        auto segs = nlohmann::ordered_json::array();
        for (const auto& s : segments) {
            nlohmann::ordered_json j;
            j["start"] = s.start;
            j["end"] = s.end;
            j["text"] = s.text;
            j["tokens"] = ids(s.tokens);
            j["no_speech_prob"] = double(s.no_speech_prob);
            j["avg_logprob"] = double(s.avg_logprob);
            j["temperature"] = double(s.temperature);
            segs.push_back(j);
        }
        out["segments"] = segs;
        out["duration"] = t.info().duration;
        out["duration_after_vad"] = t.info().duration_after_vad;
        out["compute_type"] = info.compute_type;

        if (args.encoder_stats || !args.dump_encoder.empty() || !args.dump_logits.empty()) {
            if (features.data.empty()) features = engine::log_mel(audio, info.n_mels);
            const std::vector<float> encoded = engine::encode_window(*model, features, 0);
            const size_t positions = encoded.size() / size_t(info.width);
            if (args.encoder_stats) {
                double sum = 0, sq = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
                for (float v : encoded) {
                    sum += v;
                    lo = std::min(lo, double(v));
                    hi = std::max(hi, double(v));
                }
                const double mean = sum / double(encoded.size());
                for (float v : encoded) sq += (v - mean) * (v - mean);
                nlohmann::ordered_json e;
                e["shape"] = {1, positions, info.width};
                e["mean"] = mean;
                e["std"] = std::sqrt(sq / double(encoded.size()));
                e["min"] = lo;
                e["max"] = hi;
                e["sum"] = sum;
                out["encoder"] = e;
            }
            if (!args.dump_encoder.empty())
                engine::write_npy(args.dump_encoder, {1, positions, size_t(info.width)}, encoded.data());
            if (!args.dump_logits.empty()) {
                const std::vector<int> prompt =
                    !t.windows().empty() ? t.windows().front().prompt
                                         : engine::make_prompt(*model, t.info().language, args.options.task,
                                                               args.options.without_timestamps);
                const std::vector<float> logits = engine::first_step_logits(*model, encoded, prompt);
                engine::write_npy(args.dump_logits, {logits.size()}, logits.data());
            }
        }
        std::cout << out.dump() << "\n";
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
