// Transcription of audio of any length: windows, prompts, temperature fallback, segments.
#include <algorithm>
#include <cmath>
#include <deque>

#include <zlib.h>

#include "engine/decoding/generate.hpp"
#include "engine/engine.hpp"
#include "engine/features.hpp"
#include "engine/model/whisper_model.hpp"
#include "engine/ops/parallel.hpp"
#include "engine/vad.hpp"

namespace engine {

namespace {

// One timestamp step equals one encoder position, or two feature frames: 2 * 0.01 s = 0.02 s. A
// timestamp 150 steps after the first one therefore means 3.00 s into the window, or 300 frames,
// and step() relies on this when it turns timestamps into both times and seek positions.
constexpr double kTimePrecision = 0.02;  // seconds per timestamp token
constexpr int kInputStride = 2;          // feature frames per encoder position
constexpr double kTimePerFrame = 0.01;

// Text made only of white space comes back empty, which the callers use as their test for "nothing
// there".
std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Feature frames the encoder runs over for a window with audio_frames of audio: the whole
// window, or with encode_audio_only the audio rounded up to the granularity (the encoder's
// position table is then used only as far as that reaches).
int encoder_frames(const ModelInfo& mi, const TranscribeOptions& o, int audio_frames) {
    if (!o.encode_audio_only) return mi.window_frames;
    const long g = o.encode_granularity_frames;
    // Integer division rounds up to a multiple of g: 250 frames with a granularity of 100 give
    // (250 + 99) / 100 * 100 = 300. The cap comes last, so a window that is not a multiple of g is
    // never exceeded. At least one frame is assumed, so that empty audio still gives the encoder
    // something to run over. validate() has made sure that g is not zero.
    return int(std::min<long>(mi.window_frames, (std::max(1, audio_frames) + g - 1) / g * g));
}

// Text size over its size after zlib: text that repeats itself compresses well and gets a high
// ratio, the sign of a decoder stuck in a loop. Empty text gives 0, which no positive threshold
// rejects.
float compression_ratio(const std::string& text) {
    if (text.empty()) return 0;
    // compressBound is the worst case for this length, so the buffer always suffices; compress2
    // then overwrites size with the bytes really used.
    uLongf size = compressBound(text.size());
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0;
    return float(double(text.size()) / double(size));
}

void check_audio(std::span<const float> audio) {
    for (float v : audio)
        if (!std::isfinite(v)) throw Error("the audio holds values that are not finite numbers");
}

// The encoder's output is one flat array of width values per position, so its length gives the
// number of positions. This holds for shortened windows too.
CrossCache encode_cross(const Model::Impl& m, const std::vector<float>& encoded) {
    return m.decoder.cross(encoded, int(encoded.size() / m.encoder.width));
}

}  // namespace

// All that one transcription carries from window to window. start() fills it; next() then calls
// step() whenever `ready` is empty, and step() encodes the window at `seek`, decodes it through
// run(), queues its segments and moves `seek` on. Each window's prompt is built from what earlier
// windows left in `all_tokens`, so windows must be decoded in order.
struct Transcription::State {
    std::shared_ptr<const Model> model;
    TranscribeOptions opt;
    Features features;
    int content_frames = 0;
    // Set only when silence was cut out of the audio. Positions such as `seek` then count in the
    // shortened audio, and only segment times are mapped back.
    std::optional<SpeechTimeMap> time_map;
    TranscriptionInfo info;
    std::vector<WindowResult> windows;
    std::deque<Segment> ready;
    // In feature frames, not seconds or samples; it grows with every step().
    int seek = 0;
    int next_id = 0;
    // Begins with the initial prompt, then gains the tokens of every segment kept. It is never
    // shortened: forgetting earlier text means moving prompt_reset_since to its end.
    std::vector<int> all_tokens;
    size_t prompt_reset_since = 0;
    std::vector<int> hotword_tokens;
    std::vector<int> task_tokens;  // sot language task [notimestamps]
    // The first window's encoder output when language detection has already computed it, so that
    // step() need not run the encoder again.
    std::optional<std::vector<float>> first_encoded;

    const Model::Impl& m() const { return model->impl(); }

    // Layout: start-of-previous token, hints, end of the previous text, task tokens. The part
    // before the task tokens takes at most half of the text positions, which leaves the rest for
    // the task tokens and the output.
    std::vector<int> prompt(const std::vector<int>& previous) const {
        std::vector<int> p;
        const int half = m().info.text_positions / 2;
        // A vocabulary without <|startofprev|> cannot take previous text or hints.
        if ((!previous.empty() || !hotword_tokens.empty()) && m().vocab.sot_prev >= 0) {
            p.push_back(m().vocab.sot_prev);
            // Hint phrases first, then as much of the previous text as still fits.
            std::vector<int> hint(hotword_tokens.begin(),
                                  hotword_tokens.begin() + std::min<long>(long(hotword_tokens.size()), half - 1));
            p.insert(p.end(), hint.begin(), hint.end());
            const long room = std::max<long>(0, half - 1 - long(hint.size()));
            // The oldest tokens are dropped and the latest kept, as those lead into this window.
            // With 448 text positions, half is 224: 50 hint tokens leave room for 224 - 1 - 50 =
            // 173 tokens of previous text. Hints that fill all 223 places leave none.
            const long keep = std::min<long>(room, long(previous.size()));
            p.insert(p.end(), previous.end() - keep, previous.end());
        }
        p.insert(p.end(), task_tokens.begin(), task_tokens.end());
        return p;
    }

    // Tries the temperatures in order and returns the first result that passes the checks. If none
    // does, the best of the failed ones is returned. `temperature` and `ratio` are outputs; after
    // a complete failure `temperature` stays at the last one tried, even if an earlier attempt is
    // chosen, and step() compares that value with prompt_reset_on_temperature.
    GenerateResult run(const CrossCache& cross, const std::vector<int>& prompt, float& temperature, float& ratio) {
        const auto& o = opt;
        std::vector<std::pair<GenerateResult, float>> all, below;
        std::vector<float> temps = o.temperatures;
        for (size_t i = 0; i < temps.size(); ++i) {
            temperature = temps[i];
            GenerateOptions g;
            // Above zero, best_of candidates are sampled without a beam; at zero, a beam search is
            // run and best_of plays no part.
            if (temperature > 0) {
                g.beam_size = 1;
                g.num_hypotheses = o.best_of;
                g.temperature = temperature;
            } else {
                g.beam_size = o.beam_size;
                g.patience = o.patience;
            }
            g.length_penalty = o.length_penalty;
            g.suppress_blank = o.suppress_blank;
            g.suppress_tokens = o.suppress_tokens;
            g.max_length = o.max_length;
            g.max_new_tokens = o.max_new_tokens;
            // Seconds to timestamp steps: 1.0 s becomes 50. Rounding matters because the quotient
            // of two such doubles can fall just below the whole number.
            g.max_initial_timestamp_index = int(std::lround(o.max_initial_timestamp / kTimePrecision));
            // Depends on the window's position and the attempt, so that attempts do not repeat
            // each other's random draws, while the same input and options give the same seeds
            // again.
            g.seed = o.seed + 1000003ull * uint64_t(seek) + i;
            GenerateResult r = generate(m(), cross, prompt, g);
            ratio = compression_ratio(trim(decode_tokens(*model, r.tokens)));
            bool fallback = false;
            // A threshold of 0 or less turns this check off. Results that pass it are also kept in
            // `below`, even if they fail on probability afterwards: they are preferred in the
            // final choice.
            if (o.compression_ratio_threshold > 0 && ratio > o.compression_ratio_threshold) fallback = true;
            else below.emplace_back(r, ratio);
            all.emplace_back(r, ratio);
            // NaN as a threshold means the check is off, hence the explicit tests here and in
            // step().
            const bool low = !std::isnan(o.log_prob_threshold) && r.avg_logprob < o.log_prob_threshold;
            if (low) fallback = true;
            // This also overrides a failure of the compression check. With thresholds of 0.6 and
            // -1.0, a no-speech probability of 0.8 and an average of -1.2 end the attempts here,
            // and step() then skips the window as silent.
            if (!std::isnan(o.no_speech_threshold) && r.no_speech_prob > o.no_speech_threshold && low)
                fallback = false;  // silence: redoing it would only invent text
            if (!fallback) return r;
        }
        // Repetitive results compete only when there is nothing else. validate() demands at least
        // one temperature, so the list is not empty and max_element's result can be dereferenced.
        auto& pool = below.empty() ? all : below;
        auto best = std::max_element(pool.begin(), pool.end(),
                                     [](auto& a, auto& b) { return a.first.avg_logprob < b.first.avg_logprob; });
        ratio = best->second;
        return best->first;
    }

    // Decodes the window at seek; false when the audio is used up.
    bool step() {
        if (seek >= content_frames) return false;
        const ModelInfo& mi = m().info;
        const Vocabulary& vocab = m().vocab;
        // The last window is usually shorter than the others; the times and the advance below use
        // this real length, not the encoder's frame count.
        const int segment_size = std::min(mi.window_frames, content_frames - seek);
        const double time_offset = seek * kTimePerFrame;
        const double segment_duration = segment_size * kTimePerFrame;
        std::vector<float> encoded;
        if (seek == 0 && first_encoded) encoded = std::move(*first_encoded);
        else {
            const int frames = encoder_frames(mi, opt, segment_size);
            Features w{mi.n_mels, frames, window_of(features, seek, segment_size, frames)};
            encoded = m().encoder.forward(w.data.data(), w.frames);
        }
        // Moving from the optional leaves it engaged, so it is emptied explicitly.
        first_encoded.reset();
        const CrossCache cross = encode_cross(m(), encoded);
        const std::vector<int> previous(all_tokens.begin() + long(prompt_reset_since), all_tokens.end());
        const std::vector<int> p = prompt(previous);
        float temperature = 0, ratio = 0;
        GenerateResult r = run(cross, p, temperature, ratio);

        WindowResult w;
        w.seek = seek;
        w.prompt = p;
        w.tokens = r.tokens;
        w.no_speech_prob = r.no_speech_prob;
        w.avg_logprob = r.avg_logprob;
        w.sum_logprob = float(r.sum_logprob);
        w.temperature = temperature;
        w.compression_ratio = ratio;

        // A high no-speech probability skips the window unless the decoder was confident in its
        // text. With the log probability check off, the no-speech probability decides alone. A
        // skipped window is still recorded, but adds no segments and nothing to the next prompt;
        // returning true lets next() go on to the following window.
        if (!std::isnan(opt.no_speech_threshold)) {
            bool skip = r.no_speech_prob > opt.no_speech_threshold;
            if (!std::isnan(opt.log_prob_threshold) && r.avg_logprob > opt.log_prob_threshold) skip = false;
            if (skip) {
                w.skipped = true;
                windows.push_back(std::move(w));
                seek += segment_size;
                return true;
            }
        }
        windows.push_back(w);

        // Split the tokens into segments at consecutive timestamps.
        const std::vector<int>& tokens = r.tokens;
        const int ts = vocab.timestamp_begin;
        struct Piece { double start, end; std::vector<int> tokens; };
        std::vector<Piece> pieces;
        const int previous_seek = seek;
        // True when the output ends in text followed by one lone timestamp: the last segment is
        // closed and no new one was begun.
        const bool single_ending = tokens.size() >= 2 && tokens[tokens.size() - 2] < ts && tokens.back() >= ts;
        std::vector<size_t> consecutive;
        for (size_t i = 1; i < tokens.size(); ++i)
            if (tokens[i] >= ts && tokens[i - 1] >= ts) consecutive.push_back(i);
        // A cut falls between the two timestamps of a pair, so the first ends one piece and the
        // second starts the next. Take offsets 0, A, 100, 100, B, 250: the pair gives a cut at
        // index 3 and the single ending one at 6, so the pieces run from 0 to 2.00 s and from 2.00
        // to 5.00 s.
        if (!consecutive.empty()) {
            std::vector<size_t> slices = consecutive;
            if (single_ending) slices.push_back(tokens.size());
            size_t last = 0;
            for (size_t cut : slices) {
                std::vector<int> part(tokens.begin() + long(last), tokens.begin() + long(cut));
                pieces.push_back({time_offset + (part.front() - ts) * kTimePrecision,
                                  time_offset + (part.back() - ts) * kTimePrecision, part});
                last = cut;
            }
            // With a single ending the whole window is used up. Otherwise tokens after the last
            // cut belong to an unfinished segment: they are left out, and the next window starts
            // at the last closed end. If that is offset 100, seek moves by 200 frames.
            if (single_ending) seek += segment_size;
            else seek += (tokens[last - 1] - ts) * kInputStride;
        } else {
            double duration = segment_duration;
            int last_ts = -1;
            for (int t : tokens)
                if (t >= ts) last_ts = t;
            // Without a pair the window is one piece, ended by its last timestamp if there is one:
            // offset 180 gives 3.60 s. Offset 0 is ignored, since it would make the piece zero
            // long and the loop below would drop its text.
            if (last_ts >= 0 && last_ts != ts) duration = (last_ts - ts) * kTimePrecision;
            pieces.push_back({time_offset, time_offset + duration, tokens});
            seek += segment_size;
        }
        // A window must move the position on, or the same audio would be decoded forever.
        if (seek <= previous_seek) seek = previous_seek + segment_size;

        for (auto& piece : pieces) {
            std::string text = decode_tokens(*model, piece.tokens);
            // Dropped pieces take no id and stay out of all_tokens, so ids remain consecutive and
            // empty output does not reach later prompts.
            if (piece.start == piece.end || trim(text).empty()) continue;
            // Has to come before the tokens are moved into the segment below.
            all_tokens.insert(all_tokens.end(), piece.tokens.begin(), piece.tokens.end());
            Segment s;
            s.id = ++next_id;
            s.seek = previous_seek;
            s.start = piece.start;
            s.end = piece.end;
            if (time_map) {
                s.start = time_map->original(piece.start);
                s.end = time_map->original(piece.end, true);
            }
            s.text = std::move(text);
            s.tokens = std::move(piece.tokens);
            s.temperature = temperature;
            // The decoder scores a window as a whole, so all segments of one window share these
            // values.
            s.avg_logprob = r.avg_logprob;
            s.compression_ratio = ratio;
            s.no_speech_prob = r.no_speech_prob;
            ready.push_back(std::move(s));
        }
        // Done after this window's tokens were added, so they are forgotten too. The initial
        // prompt lies in the same list: without conditioning on previous text it serves up to the
        // first window that is not skipped, whereas hint phrases are repeated in every prompt.
        if (!opt.condition_on_previous_text || temperature > opt.prompt_reset_on_temperature)
            prompt_reset_since = all_tokens.size();
        return true;
    }
};

Transcription::Transcription(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transcription::Transcription(Transcription&&) noexcept = default;
Transcription& Transcription::operator=(Transcription&&) noexcept = default;
// Defined where State is a complete type, which deleting it through a unique_ptr requires.
Transcription::~Transcription() = default;
const TranscriptionInfo& Transcription::info() const { return state_->info; }
// Grows while next() decodes, so it covers the whole audio only after next() has returned nothing.
const std::vector<WindowResult>& Transcription::windows() const { return state_->windows; }

// Decoding is lazy: work is done only when no finished segment is waiting. It loops because a
// window may be silent or yield only empty pieces. Once the audio is used up, further calls keep
// returning nothing.
std::optional<Segment> Transcription::next() {
    while (state_->ready.empty())
        if (!state_->step()) return std::nullopt;
    Segment s = std::move(state_->ready.front());
    state_->ready.pop_front();
    return s;
}

// Collects what is left; segments already taken through next() are not repeated.
std::vector<Segment> Transcription::all() {
    std::vector<Segment> out;
    while (auto s = next()) out.push_back(std::move(*s));
    return out;
}

namespace {

void validate(const TranscribeOptions& o) {
    if (o.beam_size < 1) throw Error("the beam size must be at least 1");
    if (o.best_of < 1) throw Error("best_of must be at least 1");
    // Written as a negation so that NaN, for which every comparison is false, is refused as well.
    if (!(o.patience > 0)) throw Error("the patience must be above 0");
    if (o.temperatures.empty()) throw Error("at least one temperature is needed");
    for (float t : o.temperatures)
        if (!(t >= 0) || !std::isfinite(t)) throw Error("temperatures must be finite and not negative");
    if (o.max_new_tokens && *o.max_new_tokens < 1) throw Error("max_new_tokens must be at least 1");
    if (o.max_length < 2) throw Error("max_length must be at least 2");
    if (o.task != "transcribe" && o.task != "translate") throw Error("unknown task \"" + o.task + "\"");
    if (o.encode_audio_only && o.encode_granularity_frames < 1)
        throw Error("the encoder's granularity must be at least one frame");
}

// from_audio: the front end adds one frame past the audio, which is not decoded.
Transcription start(std::shared_ptr<const Model> model, Features features, const TranscribeOptions& options,
                    std::optional<SpeechTimeMap> time_map, double duration, bool from_audio) {
    // transcribe_features passes its model on unchecked, so this is where a null one is caught.
    if (!model) throw Error("no model");
    validate(options);
    const Model::Impl& m = model->impl();
    if (features.n_mels != m.info.n_mels)
        throw Error("the features have " + std::to_string(features.n_mels) + " mel bins, the model takes " +
                    std::to_string(m.info.n_mels));
    for (float v : features.data)
        if (!std::isfinite(v)) throw Error("the features hold values that are not finite numbers");

    auto st = std::make_unique<Transcription::State>();
    st->model = model;
    st->opt = options;
    st->time_map = std::move(time_map);
    // Features computed from audio lose their extra last frame here: 3001 frames leave 3000 to
    // decode. No frames at all stay at 0, and step() then ends at once.
    st->content_frames = std::max(0, features.frames - (from_audio ? 1 : 0));
    st->info.duration = duration;
    st->info.duration_after_vad = st->content_frames * kTimePerFrame;
    // Without a speech filter the exact duration replaces the one counted in whole frames.
    if (!st->time_map) st->info.duration_after_vad = duration;

    // The language: given, English for English-only models, else detected on the first window.
    std::string language;
    if (!m.info.multilingual) {
        language = "en";
        if (options.language && *options.language != "en")
            st->info.warnings.push_back("the model is English-only: language " + *options.language + " is ignored");
    } else if (options.language) {
        if (!m.language_token(*options.language)) throw Error("the model has no language \"" + *options.language + "\"");
        language = *options.language;
    } else {
        // The same frame count that step() works out for its first window, so the encoder output
        // can be handed over to it.
        const int frames = encoder_frames(m.info, options, std::min(m.info.window_frames, st->content_frames));
        std::vector<float> encoded =
            m.encoder.forward(window_of(features, 0, std::min(m.info.window_frames, frames), frames).data(), frames);
        const auto probs = language_probabilities(m, encode_cross(m, encoded));
        for (auto& [id, p] : probs) st->info.language_probs.emplace_back(Vocabulary::language_code(m.vocab.tokens[id]), p);
        // Takes the first entry as the answer, which relies on language_probabilities listing the
        // most likely language first.
        language = st->info.language_probs.front().first;
        st->info.language_probability = st->info.language_probs.front().second;
        st->first_encoded = std::move(encoded);
    }
    st->info.language = language;
    st->task_tokens = make_prompt(*model, language, options.task, options.without_timestamps);

    // Moved only now, because language detection above still reads the features.
    st->features = std::move(features);
    const bool wants_text = !trim(options.hotwords).empty() || !trim(options.initial_prompt).empty();
    // encode_text would throw without a tokenizer; text that only helps the decoder is not worth
    // failing for, so a warning is recorded instead.
    if (wants_text && !m.tokenizer) {
        st->info.warnings.push_back("hint phrases and the initial prompt need tokenizer.json, which the model folder "
                                    "lacks: they are skipped");
    } else {
        if (!trim(options.hotwords).empty()) st->hotword_tokens = encode_text(*model, " " + trim(options.hotwords));
        // Stored as if it had already been transcribed: it leads the first prompt, then gives way
        // to newer text as the history outgrows its room. It never becomes a segment.
        if (!trim(options.initial_prompt).empty())
            st->all_tokens = encode_text(*model, " " + trim(options.initial_prompt));
    }
    return Transcription(std::move(st));
}

}  // namespace

Transcription transcribe(std::shared_ptr<const Model> model, std::span<const float> audio,
                         const TranscribeOptions& options) {
    if (!model) throw Error("no model");
    check_audio(audio);
    const int sr = model->info().sample_rate;
    const double duration = double(audio.size()) / sr;
    // Holds until this function returns; segments are decoded later, in next(), outside its scope.
    const ThreadPool::Use use(model->impl().pool.get());  // for the features
    if (!options.vad_filter)
        return start(model, log_mel(audio, model->info().n_mels), options, std::nullopt, duration, true);
    const auto chunks = detect_speech(audio, options.vad, sr);
    std::vector<float> speech;
    // The chunks are sample ranges with the end excluded. Joining them shortens the timeline,
    // which is why the same chunks also go into the SpeechTimeMap. The duration passed on remains
    // that of the full audio.
    for (const auto& c : chunks) speech.insert(speech.end(), audio.begin() + c.start, audio.begin() + c.end);
    Transcription t = start(model, log_mel(speech, model->info().n_mels), options, SpeechTimeMap(chunks, sr), duration,
                            true);
    return t;
}

Transcription transcribe_features(std::shared_ptr<const Model> model, Features features,
                                  const TranscribeOptions& options) {
    // Without samples the frame count is the only measure of length: 3000 frames are 30 s. Every
    // frame is decoded, as none is assumed to be padding.
    const double duration = features.frames * kTimePerFrame;
    TranscribeOptions o = options;
    o.vad_filter = false;  // there are no samples to filter
    return start(std::move(model), std::move(features), o, std::nullopt, duration, false);
}

Features log_mel(std::span<const float> audio, int n_mels) {
    check_audio(audio);
    if (n_mels < 1) throw Error("the number of mel bins must be at least 1");
    return compute_log_mel(audio, mel_filters(16000, 400, n_mels), n_mels);
}

std::vector<std::pair<std::string, float>> detect_language_features(const Model& model, const Features& features) {
    const Model::Impl& m = model.impl();
    // Answered before the features are looked at, so the encoder does not run for a model with
    // only one possible answer.
    if (!m.info.multilingual) return {{"en", 1.0f}};
    if (features.n_mels != m.info.n_mels) throw Error("the features do not have the model's mel bins");
    const auto encoded = encode_window(model, features, 0);
    std::vector<std::pair<std::string, float>> out;
    for (auto& [id, p] : language_probabilities(m, encode_cross(m, encoded)))
        out.emplace_back(Vocabulary::language_code(m.vocab.tokens[id]), p);
    return out;
}

std::vector<std::pair<std::string, float>> detect_language(const Model& model, std::span<const float> audio) {
    const ThreadPool::Use use(model.impl().pool.get());
    return detect_language_features(model, log_mel(audio, model.info().n_mels));
}

// `seek` is in feature frames, so 100 means one second in. The encoder always runs over a full
// window here, whatever encode_audio_only says elsewhere.
std::vector<float> encode_window(const Model& model, const Features& features, int seek) {
    const Model::Impl& m = model.impl();
    if (features.n_mels != m.info.n_mels) throw Error("the features do not have the model's mel bins");
    const int frames = m.info.window_frames;
    return m.encoder.forward(window_of(features, seek, frames, frames).data(), frames);
}

// Runs the normal decoder for a single token and keeps only the logits it reports; the token
// itself is discarded.
std::vector<float> first_step_logits(const Model& model, const std::vector<float>& encoder_output,
                                     const std::vector<int>& prompt) {
    const Model::Impl& m = model.impl();
    GenerateOptions g;
    g.max_new_tokens = 1;
    std::vector<float> logits;
    generate(m, encode_cross(m, encoder_output), prompt, g, &logits);
    return logits;
}

// The order is fixed: start, language, task, then the optional no-timestamps token. An
// English-only vocabulary gets neither language nor task token, so both arguments are ignored
// there. Any task other than "translate" is treated as transcription; start() has refused unknown
// names before it calls this.
std::vector<int> make_prompt(const Model& model, const std::string& language, const std::string& task,
                             bool without_timestamps) {
    const Model::Impl& m = model.impl();
    const Vocabulary& v = m.vocab;
    std::vector<int> p{v.sot};
    if (v.multilingual) {
        const auto lang = m.language_token(language);
        if (!lang) throw Error("the model has no language \"" + language + "\"");
        p.push_back(*lang);
        const int task_id = task == "translate" ? v.translate : v.transcribe;
        if (task_id < 0) throw Error("the vocabulary has no <|" + task + "|> token");
        p.push_back(task_id);
    }
    if (without_timestamps) p.push_back(v.no_timestamps);
    return p;
}

// Only ids below the end-of-text token count as text, which leaves out that token and everything
// above it. The bytes of all tokens are joined before the UTF-8 repair, because one character can
// be split over two tokens and repairing each alone would destroy it.
std::string decode_tokens(const Model& model, const std::vector<int>& tokens) {
    const Vocabulary& v = model.impl().vocab;
    std::string bytes;
    for (int t : tokens)
        if (t >= 0 && t < v.eot && t < v.size()) bytes += symbols_to_bytes(v.tokens[t]);
    return repair_utf8(bytes);
}

std::vector<int> encode_text(const Model& model, const std::string& text) {
    const Model::Impl& m = model.impl();
    if (!m.tokenizer) throw Error("the model folder has no tokenizer.json, which encoding text needs");
    std::vector<int> ids = m.tokenizer->encode(text);
    // The tokenizer and the vocabulary are loaded separately and may disagree; an id outside the
    // vocabulary must not reach the decoder as a prompt token.
    for (int id : ids)
        if (id < 0 || id >= m.vocab.size()) throw Error("tokenizer.json gives ids outside the vocabulary");
    return ids;
}

}  // namespace engine
