// Volume ducking: while the user speaks, other applications' sound (music, video) is
// turned down, each stream relative to its own volume, and set back when the take ends.
// The levels from before are kept on file too, so that a listener that ended abruptly
// while sound was down gives it back at its next start.
//
// The streams come from platform::current().volume(). Nothing here ever fails a take:
// every error of the sound system is swallowed.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::am_luong {

// In the data folder: {"<pid>": <volume before>, ...}, "{}" when nothing is down.
inline constexpr std::string_view F_AM_LUONG_CU = "am-luong-cu.json";

// Wants ducking and starts one lowering pass (giam) on a short-lived thread; returns at
// once. When a take starts and giam_nhac is on, with muc_nhac_khi_noi.
void bat(double muc = 0.2);
// No longer wants ducking and starts one restoring pass (tra_lai) on a short-lived
// thread; returns at once. At the end of every take.
void tat();
// At the listener's start, before the microphone: loads the levels of the file, when
// there is one, and gives them back at once (on this thread). Never throws.
void phuc_hoi_khi_mo();

// The lowering pass, under the ducking lock: every stream of another application that
// plays, louder than 0.01 and not already down, goes to its volume times `muc` (not
// below 0), its level from before remembered by process id; stops at the first stream
// met once ducking is no longer wanted. Then the file is rewritten.
void giam(double muc);
// The restoring pass, under the ducking lock: each remembered process's first stream
// gets its level back; then everything is forgotten (processes that are gone too) and
// the file is rewritten as "{}".
void tra_lai();

// Waits until the passes started by bat() and tat() have ended: for a quit that should
// leave nothing turned down, and for tests.
void cho_xong();

}  // namespace kivo::am_luong
