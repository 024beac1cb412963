/*
 * Decodes, normalises, cases, classifies and splits UTF-8 text with ICU. Functions that go by code
 * point step through the bytes with U8_NEXT, which moves past at least one byte each time and
 * yields a negative value for an ill-formed sequence. Normalisation and full casing take whole
 * strings through icu::UnicodeString instead. Trimming, counting and splitting share is_space, so
 * they agree on where a word ends.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace kivo {

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for any text.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(char32_t c) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form, and the append macro does not check
  // for them. What remains fits the four-byte buffer.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
  char buf[4];
  int32_t i = 0;
  U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(c));
  return std::string(buf, static_cast<std::size_t>(i));
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
    char buf[4];
    int32_t i = 0;
    U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(c));
    out.append(buf, static_cast<std::size_t>(i));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Copies the original bytes of the sequence just read, from start up to where U8_NEXT left i.
    if (c >= 0) out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

// An ill-formed sequence counts as one, so the result equals the length of to_u32 for the same
// bytes.
std::size_t length_cp(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(utf8.size());
  std::size_t count = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    ++count;
  }
  return count;
}

// Only moves i over whole sequences and then cuts the input there, so ill-formed bytes before the
// cut are kept as they are. One code point of "đa" is the two bytes of "đ".
std::string first_cp(std::string_view utf8, std::size_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(utf8.size());
  for (std::size_t taken = 0; i < n && taken < count; ++taken) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
  }
  return std::string(utf8.substr(0, static_cast<std::size_t>(i)));
}

namespace {

icu::UnicodeString to_icu(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize(std::string_view utf8, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* norm =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
  icu::UnicodeString out = norm->normalize(to_icu(utf8), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
  return from_icu(out);
}

}  // namespace

std::string nfc(std::string_view utf8) { return normalize(utf8, true); }
std::string nfd(std::string_view utf8) { return normalize(utf8, false); }

char32_t fold_case(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }
char32_t to_upper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
char32_t to_lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

std::string fold_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // Folding one code point at a time keeps the count: "ß" stays "ß" and does not become "ss".
  for (char32_t c : to_u32(utf8)) out += to_utf8(fold_case(c));
  return out;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString s = to_icu(utf8);
  // The root locale keeps the result independent of the machine's language settings. Casing the
  // whole string also lets ICU look at neighbours, as for a Greek sigma at the end of a word.
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view utf8) {
  icu::UnicodeString s = to_icu(utf8);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_title(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  // No break iterator is needed for one character; nothing after it is lower-cased.
  s.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  return from_icu(s);
}

// The mask turns the category into one bit, so a single test covers all the letter categories.
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_number(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_word_char(char32_t c) { return c == U'_' || is_letter(c) || is_number(c); }
bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }
// Title-case letters such as "ǅ" have a category of their own and do not count as upper case.
bool is_upper(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool is_space(char32_t c) {
  // Python's notion: bidirectional class WS, B or S, or category Zs.
  // Above ASCII only these few have it; the shortcut spares the property look-ups for
  // the letters that make up nearly all of a text.
  if (c >= 0x80 && c != 0x85 && c != 0xA0 && c != 0x1680 && (c < 0x2000 || c > 0x205F) && c != 0x3000)
    return false;
  // These four separator controls are answered without a property look-up.
  if (c >= 0x1C && c <= 0x1F) return true;
  const auto dir = u_charDirection(static_cast<UChar32>(c));
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string general_category(char32_t c) {
  // Indexed by ICU's category number, so the order must stay: "A" has number 1 and gives "Lu".
  static const char* const names[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  const auto t = u_charType(static_cast<UChar32>(c));
  return t >= 0 && t < static_cast<int>(std::size(names)) ? names[t] : "Cn";
}

namespace {

// Length in bytes of the white space at the start (forward) or end of s.
std::size_t space_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    // Reads ahead on a copy, so i moves only once the character has proved to be white space. An
    // ill-formed sequence ends the run too.
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

// Walks back from the end until a character that is not white space. For "ab" and two spaces i
// stops at 2, and 4 - 2 gives 2 bytes to cut.
std::size_t space_suffix(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(s.size());
  while (i > 0) {
    int32_t prev = i;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = prev;
  }
  return s.size() - static_cast<std::size_t>(i);
}

}  // namespace

// The trimmed views point into the caller's bytes and are valid only as long as those are. Text
// that is all white space gives an empty view.
std::string_view trim_left(std::string_view s) { return s.substr(space_prefix(s)); }
std::string_view trim_right(std::string_view s) { return s.substr(0, s.size() - space_suffix(s)); }
std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char32_t c : to_u32(s)) {
    const bool space = is_space(c);
    // Counts a word at its first character only, so a run of several spaces adds nothing.
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string bo_dau(std::string_view utf8) {
  std::u32string folded;
  for (char32_t c : to_u32(nfd(utf8))) {
    // "đ" has no canonical decomposition, so nfd leaves it whole and dropping marks would not
    // reach it. "Đường" thus becomes "Duong" here and "duong" after the lower-casing.
    if (c == U'đ') c = U'd';
    else if (c == U'Đ') c = U'D';
    if (!is_nonspacing_mark(c)) folded.push_back(c);
  }
  return to_lower(to_utf8(folded));
}

std::vector<std::string> split_words(std::string_view utf8) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : to_u32(utf8)) {
    if (is_space(c)) {
      // Leading, trailing and repeated white space yields no empty words.
      if (!word.empty()) words.push_back(to_utf8(word));
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no white space after it to push it when the text ends in a word.
  if (!word.empty()) words.push_back(to_utf8(word));
  return words;
}

// The caller keeps `to` within words.size(), as the index is not checked. An empty range, or
// `from` past `to`, gives an empty string.
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace kivo
