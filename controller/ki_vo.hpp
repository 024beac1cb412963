// The main module: the dictation controller and the shaping steps it owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::ki_vo {

// ---- Basic punctuation ----

// A raw transcript as a sentence, without the AI editor: white space collapsed to single
// blanks (no line breaks), fillers removed (Vietnamese when `lang` is absent), a capital
// first letter and a closing full stop unless it already ends in . ? ! : or …. A text
// that is empty after filler removal stays empty.
std::string cham_cau_co_ban(std::string_view text, std::optional<std::string_view> lang);

}  // namespace kivo::ki_vo
