#include "controller/ki_vo.hpp"

#include "common/os.hpp"
#include "common/text.hpp"
#include "shaping/tu_dem.hpp"
#include "storage/noi_luu.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace kivo::ki_vo {

// ---- Transcript filters ----

const std::vector<std::string> CUM_BIA = {
    "amara.org", "subtitles by", "字幕由", "subtítulos realizados por", "sous-titres réalisés par",
    "untertitel der amara", "untertitelung des zdf", "sottotitoli creati dalla",
    "legendas pela comunidade", "субтитры сделал", "dimatorzok", "请不吝点赞", "明镜与点点",
    "lalaschool", "ghiền mì gõ", "vietsub", "facebook, twitter", "twitter, facebook",
    "instagram, twitter",
};

const std::vector<std::pair<std::string, std::vector<std::string>>> CAU_BIA = {
    {"*",
     {"you", "thank you", "thanks", "thanks for watching", "thank you for watching",
      "thank you so much for watching", "please subscribe", "like and subscribe",
      "see you in the next video"}},
    {"vi",
     {"đăng kí kênh", "đăng ký kênh", "cảm ơn các bạn đã theo dõi", "hẹn gặp lại các bạn", "phụ đề",
      "bấm chuông", "theo dõi kênh", "ủng hộ kênh", "like và share", "chúc các bạn xem video vui vẻ",
      "các bạn hãy đăng ký", "hãy đăng ký kênh", "cảm ơn các bạn đã xem video", "đăng ký kênh để ủng hộ",
      "hãy subscribe cho kênh"}},
    {"es", {"gracias por ver el video", "gracias por ver", "suscríbete al canal", "suscríbete", "gracias"}},
    {"pt", {"obrigado por assistir", "inscreva-se no canal", "inscreva-se", "obrigado"}},
    {"fr", {"merci d'avoir regardé", "merci d'avoir regardé cette vidéo", "abonnez-vous", "merci"}},
    {"de", {"vielen dank fürs zuschauen", "danke fürs zuschauen", "danke"}},
    {"it", {"grazie per la visione", "grazie"}},
    {"zh", {"谢谢观看", "感谢观看", "订阅我的频道", "谢谢大家", "谢谢"}},
    {"ja", {"ご視聴ありがとうございました", "チャンネル登録お願いします", "チャンネル登録よろしくお願いします"}},
    {"ko", {"시청해주셔서 감사합니다", "구독과 좋아요"}},
    {"ru", {"продолжение следует", "спасибо за просмотр"}},
};

const std::map<std::string, std::set<std::string>>& CAU_BIA_CHUAN() {
  static const auto table = [] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, entries] : CAU_BIA)
      for (const auto& e : entries) out[key].insert(_chuan_bia(e));
    return out;
  }();
  return table;
}

std::string _chuan_bia(std::optional<std::string_view> t) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : to_u32(to_lower(t.value_or("")))) {
    if (is_letter(c) || is_number(c)) {
      if (gap && !out.empty()) out.push_back(U' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return to_utf8(out);
}

bool la_cau_bia(std::string_view text, std::optional<std::string_view> lang,
                std::optional<double> seg_no_speech_prob, std::optional<double> am_luong) {
  // Composed first: the phrases are written composed, and a decomposed tone mark would
  // part a word in two.
  const std::string composed = nfc(text);
  const std::string_view trimmed = trim(composed);
  if (trimmed.empty()) return false;
  const std::string lower = to_lower(trimmed);
  for (const auto& fragment : CUM_BIA)
    if (lower.find(fragment) != std::string::npos) return true;

  const std::string norm = _chuan_bia(trimmed);
  const auto& sets = CAU_BIA_CHUAN();
  const auto in_set = [&](const std::string& key) {
    const auto found = sets.find(key);
    return found != sets.end() && found->second.contains(norm);
  };
  bool candidate = false;
  if (lang) {
    candidate = in_set("*") || in_set(std::string(*lang));
  } else {
    for (const auto& entry : sets) candidate = candidate || entry.second.contains(norm);
  }
  if (!candidate) return false;
  if (!seg_no_speech_prob && !am_luong) return true;
  return (seg_no_speech_prob && *seg_no_speech_prob > 0.3) || (am_luong && *am_luong < 0.01);
}

namespace {

std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : text) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string comparison_form(const std::u32string& word) {
  std::string w = to_lower(to_utf8(word));
  const auto strip = [](char c) { return std::string_view(".,!?;:").find(c) != std::string_view::npos; };
  std::size_t start = 0, end = w.size();
  while (start < end && strip(w[start])) ++start;
  while (end > start && strip(w[end - 1])) --end;
  return w.substr(start, end - start);
}

}  // namespace

std::string bo_lap(std::string_view t) {
  std::vector<std::u32string> words = split_words(to_u32(t));
  std::vector<std::string> forms;
  forms.reserve(words.size());
  for (const auto& w : words) forms.push_back(comparison_form(w));

  for (std::size_t n = 8; n >= 1; --n) {
    const std::size_t threshold = n == 1 ? 4 : 3;
    std::vector<std::u32string> kept_words;
    std::vector<std::string> kept_forms;
    const auto group_equal = [&](std::size_t i, std::size_t start) {
      if (start + n > forms.size()) return false;
      return std::equal(forms.begin() + static_cast<std::ptrdiff_t>(start),
                        forms.begin() + static_cast<std::ptrdiff_t>(start + n),
                        forms.begin() + static_cast<std::ptrdiff_t>(i));
    };
    std::size_t i = 0;
    while (i < words.size()) {
      std::size_t k = 1;
      if (i + n <= forms.size())
        while (group_equal(i, i + k * n)) ++k;
      if (k >= threshold) {
        for (std::size_t m = i; m < i + n; ++m) {
          kept_words.push_back(std::move(words[m]));
          kept_forms.push_back(std::move(forms[m]));
        }
        i += k * n;
      } else {
        kept_words.push_back(std::move(words[i]));
        kept_forms.push_back(std::move(forms[i]));
        ++i;
      }
    }
    words = std::move(kept_words);
    forms = std::move(kept_forms);
  }

  std::u32string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return to_utf8(out);
}

std::optional<std::size_t> tim_cho_ngat(std::span<const float> a, double it_nhat_giay,
                                        double lang_giay) {
  constexpr std::size_t frame = 480;  // 30 ms at 16 kHz
  const std::size_t n = a.size() / frame;
  if (n < 10) return std::nullopt;

  std::vector<double> rms(n);
  for (std::size_t f = 0; f < n; ++f) {
    double sum = 0;
    for (std::size_t s = f * frame; s < (f + 1) * frame; ++s) sum += static_cast<double>(a[s]) * a[s];
    rms[f] = std::sqrt(sum / frame);
  }
  // Frames with samples that are not numbers (a broken file) are never quiet and take
  // no part in the percentile (sorting NaNs is undefined).
  std::vector<double> sorted;
  sorted.reserve(n);
  for (double r : rms)
    if (std::isfinite(r)) sorted.push_back(r);
  if (sorted.empty()) return std::nullopt;
  std::sort(sorted.begin(), sorted.end());
  const double pos = 0.9 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double p90 = sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
  const double quiet_below = std::max(0.006, 0.15 * p90);
  const auto quiet = [&rms, quiet_below](std::size_t f) { return rms[f] < quiet_below; };

  const auto needed = static_cast<std::size_t>(std::max(0.0, lang_giay / 0.03));
  std::optional<std::size_t> cut;
  // Runs are counted only up to frame n - 4: the last frames of the audio so far may be
  // the start of a word still being spoken.
  std::size_t i = 0;
  while (i + 3 < n) {
    if (!quiet(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 3 < n && quiet(j)) ++j;
    if (j - i >= needed && static_cast<double>(i * frame) >= it_nhat_giay * 16000.0)
      cut = (i + j) / 2 * frame;
    i = j;
  }
  return cut;
}

// ---- Basic punctuation ----

std::string cham_cau_co_ban(std::string_view text, std::optional<std::string_view> lang) {
  // One line with single blanks, without NULs; bytes that do not decode become U+FFFD.
  std::string one_line;
  one_line.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  bool gap = false;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c == 0) continue;  // a NUL is no text, and would read as the filler step's capital mark
    if (c >= 0 && is_space(static_cast<char32_t>(c))) {
      gap = true;
      continue;
    }
    if (gap && !one_line.empty()) one_line += ' ';
    gap = false;
    if (c < 0) one_line += "\xEF\xBF\xBD";
    else one_line.append(text.data() + start, static_cast<std::size_t>(i - start));
  }

  std::string t(trim(tu_dem::bo_tu_dem(one_line, lang.value_or("vi"))));
  // A comma or semicolon left at the end would stand before the full stop ("Ok,."): the
  // stop takes its place.
  std::u32string u = to_u32(t);
  while (!u.empty() && (std::u32string_view(U",，、;；").find(u.back()) != std::u32string_view::npos || is_space(u.back())))
    u.pop_back();
  t = to_utf8(u);
  if (t.empty()) return t;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t first_end = 0;
  UChar32 first;
  U8_NEXT(p, first_end, static_cast<int32_t>(t.size()), first);
  if (first >= 0 && general_category(static_cast<char32_t>(first)) == "Ll")
    t.replace(0, static_cast<std::size_t>(first_end), to_title(static_cast<char32_t>(first)));
  // Full-width stops end a sentence as well as the ASCII ones.
  const std::u32string last = to_u32(t.substr(t.size() - std::min<std::size_t>(t.size(), 4)));
  if (std::u32string_view(U".?!:…。！？").find(last.back()) == std::u32string_view::npos) t += '.';
  return t;
}

platform::AutostartEntry muc_tu_bat() {
  const std::filesystem::path exe = os::program_file();
  if (exe.empty()) throw std::runtime_error("The program's own file cannot be found, so it cannot start at log-on");
  return {exe, {"--nen"}, noi_luu::GOC()};
}

bool co_tu_bat(platform::Autostart& a) { return a.exists(); }

void dat_tu_bat(platform::Autostart& a, bool bat, const std::optional<platform::AutostartEntry>& muc) {
  if (!bat) {
    a.remove();
    return;
  }
  a.write(muc ? *muc : muc_tu_bat());
}

}  // namespace kivo::ki_vo
