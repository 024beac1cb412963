// The entry unit: one executable plays every role of the program, and the command line
// chooses the role. Options are looked for anywhere in the arguments, in the order of
// VaiTro below; the first one present decides:
//   --mo                                        the shortcut role
//   --kiem-tra [--tai-tang-toc]                 the self-test
//   --thu-am-thanh files… [--ngon-ngu code] [--ra file]   file transcription
//   --cua-so [page]                             the settings window ("trang-chu" by default)
//   --chay                                      the listener
//   --nen                                       the supervisor
//   --help, -h / --version                      a short usage / the version, when no
//                                               option above is present
//   (none of these)                             the shortcut role
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"

namespace kivo::kivo {

enum class VaiTro { loi_tat, kiem_tra, thu_am_thanh, cua_so, chay, nen, tro_giup, phien_ban };

struct Lenh {
  VaiTro vai_tro = VaiTro::loi_tat;
  bool tai_tang_toc = false;             // --kiem-tra --tai-tang-toc
  std::vector<std::string> files;        // audio files of --thu-am-thanh, in order
  std::vector<std::string> bo_qua;       // other arguments after --thu-am-thanh, which are ignored
  std::optional<std::string> ngon_ngu;   // --ngon-ngu, lower-cased
  std::optional<std::string> ra;         // --ra
  std::string trang = "trang-chu";       // page of --cua-so
};

// A command line that cannot be carried out (an option without its value).
struct LoiLenh : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The role and its arguments; `args` without the program name. The audio files are the
// arguments after --thu-am-thanh that end in .wav, .flac or .ogg (in any case), the
// values of --ngon-ngu and --ra excepted; the other arguments there that are no options
// are kept in `bo_qua`. Language codes are taken without regard to case.
Lenh doc_lenh(const std::vector<std::string>& args);

// Runs the role and returns the process's exit code. The listener (--chay) ends the
// process itself, with its code, without waiting for its background threads.
int chay(const std::vector<std::string>& args);

// ---- The long-running roles: the shortcut role, the supervisor, window starts ----

// Held by the supervisor for its life; the shortcut role looks for it.
inline constexpr std::string_view KHOA_KHOI_DONG = "Global\\KiVo_khoi_dong";

// The program's own executable: what every child process of the program runs.
std::filesystem::path _lenh_goc();

// What the long-running roles start, where, and the time they keep. moi_truong_that()
// gives the program's own; tests put stand-ins in.
struct MoiTruong {
  // The program and any arguments before the role's own ("--nen", "--chay", "--cua-so").
  std::vector<std::string> lenh;
  std::filesystem::path goc;   // working folder of every child: the program folder
  std::filesystem::path data;  // the user's data folder, where the supervisor logs
  std::string khoa_khoi_dong = std::string(KHOA_KHOI_DONG);
  // Starts a child that nobody waits for, in a session of its own.
  std::function<void(const std::vector<std::string>& argv, const std::filesystem::path& cwd)> bat_tach_rieng;
  std::function<Clock::time_point()> bay_gio;
  std::function<void(std::chrono::milliseconds)> cho;
};

// This program: _lenh_goc() in the program folder, the data folder as the environment
// names it (KIVO_NHA, else the user's data home; worked out here, not prepared), the
// system's clock and detached starts.
MoiTruong moi_truong_that();

// The supervisor (--nen): takes KHOA_KHOI_DONG, or ends at once when another supervisor
// holds it; starts the listener (--chay) and waits for it. A listener that ends with 0
// ends supervision. Any other code (128 + the signal for one killed by a signal) counts
// a failure: failures 600 s or more in the past are forgotten, the count n of those left
// goes into the line "YYYY-MM-DD HH:MM:SS WARNING Ki Vo dừng (mã {code}), tự bật lại lần
// {n}" of nhat-ky.log in the data folder, and after 2 s the listener starts again; the
// sixth failure within 600 s ends supervision. Returns the exit code: always 0.
int giu_nhip(const MoiTruong& mt = moi_truong_that());

// Starts a settings window process on `trang` (--cua-so trang), without waiting for it.
// Throws process::ProcessError when it cannot be started.
void mo_cua_so(std::string_view trang, const MoiTruong& mt = moi_truong_that());

// What the desktop shortcut does: starts a detached supervisor when none runs, then a
// window on "trang-chu" in every case. A child that cannot be started is reported on
// standard error; the other is still started.
void mo_tu_loi_tat(const MoiTruong& mt = moi_truong_that());

}  // namespace kivo::kivo
