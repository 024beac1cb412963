// An in-memory desktop: windows with their process and title, processes with their
// program file and elevation, set up by the test. It behaves as Windows does: programs
// end in ".exe" and elevated windows sit behind an input barrier.
#pragma once

#include <map>
#include <mutex>

#include "platform/desktop.hpp"

namespace kivo::platform {

class FakeDesktop : public Desktop {
 public:
  struct Window {
    std::uint32_t pid = 0;
    std::string title;
  };
  struct Process {
    std::optional<std::string> image;
    std::optional<bool> elevated;  // absent: the process cannot be examined
  };

  WindowId foreground_window() override;
  std::uint32_t window_process(WindowId window) override;
  std::string window_title(WindowId window) override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
  std::string program_suffix() override { return ".exe"; }
  std::uint32_t own_process() override { return own_pid; }
  bool input_barrier() override { return barrier; }
  std::optional<bool> process_elevated(std::uint32_t pid) override;
  bool composes_letters(WindowId window) override;

  // Set up by the test before use.
  WindowId foreground = 0;
  std::map<WindowId, Window> windows;
  std::map<std::uint32_t, Process> processes;
  std::uint32_t own_pid = 1000;
  bool barrier = true;
  bool composing = false;
  int elevation_queries = 0;

 private:
  std::mutex mutex_;
};

}  // namespace kivo::platform
