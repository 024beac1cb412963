#include "shaping/tu_dem.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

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
      out += "\\x{" + hex(c) + "}";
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
  for (const auto& p : sorted) out += (out.empty() ? "" : "|") + to_regex(p);
  return out;
}

Matcher spaced_matcher(Lop lop, const std::vector<std::string>& patterns) {
  const std::string lead = "(^[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}\\x{0}]*|" + COMMA + WS + "*|" + WS + "+)";
  const std::string word = "((?<!" + WORD + ")(?:" + alternatives(patterns) + ")(?!" + WORD + "))";
  const std::string tail = "(" + WS + "*" + COMMA + "|" + WS + "*(?=" + END + ")|" + WS + "*\\z|" + WS + "+)";
  return {lop, compile(lead + word + tail, UREGEX_CASE_INSENSITIVE)};
}

Matcher cjk_matcher(const std::vector<std::string>& patterns) {
  const std::string after = "[\\x{3002}\\x{ff01}\\x{ff1f}!?.\\x{3001}\\x{ff0c},\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}]";
  return {Lop::cjk, compile("(?:^|(?<=" + after + "))" + WS + "*(?:" + alternatives(patterns) + ")" + WS +
                                "*[\\x{3001}\\x{ff0c},]" + WS + "*",
                            0)};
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

// The match's new text, or the match itself when its class keeps it.
icu::UnicodeString judge(const icu::UnicodeString& text, Lop lop, const icu::RegexMatcher& m) {
  UErrorCode st = U_ZERO_ERROR;
  const int32_t start = m.start(st), end = m.end(st);
  const icu::UnicodeString lead = text.tempSubString(m.start(1, st), m.end(1, st) - m.start(1, st));
  const icu::UnicodeString tail = text.tempSubString(m.start(3, st), m.end(3, st) - m.start(3, st));
  const UChar32 first_letter = text.char32At(m.start(2, st));
  if (U_FAILURE(st)) throw std::runtime_error("filler match lost its groups");

  const bool lead_blank = blank(without_caps(lead));
  const bool at_text_start = start == 0 && lead_blank;
  int32_t before = start;
  while (before > 0) {
    const int32_t prev = text.moveIndex32(before, -1);
    if (!is_ws(text.char32At(prev))) break;
    before = prev;
  }
  const bool after_sentence = before == 0 || in(U".!?…", text.char32At(text.moveIndex32(before, -1)));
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
    return out;
  }
  if (ends_sentence) return {};
  if (comma_before && comma_after) return icu::UnicodeString(static_cast<UChar>(u' '));
  if (comma_before) return lead;
  return icu::UnicodeString(static_cast<UChar>(u' '));
}

// One pass: every match of the pass's text replaced, left to right without overlap.
icu::UnicodeString pass(const icu::UnicodeString& text, const Matcher& matcher) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(matcher.pattern->matcher(text, st));
  if (U_FAILURE(st)) throw std::runtime_error("filler matcher failed");
  icu::UnicodeString out;
  int32_t last = 0;
  while (m->find(st)) {
    const int32_t start = m->start(st), end = m->end(st);
    out.append(text, last, start - last);
    if (matcher.lop == Lop::cjk) {
      if (start == 0) out.append(CAP);
    } else {
      out.append(judge(text, matcher.lop, *m));
    }
    last = end;
  }
  if (U_FAILURE(st)) throw std::runtime_error("filler search failed");
  out.append(text, last, text.length() - last);
  return out;
}

struct CleanUp {
  std::unique_ptr<icu::RegexPattern> spaces = compile("[ \\t]{2,}", 0);
  std::unique_ptr<icu::RegexPattern> space_before_mark = compile(WS + "+(?=[,.!?;:\\x{2026}])", 0);
  std::unique_ptr<icu::RegexPattern> doubled_comma = compile(COMMA + WS + "*(?=" + COMMA + ")", 0);
  std::unique_ptr<icu::RegexPattern> comma_before_end = compile(COMMA + WS + "*(?=" + END + ")", 0);
  std::unique_ptr<icu::RegexPattern> leading = compile("^[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z},\\x{ff0c}\\x{3001}\\x{0}]+", 0);
  std::unique_ptr<icu::RegexPattern> capital = compile("\\x{0}[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}\\x{0}]*([^\\t-\\r\\x{1c}-\\x{20}\\x{85}\\p{Z}\\x{0}])", 0);
};

const CleanUp& clean_up_patterns() {
  static const CleanUp patterns;
  return patterns;
}

icu::UnicodeString replace_all(const icu::RegexPattern& p, const icu::UnicodeString& text,
                               const icu::UnicodeString& with) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p.matcher(text, st));
  icu::UnicodeString out = m->replaceAll(with, st);
  if (U_FAILURE(st)) throw std::runtime_error("filler clean-up failed");
  return out;
}

icu::UnicodeString clean_up(icu::UnicodeString t) {
  const CleanUp& p = clean_up_patterns();
  t = replace_all(*p.spaces, t, " ");
  t = replace_all(*p.space_before_mark, t, "");
  t = replace_all(*p.doubled_comma, t, "");
  t = replace_all(*p.comma_before_end, t, "");

  UErrorCode st = U_ZERO_ERROR;
  {
    std::unique_ptr<icu::RegexMatcher> m(p.leading->matcher(t, st));
    if (m->find(st)) {
      const bool had_cap = t.tempSubString(0, m->end(st)).indexOf(CAP) >= 0;
      t.replace(0, m->end(st), had_cap ? icu::UnicodeString(CAP) : icu::UnicodeString());
    }
  }
  {
    std::unique_ptr<icu::RegexMatcher> m(p.capital->matcher(t, st));
    icu::UnicodeString out;
    int32_t last = 0;
    while (m->find(st)) {
      out.append(t, last, m->start(st) - last);
      icu::UnicodeString letter = m->group(1, st);
      out.append(letter.toUpper(icu::Locale::getRoot()));
      last = m->end(st);
    }
    out.append(t, last, t.length() - last);
    t = std::move(out);
  }
  if (U_FAILURE(st)) throw std::runtime_error("filler clean-up failed");
  t = without_caps(std::move(t));

  int32_t from = 0, to = t.length();
  while (from < to && is_ws(t.char32At(from))) from = t.moveIndex32(from, 1);
  while (to > from && is_ws(t.char32At(t.moveIndex32(to, -1)))) to = t.moveIndex32(to, -1);
  return t.tempSubString(from, to - from);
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

std::string bo_tu_dem(std::string_view text, std::optional<std::string_view> lang) {
  if (text.empty()) return std::string(text);
  try {
    const Matchers& matchers = matchers_for(table_for(lang));
    // Matching needs composed text: in decomposed form a tone mark is a combining mark,
    // which is no word character. A NUL already in the text would act as a capital mark.
    icu::UnicodeString work = without_caps(
        to_nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))));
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
    std::string out;
    to_nfc(clean_up(std::move(work))).toUTF8String(out);
    return out;
  } catch (const std::exception&) {
    log::warning("Bỏ từ đệm lỗi", std::current_exception());
    return std::string(text);
  }
}

}  // namespace kivo::tu_dem
