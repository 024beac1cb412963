#include "learning/tao_tu_khoa.hpp"

#include <algorithm>
#include <cstdint>
#include <array>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/sequence_matcher.hpp"
#include "common/text.hpp"
#include "learning/claude_code.hpp"
#include "learning/tep_json.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::tao_tu_khoa {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 164> VIET = {
    "a", "ai", "am", "an", "anh", "ao", "ba", "bai", "ban", "bang", "bao", "be", "bi", "bo",
    "bon", "bu", "ca", "cai", "cam", "can", "cao", "cha", "chi", "cho", "chu", "co", "con",
    "cu", "cua", "da", "dai", "dan", "dang", "dao", "de", "den", "di", "do", "doi", "dong",
    "du", "dung", "em", "gi", "gia", "giao", "gio", "hai", "hay", "he", "hi", "hien", "hinh",
    "ho", "hoa", "hoc", "hom", "hon", "hu", "hut", "it", "kem", "keo", "khi", "kho", "khong",
    "la", "lai", "lam", "lan", "len", "lo", "loi", "luon", "ma", "mai", "man", "mang", "mau",
    "me", "mi", "minh", "mo", "moi", "mot", "mua", "muon", "na", "nam", "nay", "ne", "neu",
    "nghe", "nghi", "ngo", "nha", "nhanh", "nhe", "nhi", "nho", "nhu", "nhung", "no", "noi",
    "nua", "o", "oi", "on", "ong", "phai", "pham", "phan", "phong", "qua", "quan", "ra", "roi",
    "sa", "sang", "sao", "se", "so", "song", "sau", "ta", "tai", "tam", "tan", "tao", "tay",
    "ten", "thi", "thich", "thieu", "tho", "thu", "thuc", "tien", "tim", "tin", "to", "toi",
    "trai", "tren", "tro", "trong", "tu", "tuan", "tuy", "ung", "va", "vai", "vao", "ve", "vi",
    "viec", "vien", "voi", "vu", "xa", "xem", "xin", "xong", "y"};

constexpr std::array<std::string_view, 70> STOP_EN = {
    "nbsp", "her", "she", "him", "his", "now", "hello", "image1", "the", "and", "for", "you",
    "are", "with", "this", "that", "from", "have", "not", "but", "can", "all", "was", "what",
    "your", "has", "will", "one", "out", "its", "into", "then", "than", "them", "they", "our",
    "how", "why", "who", "when", "where", "which", "there", "here", "been", "were", "also",
    "just", "get", "got", "let", "use", "via", "per", "etc", "ok", "okay", "yes", "no", "https",
    "http", "www", "html", "home", "usd", "a-z", "effect", "manager", "network", "plus"};

// The parts of an unaccented Vietnamese syllable (AM_VIET).
constexpr std::array<std::string_view, 28> initials = {
    "ngh", "ng", "nh", "ch", "gh", "gi", "kh", "ph", "qu", "th", "tr", "b", "c", "d",
    "g",   "h",  "k",  "l",  "m",  "n",  "p",  "q",  "r",  "s",  "t",  "v", "x", ""};
constexpr std::array<std::string_view, 9> vowels = {"oa", "oe", "uy", "a", "e", "i", "o", "u", "y"};
constexpr std::array<std::string_view, 9> finals = {"ch", "ng", "nh", "c", "m", "n", "p", "t", ""};

template <std::size_t N>
std::unordered_set<std::string_view> set_of(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// A character that starts a token: an ASCII letter or digit, or a Latin letter with a
// diacritic (Vietnamese included), so that "được" stays one token and never splits into
// pieces that would look English.
bool token_start(char32_t c) { return ascii_letter(c) || ascii_digit(c) || (c >= 0xC0 && c <= 0x1EF9); }
bool token_char(char32_t c) {
  return token_start(c) || c == '.' || c == '+' || c == '#' || c == '_' || c == '-';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view strip_ends(std::string_view s) {
  auto first = s.find_first_not_of(".-_");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(".-_") - first + 1);
}

// An ASCII letter followed by at least `more` characters of letters, digits and . + # -.
bool ascii_term(std::string_view s, std::size_t more) {
  if (s.size() < more + 1 || !ascii_letter(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return ascii_letter(static_cast<unsigned char>(c)) || ascii_digit(static_cast<unsigned char>(c)) ||
           c == '.' || c == '+' || c == '#' || c == '-';
  });
}

// Replaces addresses, e-mail-like runs, Windows paths and inline code by blanks: their
// pieces are no words the user says.
std::u32string without_noise(std::u32string text) {
  auto blank = [&text](std::size_t from, std::size_t to) {
    text.replace(from, to - from, U" ");
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::u32string_view run(text.data() + i, end - i);
    if (auto url = std::min(run.find(U"http://"), run.find(U"https://")); url != std::u32string_view::npos) {
      blank(i + url, end);
      end = i + url;  // the rest of the run before the address is looked at again
      if (end == i) {
        i += 1;
        continue;
      }
      run = std::u32string_view(text.data() + i, end - i);
    }
    if (run.find(U'@') != std::u32string_view::npos) {
      blank(i, end);
      i += 1;
      continue;
    }
    std::size_t path = std::u32string_view::npos;
    for (std::size_t k = 0; k + 2 < run.size(); ++k)
      if (ascii_letter(run[k]) && run[k + 1] == U':' && run[k + 2] == U'\\') {
        path = k;
        break;
      }
    if (path != std::u32string_view::npos) {
      blank(i + path, end);
      end = i + path + 1;
    }
    i = end;
  }
  for (std::size_t open = text.find(U'`'); open != std::u32string::npos; open = text.find(U'`', open)) {
    std::size_t close = text.find(U'`', open + 1);
    if (close == std::u32string::npos) break;
    auto line_end = text.find(U'\n', open + 1);
    if (close == open + 1 || (line_end != std::u32string::npos && line_end < close)) {
      open += 1;
      continue;
    }
    blank(open, close + 1);
    open += 1;
  }
  return text;
}

// The code point at `i` of valid UTF-8, and in `len` its length in bytes.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&s, i](std::size_t k) {
    return i + k < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F) : 0;
  };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1F) << 6) | cont(1);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// The tokens of a text, as views into it.
void tokens_of(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t i = 0, len = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80 && !token_start(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (!token_start(decode(text, i, len))) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    i += len;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (!token_char(b)) break;
        ++i;
      } else if (token_char(decode(text, i, len))) {
        i += len;
      } else {
        break;
      }
    }
    out.push_back(text.substr(start, i - start));
  }
}

// The text without addresses, mail, paths and code; absent when it has none of their
// marks, as most texts do.
std::optional<std::string> without_noise(std::string_view text) {
  bool noisy = false;
  for (std::size_t i = 0; i < text.size() && !noisy; ++i) {
    const char c = text[i];
    noisy = c == '@' || c == '`' ||
            (c == ':' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\'));
  }
  if (!noisy) return std::nullopt;
  return to_utf8(without_noise(to_u32(text)));
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Whether an unaccented syllable matches AM_VIET; `w` is lower-case.
bool am_viet(std::string_view w) {
  auto rest_is_final = [](std::string_view rest) {
    return std::find(finals.begin(), finals.end(), rest) != finals.end();
  };
  // Any way of reading the word as initial, 1–3 vowel units and final will do.
  auto vowels_then_final = [&](auto&& self, std::string_view rest, int units) -> bool {
    if (units > 0 && rest_is_final(rest)) return true;
    if (units == 3) return false;
    for (auto v : vowels)
      if (rest.starts_with(v) && self(self, rest.substr(v.size()), units + 1)) return true;
    return false;
  };
  for (auto initial : initials)
    if (w.starts_with(initial) && vowels_then_final(vowels_then_final, w.substr(initial.size()), 0))
      return true;
  return false;
}

// Never a keyword: a common syllable, a stop word, or Vietnamese-looking. `key` is lower-case.
bool excluded(std::string_view key) { return trong_viet(key) || trong_stop_en(key) || am_viet(key); }

struct Counted {
  std::string key;
  std::size_t uses = 0;
  bool pair = false;
  std::vector<std::pair<std::string, std::size_t>> forms;  // first seen first
};

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A set of views that keeps its room between uses: deduplicating the words of a note
// must not cost an allocation per word.
class ViewSet {
 public:
  void reset(std::size_t expected) {
    std::size_t size = 16;
    while (size < 2 * expected) size *= 2;
    slots_.assign(size, {});
    hashes_.assign(size, 0);
    used_.assign(size, false);
  }
  // False when `v` was in the set already.
  bool insert(std::string_view v) {
    const std::size_t hash = ViewHash{}(v);
    std::size_t i = hash & (slots_.size() - 1);
    while (used_[i]) {
      if (hashes_[i] == hash && slots_[i] == v) return false;
      i = (i + 1) & (slots_.size() - 1);
    }
    used_[i] = true;
    hashes_[i] = hash;
    slots_[i] = v;
    return true;
  }

 private:
  std::vector<std::string_view> slots_;
  std::vector<std::size_t> hashes_;
  std::vector<bool> used_;
};

class Counter {
 public:
  void add_text(std::string_view text, bool note) {
    const auto cleaned = without_noise(text);
    tokens_.clear();
    tokens_of(cleaned ? std::string_view(*cleaned) : text, tokens_);
    if (note) {
      // A note counts a word once, however often it uses it.
      seen_.reset(tokens_.size());
      std::erase_if(tokens_, [this](std::string_view t) { return !seen_.insert(folded(t)); });
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const std::string_view word = strip_ends(tokens_[i]);
      if (!ascii_term(word, 2) || word.size() > 25 || std::count(word.begin(), word.end(), '-') > 1)
        continue;
      key_.assign(word);
      ascii_lower_in_place(key_);
      Key& k = look_up(key_, false);
      if (k.excluded) continue;
      count(k, key_, word, false);
      if (i + 1 == tokens_.size()) continue;
      const std::string_view next = strip_ends(tokens_[i + 1]);
      if (!ascii_term(next, 1)) continue;
      next_key_.assign(next);
      ascii_lower_in_place(next_key_);
      if (look_up(next_key_, false).excluded) continue;
      pair_key_.assign(key_).append(" ").append(next_key_);
      pair_form_.assign(word).append(" ").append(next);
      count(look_up(pair_key_, true), pair_key_, pair_form_, true);
    }
  }

  std::vector<TuKhoa> select(std::size_t toi_da) const {
    std::vector<const Counted*> chosen;
    for (const auto& c : counted_) {
      if (c.uses < (c.pair ? 4u : 3u)) continue;
      if (std::any_of(c.key.begin(), c.key.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        continue;
      chosen.push_back(&c);
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Counted* a, const Counted* b) { return a->uses > b->uses; });
    std::vector<const Counted*> kept;
    for (const Counted* c : chosen) {
      if (kept.size() >= toi_da) break;
      const bool near_duplicate = std::any_of(kept.begin(), kept.end(), [c](const Counted* k) {
        if (k->uses <= c->uses) return false;
        // The ratio can reach 0.85 only when the lengths are close enough.
        const double longest = 2.0 * std::min(k->key.size(), c->key.size()) /
                               static_cast<double>(k->key.size() + c->key.size());
        return longest >= 0.85 && char_ratio(k->key, c->key, true) >= 0.85;
      });
      if (!near_duplicate) kept.push_back(c);
    }
    std::vector<TuKhoa> out;
    for (const Counted* c : kept) {
      const auto* best = &c->forms.front();
      for (const auto& f : c->forms)
        if (f.second > best->second) best = &f;
      out.emplace_back(best->first, c->uses);
    }
    return out;
  }

 private:
  // What is known of a lower-cased word or pair, so that each token costs one lookup.
  struct Key {
    bool excluded = false;
    std::size_t counted = SIZE_MAX;  // its place in counted_, once counted
  };

  Key& look_up(std::string_view key, bool pair) {
    auto it = index_.find(key);
    if (it == index_.end()) it = index_.emplace(std::string(key), Key{!pair && excluded(key)}).first;
    return it->second;
  }

  void count(Key& k, std::string_view key, std::string_view form, bool pair) {
    if (k.counted == SIZE_MAX) {
      k.counted = counted_.size();
      counted_.push_back({std::string(key), 0, pair, {}});
    }
    Counted& c = counted_[k.counted];
    ++c.uses;
    for (auto& f : c.forms)
      if (f.first == form) {
        ++f.second;
        return;
      }
    c.forms.emplace_back(std::string(form), 1);
  }

  // The token lower-cased; tokens that change are lower-cased once and remembered.
  std::string_view folded(std::string_view t) {
    if (std::none_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80); }))
      return t;
    auto it = lowered_.find(t);
    if (it == lowered_.end()) it = lowered_.emplace(std::string(t), to_lower(t)).first;
    return it->second;
  }

  std::unordered_map<std::string, Key, ViewHash, std::equal_to<>> index_;
  std::vector<Counted> counted_;  // in the order first seen
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> lowered_;
  // Scratch space kept between texts.
  std::vector<std::string_view> tokens_;
  ViewSet seen_;
  std::string key_, next_key_, pair_key_, pair_form_;
};

// A member that is a non-empty text.
std::string text_member(const json::Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void read_claude_messages(const fs::path& path, std::vector<std::string>& out) {
  const auto bytes = hoc::doc_tep(path);
  if (!bytes) return;
  // Lines are looked at in place: most are the assistant's, passed over unparsed.
  const std::string_view all(*bytes);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = start;
    while (end < all.size() && all[end] != '\n' && all[end] != '\r') ++end;
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!hoc::co_the_la_cua_nguoi_dung(line)) continue;
    // A line that is not JSON ends this file: what follows is not to be trusted either.
    auto record = is_valid_utf8(line) ? json::try_parse(line) : std::nullopt;
    if (!record) return;
    if (!record->is_object() || text_member(*record, "type") != "user" ||
        hoc::co_dat(*record, "isMeta") || hoc::co_dat(*record, "isCompactSummary"))
      continue;
    if (auto parts = hoc::phan_chu(*record))
      for (auto& part : *parts)
        if (la_cua_anh(part)) out.push_back(std::move(part));
  }
}

// The first `n` characters of a file, undecodable bytes dropped; absent when unreadable.
std::optional<std::string> read_start(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // No character takes more than four bytes.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  std::string bytes(ec ? 4 * n : std::min<std::uintmax_t>(size, 4 * n), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string text = is_valid_utf8(bytes) ? std::move(bytes) : drop_invalid_utf8(bytes);
  std::size_t cps = 0, i = 0;
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && cps++ == n) break;
  text.resize(i);
  return text;
}

// Notes under `folder`, by name at each level so the order is always the same. Links to
// folders are not followed (no loops); folders whose names begin with "." or "99" are
// passed over.
void walk_notes(const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    if (entry.is_directory(e) && !entry.is_symlink(e)) {
      if (!name.starts_with(".") && !name.starts_with("99")) walk_notes(entry.path(), out);
    } else if (name.size() > 3 && name.ends_with(".md") && entry.is_regular_file(e)) {
      if (auto text = read_start(entry.path(), CAT_GHI_CHU))
        // A file name is any bytes to the system; only its characters are words.
        out.push_back(van_ban_ghi_chu(drop_invalid_utf8(name.substr(0, name.size() - 3)), *text));
    }
  }
}

// Cuts [from, to) out of `text`, leaving a blank.
void blank_out(std::string& text, std::size_t from, std::size_t to) { text.replace(from, to - from, " "); }

}  // namespace

bool trong_viet(std::string_view lower) {
  static const auto words = set_of(VIET);
  return words.count(lower) > 0;
}

bool trong_stop_en(std::string_view lower) {
  static const auto words = set_of(STOP_EN);
  return words.count(lower) > 0;
}

bool la_cua_anh(std::string_view text) {
  if (text.empty() || text[0] == '<' || length_cp(text) > DAI_NHAT_TIN) return false;
  for (std::string_view noise : {"Base directory for this skill", "system-reminder", "tool_result",
                                 "Caveat:", "[Request interrupted", "This session is being continued",
                                 "hook", "command-name"})
    if (text.find(noise) != std::string_view::npos) return false;
  return true;
}

bool la_tieng_viet(std::string_view word) {
  std::string w(word);
  if (!is_ascii(w)) return false;  // every part of the pattern is ASCII
  ascii_lower_in_place(w);
  return am_viet(w);
}

std::string van_ban_ghi_chu(std::string_view ten, std::string_view noi_dung) {
  std::string text(noi_dung);
  if (text.starts_with("---")) {
    if (auto close = text.find("\n---", 3); close != std::string::npos) blank_out(text, 0, close + 4);
  }
  for (std::size_t open = text.find("```"); open != std::string::npos; open = text.find("```", open + 1)) {
    auto close = text.find("```", open + 3);
    if (close == std::string::npos) break;
    blank_out(text, open, close + 3);
  }
  for (std::size_t open = text.find("[["); open != std::string::npos; open = text.find("[[", open + 1)) {
    auto close = text.find(']', open + 2);
    if (close == std::string::npos) break;
    if (text.compare(close, 2, "]]") == 0) blank_out(text, open, close + 2);
  }
  for (std::size_t bang = text.find("!["); bang != std::string::npos; bang = text.find("![", bang + 1)) {
    auto close = text.find(']', bang + 2);
    if (close == std::string::npos) break;
    if (close + 1 < text.size() && text[close + 1] == '(') {
      auto end = text.find(')', close + 2);
      if (end == std::string::npos) break;
      blank_out(text, bang, end + 1);
    }
  }
  return std::string(ten) + "\n" + text;
}

std::vector<std::string> lay_van_ban() {
  std::vector<std::string> texts;
  for (auto name : {lich_su::F_WISPR, lich_su::F_LICH_SU}) {
    for (const auto& record : lich_su::doc_jsonl(noi_luu::DATA() / name)) {
      std::string text = hoc::chu_dau_tien(record, {"cuoi", "tho"});
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  std::vector<hoc::TepClaude> files;
  try {
    files = hoc::tep_claude();
  } catch (const fs::filesystem_error&) {
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const auto& file : files) read_claude_messages(file.path, texts);
  return texts;
}

std::vector<std::string> lay_bo_nao() {
  std::vector<std::string> notes;
  std::string folder;
  try {
    folder = noi_luu::thu_muc_bo_nao(noi_luu::doc_cau_hinh());
  } catch (const std::exception&) {
    return notes;
  }
  std::error_code ec;
  const fs::path thu_muc = path_from_utf8(folder);
  if (folder.empty() || !fs::is_directory(thu_muc, ec)) return notes;
  walk_notes(thu_muc, notes);
  return notes;
}

std::vector<TuKhoa> dem_tu_khoa(const std::vector<std::string>& van_ban,
                                const std::vector<std::string>& ghi_chu, std::size_t toi_da) {
  Counter counter;
  for (const auto& text : van_ban) counter.add_text(text, false);
  for (const auto& note : ghi_chu) counter.add_text(note, true);
  return counter.select(toi_da);
}

std::vector<TuKhoa> chay(std::size_t toi_da) {
  auto found = dem_tu_khoa(lay_van_ban(), lay_bo_nao(), toi_da);
  std::vector<std::string> lines{std::string(DONG_DAU)};
  for (const auto& k : found) lines.push_back(k.first);
  tu_dien::ghi_dong(noi_luu::f(tu_dien::F_TU_KHOA_TD), lines);
  return found;
}

}  // namespace kivo::tao_tu_khoa
