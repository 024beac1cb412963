#include "shaping/tinh_nang.hpp"

#include "common/sequence_matcher.hpp"
#include "platform/terminals.hpp"

#include <algorithm>
#include <initializer_list>

namespace kivo::tinh_nang {

// ---- Writing style ----

namespace {

// The terminals of Linux come from the platform's one list, which delivery's terminal
// keys use too.
std::set<std::string, std::less<>> with_linux_terminals(std::initializer_list<std::string_view> names) {
  std::set<std::string, std::less<>> out;
  for (std::string_view name : names) out.emplace(name);
  for (std::string_view name : platform::TERMINAL_LINUX) out.emplace(name);
  return out;
}

}  // namespace

const std::set<std::string, std::less<>> APP_LENH = with_linux_terminals({
    // Windows
    "alacritty", "antigravity", "antigravity ide", "claude", "cmd", "code", "conhost", "cursor",
    "idea64", "mintty", "powershell", "pwsh", "pycharm64", "wezterm-gui", "windowsterminal",
    // Linux code editors
    "idea", "pycharm", "codium", "code-oss",
});

const std::set<std::string, std::less<>> APP_CHAT = {
    // Windows
    "discord", "messenger", "signal", "skype", "slack", "telegram", "viber", "whatsapp", "zalo",
    // Linux
    "telegram-desktop", "signal-desktop", "skypeforlinux", "element-desktop", "whatsapp-for-linux",
    "zapzap", "caprine",
};

const std::set<std::string, std::less<>> APP_TRANG_TRONG = {
    // Windows
    "olk", "outlook", "thunderbird", "winword",
    // Linux
    "soffice.bin", "evolution", "thunderbird-bin", "geary", "kmail", "abiword", "wps", "desktopeditors",
};

const std::vector<std::string> TIEU_DE_CHAT = {"messenger", "zalo",     "facebook", "discord",
                                               "telegram",  "whatsapp", "slack",    "instagram"};
const std::vector<std::string> TIEU_DE_TRANG_TRONG = {"gmail", "outlook", "google docs", "tài liệu", "word"};

const std::map<std::string, std::string, std::less<>> GOI_Y_AI = {
    {"lenh",
     "Đây là câu lệnh/tin nhắn gửi cho trợ lý AI lập trình: giữ nguyên tên file, tên lệnh, đường dẫn, "
     "không thêm lời chào."},
    {"chat", "Đây là tin nhắn chat: giữ giọng thân mật, câu ngắn, không thêm chữ."},
    {"trang_trong",
     "Đây là email/văn bản: dấu câu đầy đủ, câu rõ ràng, nhưng không thêm ý và không đổi xưng hô."},
    {"thuong", ""},
};

std::string goi_y_ai(std::string_view kieu) {
  const auto found = GOI_Y_AI.find(kieu);
  return found == GOI_Y_AI.end() ? std::string() : found->second;
}

namespace {

bool title_has(const std::string& title, const std::vector<std::string>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&title](const std::string& f) { return title.find(f) != std::string::npos; });
}

}  // namespace

std::string phong_cach(std::optional<std::string_view> app, std::string_view tieu_de,
                       const std::map<std::string, std::string>& ghi_de) {
  const std::string name = to_lower(app.value_or(""));
  const std::string title = to_lower(tieu_de);
  if (const auto found = ghi_de.find(name); found != ghi_de.end()) return found->second;
  if (APP_LENH.contains(name)) return std::string(KIEU_LENH);
  if (APP_CHAT.contains(name) || title_has(title, TIEU_DE_CHAT)) return std::string(KIEU_CHAT);
  if (APP_TRANG_TRONG.contains(name) || title_has(title, TIEU_DE_TRANG_TRONG))
    return std::string(KIEU_TRANG_TRONG);
  return std::string(KIEU_THUONG);
}

std::string ap_phong_cach(std::string_view text, std::string_view kieu) {
  // A lone closing full stop reads as cold in a chat; a text with more of them (a price,
  // two sentences) or with lines is left as written.
  if (kieu == KIEU_CHAT && text.ends_with('.') && std::count(text.begin(), text.end(), '.') == 1 &&
      text.find_first_of("\r\n") == std::string_view::npos)
    return std::string(text.substr(0, text.size() - 1));
  return std::string(text);
}

// ---- The AI editor's sanity check ----

namespace {

// The whitespace-separated parts of a text, each folded.
std::vector<std::u32string> folded_words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string word;
  for (char32_t c : to_u32(text)) {
    if (!is_space(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      out.push_back(to_u32(bo_dau(to_utf8(word))));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(to_u32(bo_dau(to_utf8(word))));
  return out;
}

std::u32string_view strip_marks(std::u32string_view w) {
  constexpr std::u32string_view marks = U".,!?:;\"'()";
  while (!w.empty() && marks.find(w.front()) != std::u32string_view::npos) w.remove_prefix(1);
  while (!w.empty() && marks.find(w.back()) != std::u32string_view::npos) w.remove_suffix(1);
  return w;
}

}  // namespace

bool ai_them_qua_nhieu(std::string_view vao, std::string_view ra, const std::vector<std::string>& tu_khoa) {
  std::set<std::u32string, std::less<>> known;
  for (const auto& w : folded_words(vao)) known.emplace(strip_marks(w));
  // Keywords count as the speaker's own words: the editor is asked to put them in.
  for (const auto& k : tu_khoa)
    for (auto& w : folded_words(k)) known.insert(std::move(w));

  std::size_t words = 0;
  std::size_t added = 0;
  for (const auto& raw : folded_words(ra)) {
    const std::u32string_view w = strip_marks(raw);
    // Spoken numbers come back as digits; that is asked for, not invented.
    if (w.empty() || std::all_of(w.begin(), w.end(), [](char32_t c) { return is_number(c); })) continue;
    ++words;
    if (!known.contains(w)) ++added;
  }
  if (words == 0) return true;
  return static_cast<double>(added) > std::max(1.0, 0.12 * static_cast<double>(words));
}

// ---- Voice commands ----

const std::vector<std::pair<std::string, std::string>> LENH = {
    {"dịch sang tiếng anh", "Dịch đoạn sau sang tiếng Anh tự nhiên."},
    {"dịch ra tiếng anh", "Dịch đoạn sau sang tiếng Anh tự nhiên."},
    {"dịch sang tiếng việt", "Dịch đoạn sau sang tiếng Việt tự nhiên."},
    {"dịch ra tiếng việt", "Dịch đoạn sau sang tiếng Việt tự nhiên."},
    {"viết gọn", "Viết lại đoạn sau ngắn gọn hơn, giữ đủ ý."},
    {"rút gọn", "Viết lại đoạn sau ngắn gọn hơn, giữ đủ ý."},
    {"làm gọn", "Viết lại đoạn sau ngắn gọn hơn, giữ đủ ý."},
    {"tóm tắt", "Tóm tắt đoạn sau."},
    {"viết lại", "Viết lại đoạn sau cho mạch lạc, giữ đủ ý và giọng văn."},
    {"sửa lại", "Viết lại đoạn sau cho mạch lạc, giữ đủ ý và giọng văn."},
    {"sửa chính tả", "Chỉ sửa chính tả và dấu câu cho đoạn sau."},
    {"trang trọng hơn", "Viết lại đoạn sau trang trọng, lịch sự hơn."},
    {"lịch sự hơn", "Viết lại đoạn sau trang trọng, lịch sự hơn."},
    {"thân thiện hơn", "Viết lại đoạn sau thân thiện, gần gũi hơn."},
    {"gạch đầu dòng", "Chuyển đoạn sau thành danh sách gạch đầu dòng."},
};

const std::vector<std::string> LOI_MO = {"em ơi", "em", "ơi", "hãy", "giúp anh", "giúp"};

namespace {

const std::vector<std::u32string>& lead_words() {
  static const std::vector<std::u32string> out = [] {
    std::vector<std::u32string> v;
    for (const auto& w : LOI_MO) v.push_back(to_u32(w));
    return v;
  }();
  return out;
}

const std::vector<std::u32string>& phrases() {
  static const std::vector<std::u32string> out = [] {
    std::vector<std::u32string> v;
    for (const auto& [phrase, instruction] : LENH) v.push_back(to_u32(phrase));
    return v;
  }();
  return out;
}

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// The take in composed form (the phrases are composed) and its lower-case twin of the
// same length, so that a position in one is the same position in the other.
struct Take {
  std::u32string spoken;
  std::u32string lower;
};

Take read_take(std::string_view text) {
  Take t{to_u32(nfc(text)), {}};
  t.lower.reserve(t.spoken.size());
  for (char32_t c : t.spoken) t.lower.push_back(to_lower(c));
  return t;
}

// The lower-cased take without its opening blanks and marks and without one polite lead
// word (a plain prefix: "emm…" loses its "em" too).
std::u32string_view command_part(const Take& take) {
  std::u32string_view rest = take.lower;
  while (!rest.empty() && (is_space(rest.front()) || one_of(rest.front(), U",.!?"))) rest.remove_prefix(1);
  for (const auto& word : lead_words()) {
    if (!rest.starts_with(word)) continue;
    rest.remove_prefix(word.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == U',') rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    break;
  }
  return rest;
}

std::u32string_view trim_chars(std::u32string_view s, std::u32string_view chars) {
  while (!s.empty() && one_of(s.front(), chars)) s.remove_prefix(1);
  while (!s.empty() && one_of(s.back(), chars)) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<KetQuaLenh> la_lenh(std::string_view text) {
  const Take take = read_take(text);
  const std::u32string_view rest = command_part(take);
  for (std::size_t n = 0; n < LENH.size(); ++n) {
    const std::u32string& phrase = phrases()[n];
    if (!rest.starts_with(phrase)) continue;
    const std::size_t wish_start = take.spoken.size() - rest.size() + phrase.size();
    const auto wish = trim_chars(std::u32string_view(take.spoken).substr(wish_start), U" ,.:");
    return KetQuaLenh{LENH[n].second, to_utf8(wish)};
  }
  return std::nullopt;
}

bool co_the_la_lenh(std::string_view text) {
  const Take take = read_take(text);
  const std::u32string_view rest = trim_chars(command_part(take), U" ,.");
  return std::any_of(phrases().begin(), phrases().end(),
                     [rest](const std::u32string& phrase) { return phrase.starts_with(rest); });
}

// ---- Voice shortcuts ----

namespace {

// Keeps letters, digits, underscores and white space of folded text, trimmed.
std::u32string only_words(std::u32string_view folded) {
  std::u32string out;
  for (char32_t c : folded)
    if (is_word_char(c) || is_space(c)) out.push_back(c);
  std::u32string_view v = out;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return std::u32string(v);
}

std::u32string fold_phrase(std::string_view s) { return only_words(to_u32(bo_dau(s))); }

// Every stored phrase folded. Folding goes character by character, so one call over
// the phrases joined by line breaks (which no phrase of the file holds) gives the same
// as one call a phrase, at a fraction of the cost.
std::vector<std::u32string> fold_phrases(const std::vector<tu_dien::GoTat>& ds) {
  std::vector<std::u32string> out;
  std::string joined;
  for (const auto& entry : ds) {
    if (entry.first.find('\n') != std::string::npos) {
      for (const auto& e : ds) out.push_back(fold_phrase(e.first));
      return out;
    }
    if (&entry != &ds.front()) joined += '\n';
    joined += entry.first;
  }
  const std::u32string folded = to_u32(bo_dau(joined));
  std::u32string_view rest = folded;
  while (out.size() < ds.size()) {
    const std::size_t cut = std::min(rest.find(U'\n'), rest.size());
    out.push_back(only_words(rest.substr(0, cut)));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  return out;
}

std::size_t word_count(std::u32string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char32_t c : s) {
    const bool space = is_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// The folded take, or absent when it cannot be a shortcut (nothing left, over 8 words).
std::optional<std::u32string> shortcut_take(std::string_view text) {
  std::u32string take = fold_phrase(text);
  if (take.empty() || word_count(take) > 8) return std::nullopt;
  return take;
}

std::optional<std::string> best_match(const std::u32string& take, const std::vector<tu_dien::GoTat>& ds) {
  const std::vector<std::u32string> phrases = fold_phrases(ds);
  std::size_t best = ds.size();
  double best_ratio = 0.0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    // No phrase can score above 2·min(lengths) / (sum of lengths): one that could not
    // reach the threshold or beat the best so far is not compared at all.
    const double total = static_cast<double>(take.size() + phrases[i].size());
    const double bound = total ? 2.0 * static_cast<double>(std::min(take.size(), phrases[i].size())) / total : 1.0;
    if (bound < 0.86 || (best < ds.size() && bound <= best_ratio)) continue;
    const double r = SequenceMatcher(take, phrases[i]).ratio();
    if (best == ds.size() || r > best_ratio) {
      best = i;
      best_ratio = r;
    }
  }
  if (best < ds.size() && best_ratio >= 0.86) return ds[best].second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> go_tat(std::string_view text, const std::vector<tu_dien::GoTat>& ds) {
  const auto take = shortcut_take(text);
  return take ? best_match(*take, ds) : std::nullopt;
}

std::optional<std::string> go_tat(std::string_view text) {
  const auto take = shortcut_take(text);
  return take ? best_match(*take, tu_dien::doc_go_tat()) : std::nullopt;
}

}  // namespace kivo::tinh_nang
