// Token strings of a Whisper model and the ids of its special tokens, found by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine {

struct Vocabulary {
    std::vector<std::string> tokens;
    std::unordered_map<std::string, int> ids;

    int eot = -1;            // <|endoftext|>
    int sot = -1;            // <|startoftranscript|>
    int translate = -1;
    int transcribe = -1;
    int sot_lm = -1;
    int sot_prev = -1;
    int no_speech = -1;      // <|nospeech|> or else <|nocaptions|>
    int no_timestamps = -1;
    int timestamp_begin = -1;  // the token after <|notimestamps|>: <|0.00|>
    bool multilingual = false;

    int size() const { return int(tokens.size()); }
    std::optional<int> find(const std::string& token) const;
    // The text of a language token: "<|en|>" -> "en".
    static std::string language_code(const std::string& token);
};

// A folder or file name given to the engine as UTF-8 text, as a path. (A path made from
// narrow text directly would, with MinGW's library, take each byte for a character.)
inline std::filesystem::path utf8_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Reads vocabulary.json (a JSON list) or vocabulary.txt (one token a line) from a folder.
Vocabulary read_vocabulary(const std::string& folder);
// Finds the special tokens; throws Error for a vocabulary that lacks the core ones.
void find_special_tokens(Vocabulary& vocab);

// GPT-2's byte-level alphabet: every byte has a printable character of its own.
const std::vector<std::string>& byte_to_symbol();
// Bytes of a token string written in that alphabet (characters outside it kept as UTF-8).
std::string symbols_to_bytes(const std::string& token);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string repair_utf8(const std::string& bytes);

}  // namespace engine
