// UTF-8 text helpers on ICU: code points, normalisation, casing, character classes.
// Every function accepts any bytes: a byte that does not decode becomes U+FFFD
// (or is dropped where the function says so), never an exception or a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Decoding and encoding. Invalid sequences decode to U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t c);
bool is_valid_utf8(std::string_view bytes);
// The text with every byte that does not decode dropped.
std::string drop_invalid_utf8(std::string_view bytes);
// Number of code points.
std::size_t length_cp(std::string_view utf8);
// The first `count` code points (the whole text when it is shorter), never cut inside one.
std::string first_cp(std::string_view utf8, std::size_t count);

// Unicode normalisation forms C and D.
std::string nfc(std::string_view utf8);
std::string nfd(std::string_view utf8);

// Simple (one code point to one code point) case folding, as used for comparing
// without regard to case: the length in code points never changes.
std::string fold_case(std::string_view utf8);
char32_t fold_case(char32_t c);
// Full lower and upper casing in the root locale (may change the length).
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
char32_t to_upper(char32_t c);
char32_t to_lower(char32_t c);
// The code point that begins a sentence, as its capital: its full title-case form, which
// for a letter that is two in its upper case is one capital and a small letter (ß gives
// "Ss", ﬁ "Fi", ǆ "ǅ").
std::string to_title(char32_t c);

// Character classes.
bool is_letter(char32_t c);           // \p{L}
bool is_number(char32_t c);           // \p{N}
bool is_word_char(char32_t c);        // [\p{L}\p{N}_]: letter, digit or underscore
bool is_nonspacing_mark(char32_t c);  // \p{Mn}
bool is_upper(char32_t c);            // \p{Lu}
bool is_space(char32_t c);            // white space as str.strip() knows it
bool is_punctuation(char32_t c);      // \p{P}
// The two-letter general category name of a code point ("Lu", "Mn", "Zs", …).
std::string general_category(char32_t c);

// Trimming of white space (is_space) at both ends, or at one.
std::string_view trim(std::string_view utf8);
std::string_view trim_left(std::string_view utf8);
std::string_view trim_right(std::string_view utf8);

// The number of words: runs of characters that are not white space (is_space).
std::size_t count_words(std::string_view utf8);
// The words themselves, in order, and words [from, to) joined with single spaces.
std::vector<std::string> split_words(std::string_view utf8);
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to);

// Diacritic folding: "đ"/"Đ" become "d"/"D", the text is decomposed, nonspacing marks
// are dropped and the result is lower-cased.
std::string bo_dau(std::string_view utf8);

}  // namespace kivo
