#include "learning/hoc_tu_sua.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/error_trace.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sequence_matcher.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::hoc {
namespace {

class RealClock : public WatchClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
};

constexpr std::string_view dau_cau = ".,!?:;\"'()";

std::vector<std::string> cleaned(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(lam_sach(w));
  return out;
}

// Python's repr of a text, which is how these lists have always looked in the log.
std::string repr(std::string_view s) {
  const char quote = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos
                         ? '"'
                         : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

WatchClock& real_clock() {
  static RealClock clock;
  return clock;
}

std::string_view bo_hai_dau(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

std::string lam_sach(std::string_view word) {
  return std::string(bo_hai_dau(to_lower(word), dau_cau));
}

bool giong_tieng_anh(std::string_view text, bool gach_cheo) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [gach_cheo](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '.' || c == '+' || c == '#' || c == '_' || c == '-' ||
           (gach_cheo && c == '/');
  });
}

bool cap_ghi_duoc(std::string_view sai, std::string_view dung) {
  // A line that begins with "#" is a comment, however much it looks like a pair.
  if (trim(sai).empty() || trim(sai).front() == '#' || sai.find("=>") != std::string_view::npos)
    return false;
  // Two blanks and "#" start a comment: the right side would be read back cut short.
  if (dung.find("  #") != std::string_view::npos) return false;
  auto control = [](std::string_view s) {
    for (char32_t c : to_u32(s))
      if (general_category(c) == "Cc" || c == U'\u2028' || c == U'\u2029') return true;
    return false;
  };
  return !control(sai) && !control(dung);
}

std::string mo_ta(const std::vector<CapSua>& cap) {
  std::string out = "[";
  for (std::size_t i = 0; i < cap.size(); ++i) {
    if (i) out += ", ";
    out += "(" + repr(cap[i].first) + ", " + repr(cap[i].second) + ")";
  }
  return out + "]";
}

std::vector<CapSua> tim_cap_sua(std::string_view cu, std::string_view moi) {
  const auto a = split_words(cu);
  const auto b = split_words(moi);
  const auto ca = cleaned(a);
  const auto cb = cleaned(b);
  std::vector<CapSua> pairs;
  SequenceMatcher matcher(ca, cb, false);
  for (const auto& op : matcher.opcodes()) {
    if (op.tag != EditTag::replace || op.a2 - op.a1 > 4 || op.b2 - op.b1 > 4) continue;
    std::string sai(bo_hai_dau(join_words(a, op.a1, op.a2), dau_cau));
    std::string dung(bo_hai_dau(join_words(b, op.b1, op.b2), dau_cau));
    if (!sai.empty() && !dung.empty() && to_lower(sai) != to_lower(dung))
      pairs.emplace_back(std::move(sai), std::move(dung));
  }
  return pairs;
}

bool nen_hoc(std::string_view sai, std::string_view dung) {
  return nen_hoc(sai, dung, tu_khoa_thuong());
}

bool nen_hoc(std::string_view sai, std::string_view dung, const std::set<std::string>& tu_khoa) {
  if (sai.empty() || dung.empty() || to_lower(sai) == to_lower(dung)) return false;
  auto folded = [](std::string_view s) {
    std::string f = bo_dau(s);
    std::erase(f, ' ');
    return f;
  };
  const double similar = char_ratio(folded(sai), folded(dung), true);
  const std::size_t wrong_words = split_words(sai).size();
  if (giong_tieng_anh(dung, true) || tu_khoa.count(to_lower(dung)))
    return similar >= 0.35 || wrong_words <= 3;
  // An ordinary Vietnamese correction: one word swapped for another is too often the user
  // changing his mind to be learned.
  return similar >= 0.6 && wrong_words >= 2;
}

void luu_cap(const std::vector<CapSua>& cap) {
  std::vector<CapSua> pairs;
  for (const auto& p : cap)
    if (cap_ghi_duoc(p.first, p.second)) pairs.push_back(p);
  if (pairs.empty()) return;

  std::lock_guard lock(tu_dien::khoa_hoc());
  const auto sua_tu = noi_luu::f(tu_dien::F_SUA_TU);
  const std::string text = read_file_or_empty(sua_tu);
  // Lines are kept byte for byte; a file that does not decode is left alone rather than
  // rewritten around bytes we cannot compare.
  if (!is_valid_utf8(text)) throw FileError(sua_tu.string() + ": not valid UTF-8");
  std::set<std::string> new_wrong;
  for (const auto& p : pairs) new_wrong.insert(to_lower(p.first));
  std::vector<std::string> lines;
  for (auto& line : split_lines(text)) {
    auto arrow = line.find("=>");
    bool keep = arrow == std::string::npos || trim_left(line).starts_with("#") ||
                !new_wrong.count(to_lower(trim(std::string_view(line).substr(0, arrow))));
    if (keep) lines.push_back(std::move(line));
  }
  for (const auto& p : pairs) lines.push_back(tu_dien::dong_sua_tu(p.first, p.second));
  tu_dien::ghi_dong(sua_tu, lines);

  std::set<std::string> known = tu_khoa_thuong();
  for (const auto& p : pairs) {
    const std::string& dung = p.second;
    // A keyword line that begins with "#" would be read as a comment.
    if (!giong_tieng_anh(dung, false) || length_cp(dung) <= 2 || dung.front() == '#') continue;
    if (!known.insert(to_lower(dung)).second) continue;
    tu_dien::them_dong(noi_luu::f(tu_dien::F_TU_KHOA), dung);
  }
}

std::set<std::string> tu_khoa_thuong() {
  std::set<std::string> out;
  for (const auto& k : tu_dien::doc_tu_khoa()) out.insert(to_lower(k));
  return out;
}

std::set<std::string> sai_da_biet() {
  std::set<std::string> out;
  for (const auto& p : tu_dien::doc_sua_tu()) out.insert(to_lower(p.first));
  return out;
}

void them_cap(const std::vector<CapSua>& cap, std::string_view nhan) {
  const auto sua_tu = noi_luu::f(tu_dien::F_SUA_TU);
  for (const auto& p : cap)
    if (cap_ghi_duoc(p.first, p.second))
      tu_dien::them_dong(sua_tu, tu_dien::dong_sua_tu(p.first, p.second) + std::string(nhan));
}

std::optional<std::vector<CapSua>> hoc_tu_doan(std::string_view da_dan, std::string_view van_ban) {
  const auto delivered = cleaned(split_words(da_dan));
  const auto words = split_words(van_ban);
  const auto final_words = cleaned(words);
  if (delivered.empty() || final_words.empty()) return std::nullopt;

  SequenceMatcher matcher(delivered, final_words, false);
  std::vector<MatchingBlock> blocks;
  std::size_t matched = 0;
  for (const auto& b : matcher.matching_blocks()) {
    if (b.size == 0) continue;
    blocks.push_back(b);
    matched += b.size;
  }
  if (blocks.empty() || 2 * matched < delivered.size()) return std::nullopt;
  const std::size_t start = blocks.front().b;
  const std::size_t end = blocks.back().b + blocks.back().size;
  // Matches spread far wider than the delivered passage are chance hits on common words.
  if (end - start > 2 * delivered.size() + 10) return std::nullopt;
  const std::string passage =
      join_words(words, start >= 3 ? start - 3 : 0, std::min(words.size(), end + 3));

  const auto keywords = tu_khoa_thuong();
  std::vector<CapSua> learned;
  for (auto& p : tim_cap_sua(da_dan, passage))
    if (nen_hoc(p.first, p.second, keywords)) learned.push_back(std::move(p));
  if (!learned.empty()) luu_cap(learned);
  return learned;
}

std::vector<CapSua> hoc_tu_sua(std::string_view cu, std::string_view moi) {
  auto pairs = tim_cap_sua(cu, moi);
  luu_cap(pairs);
  if (!pairs.empty()) log::info("Học từ sửa: " + mo_ta(pairs));
  return pairs;
}

void canh_sua_trong_o(std::string da_dan, KhiHoc khi_hoc, MoODangGo mo, WatchClock& clock) {
  using namespace std::chrono_literals;
  try {
    std::unique_ptr<platform::FocusedFieldReader> reader;
    try {
      reader = mo();
    } catch (const platform::AccessibilityUnavailable& e) {
      // A desktop without accessibility stays so: say it once, not after every take.
      static std::once_flag said;
      std::call_once(said, [&] { log::warning(std::string("Không đọc được ô chữ: ") + e.what()); });
      return;
    }
    // The paste needs a moment to land in the field.
    clock.wait(400ms);
    const auto first = reader->doc_o_dang_go();
    if (!first.key || !first.text) return;
    const auto started = clock.now();
    std::optional<std::string> latest;
    while (clock.now() - started < 60s) {
      clock.wait(500ms);
      auto reading = reader->doc_o_dang_go();
      // The focus moved, the reading failed, or the field was emptied (a message sent).
      if (!reading.key || reading.key != first.key || !reading.text || trim(*reading.text).empty())
        break;
      latest = std::move(reading.text);
    }
    if (!latest) return;
    auto learned = hoc_tu_doan(da_dan, *latest);
    if (learned && !learned->empty()) {
      log::info("Học từ ô chữ: " + mo_ta(*learned));
      if (khi_hoc) khi_hoc(*learned);
    }
  } catch (...) {
    log::warning("Học từ ô chữ lỗi", std::current_exception());
  }
}

}  // namespace kivo::hoc
