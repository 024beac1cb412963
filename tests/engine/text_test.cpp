// Text in and out of token ids: GPT-2 pre-tokenisation, byte-level BPE, decoding.
#include <gtest/gtest.h>

#include <set>

#include "engine/engine.hpp"
#include "engine/model/tokenizer.hpp"
#include "engine/model/whisper_model.hpp"
#include "engine/model/vocabulary.hpp"
#include "test_models.hpp"

namespace {

TEST(PreTokenize, SplitsLikeGpt2) {
    // Of several spaces before a word, only the last joins it, so "it's  ok" yields " " and " ok",
    // while a run at the end stays whole. Contractions match in lower case only, and a space
    // before the apostrophe takes it away from "ve".
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's  ok", {"it", "'s", " ", " ok"}},
        {"we'll 've 'RE", {"we", "'ll", " '", "ve", " '", "RE"}},
        {"a\n\nb", {"a", "\n", "\n", "b"}},
        {"12.5% off!", {"12", ".", "5", "%", " off", "!"}},
        {"Tiếng Việt 2024", {"Tiếng", " Việt", " 2024"}},
        {"end  ", {"end", "  "}},
        {" ", {" "}},
        {"", {}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(engine::pre_tokenize(text), pieces) << text;
}

TEST(Tokenizer, RoundTripsTextThroughIds) {
    const auto model = engine::Model::load(engine_test::test_model("--shape micro --tokenizer"));
    for (const char* text : {" Hello, world!", " Xin chào, thế giới: 123 ☃", " tab\tand\nnewline", "  two spaces"}) {
        const auto ids = engine::encode_text(*model, text);
        ASSERT_FALSE(ids.empty());
        // Text ids lie below eot, so this bound also rules out eot itself and any special token
        // numbered after it.
        for (int id : ids) EXPECT_LT(id, model->impl().vocab.eot);
        EXPECT_EQ(engine::decode_tokens(*model, ids), text);
    }
    // Merges make fewer tokens than bytes for common letters.
    EXPECT_LT(engine::encode_text(*model, " ee ee ee").size(), 9u);
    // Special-token names in a text stay plain text.
    const auto ids = engine::encode_text(*model, "<|endoftext|>");
    for (int id : ids) EXPECT_NE(id, model->impl().vocab.eot);
}

TEST(Decode, DropsSpecialTokensAndRepairsBrokenCharacters) {
    const auto model = engine::Model::load(engine_test::test_model("--shape micro --tokenizer"));
    const auto& v = model->impl().vocab;
    // The vocabulary stores symbols, not raw bytes, so the byte is mapped first. 0xC3 begins the
    // two-byte é (C3 A9).
    const int e_acute_lead = *v.find(engine::byte_to_symbol()[0xC3]);
    const int hello = engine::encode_text(*model, "Hi")[0];
    // Compared with decoding the one id alone, since "Hi" may be split into several tokens.
    EXPECT_EQ(engine::decode_tokens(*model, {v.sot, hello, v.timestamp_begin, v.eot}), engine::decode_tokens(*model, {hello}));
    // A lone lead byte of a two-byte character becomes U+FFFD.
    EXPECT_EQ(engine::decode_tokens(*model, {e_acute_lead}), "\xEF\xBF\xBD");
}

TEST(Utf8, InvalidSequencesAreReplaced) {
    EXPECT_EQ(engine::repair_utf8("a\xC3\xA9z"), "a\xC3\xA9z");
    EXPECT_EQ(engine::repair_utf8("a\xC3z"), "a\xEF\xBF\xBDz");
    // After E0 the second byte must be at least A0, so no prefix is valid and each of the three
    // bytes gets its own U+FFFD.
    EXPECT_EQ(engine::repair_utf8("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // These bytes would encode U+D800, which UTF-8 forbids.
    EXPECT_EQ(engine::repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(ByteAlphabet, CoversEveryByteOnce) {
    const auto& t = engine::byte_to_symbol();
    std::set<std::string> seen(t.begin(), t.end());
    EXPECT_EQ(seen.size(), 256u);
    // Space, 0x20, is moved up by 0x100 to U+0120, whose UTF-8 form is C4 A0.
    EXPECT_EQ(t[' '], "\xC4\xA0");  // Ġ
    EXPECT_EQ(t['A'], "A");
    std::string all;
    for (int b = 0; b < 256; ++b) all += t[b];
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += char(b);
    // The joined symbols must be split by character, not by byte, to give back 0 to 255 in order,
    // the zero byte included.
    EXPECT_EQ(engine::symbols_to_bytes(all), bytes);
}

}  // namespace
