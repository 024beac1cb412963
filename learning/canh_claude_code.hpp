// Learning inside terminal assistants. A terminal shows no text field that the
// accessibility service could read, so after a paste into one the program reads what
// the user really sent: the new user messages of Claude Code's transcripts, where the
// delivered passage turns up as the user edited it.
#pragma once

#include <string>

#include "learning/hoc_tu_sua.hpp"
#include "learning/watch_clock.hpp"

namespace kivo::hoc {

// How far back a transcript is read the first time a watch sees it, in bytes.
inline constexpr std::uintmax_t DOC_LUI_BAN_GHI = 400000;

// Watches the transcripts for `phut` minutes after `da_dan` was delivered at `t_dan`
// (seconds since the epoch). The first user message that holds the delivered passage
// ends the watch: the corrections in it are learned as from a text field, and `khi_hoc`
// is called when there were any. Blocks for the whole watch: the controller runs it on
// a thread of its own. Never throws.
void canh_claude_code(std::string da_dan, double t_dan, KhiHoc khi_hoc, double phut = 5,
                      WatchClock& clock = real_clock());

}  // namespace kivo::hoc
