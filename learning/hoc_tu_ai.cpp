#include "learning/hoc_tu_ai.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/sequence_matcher.hpp"
#include "common/text.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "learning/tep_json.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::hoc {
namespace {

// Unlike the edit watcher, quotes and brackets stay: the AI moving them is no mishearing.
constexpr std::string_view dau_cau = ".,!?:;";

std::string_view strip(std::string_view s) { return bo_hai_dau(s, dau_cau); }

std::vector<std::string> cleaned(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(strip(to_lower(w)));
  return out;
}

}  // namespace

void hoc_tu_ai(std::string_view tam, std::string_view ai_out) {
  try {
    std::lock_guard lock(tu_dien::khoa_hoc());
    const auto path = noi_luu::DATA() / F_GOI_Y_HOC;
    json::Json dem = doc_doi_tuong(path);
    const auto keywords = tu_khoa_thuong();
    auto known = sai_da_biet();

    const auto a = split_words(tam);
    const auto b = split_words(ai_out);
    SequenceMatcher matcher(cleaned(a), cleaned(b), true);
    std::vector<CapSua> learned;
    // The counts are of takes: a replacement the AI made twice in one text is one sighting.
    std::set<std::string> this_take;
    for (const auto& op : matcher.opcodes()) {
      if (op.tag != EditTag::replace || op.a2 - op.a1 > 3 || op.b2 - op.b1 > 3) continue;
      std::string sai(strip(join_words(a, op.a1, op.a2)));
      std::string dung(strip(join_words(b, op.b1, op.b2)));
      const std::string sai_thuong = to_lower(sai);
      if (sai.empty() || sai_thuong == to_lower(dung) || known.count(sai_thuong)) continue;
      if (!keywords.count(to_lower(dung)) && !giong_tieng_anh(dung, false)) continue;
      const std::string key = sai_thuong + " => " + dung;
      if (!this_take.insert(key).second) continue;
      const long long seen = so_lan(dem, key) + 1;
      dem[key] = seen;
      if (seen == 2) {
        learned.emplace_back(sai_thuong, dung);
        known.insert(sai_thuong);
      }
    }
    ghi_doi_tuong(path, dem);
    if (!learned.empty()) {
      them_cap(learned);
      log::info("AI dạy thêm: " + mo_ta(learned));
    }
  } catch (...) {
    log::warning("Học từ sửa của AI lỗi", std::current_exception());
  }
}

}  // namespace kivo::hoc
