// The entry unit: one executable plays every role of the program, and the command line
// chooses the role. Options are looked for anywhere in the arguments, in the order of
// VaiTro below; the first one present decides:
//   --mo                                        the shortcut role
//   --kiem-tra [--tai-tang-toc]                 the self-test
//   --thu-am-thanh files… [--ngon-ngu code] [--ra file]   file transcription
//   --cua-so [page]                             the settings window ("trang-chu" by default)
//   --chay                                      the listener
//   --nen                                       the supervisor
//   (none of these)                             the shortcut role
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::kivo {

enum class VaiTro { loi_tat, kiem_tra, thu_am_thanh, cua_so, chay, nen };

struct Lenh {
  VaiTro vai_tro = VaiTro::loi_tat;
  bool tai_tang_toc = false;             // --kiem-tra --tai-tang-toc
  std::vector<std::string> files;        // audio files of --thu-am-thanh, in order
  std::optional<std::string> ngon_ngu;   // --ngon-ngu
  std::optional<std::string> ra;         // --ra
  std::string trang = "trang-chu";       // page of --cua-so
};

// A command line that cannot be carried out (an option without its value).
struct LoiLenh : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The role and its arguments; `args` without the program name. The audio files are the
// arguments after --thu-am-thanh that end in .wav, .flac or .ogg (in any case), the
// values of --ngon-ngu and --ra excepted.
Lenh doc_lenh(const std::vector<std::string>& args);

// Runs the role and returns the process's exit code.
int chay(const std::vector<std::string>& args);

}  // namespace kivo::kivo
