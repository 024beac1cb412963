// The Windows build holds the one-shot roles only: the listener's Windows side (the
// microphone, the tray, the floating bar, volume ducking) and the settings window's web
// view are not built yet. Every role that needs them says so and ends with 1, so that
// neither a user nor a script takes the missing program for one that started.
#include "launcher/vai_tro_dai.hpp"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "common/windows/wide.hpp"

namespace kivo::kivo {

const std::string_view GHI_CHU_BAN_NAY =
    "This Windows build transcribes files (--thu-am-thanh) and runs the self-test (--kiem-tra);\n"
    "the background program, its keeper, the settings window and the shortcut role are not\n"
    "part of it yet.";

namespace {

// Whether the program runs in a console of its own: started from the desktop, a
// shortcut or Explorer, where the console window closes with the program and nobody
// reads what it wrote. (From a command prompt the console is shared; with its output
// in a pipe or a file there is a reader.)
bool console_rieng() {
  const HANDLE loi = GetStdHandle(STD_ERROR_HANDLE);
  if (!loi || loi == INVALID_HANDLE_VALUE || GetFileType(loi) != FILE_TYPE_CHAR) return false;
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

}  // namespace

int chay_vai_tro_dai(Lenh& lenh) {
  const char* vai_tro = lenh.vai_tro == VaiTro::chay     ? "the background program (--chay)"
                        : lenh.vai_tro == VaiTro::nen    ? "the keeper of the background program (--nen)"
                        : lenh.vai_tro == VaiTro::cua_so ? "the settings window (--cua-so)"
                                                         : "starting KiVo from its shortcut (no option or --mo)";
  const std::string chu = std::string(vai_tro) +
                          " is not part of this Windows build yet: it transcribes files (--thu-am-thanh)\n"
                          "and runs the self-test (--kiem-tra) only; --help lists them.";
  std::fprintf(stderr, "kivo: %s\n", chu.c_str());
  // Started by a double click, the user would only see a console flash by: a box says it.
  // (A box that cannot be shown leaves it at standard error.)
  if (console_rieng()) {
    std::string cau = chu;
    cau[0] = char(std::toupper(static_cast<unsigned char>(cau[0])));
    MessageBoxW(nullptr, windows::to_wide(cau).c_str(), L"KiVo", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }
  return 1;
}

}  // namespace kivo::kivo
