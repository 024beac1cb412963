#include "platform/fake/fake_desktop.hpp"

namespace kivo::platform {

WindowId FakeDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground;
}

std::uint32_t FakeDesktop::window_process(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(window);
  return it == windows.end() ? 0 : it->second.pid;
}

std::string FakeDesktop::window_title(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(window);
  return it == windows.end() ? std::string() : it->second.title;
}

std::optional<std::string> FakeDesktop::process_image(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes.find(pid);
  return it == processes.end() ? std::nullopt : it->second.image;
}

std::optional<bool> FakeDesktop::process_elevated(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  ++elevation_queries;
  auto it = processes.find(pid);
  return it == processes.end() ? std::nullopt : it->second.elevated;
}

bool FakeDesktop::composes_letters(WindowId) {
  std::lock_guard lock(mutex_);
  return composing;
}

}  // namespace kivo::platform
