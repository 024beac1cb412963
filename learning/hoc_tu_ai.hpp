// Learning from the AI editor's corrections. The editor often fixes the same misheard
// English word or name the same way, take after take; once a small replacement towards
// an English-looking term or a keyword has been seen in two takes it becomes a
// correction pair, applied on the machine from then on, also when the AI is not used.
#pragma once

#include <string_view>

namespace kivo::hoc {

// Sightings per candidate pair, in DATA: {"wrong lower-cased => right as written": takes}.
inline constexpr std::string_view F_GOI_Y_HOC = "goi-y-hoc.json";

// Counts the replacements between the take's text `tam` (before punctuation, correction
// pairs applied) and the AI editor's answer `ai_out`, and learns those seen for the
// second time. Blocks while it works: the controller runs it on a thread of its own.
// Never throws; a failure ends the learner for this take with a log line.
void hoc_tu_ai(std::string_view tam, std::string_view ai_out);

}  // namespace kivo::hoc
