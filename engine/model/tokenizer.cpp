/*
 * Turns plain text into token ids by byte-level BPE. Tokenizer::read loads the vocabulary and the
 * merge ranks; encode then splits the text with pre_tokenize, maps the bytes of each piece to the
 * symbols of byte_to_symbol, and lets encode_piece merge these and look up the ids. Merges
 * therefore do not cross the border between two pieces.
 */
#include "engine/model/tokenizer.hpp"

#include <climits>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "engine/engine.hpp"
#include "engine/model/vocabulary.hpp"

namespace engine {

namespace {

// Repairing first leaves well-formed sequences, so the lead byte alone gives the length and the
// continuation bytes can be read unchecked. E2 82 AC builds up as 0x2, 0x82, 0x20AC.
std::vector<UChar32> decode_utf8(const std::string& s) {
    std::vector<UChar32> out;
    const std::string fixed = repair_utf8(s);
    size_t i = 0;
    while (i < fixed.size()) {
        const unsigned char c = fixed[i];
        UChar32 cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (fixed[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Encodes one code point. The limits are where 7, 11 and 16 payload bits run out.
void append_utf8(std::string& out, UChar32 cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    }
}

// The general category as a bit mask, so that one test covers all letter subcategories (Lu, Ll, Lo
// and so on).
bool is_letter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_number(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }
bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }
// The complement of the three tests above, so the class loop in pre_tokenize finds no match only
// on white space.
bool is_other(UChar32 c) { return !is_space(c) && !is_letter(c) && !is_number(c); }

}  // namespace

std::vector<std::string> pre_tokenize(const std::string& text) {
    const std::vector<UChar32> cps = decode_utf8(text);
    const size_t n = cps.size();
    std::vector<std::string> pieces;
    size_t i = 0;
    auto take = [&](size_t end) {
        std::string piece;
        for (size_t k = i; k < end; ++k) append_utf8(piece, cps[k]);
        pieces.push_back(std::move(piece));
        i = end;
    };
    auto run = [&](size_t from, bool (*cls)(UChar32)) {
        while (from < n && cls(cps[from])) ++from;
        return from;
    };
    while (i < n) {
        // 's 't 're 've 'm 'll 'd
        if (cps[i] == '\'' && i + 1 < n) {
            // b is 0 when the text ends after a, which matches no two-letter ending. An apostrophe
            // without one of these lowercase endings falls through and is taken as an "other"
            // character.
            const UChar32 a = cps[i + 1], b = i + 2 < n ? cps[i + 2] : 0;
            if (a == 's' || a == 't' || a == 'm' || a == 'd') { take(i + 2); continue; }
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) { take(i + 3); continue; }
        }
        // The class is tested on the character after a plain space, while take still starts at i
        // and so includes the space in the piece.
        const size_t body = (cps[i] == ' ' && i + 1 < n) ? i + 1 : i;
        bool matched = false;
        for (auto cls : {is_letter, is_number, is_other}) {
            if (cls(cps[body])) {
                take(run(body, cls));
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // White space: a run followed by more text leaves its last character to the next piece.
        const size_t end = run(i, is_space);
        // In "a   b" the run is three spaces: two are taken here and the third goes out with " b".
        // A run of one, such as a newline before text, is taken whole, or the loop would not
        // advance.
        if (end < n && end - i > 1) take(end - 1);
        else take(end);
    }
    return pieces;
}

Tokenizer Tokenizer::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path + ": cannot open the file");
    std::ostringstream s;
    s << in.rdbuf();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(s.str());
    } catch (const nlohmann::json::exception& e) {
        throw Error(path + ": not valid JSON (" + e.what() + ")");
    }
    const auto model = j.find("model");
    if (model == j.end() || !model->is_object() || !model->contains("vocab") || !model->contains("merges"))
        throw Error(path + ": not a BPE tokenizer (no model.vocab and model.merges)");
    const auto type = model->find("type");
    // The type may be absent; when present it has to be BPE.
    if (type != model->end() && !(type->is_string() && *type == "BPE"))
        throw Error(path + ": the tokenizer model is not BPE");
    Tokenizer t;
    try {
        for (auto it = (*model)["vocab"].begin(); it != (*model)["vocab"].end(); ++it) {
            const auto& id = it.value();
            // Compared as long long before narrowing, so 2^31 is refused instead of turning into a
            // negative int.
            if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > INT_MAX)
                throw Error(path + ": model.vocab holds an id that is not a token id");
            t.vocab_.emplace(it.key(), id.get<int>());
        }
        int rank = 0;
        for (const auto& m : (*model)["merges"]) {
            // Older files write "a b", newer ones ["a", "b"].
            const std::string key = m.is_string() ? m.get<std::string>()
                                                  : m.at(0).get<std::string>() + " " + m.at(1).get<std::string>();
            // The position in the list is the priority, lower first. A repeated pair keeps its
            // first rank.
            t.ranks_.emplace(key, rank++);
        }
    } catch (const nlohmann::json::exception& e) {
        throw Error(path + ": malformed vocabulary or merges (" + e.what() + ")");
    }
    return t;
}

std::vector<int> Tokenizer::encode_piece(const std::string& symbols) const {
    // Split into characters of the byte-level alphabet, then merge the best-ranked pair
    // until no known pair is left.
    std::vector<std::string> parts;
    for (size_t i = 0; i < symbols.size();) {
        const unsigned char c = symbols[i];
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        parts.push_back(symbols.substr(i, len));
        i += len;
    }
    while (parts.size() > 1) {
        int best = INT_MAX;
        size_t at = 0;
        // With the merges "l l" (rank 0) and "h e" (rank 1), h e l l o becomes h e ll o in the
        // first round and he ll o in the second.
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            auto it = ranks_.find(parts[k] + " " + parts[k + 1]);
            if (it != ranks_.end() && it->second < best) {
                best = it->second;
                at = k;
            }
        }
        if (best == INT_MAX) break;
        const std::string left = parts[at], right = parts[at + 1];
        std::vector<std::string> merged;
        for (size_t k = 0; k < parts.size(); ++k) {
            // Joins the occurrences of the pair in one pass, left to right and without overlap: a
            // a a becomes aa a.
            if (k + 1 < parts.size() && parts[k] == left && parts[k + 1] == right) {
                merged.push_back(left + right);
                ++k;
            } else {
                merged.push_back(parts[k]);
            }
        }
        parts = std::move(merged);
    }
    std::vector<int> ids;
    for (const auto& p : parts) {
        auto it = vocab_.find(p);
        if (it == vocab_.end()) throw Error("tokenizer.json has no token for \"" + p + "\"");
        ids.push_back(it->second);
    }
    return ids;
}

std::vector<int> Tokenizer::encode(const std::string& text) const {
    std::vector<int> ids;
    const auto& table = byte_to_symbol();
    for (const auto& piece : pre_tokenize(text)) {
        std::string symbols;
        // The unsigned type matters: bytes from 0x80 up must index entries 128 to 255, not
        // negative positions.
        for (unsigned char b : piece) symbols += table[b];
        auto part = encode_piece(symbols);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

}  // namespace engine
