#include "shaping/tu_dem.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kivo::tu_dem {

const std::map<std::string, BangTu> BANG = {
    {"en", {{"u+m+", "u+h+m*", "e+r+m+", "er", "h+m+", "m{2,}"}, {}, {}, {}}},
    {"vi", {{"ừ+m+", "ờ+", "ơ+", "ừa", "hừ+m+", "u+m+", "u+h+m*", "e+r+m+"}, {"à"}, {"ừ"}, {}}},
    {"es", {{"e+h+", "e+m+", "m{3,}"}, {}, {}, {}}},
    {"fr", {{"e+u+h+", "h+e+u+", "h+u+m+"}, {"bah"}, {}, {}}},
    {"de", {{"ä+h+m*", "ö+h+m+", "h+m+"}, {}, {}, {}}},
    {"pt", {{"é{2,}", "hã+", "h+u+m+", "a+h+n+"}, {}, {}, {}}},
    {"it", {{"e+h+m+", "u+h+m+"}, {"eh"}, {}, {}}},
    {"ko", {{"음+"}, {"어"}, {}, {}}},
    {"ru", {{"э+", "э+м+"}, {}, {}, {}}},
    {"ja", {{}, {}, {}, {"えーっと", "えーと", "えっと", "えー+", "あのー+", "うーん+"}}},
    {"zh", {{}, {}, {}, {"嗯+", "呃+", "额+"}}},
};

const BangTu CHUNG = {{"u+m+", "u+h+", "e+r+m+"}, {}, {}, {}};

namespace {

// Put where the next visible character must become a capital; never reaches the result.
constexpr UChar CAP = 0;
constexpr std::u32string_view PHAY = U",，、";
constexpr std::u32string_view HET_CAU = U".!?…。！？";

// Regular-expression pieces. White space is what is_space() calls white space; a word
// character is a letter, a digit or the underscore (combining marks are not).
const std::string WS = "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}]";
const std::string WORD = "[\\p{L}\\p{N}_]";
const std::string COMMA = "[,\\x{ff0c}\\x{3001}]";
const std::string END = "[.!?\\x{2026}\\x{3002}\\x{ff01}\\x{ff1f}]";

enum class Lop { rong, dau, giua, cjk };

struct Matcher {
  Lop lop;
  std::unique_ptr<icu::RegexPattern> pattern;
  // Every character a pattern's match can begin with: a match is only tried where the
  // first visible character after a possible start is one of them.
  std::unique_ptr<icu::UnicodeSet> first_letters;
};
using Matchers = std::vector<Matcher>;

std::unique_ptr<icu::RegexPattern> compile(const std::string& regex, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(regex), flags, where, status));
  if (U_FAILURE(status)) throw std::logic_error("bad filler pattern: " + regex);
  return p;
}

std::string hex(char32_t c) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[c % 16]);
    c /= 16;
  } while (c);
  return out;
}

// The table's notation as a regular expression: quantifiers kept, every other
// character literal.
std::string to_regex(std::string_view notation) {
  const std::u32string cps = to_u32(notation);
  std::string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'+' || c == U'*') {
      out += static_cast<char>(c);
    } else if (c == U'{') {
      for (; i < cps.size() && cps[i] != U'}'; ++i) out += static_cast<char>(cps[i]);
      out += '}';
    } else {
      out += "\\x{";
      out += hex(c);
      out += '}';
    }
  }
  return out;
}

// Longest pattern text first, equal lengths in table order.
std::string alternatives(const std::vector<std::string>& patterns) {
  std::vector<std::string> sorted = patterns;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return length_cp(a) > length_cp(b);
  });
  std::string out;
  for (const auto& p : sorted) {
    if (!out.empty()) out += '|';
    out += to_regex(p);
  }
  return out;
}

// The patterns' first letters; when matching ignores case, also every character that
// matches one of them ignoring case, and every character whose full case folding (which
// a case-insensitive match compares) begins with one of them.
std::unique_ptr<icu::UnicodeSet> first_letters(const std::vector<std::string>& patterns, bool fold) {
  auto set = std::make_unique<icu::UnicodeSet>();
  for (const auto& p : patterns) set->add(static_cast<UChar32>(to_u32(p).front()));
  if (fold) {
    set->closeOver(USET_CASE_INSENSITIVE);
    set->removeAllStrings();
    const icu::UnicodeSet letters = *set;
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeSet changing;
    changing.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEFOLDED, 1, st);
    for (int32_t r = 0; U_SUCCESS(st) && r < changing.getRangeCount(); ++r) {
      for (UChar32 c = changing.getRangeStart(r); c <= changing.getRangeEnd(r); ++c) {
        UChar one[2], folded[8];
        int32_t n = 0;
        U16_APPEND_UNSAFE(one, n, c);
        const int32_t len = u_strFoldCase(folded, 8, one, n, U_FOLD_CASE_DEFAULT, &st);
        UChar32 head;
        U16_GET(folded, 0, 0, len, head);
        if (U_SUCCESS(st) && len > n && letters.contains(head)) set->add(c);
      }
    }
    if (U_FAILURE(st)) throw std::logic_error("case folding data unavailable");
  }
  set->freeze();
  return set;
}

Matcher spaced_matcher(Lop lop, const std::vector<std::string>& patterns) {
  // White space may be followed by the capital mark that an earlier pass left where it
  // removed a capitalised filler after a sentence end, so that a second filler behind
  // it ("Bye. Um um see you") is found as it is at the start of the text.
  const std::string lead = "(^[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}\\x{0}]*|" + COMMA + WS + "*|" + WS + "+\\x{0}*)";
  // No look-behind before the word: every lead-in ends on white space, a comma, a
  // capital mark or the start of the text, none of which is a word character.
  const std::string word = "((?:" + alternatives(patterns) + ")(?!" + WORD + "))";
  const std::string tail = "(" + WS + "*" + COMMA + "|" + WS + "*(?=" + END + ")|" + WS + "*\\z|" + WS + "+)";
  return {lop, compile(lead + word + tail, UREGEX_CASE_INSENSITIVE), first_letters(patterns, true)};
}

Matcher cjk_matcher(const std::vector<std::string>& patterns) {
  const std::string after = "[\\x{3002}\\x{ff01}\\x{ff1f}!?.\\x{3001}\\x{ff0c},\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}]";
  return {Lop::cjk,
          compile("(?:^|(?<=" + after + "))" + WS + "*(?:" + alternatives(patterns) + ")" + WS +
                      "*[\\x{3001}\\x{ff0c},]" + WS + "*",
                  0),
          first_letters(patterns, false)};
}

std::unique_ptr<Matchers> build(const BangTu& table) {
  auto out = std::make_unique<Matchers>();
  if (!table.cjk.empty()) {
    out->push_back(cjk_matcher(table.cjk));
    return out;
  }
  if (!table.rong.empty()) out->push_back(spaced_matcher(Lop::rong, table.rong));
  if (!table.dau.empty()) out->push_back(spaced_matcher(Lop::dau, table.dau));
  if (!table.giua.empty()) out->push_back(spaced_matcher(Lop::giua, table.giua));
  return out;
}

// Compiled once per table and kept for the life of the process; the worker and the
// live-text path may ask for the same language at the same moment.
const Matchers& matchers_for(const BangTu& table) {
  static std::mutex lock;
  static std::map<const BangTu*, std::unique_ptr<Matchers>> cache;
  std::lock_guard guard(lock);
  auto& slot = cache[&table];
  if (!slot) slot = build(table);
  return *slot;
}

const BangTu& table_for(std::optional<std::string_view> lang) {
  if (!lang) return CHUNG;
  const std::u32string lower = to_u32(to_lower(*lang));
  const auto found = BANG.find(to_utf8(std::u32string_view(lower).substr(0, 2)));
  return found == BANG.end() ? CHUNG : found->second;
}

bool is_ws(UChar32 c) { return is_space(static_cast<char32_t>(c)); }
bool in(std::u32string_view set, UChar32 c) { return set.find(static_cast<char32_t>(c)) != set.npos; }

bool blank(const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1))
    if (!is_ws(s.char32At(i))) return false;
  return true;
}

bool holds_comma(const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1))
    if (in(PHAY, s.char32At(i))) return true;
  return false;
}

icu::UnicodeString without_caps(icu::UnicodeString s) {
  s.findAndReplace(icu::UnicodeString(CAP), icu::UnicodeString());
  return s;
}

// The match's new text, or the match itself when its class keeps it. `end` starts as the
// end of the match and is moved on when more of the text goes with the filler.
// `done` is the pass's new text up to the match: whether the match starts a sentence is
// read there, so that a filler behind one removed a moment ago in the same pass ("Um,
// um." or "Bye. Uh, um. Next") is judged by what is left before it.
icu::UnicodeString judge(const icu::UnicodeString& text, const icu::UnicodeString& done, Lop lop,
                         const icu::RegexMatcher& m, int32_t& end) {
  UErrorCode st = U_ZERO_ERROR;
  const int32_t start = m.start(st);
  const icu::UnicodeString lead = text.tempSubString(m.start(1, st), m.end(1, st) - m.start(1, st));
  const icu::UnicodeString tail = text.tempSubString(m.start(3, st), m.end(3, st) - m.start(3, st));
  const UChar32 first_letter = text.char32At(m.start(2, st));
  if (U_FAILURE(st)) throw std::runtime_error("filler match lost its groups");

  const bool lead_blank = blank(without_caps(lead));
  const bool at_text_start = start == 0 && lead_blank;
  int32_t before = done.length();
  while (before > 0) {
    const int32_t prev = done.moveIndex32(before, -1);
    const UChar32 c = done.char32At(prev);
    if (!is_ws(c) && c != CAP) break;
    before = prev;
  }
  const bool after_sentence = before == 0 || in(U".!?…", done.char32At(done.moveIndex32(before, -1)));
  const bool at_sentence_start = at_text_start || (lead_blank && after_sentence);
  const bool comma_before = holds_comma(lead);
  const bool comma_after = holds_comma(tail);
  int32_t rest = end;
  while (rest < text.length() && is_ws(text.char32At(rest))) rest = text.moveIndex32(rest, 1);
  const bool ends_sentence = !comma_after && (rest == text.length() || in(HET_CAU, text.char32At(rest)));
  const bool between_commas = comma_before && comma_after && !at_sentence_start;

  const bool removed = lop == Lop::rong || between_commas ||
                       (lop == Lop::dau && at_sentence_start && !ends_sentence);
  if (!removed) return text.tempSubString(start, end - start);

  if (at_sentence_start) {
    icu::UnicodeString out = at_text_start ? icu::UnicodeString() : lead;
    if (at_text_start || is_upper(static_cast<char32_t>(first_letter))) out.append(CAP);
    // A sentence that was nothing but the filler ("Um." or "Bye. Hmm? Then …") leaves no
    // lone mark behind: its closing marks and the white space after them go too.
    if (ends_sentence && rest < text.length()) {
      end = rest;
      while (end < text.length() && in(HET_CAU, text.char32At(end))) end = text.moveIndex32(end, 1);
      while (end < text.length() && is_ws(text.char32At(end))) end = text.moveIndex32(end, 1);
    }
    return out;
  }
  if (ends_sentence) return {};
  if (comma_before && comma_after) return icu::UnicodeString(static_cast<UChar>(u' '));
  if (comma_before) return lead;
  return icu::UnicodeString(static_cast<UChar>(u' '));
}

// Where a match could begin: the start of the text, or (spaced scripts) at a comma or
// white space, or (cjk) just after a sentence mark, a comma or white space. All of these
// are single UTF-16 units, so the scan can go unit by unit.
bool lead_unit(UChar u) {
  if (u < 0x80) return u == ' ' || u == ',' || (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x1f);
  return u == 0xff0c || u == 0x3001 || is_ws(u);
}
bool may_start_at(const UChar* s, int32_t q, Lop lop) {
  if (q == 0) return true;
  if (lop == Lop::cjk) return in(U"。！？!?.、，,", s[q - 1]) || is_ws(s[q - 1]);
  return lead_unit(s[q]);
}

// One pass: every match of the pass's text replaced, left to right without overlap.
// The pattern is tried only where it can begin and where the word that would follow
// the lead-in begins with a pattern's first letter; everywhere else it would fail, and
// trying every position of a long transcript costs far more than the filler work.
icu::UnicodeString pass(const icu::UnicodeString& text, const Matcher& matcher) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(matcher.pattern->matcher(text, st));
  if (U_FAILURE(st)) throw std::runtime_error("filler matcher failed");
  const bool cjk = matcher.lop == Lop::cjk;
  const auto lead_char = [cjk](UChar32 c) { return is_ws(c) || (!cjk && (in(PHAY, c) || c == CAP)); };
  const UChar* s = text.getBuffer();
  const int32_t n = text.length();
  icu::UnicodeString out;
  int32_t last = 0, word = -1;
  for (int32_t q = 0; q < n; ++q) {
    if (!may_start_at(s, q, matcher.lop)) continue;
    // The word can only begin at the first character past the lead-in's characters.
    if (word < q) {
      word = q;
      while (word < n) {
        int32_t next = word;
        UChar32 c;
        U16_NEXT(s, next, n, c);
        if (!lead_char(c)) break;
        word = next;
      }
    }
    if (word == n) break;
    UChar32 first;
    U16_GET(s, 0, word, n, first);
    if (!matcher.first_letters->contains(first) || !m->lookingAt(q, st)) continue;
    out.append(text, last, q - last);
    last = m->end(st);
    if (cjk) {
      if (q == 0) out.append(CAP);
    } else {
      out.append(judge(text, out, matcher.lop, *m, last));
    }
    q = last - 1;
  }
  if (U_FAILURE(st)) throw std::runtime_error("filler search failed");
  out.append(text, last, n - last);
  return out;
}

bool comma(char32_t c) { return PHAY.find(c) != PHAY.npos; }

std::u32string clean_up(const std::u32string& text) {
  std::u32string a;
  // Runs of spaces and tabs become one space.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool blank = text[i] == U' ' || text[i] == U'\t';
    if (blank && i + 1 < text.size() && (text[i + 1] == U' ' || text[i + 1] == U'\t')) {
      while (i + 1 < text.size() && (text[i + 1] == U' ' || text[i + 1] == U'\t')) ++i;
      a.push_back(U' ');
    } else {
      a.push_back(text[i]);
    }
  }
  // No white space before a punctuation mark.
  std::u32string b;
  for (std::size_t i = 0; i < a.size();) {
    if (!is_ws(a[i])) {
      b.push_back(a[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < a.size() && is_ws(a[j])) ++j;
    if (j == a.size() || std::u32string_view(U",.!?;:…").find(a[j]) == std::u32string_view::npos)
      b.append(a, i, j - i);
    i = j;
  }
  // Of a run of commas only the last stays; no comma before a sentence end.
  std::u32string c;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (comma(b[i])) {
      std::size_t j = i + 1;
      while (j < b.size() && is_ws(b[j])) ++j;
      if (j < b.size() && comma(b[j])) {
        i = j - 1;
        continue;
      }
    }
    c.push_back(b[i]);
  }
  std::u32string d;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (comma(c[i])) {
      std::size_t j = i + 1;
      while (j < c.size() && is_ws(c[j])) ++j;
      if (j < c.size() && HET_CAU.find(c[j]) != HET_CAU.npos) {
        i = j - 1;
        continue;
      }
    }
    d.push_back(c[i]);
  }
  // The opening run of white space, commas and capital marks goes, leaving one capital
  // mark if it held one; every capital mark turns the next visible character into its
  // capital, the commas between them dropped.
  std::size_t lead = 0;
  bool capital = false;
  while (lead < d.size() && (is_space(d[lead]) || comma(d[lead]) || d[lead] == CAP)) capital |= d[lead++] == CAP;
  std::u32string e;
  if (capital) e.push_back(CAP);
  e.append(d, lead);
  std::u32string f;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] != CAP) {
      f.push_back(e[i]);
      continue;
    }
    // Commas behind a removed first word are strays ("Bye. Um,, see" leaves ",, see").
    while (i + 1 < e.size() && (is_space(e[i + 1]) || comma(e[i + 1]) || e[i + 1] == CAP)) ++i;
    if (i + 1 < e.size()) f += to_u32(to_title(e[++i]));
  }
  std::u32string_view out = f;
  while (!out.empty() && is_space(out.front())) out.remove_prefix(1);
  while (!out.empty() && is_space(out.back())) out.remove_suffix(1);
  return std::u32string(out);
}

icu::UnicodeString to_nfc(const icu::UnicodeString& s) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) throw std::runtime_error("ICU normaliser unavailable");
  if (nfc->isNormalized(s, st)) return s;
  icu::UnicodeString out = nfc->normalize(s, st);
  if (U_FAILURE(st)) throw std::runtime_error("ICU normalisation failed");
  return out;
}

}  // namespace

std::string bo_tu_dem(std::string_view input, std::optional<std::string_view> lang) {
  // A NUL is no text, and inside the work it is the capital mark: it goes on every path.
  std::string without_nul;
  std::string_view text = input;
  if (input.find('\0') != std::string_view::npos) {
    for (char c : input)
      if (c != '\0') without_nul += c;
    text = without_nul;
  }
  if (text.empty()) return std::string(text);
  try {
    const Matchers& matchers = matchers_for(table_for(lang));
    // Matching needs composed text: in decomposed form a tone mark is a combining mark,
    // which is no word character.
    icu::UnicodeString work =
        to_nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    bool changed = false;
    for (const Matcher& matcher : matchers) {
      for (int n = 0; n < 6; ++n) {
        icu::UnicodeString next = pass(work, matcher);
        if (next == work) break;
        work = std::move(next);
        changed = true;
      }
    }
    if (!changed) return std::string(text);
    std::u32string cps(static_cast<std::size_t>(work.length()), U'\0');
    UErrorCode st = U_ZERO_ERROR;
    cps.resize(static_cast<std::size_t>(
        work.toUTF32(reinterpret_cast<UChar32*>(cps.data()), static_cast<int32_t>(cps.size()), st)));
    const std::u32string cleaned = clean_up(cps);
    std::string out;
    to_nfc(icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cleaned.data()),
                                         static_cast<int32_t>(cleaned.size())))
        .toUTF8String(out);
    return out;
  } catch (const std::exception&) {
    log::warning("Bỏ từ đệm lỗi", std::current_exception());
    return std::string(text);
  }
}

}  // namespace kivo::tu_dem
