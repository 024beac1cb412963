#include "controller/ki_vo.hpp"

#include "common/text.hpp"
#include "shaping/tu_dem.hpp"

namespace kivo::ki_vo {

// ---- Basic punctuation ----

std::string cham_cau_co_ban(std::string_view text, std::optional<std::string_view> lang) {
  std::u32string one_line;
  bool gap = false;
  for (char32_t c : to_u32(text)) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !one_line.empty()) one_line.push_back(U' ');
    gap = false;
    one_line.push_back(c);
  }

  std::u32string t = to_u32(trim(tu_dem::bo_tu_dem(to_utf8(one_line), lang.value_or("vi"))));
  if (t.empty()) return {};
  if (general_category(t.front()) == "Ll") t = to_u32(to_upper(to_utf8(t.front()))) + t.substr(1);
  if (std::u32string_view(U".?!:…").find(t.back()) == std::u32string_view::npos) t.push_back(U'.');
  return to_utf8(t);
}

}  // namespace kivo::ki_vo
