// Whisper speech recognition for models in the CTranslate2 folder layout
// (config.json, model.bin, vocabulary.json or vocabulary.txt, tokenizer.json,
// preprocessor_config.json), computed on the CPU.
//
// The surface is small on purpose: load a Model, fill a TranscribeOptions (every field
// has a sensible default), call transcribe() and read the segments as they are decoded.
// Every failure is an engine::Error with a one-line message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace engine {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Number of CUDA devices this build can use: always 0, the engine computes on the CPU.
int cuda_device_count();

struct LoadOptions {
    std::string device = "cpu";            // "cpu"; "cuda" fails: this build has no CUDA
    std::string compute_type = "default";  // "default", "float32", "int8", "int8_float32",
                                           // "int8_float16", "float16", "bfloat16", ...
    int threads = 0;                       // threads of the matrix products; 0 = up to 4
    int workers = 1;                       // models run one request at a time
};

struct ModelInfo {
    std::string folder;
    std::string compute_type;            // what is computed: "float32" or "int8_float32"
    std::string requested_compute_type;  // as asked
    std::string note;                    // why the two differ, empty when they do not
    std::string weights_dtype;           // how model.bin stores the weights
    int threads = 1;
    int n_mels = 80;
    int sample_rate = 16000;
    int hop_length = 160;
    int n_fft = 400;
    int window_frames = 3000;     // feature frames of one window
    int window_samples = 480000;  // audio samples of one window
    int audio_positions = 1500;   // encoder positions (window_frames / 2)
    int text_positions = 448;     // decoder positions
    int width = 0;
    int heads = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int vocab_size = 0;
    bool multilingual = true;
    bool has_tokenizer = false;
    std::vector<std::string> languages;  // codes of the model's language tokens, in id order
};

class Model {
public:
    // Reads a model folder; throws Error naming the file and the fault.
    static std::shared_ptr<const Model> load(const std::string& folder,
                                             const LoadOptions& options = {});
    ~Model();
    const ModelInfo& info() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The voice-activity filter: frames of 10 ms are scored from their energy and spectral
// shape against a noise floor that follows the quiet parts of the recording.
struct VadOptions {
    // A pause must last at least this long to split the speech: shorter pauses stay inside
    // the speech stretch around them. Stretches that remain are decoded as one audio.
    int min_silence_ms = 2000;
    int min_speech_ms = 250;    // shorter bursts of sound are dropped
    int speech_pad_ms = 400;    // kept on both sides of every stretch
    float threshold = 0.5f;     // speech score (0..1) a frame needs to start speech
    double max_speech_s = 0;    // 0: no limit; else long stretches are cut at a pause
};

struct TranscribeOptions {
    std::optional<std::string> language;  // code such as "en"; absent: detect
    std::string task = "transcribe";      // or "translate"
    int beam_size = 5;                    // 1 = greedy
    int best_of = 5;                      // samples drawn at temperatures above 0
    float patience = 1.0f;
    float length_penalty = 1.0f;
    std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    float compression_ratio_threshold = 2.4f;   // <= 0 disables the test
    float log_prob_threshold = -1.0f;           // NaN disables the test
    float no_speech_threshold = 0.6f;           // NaN disables the test
    bool condition_on_previous_text = true;
    float prompt_reset_on_temperature = 0.5f;
    std::string initial_prompt;
    std::string hotwords;
    bool without_timestamps = false;
    float max_initial_timestamp = 1.0f;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens = {-1};   // -1 = the model's own list
    int max_length = 448;                       // counted as CTranslate2 counts it
    std::optional<int> max_new_tokens;
    bool vad_filter = false;
    VadOptions vad;
    uint64_t seed = 0x5eed;                     // sampling is reproducible
    // Short takes: encode only the frames of a window that hold audio, rounded up to
    // encode_granularity_frames (10 ms each), instead of the full padded window, and
    // decode against that shorter encoder output. The model was trained on full
    // windows, so what this does to accuracy must be judged on real weights before it
    // is turned on by default.
    bool encode_audio_only = false;
    int encode_granularity_frames = 200;
};

struct Segment {
    int id = 0;
    int seek = 0;          // feature frame where its window starts
    double start = 0;      // seconds in the original audio
    double end = 0;
    std::string text;
    std::vector<int> tokens;
    float temperature = 0;
    float avg_logprob = 0;
    float compression_ratio = 0;
    float no_speech_prob = 0;
};

// What one decoded window gave, kept for diagnostics.
struct WindowResult {
    int seek = 0;
    std::vector<int> prompt;
    std::vector<int> tokens;   // generated, without end-of-text
    float no_speech_prob = 0;
    float avg_logprob = 0;
    float sum_logprob = 0;
    float temperature = 0;
    float compression_ratio = 0;
    bool skipped = false;      // judged silence
};

struct TranscriptionInfo {
    std::string language;
    float language_probability = 1;
    std::vector<std::pair<std::string, float>> language_probs;  // best first, when detected
    double duration = 0;
    double duration_after_vad = 0;
    std::vector<std::string> warnings;
};

// Log-mel features, row-major [n_mels][frames].
struct Features {
    int n_mels = 0;
    int frames = 0;
    std::vector<float> data;
};

// Segments are decoded window by window as next() is called; an error of decoding is
// thrown from the next() that needed the failing window.
class Transcription {
public:
    Transcription(Transcription&&) noexcept;
    Transcription& operator=(Transcription&&) noexcept;
    ~Transcription();

    const TranscriptionInfo& info() const;
    std::optional<Segment> next();
    std::vector<Segment> all();  // reads the rest
    const std::vector<WindowResult>& windows() const;

    struct State;  // made by transcribe() and transcribe_features()
    explicit Transcription(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Audio: mono float samples at the model's sample rate (16 kHz).
Transcription transcribe(std::shared_ptr<const Model> model, std::span<const float> audio,
                         const TranscribeOptions& options = {});
Transcription transcribe_features(std::shared_ptr<const Model> model, Features features,
                                  const TranscribeOptions& options = {});

// Probabilities of every language the model knows, from its first window; best first.
std::vector<std::pair<std::string, float>> detect_language(const Model& model,
                                                           std::span<const float> audio);
std::vector<std::pair<std::string, float>> detect_language_features(const Model& model,
                                                                    const Features& features);

// The front end on its own: features of the whole audio, unpadded.
Features log_mel(std::span<const float> audio, int n_mels);

// Lower-level steps, for tools that inspect the network.
// Encoder output of one window (features padded or cut to the window), [positions][width].
std::vector<float> encode_window(const Model& model, const Features& features, int seek = 0);
// Raw logits of the first generated step after the prompt.
std::vector<float> first_step_logits(const Model& model, const std::vector<float>& encoder_output,
                                     const std::vector<int>& prompt);
// Token ids of the prompt transcribe() would start a window with.
std::vector<int> make_prompt(const Model& model, const std::string& language,
                             const std::string& task, bool without_timestamps);
// Text of token ids (tokens at or above end-of-text are left out).
std::string decode_tokens(const Model& model, const std::vector<int>& tokens);
// Token ids of a text (needs tokenizer.json).
std::vector<int> encode_text(const Model& model, const std::string& text);

}  // namespace engine
