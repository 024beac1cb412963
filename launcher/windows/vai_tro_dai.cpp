// The Windows build holds the one-shot roles only: the listener's Windows side (the
// microphone, the tray, the floating bar, volume ducking) and the settings window's web
// view are not built yet. Every role that needs them says so and ends with 1, so that
// neither a user nor a script takes the missing program for one that started.
#include "launcher/vai_tro_dai.hpp"

#include <cstdio>

namespace kivo::kivo {

const std::string_view GHI_CHU_BAN_NAY =
    "This Windows build transcribes files (--thu-am-thanh) and runs the self-test (--kiem-tra);\n"
    "the background program, its keeper, the settings window and the shortcut role are not\n"
    "part of it yet.";

int chay_vai_tro_dai(Lenh& lenh) {
  const char* vai_tro = lenh.vai_tro == VaiTro::chay     ? "the background program (--chay)"
                        : lenh.vai_tro == VaiTro::nen    ? "the keeper of the background program (--nen)"
                        : lenh.vai_tro == VaiTro::cua_so ? "the settings window (--cua-so)"
                                                         : "starting KiVo from its shortcut (no option or --mo)";
  std::fprintf(stderr,
               "kivo: %s is not part of this Windows build yet: it transcribes files (--thu-am-thanh)\n"
               "and runs the self-test (--kiem-tra) only; --help lists them.\n",
               vai_tro);
  return 1;
}

}  // namespace kivo::kivo
