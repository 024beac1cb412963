// Byte-level BPE encoding with the vocabulary and merges of tokenizer.json.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

class Tokenizer {
public:
    // Throws Error for a file that is not a byte-level BPE tokenizer.
    static Tokenizer read(const std::string& path);

    // Ids of a text taken as plain text: special-token names inside it are not matched.
    std::vector<int> encode(const std::string& text) const;

private:
    std::vector<int> encode_piece(const std::string& symbols) const;

    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<std::string, int> ranks_;  // "left right" -> merge priority
};

// Splits text the way GPT-2's pre-tokenizer does (contractions, letters, digits, other
// characters, with one leading space; runs of white space).
std::vector<std::string> pre_tokenize(const std::string& text);

}  // namespace engine
