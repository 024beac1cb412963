#include "controller/ki_vo.hpp"

#include "common/text.hpp"
#include "shaping/tu_dem.hpp"

#include <unicode/utf8.h>

namespace kivo::ki_vo {

// ---- Basic punctuation ----

std::string cham_cau_co_ban(std::string_view text, std::optional<std::string_view> lang) {
  // One line with single blanks; bytes that do not decode become U+FFFD.
  std::string one_line;
  one_line.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  bool gap = false;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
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
  if (t.empty()) return t;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t first_end = 0;
  UChar32 first;
  U8_NEXT(p, first_end, static_cast<int32_t>(t.size()), first);
  if (first >= 0 && general_category(static_cast<char32_t>(first)) == "Ll")
    t.replace(0, static_cast<std::size_t>(first_end), to_upper(t.substr(0, static_cast<std::size_t>(first_end))));
  const std::u32string last = to_u32(t.substr(t.size() - std::min<std::size_t>(t.size(), 4)));
  if (std::u32string_view(U".?!:…").find(last.back()) == std::u32string_view::npos) t += '.';
  return t;
}

}  // namespace kivo::ki_vo
