// Model folders of every published layout load; damaged ones fail with a clear message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"
#include "engine/model/whisper_model.hpp"
#include "test_models.hpp"

namespace fs = std::filesystem;
using engine_test::test_model;

namespace {

// Loads small generated Whisper model folders and checks what comes out, first for good folders,
// then for broken ones. Parameterised cases carry a set of script arguments and the numbers the
// loaded model must report, and each is run through to a short transcription. The damage cases
// copy a good folder, change one file in the copy and look for a fragment of the error text. The
// last part writes model.bin by hand, so the reader is checked against bytes that did not come
// from the script. The small helpers that read, write and patch files serve these later tests.
struct Layout {
    const char* name;
    const char* arguments;
    int mels, vocab, window_frames, languages;
    const char* weights;
};

class PublishedLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(PublishedLayout, LoadsAndTranscribes) {
    const Layout& l = GetParam();
    const auto model = engine::Model::load(test_model(l.arguments));
    const auto& info = model->info();
    EXPECT_EQ(info.n_mels, l.mels);
    EXPECT_EQ(info.vocab_size, l.vocab);
    EXPECT_EQ(info.window_frames, l.window_frames);
    // The encoder has half as many positions as there are mel frames: 3000 frames give 1500, and
    // the short window's 1000 give 500.
    EXPECT_EQ(info.audio_positions, l.window_frames / 2);
    EXPECT_EQ(int(info.languages.size()), l.languages);
    EXPECT_EQ(info.weights_dtype, l.weights);
    EXPECT_TRUE(info.multilingual);

    // Special tokens are found by name: large-v3 moves everything after the languages.
    const auto& v = model->impl().vocab;
    EXPECT_EQ(v.tokens[v.transcribe], "<|transcribe|>");
    EXPECT_EQ(v.tokens[v.no_timestamps], "<|notimestamps|>");
    EXPECT_EQ(v.tokens[v.timestamp_begin], "<|0.00|>");
    // The last argument asks for a prompt without timestamps, which is why it ends in
    // no_timestamps. The expected ids come from the vocabulary itself, so one check serves both
    // vocabulary sizes.
    EXPECT_EQ(engine::make_prompt(*model, "vi", "transcribe", true),
              (std::vector<int>{v.sot, *v.find("<|vi|>"), v.transcribe, v.no_timestamps}));

    // One second of sound at Whisper's 16 kHz. It fits the shortest window tested, 10 seconds, so
    // exactly one window is expected for every layout.
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(0.05f * float(i));
    engine::TranscribeOptions o;
    o.language = "en";
    o.beam_size = 2;
    o.temperatures = {0};
    o.max_new_tokens = 6;
    engine::Transcription t = engine::transcribe(model, tone, o);
    // The result is drained before its windows are counted.
    t.all();
    // An ASSERT, because the next line indexes the first window and must not run on an empty list.
    ASSERT_EQ(t.windows().size(), 1u);
    // Six is an upper limit, not an exact count, since decoding may end earlier by itself.
    EXPECT_LE(t.windows()[0].tokens.size(), 6u);
}

// The large_v3 row has one language more, 100 against 99, and so one token more, 51866 against
// 51865. The lambda turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PublishedLayout,
    ::testing::Values(Layout{"float16", "--shape micro", 80, 51865, 3000, 99, "float16"},
                      Layout{"int8", "--shape micro --dtype int8", 80, 51865, 3000, 99, "int8"},
                      Layout{"float32_txt", "--shape micro --dtype float32 --vocab txt", 80, 51865, 3000, 99, "float32"},
                      Layout{"large_v3", "--shape micro --mels 128 --vocab-kind large-v3", 128, 51866, 3000, 100, "float16"},
                      Layout{"short_window", "--shape micro --chunk-seconds 10 --vocab txt", 80, 51865, 1000, 99, "float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LargeV3, SpecialTokensSitOneFurther) {
    const auto model = engine::Model::load(test_model("--shape micro --mels 128 --vocab-kind large-v3"));
    // Literal ids, unlike the lookups by name above: start, English, transcribe, no timestamps.
    // With 100 languages from 50259 to 50358 and translate at 50359, transcribe lands on 50360.
    EXPECT_EQ(engine::make_prompt(*model, "en", "transcribe", true), (std::vector<int>{50258, 50259, 50360, 50364}));
    EXPECT_EQ(model->impl().vocab.no_speech, 50363);
}

// The same seed gives the same weights in every stored type, so the encoders agree up to
// the rounding of the type.
TEST(StoredTypes, GiveTheSameNetwork) {
    const auto f32 = engine::Model::load(test_model("--shape micro --dtype float32"));
    const auto features = engine_test::random_features(80, 3000, 7);
    const auto reference = engine::encode_window(*f32, features);
    // The tolerance is a base figure that the two limits below scale. The first element spells out
    // std::pair because the list's type is deduced from it.
    for (auto [arguments, tolerance] : {std::pair{"--shape micro", 0.02}, {"--shape micro --dtype int8", 0.2}}) {
        const auto other = engine::encode_window(*engine::Model::load(test_model(arguments)), features);
        // The loop indexes both vectors by the size of one, so a difference in length has to stop
        // the test here.
        ASSERT_EQ(other.size(), reference.size());
        double worst = 0, mean = 0;
        for (size_t i = 0; i < other.size(); ++i) {
            worst = std::max(worst, std::abs(double(other[i]) - reference[i]));
            mean += std::abs(double(other[i]) - reference[i]);
        }
        mean /= double(other.size());
        // The mean is held 50 times tighter than the worst value. For float16 the limits are 0.002
        // and 0.1, for int8 0.02 and 1.0, so a lone outlier is tolerated but a general drift is
        // not.
        EXPECT_LT(mean, tolerance / 10) << arguments;
        EXPECT_LT(worst, tolerance * 5) << arguments;
    }
}

TEST(LoadOptions, DeviceAndComputeType) {
    const std::string dir = test_model("--shape micro");
    // The test expects a build or machine without CUDA; the refusal below depends on it.
    EXPECT_EQ(engine::cuda_device_count(), 0);
    try {
        engine::Model::load(dir, {.device = "cuda"});
        FAIL() << "cuda loaded";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no CUDA device"), std::string::npos) << e.what();
    }
    // Both spellings are reported as int8_float32, and the empty note says that nothing was
    // substituted.
    for (const char* type : {"int8", "int8_float32"}) {
        const auto m = engine::Model::load(dir, {.compute_type = type, .threads = 2});
        EXPECT_EQ(m->info().compute_type, "int8_float32");
        EXPECT_TRUE(m->info().note.empty()) << m->info().note;
    }
    // Types with a 16-bit float part run as float32 here, int8_float16 included. The note must
    // name the type that was asked for, so that the caller can see the substitution.
    for (const char* type : {"int8_float16", "float16"}) {
        const auto m = engine::Model::load(dir, {.compute_type = type, .threads = 2});
        EXPECT_EQ(m->info().compute_type, "float32");
        EXPECT_NE(m->info().note.find(type), std::string::npos) << m->info().note;
    }
    EXPECT_TRUE(engine::Model::load(dir, {.compute_type = "float32"})->info().note.empty());
    // An unknown name is an error and does not fall back the way the 16-bit types do.
    EXPECT_THROW(engine::Model::load(dir, {.compute_type = "int3"}), engine::Error);
    EXPECT_THROW(engine::Model::load(dir, {.device = "tpu"}), engine::Error);
}

// A broken copy of a good folder, and the words its error must contain.
struct Damage {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and must work from the
    // folder path alone.
    void (*apply)(const fs::path& dir);
    const char* message;
    // Only the NaN cases set this, because they have to reach two different loading paths.
    const char* compute_type = "default";
};

// Replaces the whole file, in binary mode so that Windows does not alter line-end bytes. The
// temporary stream closes at the end of the statement, so the bytes are written out before the
// caller goes on.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the bytes as they are, zeros included. A file that cannot be opened gives an empty
// string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a complete model.bin that holds nothing but its header, so the tests can vary the model
// kind alone.
std::string header(const std::string& spec) {
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    std::string h("\x06\0\0\0", 4);
    // The stored length counts the closing zero: WhisperSpec has 11 letters and is stored as 12.
    const uint16_t len = uint16_t(spec.size() + 1);
    h.append(reinterpret_cast<const char*>(&len), 2);
    h += spec;
    h += '\0';
    h.append("\x03\0\0\0\0\0\0\0\0\0\0\0", 12);  // revision, no variables, no aliases
    return h;
}

// Parses, changes and rewrites the file. dump() writes no spaces after colons, so the text
// searches used by other cases would not match a file that has been through here.
void edit_json(const fs::path& p, void (*change)(nlohmann::json&)) {
    nlohmann::json j = nlohmann::json::parse(read(p));
    change(j);
    write(p, j.dump());
}

// Sets the first element of a float variable of model.bin to NaN, whatever its float type.
void nan_into(const fs::path& p, const std::string& variable) {
    std::string b = read(p);
    size_t at = 4;
    // Reads a little-endian number of up to four bytes and moves past it. Starting from zero
    // leaves the upper bytes clear on short reads, and memcpy copes with unaligned positions.
    auto take = [&](size_t n) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, n);
        at += n;
        return v;
    };
    // The right side runs first, so the position already stands after the length when the length
    // is added. For WhisperSpec it goes from 4 to 6 and then to 18.
    at += take(2);  // the model kind
    take(4);        // its revision
    for (uint32_t n = take(4); n > 0; --n) {
        const uint32_t len = take(2);
        const std::string name = b.substr(at, len - 1);
        at += len;
        // Skips the dimensions: one byte of rank, then four bytes for each.
        at += 4 * take(1);
        const uint32_t type = take(1), bytes = take(4);
        if (name == variable) {
            // The NaN has the same width as the value it replaces, so sizes and later positions
            // stay valid. The bytes are little-endian: 0x7FC00000 here, 0x7E00 for float16.
            if (type == 0) b.replace(at, 4, std::string("\x00\x00\xc0\x7f", 4));
            else if (type == 4) b.replace(at, 2, std::string("\x00\x7e", 2));
            else throw std::runtime_error(variable + " is not float32 or float16");
            write(p, b);
            return;
        }
        at += bytes;
    }
    // Not an engine::Error, so the test's catch does not take it and a wrong variable name fails
    // the case.
    throw std::runtime_error("no variable " + variable);
}

// Each entry changes one file and leaves the rest good, so the error can be traced to that change.
const Damage kDamages[] = {
    {"no_model_bin", [](const fs::path& d) { fs::remove(d / "model.bin"); }, "model.bin: cannot open"},
    {"truncated", [](const fs::path& d) { write(d / "model.bin", read(d / "model.bin").substr(0, 5000)); }, "truncated"},
    {"foreign_file", [](const fs::path& d) { write(d / "model.bin", "PK\3\4 this is a zip archive"); }, "not a model.bin"},
    {"other_model", [](const fs::path& d) { write(d / "model.bin", header("TransformerSpec")); }, "not a Whisper model"},
    {"no_variables", [](const fs::path& d) { write(d / "model.bin", header("WhisperSpec")); }, "has no variable"},
    {"size_mismatch",
     [](const fs::path& d) {
         // The first variable's byte count no longer fits its shape.
         std::string b = read(d / "model.bin");
         size_t at = 4 + 2 + 12 + 4 + 4;  // version, spec string, revision, count
         uint16_t len;
         std::memcpy(&len, b.data() + at, 2);
         at += 2 + len;
         const uint8_t rank = uint8_t(b[at]);
         // Steps over the rank byte, the dimensions and the type byte, 10 bytes for a matrix, to
         // the low byte of the byte count.
         at += 1 + 4 * rank + 1;
         b[at] = char(b[at] + 1);
         write(d / "model.bin", b);
     },
     "does not fit its shape"},
    {"no_vocabulary", [](const fs::path& d) { fs::remove(d / "vocabulary.json"); }, "no vocabulary.json or vocabulary.txt"},
    {"short_vocabulary", [](const fs::path& d) { write(d / "vocabulary.json", "[\"<|endoftext|>\", \"<|startoftranscript|>\", \"<|transcribe|>\", \"<|notimestamps|>\"]"); },
     "outside the vocabulary"},
    {"broken_config", [](const fs::path& d) { write(d / "config.json", "{\"lang_ids\": [1, 2"); }, "config.json: not valid JSON"},
    {"no_config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json: missing"},
    {"mel_mismatch",
     [](const fs::path& d) {
         std::string p = read(d / "preprocessor_config.json");
         // The 18 is the length of the text searched for. If it is absent, replace throws
         // std::out_of_range, which fails the case instead of leaving the folder undamaged.
         p.replace(p.find("\"feature_size\": 80"), 18, "\"feature_size\": 128");
         write(d / "preprocessor_config.json", p);
     },
     "takes 80 mel bins"},
    {"window_too_long",
     [](const fs::path& d) {
         std::string p = read(d / "preprocessor_config.json");
         // 6000 frames would need 3000 positions, while this model has 1500.
         p.replace(p.find("\"nb_max_frames\": 3000"), 21, "\"nb_max_frames\": 6000");
         write(d / "preprocessor_config.json", p);
     },
     "encoder positions"},
    {"broken_tokenizer", [](const fs::path& d) { write(d / "tokenizer.json", "{\"model\": {}}"); }, "tokenizer.json"},
    // Values of the right kind but out of range, or of the wrong kind where a list is read.
    {"huge_feature_size",
     [](const fs::path& d) { edit_json(d / "preprocessor_config.json", [](nlohmann::json& j) { j["feature_size"] = 1e300; }); },
     "preprocessor_config.json: feature_size must be a positive number"},
    {"chunk_overflows",
     [](const fs::path& d) {
         // The two derived sizes are erased so that the length has to come from chunk_length. At
         // 16000 samples a second, 200000 s is 3.2 billion samples, more than a signed 32-bit
         // integer holds.
         edit_json(d / "preprocessor_config.json", [](nlohmann::json& j) {
             j["chunk_length"] = 200000;
             j.erase("n_samples");
             j.erase("nb_max_frames");
         });
     },
     "preprocessor_config.json: a chunk_length of 200000 s is too long"},
    {"preprocessor_not_object", [](const fs::path& d) { write(d / "preprocessor_config.json", "[30]"); },
     "preprocessor_config.json: expected a JSON object"},
    {"alignment_heads_of_text",
     [](const fs::path& d) { edit_json(d / "config.json", [](nlohmann::json& j) { j["alignment_heads"] = nlohmann::json::array({nlohmann::json::array({"1", 0})}); }); },
     "config.json: alignment_heads must hold"},
    {"alignment_head_huge",
     [](const fs::path& d) { edit_json(d / "config.json", [](nlohmann::json& j) { j["alignment_heads"] = nlohmann::json::array({nlohmann::json::array({1, 1e300})}); }); },
     "config.json: alignment_heads must hold"},
    {"tokenizer_id_huge",
     [](const fs::path& d) {
         // Valid JSON, but far beyond any integer type, so the id's range must be checked before
         // it is converted.
         write(d / "tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 1.5e300}, "merges": []}})");
     },
     "tokenizer.json: model.vocab holds an id that is not a token id"},
    {"tokenizer_type_not_text",
     [](const fs::path& d) { write(d / "tokenizer.json", R"({"model": {"type": 7, "vocab": {}, "merges": []}})"); },
     "tokenizer.json: the tokenizer model is not BPE"},
    // A maximum skips NaN, so the int8 path must look at every value too.
    {"nan_weight_float32", [](const fs::path& d) { nan_into(d / "model.bin", "encoder/layer_0/ffn/linear_0/weight"); },
     "not finite", "float32"},
    {"nan_weight_int8", [](const fs::path& d) { nan_into(d / "model.bin", "encoder/layer_0/ffn/linear_0/weight"); },
     "not finite", "int8"},
};

class DamagedFolder : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFolder, FailsWithAClearMessage) {
    const fs::path dir = engine_test::temp_folder(std::string("damaged-") + GetParam().name);
    // Copied as a new folder: MinGW's copy refuses to merge into an existing one.
    fs::remove(dir);
    // The damage goes into a copy, so the good folder stays usable for other tests.
    fs::copy(test_model("--shape micro"), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    GetParam().apply(dir);
    try {
        engine::Model::load(dir.string(), {.compute_type = GetParam().compute_type});
        FAIL() << "the damaged folder loaded";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFolder, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// model.bin byte by byte: every stored type converts to float, and an alias also stands
// for its target's weight_scale.
TEST(ModelFile, ReadsTypesAndAliases) {
    auto str = [](const std::string& t) {
        const uint16_t len = uint16_t(t.size() + 1);
        return std::string(reinterpret_cast<const char*>(&len), 2) + t + '\0';
    };
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Writes one variable in the order nan_into walks it: name, rank, dimensions, type, byte
    // count, data.
    auto var = [&](const std::string& name, std::vector<uint32_t> dims, uint8_t type, const std::string& bytes) {
        std::string v = str(name) + char(dims.size());
        for (auto d : dims) v += u32(d);
        return v + char(type) + u32(uint32_t(bytes.size())) + bytes;
    };
    const float f32[2] = {1.5f, -2.25f};
    // 0xC500 has the sign set, exponent 17 - 15 = 2 and fraction 256/1024, which makes -(1.25 x 4)
    // = -5.
    const uint16_t f16[2] = {0x3C00, 0xC500};   // 1, -5
    // A bf16 value is the upper half of a float32: 0x3FC0 stands for 0x3FC00000, which is 1.5.
    const uint16_t bf16[2] = {0x3FC0, 0x4120};  // 1.5, 10
    const int8_t i8[2] = {-127, 64};
    const int16_t i16 = 6;
    // The last number is the count of variables and must match the var() calls below.
    std::string file = u32(6) + str("WhisperSpec") + u32(3) + u32(6);
    file += var("a/bf16", {2}, 5, std::string(reinterpret_cast<const char*>(bf16), 4));
    file += var("a/f16", {2}, 4, std::string(reinterpret_cast<const char*>(f16), 4));
    file += var("a/f32", {2}, 0, std::string(reinterpret_cast<const char*>(f32), 8));
    // No dimensions means a scalar: one element, here two bytes of int16.
    file += var("a/heads", {}, 2, std::string(reinterpret_cast<const char*>(&i16), 2));
    file += var("a/weight", {1, 2}, 1, std::string(reinterpret_cast<const char*>(i8), 2));
    file += var("a/weight_scale", {1}, 0, std::string(reinterpret_cast<const char*>(&f32[0]), 4));
    // One alias, its own name first and then its target. No alias is written for the scale, so
    // b/weight_scale must be resolved by the reader.
    file += u32(1) + str("b/weight") + str("a/weight");
    const std::string path = engine_test::temp_folder("model-file") + "/model.bin";
    write(path, file);

    const engine::ModelFile m = engine::read_model_file(path);
    EXPECT_EQ(m.get("a/f32").to_float(), (std::vector<float>{1.5f, -2.25f}));
    EXPECT_EQ(m.get("a/f16").to_float(), (std::vector<float>{1.0f, -5.0f}));
    EXPECT_EQ(m.get("a/bf16").to_float(), (std::vector<float>{1.5f, 10.0f}));
    EXPECT_EQ(m.get("a/heads").scalar(), 6);
    // Comparing addresses shows that an alias leads to the same variable, not to a copy.
    EXPECT_EQ(&m.get("b/weight"), &m.get("a/weight"));
    EXPECT_EQ(&m.get("b/weight_scale"), &m.get("a/weight_scale"));
    EXPECT_EQ(m.find("b/bias"), nullptr);
    // int8 rows come back divided by their scale.
    const engine::Weight w = engine::make_weight(m.get("b/weight"), m.find("b/weight_scale"));
    EXPECT_FLOAT_EQ(w.data[0], -127 / 1.5f);
    EXPECT_FLOAT_EQ(w.data[1], 64 / 1.5f);
    // Half-precision specials.
    EXPECT_EQ(engine::half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(engine::half_to_float(0x7C00)));
    EXPECT_TRUE(std::isnan(engine::half_to_float(0x7E00)));

    // A shape whose byte count wraps around to the bytes stored (none) is no fit either:
    // 2^31 x 2^31 floats are 2^64 bytes, 65536^4 elements wrap to 0.
    for (const std::vector<uint32_t>& dims : {std::vector<uint32_t>{0x80000000u, 0x80000000u},
                                              std::vector<uint32_t>{65536, 65536, 65536, 65536}}) {
        // A file of its own: on Windows the file still mapped by `m` cannot be rewritten.
        const std::string wrapping = path + "." + std::to_string(dims.size());
        write(wrapping, u32(6) + str("WhisperSpec") + u32(3) + u32(1) + var("a/f32", dims, 0, "") + u32(0));
        try {
            engine::read_model_file(wrapping);
            // Records the failure without leaving the test, so the second shape is tried as well.
            ADD_FAILURE() << dims.size();
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find("does not fit its shape"), std::string::npos) << e.what();
        }
    }
}

TEST(MissingFolder, FailsWithAClearMessage) {
    EXPECT_THROW(engine::Model::load("/nonexistent/model/folder"), engine::Error);
}

}  // namespace
