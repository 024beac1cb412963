// Filler-word removal: hesitation sounds (um, uh, ờ, えーと, 嗯 …) go by fixed rules per
// language, only where they stand as whole words, judged by where they stand (sentence
// start, between commas, sentence end, elsewhere); then commas and spaces are tidied and
// the capital of a sentence whose first word went is restored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tu_dem {

// The word patterns of one language. A letter followed by "+" is one or more of it, "*"
// zero or more, "{2,}" two or more, "{3,}" three or more; anything else is itself.
struct BangTu {
  std::vector<std::string> rong;  // removed wherever it stands alone
  std::vector<std::string> dau;   // only at a sentence start or between two commas
  std::vector<std::string> giua;  // only between two commas
  std::vector<std::string> cjk;   // scripts without spaces: only when a comma follows
};

// Keyed by two-letter Whisper language code.
extern const std::map<std::string, BangTu> BANG;
// For every code BANG lacks, and when no language is given.
extern const BangTu CHUNG;

// `text` without its fillers, in NFC and trimmed; exactly `text` when nothing was removed,
// but for NULs, which never stay.
// `lang` is a Whisper language code or absent. Safe to call from several threads.
std::string bo_tu_dem(std::string_view text, std::optional<std::string_view> lang);

}  // namespace kivo::tu_dem
