/*
 * Loads the list of token strings, in which a token's position is its id, and finds the ids of
 * Whisper's control tokens. read_vocabulary fills the tokens, then the reverse map, and then calls
 * find_special_tokens, which searches that map. Independent of any vocabulary, byte_to_symbol and
 * symbols_to_bytes convert between raw bytes and the printable symbols of token strings, and
 * repair_utf8 turns arbitrary bytes into valid UTF-8.
 */
#include "engine/model/vocabulary.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"

namespace engine {

namespace fs = std::filesystem;

std::optional<int> Vocabulary::find(const std::string& token) const {
    auto it = ids.find(token);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

// "<|en|>" gives "en". The size must exceed 4 so that something is left between the markers; other
// strings come back unchanged.
std::string Vocabulary::language_code(const std::string& token) {
    if (token.size() > 4 && token.rfind("<|", 0) == 0 && token.compare(token.size() - 2, 2, "|>") == 0)
        return token.substr(2, token.size() - 4);
    return token;
}

static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path.string() + ": cannot open the file");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Vocabulary read_vocabulary(const std::string& folder) {
    Vocabulary vocab;
    const fs::path json_path = utf8_path(folder) / "vocabulary.json";
    const fs::path txt_path = utf8_path(folder) / "vocabulary.txt";
    // The JSON list takes precedence when both files exist.
    if (fs::exists(json_path)) {
        nlohmann::json list;
        try {
            list = nlohmann::json::parse(read_text(json_path));
        } catch (const nlohmann::json::exception& e) {
            throw Error(json_path.string() + ": not valid JSON (" + e.what() + ")");
        }
        if (!list.is_array()) throw Error(json_path.string() + ": expected a list of token strings");
        vocab.tokens.reserve(list.size());
        for (const auto& item : list) {
            if (!item.is_string()) throw Error(json_path.string() + ": every token must be a string");
            vocab.tokens.push_back(item.get<std::string>());
        }
    } else if (fs::exists(txt_path)) {
        const std::string text = read_text(txt_path);
        size_t start = 0;
        // An empty line still becomes a token, as dropping it would shift the ids after it. A
        // final newline adds none, because start then equals the size.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            vocab.tokens.push_back(std::move(line));
            start = end + 1;
        }
    } else {
        throw Error(folder + ": no vocabulary.json or vocabulary.txt");
    }
    if (vocab.tokens.empty()) throw Error(folder + ": the vocabulary is empty");
    vocab.ids.reserve(vocab.tokens.size());
    for (int i = 0; i < vocab.size(); ++i) vocab.ids.emplace(vocab.tokens[i], i);  // first id wins
    find_special_tokens(vocab);
    return vocab;
}

// Needs vocab.ids to be filled. An absent token gets id -1, which callers must expect for the
// optional ones; the four named in the loop below are required.
void find_special_tokens(Vocabulary& vocab) {
    auto id = [&](const char* name) { return vocab.find(name).value_or(-1); };
    vocab.eot = id("<|endoftext|>");
    vocab.sot = id("<|startoftranscript|>");
    vocab.translate = id("<|translate|>");
    vocab.transcribe = id("<|transcribe|>");
    vocab.sot_lm = id("<|startoflm|>");
    vocab.sot_prev = id("<|startofprev|>");
    vocab.no_speech = id("<|nospeech|>");
    // The same role goes by either name, so the second is tried when the first is absent.
    if (vocab.no_speech < 0) vocab.no_speech = id("<|nocaptions|>");
    vocab.no_timestamps = id("<|notimestamps|>");
    for (auto [name, value] : {std::pair{"<|endoftext|>", vocab.eot}, {"<|startoftranscript|>", vocab.sot},
                               {"<|transcribe|>", vocab.transcribe}, {"<|notimestamps|>", vocab.no_timestamps}})
        if (value < 0) throw Error(std::string("the vocabulary has no ") + name + " token");
    // Timestamp ids are taken to start right after <|notimestamps|>: 50363 there gives 50364 here.
    vocab.timestamp_begin = vocab.no_timestamps + 1;
    vocab.multilingual = vocab.find("").has_value();
}

// Bytes that are visible characters in Latin-1 keep their own code point; the other 68 get 256 and
// up in byte order. A space, 0x20, is preceded by 32 such bytes and becomes U+0120. The table is
// built on first use and shared.
const std::vector<std::string>& byte_to_symbol() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        // Two bytes are enough, as the highest code point made here is 256 + 67 = 323, below
        // 0x800.
        auto utf8 = [](unsigned cp) {
            std::string s;
            if (cp < 0x80) s += char(cp);
            else {
                s += char(0xC0 | (cp >> 6));
                s += char(0x80 | (cp & 0x3F));
            }
            return s;
        };
        unsigned next = 256;
        for (unsigned b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[b] = utf8(printable ? b : next++);
        }
        return t;
    }();
    return table;
}

// Undoes byte_to_symbol character by character, copying characters outside that alphabet as they
// are. The result can end in the middle of a UTF-8 sequence, since a token may hold part of a
// character.
std::string symbols_to_bytes(const std::string& token) {
    static const std::unordered_map<std::string, char> reverse = [] {
        std::unordered_map<std::string, char> r;
        const auto& t = byte_to_symbol();
        for (int b = 0; b < 256; ++b) r.emplace(t[b], char(b));
        return r;
    }();
    std::string out;
    size_t i = 0;
    while (i < token.size()) {
        const unsigned char c = token[i];
        // A byte that cannot start a sequence counts as length 1, so the loop moves on. For a
        // sequence cut off by the end, substr returns what is left.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        const std::string ch = token.substr(i, len);
        auto it = reverse.find(ch);
        if (it != reverse.end()) out += it->second;
        else out += ch;
        i += len;
    }
    return out;
}

std::string repair_utf8(const std::string& s) {
    // Each maximal invalid stretch of a sequence becomes one U+FFFD, as decoders that
    // follow Unicode's recommendation do.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // len stays 0 for bytes that cannot start a sequence, 0x80 to 0xC1 and 0xF5 to 0xFF.
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and code
            // points above U+10FFFF (F4).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        size_t k = 1;
        while (len && k < len && i + k < s.size()) {
            const unsigned char d = s[i + k];
            const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
            if (!ok) break;
            ++k;
        }
        // k counts the lead byte and the valid bytes after it, so it is at least 1. For E2 82 41
        // it stops at 2: one U+FFFD replaces E2 82, and 41 is read afresh as "A".
        if (len && k == len) out.append(s, i, len);
        else out += "\xEF\xBF\xBD";
        i += k;
    }
    return out;
}

}  // namespace engine
