// The main module: the dictation controller and the text steps it owns. The transcript
// filters and the basic punctuation are plain text functions kept in a library of their
// own (kivo_ki_vo), so the recogniser, which applies the filters to every segment, links
// them without linking the controller that drives it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/autostart.hpp"

namespace kivo::ki_vo {

// The program's version: in the start status line, the self-test line and the updater's
// comparison.
inline constexpr std::string_view PHIEN_BAN = "1.3.0";

// ---- Transcript filters ----
// Whisper models fed silence or noise invent subtitle credits and loop on words; these
// catch that, and find breathing pauses so a long take can be recognised piece by piece.

// Credit fragments: any of them anywhere in the lower-cased text marks it as invented.
extern const std::vector<std::string> CUM_BIA;
// Invented sentences per language key ("*" is every language), matched as whole
// normalised texts.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> CAU_BIA;
// CAU_BIA with every entry normalised, one set per key, built once.
const std::map<std::string, std::set<std::string>>& CAU_BIA_CHUAN();

// Lower-cased, every run of characters that are not letters or digits (the underscore
// included) made one blank, blanks trimmed.
std::string _chuan_bia(std::optional<std::string_view> t);

// Whether a recognised segment is an invented phrase. `seg_no_speech_prob` is the
// segment's no-speech probability (the only thing read of it), `am_luong` the RMS of the
// audio the segment came from; each may be absent.
bool la_cau_bia(std::string_view text, std::optional<std::string_view> lang,
                std::optional<double> seg_no_speech_prob, std::optional<double> am_luong);

// Runs of 3 or more repeated word groups (2 to 8 words), or 4 or more repeated single
// words, collapse to their first copy; white space becomes single blanks.
std::string bo_lap(std::string_view t);

// The sample index in the middle of the latest pause of at least `lang_giay` seconds that
// begins at least `it_nhat_giay` seconds into `a` (16 kHz mono), or absent.
std::optional<std::size_t> tim_cho_ngat(std::span<const float> a, double it_nhat_giay = 3.0,
                                        double lang_giay = 0.45);

// ---- Basic punctuation ----

// A raw transcript as a sentence, without the AI editor: NULs dropped, white space
// collapsed to single blanks (no line breaks), fillers removed (Vietnamese when `lang` is
// absent), trailing commas and semicolons dropped, a capital first letter (its title-case form: "Ss" for
// ß) and a closing full stop unless it already ends in . ? ! : … 。 ！ or ？. A text that is
// empty after filler removal stays empty.
std::string cham_cau_co_ban(std::string_view text, std::optional<std::string_view> lang);

// ---- Starting at log-on ----

// The log-on entry: this program's keeper ("--nen") started in the program folder.
// Throws when the program's own file cannot be found.
platform::AutostartEntry muc_tu_bat();
bool co_tu_bat(platform::Autostart& a);
// Writes `muc` (this program's own entry when absent) as the log-on entry, or removes it.
void dat_tu_bat(platform::Autostart& a, bool bat, const std::optional<platform::AutostartEntry>& muc = {});

}  // namespace kivo::ki_vo
