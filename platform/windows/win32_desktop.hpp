// The desktop facts on Windows: the foreground window, its process, title and program
// file, and the process token's elevation.
#pragma once

#include "platform/desktop.hpp"

namespace kivo::platform::win32 {

class Win32Desktop : public Desktop {
 public:
  WindowId foreground_window() override;
  std::uint32_t window_process(WindowId window) override;
  std::string window_title(WindowId window) override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
  std::string program_suffix() override;
  std::uint32_t own_process() override;
  bool input_barrier() override;
  std::optional<bool> process_elevated(std::uint32_t pid) override;
  bool composes_letters(WindowId window) override;
};

}  // namespace kivo::platform::win32
