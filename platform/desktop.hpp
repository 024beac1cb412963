// The windows of the user's desktop and the processes behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::platform {

// A top-level window; 0 is none.
using WindowId = std::uint64_t;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The top-level window that has the keyboard focus, or 0.
  virtual WindowId foreground_window() = 0;
  // The process that owns a window, or 0 when it cannot be found out.
  virtual std::uint32_t window_process(WindowId window) = 0;
  // The window's title as the user sees it ("" when it has none or cannot be read).
  virtual std::string window_title(WindowId window) = 0;
  // The full path of a process's program file, or absent when it cannot be read. For a
  // script started by its "#!" line, the script rather than its interpreter.
  virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
  // What the system's program files end with, cut from application names (".exe" on
  // Windows; nothing on Linux, where `python3.11` is a whole name).
  virtual std::string program_suffix() = 0;
  // This process.
  virtual std::uint32_t own_process() = 0;

  // Whether the system keeps synthetic input of a normal process out of the windows of
  // elevated processes (Windows does; X11 has no such barrier).
  virtual bool input_barrier() = 0;
  // Whether a process runs elevated; absent when it cannot be examined.
  virtual std::optional<bool> process_elevated(std::uint32_t pid) = 0;

  // Whether an input method that composes letters (IBus, Fcitx with a Vietnamese engine)
  // may turn ASCII letters typed into this window into other characters.
  virtual bool composes_letters(WindowId window) = 0;
};

}  // namespace kivo::platform
