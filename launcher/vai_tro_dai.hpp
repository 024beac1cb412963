// The long-running roles (the shortcut role, the supervisor, the settings window and the
// listener) as this build holds them. They stand on the listener's layers (the
// controller, its windows, the settings window's host), so each system's build brings its
// own file: vai_tro_dai.cpp where those layers are built, windows/vai_tro_dai.cpp where
// they are not built yet.
#pragma once

#include <string_view>

#include "launcher/kivo.hpp"

namespace kivo::kivo {

// Runs one of the long-running roles of `lenh` and returns the process's exit code (the
// listener and the window end the process themselves).
int chay_vai_tro_dai(Lenh& lenh);

// A line for the end of --help about what this build leaves out; empty when nothing.
extern const std::string_view GHI_CHU_BAN_NAY;

// What the listener, file transcription and the self-test begin with (kivo.cpp): the data
// folders, the event log, the GPU pack's folders, the program folder as working folder;
// the paths given on the command line made absolute first.
void khoi_dau_chung(Lenh& lenh);

}  // namespace kivo::kivo
