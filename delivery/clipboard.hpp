// Pasting through the clipboard without costing the user what was on it, and reading the
// selected text of the focused application.
//
// A paste takes a snapshot of every format on the clipboard, puts the text there marked
// as temporary (so clipboard histories leave it out), sends the paste keystroke and puts
// the snapshot back. Selection capture copies with the copy keystroke over a sentinel
// text, so an application that copied nothing can be told from one that copied.
//
// Every operation runs on the caller's thread, on the session's clipboard
// (platform::current()), and reports failure by its result, never by an exception.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clipboard.hpp"

namespace kivo::delivery {

using platform::CF_BO_QUA;
using platform::CF_UNICODETEXT;
using platform::Format;

// Every format's bytes, in the clipboard's order. Absent: the clipboard could not be
// opened (or its holder did not answer); empty: it was empty.
using Snapshot = std::vector<std::pair<Format, std::string>>;

// Above this many bytes in all, a snapshot keeps only the Unicode text.
inline constexpr std::size_t CLIP_TOI_DA = 67'108'864;

// U+2063 INVISIBLE SEPARATOR, "kivo", U+2063: on the clipboard just before the copy
// keystroke, so that an application that copied nothing leaves it there.
inline constexpr std::string_view SENTINEL = "\u2063kivo\u2063";

// How long a read waits for the program that holds the clipboard (X11): a snapshot, and
// a text read.
inline constexpr std::chrono::milliseconds CHO_CHUP{500};
inline constexpr std::chrono::milliseconds CHO_DOC{200};

// Opens the clipboard: up to 25 attempts 20 ms apart while another program holds it.
bool _mo_clip(std::chrono::milliseconds cho = CHO_CHUP);
std::optional<Snapshot> _clip_chup();
bool _clip_tra(const std::optional<Snapshot>& snapshot);
std::optional<std::string> _clip_doc();
bool _clip_ghi(std::string_view text, bool tam);

// Pastes `text` into the focused application; see the .cpp for the steps. False only when
// the text did not reach the clipboard (then nothing was pasted and nothing changed).
bool dan_chu(std::string_view text, bool tra_lai = true);
// The text selected in the focused application, or absent for none or only white space.
std::optional<std::string> lay_doan_boi_den();

// The keystrokes that paste and copy in the application now in front: terminals take
// Ctrl+Shift+V and Ctrl+Shift+C (Ctrl+V does not paste there, Ctrl+C stops the program).
std::string _phim_dan();
std::string _phim_chep();

}  // namespace kivo::delivery
