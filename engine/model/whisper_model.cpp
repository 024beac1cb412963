/*
 * Builds a complete, immutable model from a folder on disk, or throws Error naming what does not
 * fit. Loading goes from the cheap checks to the costly ones: options, vocabulary, config.json,
 * then the weights, the optional preprocessor and tokenizer files, and last the mel filters.
 * Results gather in one Impl, whose info is filled along the way from both the files and the
 * loaded networks. The vocabulary must come first, because its size bounds the token ids read from
 * config.json.
 */
#include "engine/model/whisper_model.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/features.hpp"
#include "engine/model/model_file.hpp"
#include "engine/ops/parallel.hpp"

namespace engine {

namespace fs = std::filesystem;

// Constant, and Model::load refuses "cuda" on the same ground. Its message spells out the count 0
// as text, so the two must change together.
int cuda_device_count() { return 0; }

// Looks the code up as a token, "en" as <|en|>, and gives nullopt if there is none.
std::optional<int> Model::Impl::language_token(const std::string& code) const {
    auto id = vocab.find("<|" + code + "|>");
    if (!id) return std::nullopt;
    // Other special tokens have the same form: "translate" would find <|translate|>, and only the
    // missing entry in lang_ids turns it away. With an empty lang_ids there is nothing to compare
    // against, and whatever token was found is returned.
    if (!lang_ids.empty() && std::find(lang_ids.begin(), lang_ids.end(), *id) == lang_ids.end()) return std::nullopt;
    return id;
}

namespace {

// Reads the whole file before parsing, so that both kinds of failure end as an Error with the
// path. An empty file gives empty text, which the parser rejects as well.
nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path.string() + ": cannot open the file");
    std::ostringstream s;
    s << in.rdbuf();
    try {
        return nlohmann::json::parse(s.str());
    } catch (const nlohmann::json::exception& e) {
        throw Error(path.string() + ": not valid JSON (" + e.what() + ")");
    }
}

// A missing key gives an empty list, not an error; for lang_ids that emptiness later triggers the
// fallback in load.
std::vector<int> id_list(const nlohmann::json& config, const char* key, const fs::path& path, int vocab_size) {
    std::vector<int> ids;
    if (!config.contains(key)) return ids;
    const auto& list = config[key];
    if (!list.is_array()) throw Error(path.string() + ": " + key + " must be a list of token ids");
    for (const auto& v : list) {
        // The type is tested first, since get on a string or null would throw the library's own
        // exception instead of this Error. An accepted id can index vocab.tokens directly.
        if (!v.is_number_integer() || v.get<long>() < 0 || v.get<long>() >= vocab_size)
            throw Error(path.string() + ": " + key + " holds an id outside the vocabulary");
        ids.push_back(v.get<int>());
    }
    return ids;
}

// The compute types CTranslate2 knows: int8 and int8_float32 compute 8-bit integer
// products with float32 elsewhere; the rest are computed in float32.
std::string resolve_compute_type(const std::string& requested, std::string& note) {
    static const std::set<std::string> known = {"default", "auto", "float32", "int8", "int8_float32", "int8_float16",
                                                "int8_bfloat16", "int16", "float16", "bfloat16"};
    if (!known.count(requested)) throw Error("unknown compute type \"" + requested + "\"");
    if (requested == "int8" || requested == "int8_float32") return "int8_float32";
    // Known types without a kernel here fall back and say so: "float16" gives "float32" and a
    // note, while "auto" gives "float32" and leaves the note untouched.
    if (requested != "default" && requested != "auto" && requested != "float32")
        note = "compute type " + requested + " is not available in this build; float32 is used";
    return "float32";
}

}  // namespace

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
Model::~Model() = default;
const ModelInfo& Model::info() const { return impl_->info; }

std::shared_ptr<const Model> Model::load(const std::string& folder, const LoadOptions& options) {
    // "auto" passes both device checks and means the CPU.
    if (options.device == "cuda")
        throw Error("device cuda requested, but this build has no CUDA device (CUDA device count 0)");
    if (options.device != "cpu" && options.device != "auto")
        throw Error("unknown device \"" + options.device + "\" (cpu or cuda)");
    if (options.threads < 0) throw Error("the thread count cannot be negative");
    if (options.workers < 1) throw Error("at least one worker is needed");
    if (!fs::is_directory(utf8_path(folder))) throw Error(folder + ": no such model folder");

    // The model under construction is owned here until the last line, so a throw from any step
    // below frees what was loaded so far.
    auto impl = std::make_unique<Impl>();
    ModelInfo& info = impl->info;
    info.folder = folder;
    info.requested_compute_type = options.compute_type;
    info.compute_type = resolve_compute_type(options.compute_type, info.note);
    // hardware_concurrency may return 0 when the count is unknown; that is taken as 1. With
    // threads left at 0, a 16-thread machine gets 4 and a 2-thread one gets 2.
    const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
    info.threads = options.threads > 0 ? options.threads : std::min(4, hw);
    impl->pool = std::make_unique<ThreadPool>(info.threads);

    const fs::path dir = utf8_path(folder);
    impl->vocab = read_vocabulary(folder);
    const Vocabulary& vocab = impl->vocab;

    const fs::path config_path = dir / "config.json";
    if (!fs::exists(config_path)) throw Error(config_path.string() + ": missing");
    const nlohmann::json config = read_json(config_path);
    if (!config.is_object()) throw Error(config_path.string() + ": expected a JSON object");
    impl->lang_ids = id_list(config, "lang_ids", config_path, vocab.size());
    impl->suppress_ids = id_list(config, "suppress_ids", config_path, vocab.size());
    impl->suppress_ids_begin = id_list(config, "suppress_ids_begin", config_path, vocab.size());
    if (config.contains("alignment_heads") && config["alignment_heads"].is_array())
        for (const auto& pair : config["alignment_heads"]) {
            if (!pair.is_array()) continue;
            std::vector<int> heads;
            for (const auto& v : pair) {
                // Compared as long long, so that a value beyond int is refused before the
                // narrowing below. An entry that is not a list is skipped, but a bad number within
                // a list is an error.
                if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > INT_MAX)
                    throw Error(config_path.string() + ": alignment_heads must hold [layer, head] pairs of indices");
                heads.push_back(v.get<int>());
            }
            impl->alignment_heads.push_back(std::move(heads));
        }
    if (impl->lang_ids.empty() && vocab.multilingual) {
        // Older conversions lack the list: language tokens sit between <|startoftranscript|>
        // and <|translate|>.
        const int end = vocab.translate > vocab.sot ? vocab.translate : vocab.sot;
        // With sot at 10 and translate at 15 this takes ids 11 to 14. If translate does not come
        // after sot, end equals sot and the list stays empty.
        for (int id = vocab.sot + 1; id < end; ++id) impl->lang_ids.push_back(id);
    }
    for (int id : impl->lang_ids) info.languages.push_back(Vocabulary::language_code(vocab.tokens[id]));

    const ModelFile file = read_model_file((dir / "model.bin").string());
    const Variable& conv1 = file.get("encoder/conv1/weight");
    // The kernel is stored as [out][in][width], so its second dimension is the number of mel bands
    // the encoder expects. The preprocessor file may override it below.
    int n_mels = conv1.shape.size() == 3 ? int(conv1.shape[1]) : 80;

    const fs::path pre_path = dir / "preprocessor_config.json";
    if (fs::exists(pre_path)) {
        const nlohmann::json pre = read_json(pre_path);
        if (!pre.is_object()) throw Error(pre_path.string() + ": expected a JSON object");
        // Every value ends up an int; one beyond that range is refused, not converted.
        auto get = [&](const char* key, int fallback) {
            if (!pre.contains(key)) return fallback;
            // A value that is not a number becomes 0 and so fails the next test, which names the
            // key.
            const double v = pre[key].is_number() ? pre[key].get<double>() : 0.0;
            if (!(v > 0) || v > INT_MAX)
                throw Error(pre_path.string() + ": " + key + " must be a positive number below 2^31");
            return int(v);
        };
        n_mels = get("feature_size", n_mels);
        info.sample_rate = get("sampling_rate", 16000);
        info.hop_length = get("hop_length", 160);
        info.n_fft = get("n_fft", 400);
        const int chunk = get("chunk_length", 30);
        // Multiplied in 64 bits, as the product can pass the int range: 30 s give 480000 samples,
        // but 200000 s would give 3.2 billion.
        const long long chunk_samples = (long long)chunk * info.sample_rate;
        if (chunk_samples > INT_MAX)
            throw Error(pre_path.string() + ": a chunk_length of " + std::to_string(chunk) + " s is too long");
        // Explicit n_samples and nb_max_frames win over the derived values. By default 480000
        // samples at hop 160 make 3000 frames.
        info.window_samples = get("n_samples", int(chunk_samples));
        info.window_frames = get("nb_max_frames", info.window_samples / info.hop_length);
    }
    if (info.sample_rate != 16000 || info.hop_length != 160 || info.n_fft != 400)
        throw Error(pre_path.string() + ": only 16 kHz audio with n_fft 400 and hop 160 is supported");
    info.n_mels = n_mels;

    const bool int8 = info.compute_type == "int8_float32";
    impl->encoder.load(file, n_mels, int8);
    impl->decoder.load(file, int8);
    // The networks only borrow the pool; Impl owns it, so they must not be used beyond the Impl's
    // lifetime.
    impl->encoder.pool = impl->decoder.pool = impl->pool.get();
    // Half the frames, rounded up: 3000 frames give 2999 / 2 + 1 = 1500 positions, and 3001 give
    // 1501. A window may use fewer positions than the encoder has, but not more.
    info.audio_positions = (info.window_frames - 1) / 2 + 1;
    if (info.audio_positions > impl->encoder.positions)
        throw Error("a window of " + std::to_string(info.window_frames) + " frames needs " +
                    std::to_string(info.audio_positions) + " encoder positions, model.bin has " +
                    std::to_string(impl->encoder.positions));
    if (impl->decoder.width != impl->encoder.width) throw Error("model.bin: encoder and decoder widths differ");
    // Token ids and embedding rows must match one to one, so even a larger embedding table is
    // refused.
    if (impl->decoder.vocab != vocab.size())
        throw Error("the vocabulary has " + std::to_string(vocab.size()) + " tokens, model.bin's embeddings " +
                    std::to_string(impl->decoder.vocab));
    info.text_positions = impl->decoder.positions;
    info.width = impl->encoder.width;
    info.heads = impl->encoder.heads;
    info.encoder_layers = int(impl->encoder.layers.size());
    info.decoder_layers = int(impl->decoder.layers.size());
    info.vocab_size = vocab.size();
    info.multilingual = vocab.multilingual;
    // The type stored in the file, which may differ from compute_type: float16 weights can be
    // computed as float32.
    info.weights_dtype = dtype_name(file.get("decoder/embeddings/weight").dtype);

    const fs::path tok_path = dir / "tokenizer.json";
    // The tokenizer is optional; has_tokenizer records whether it was found.
    if (fs::exists(tok_path)) impl->tokenizer = Tokenizer::read(tok_path.string());
    info.has_tokenizer = impl->tokenizer.has_value();

    impl->mel_filters = mel_filters(info.sample_rate, info.n_fft, n_mels);
    return std::shared_ptr<const Model>(new Model(std::move(impl)));
}

}  // namespace engine
