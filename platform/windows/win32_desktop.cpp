#include "platform/windows/win32_desktop.hpp"

#include "platform/windows/win32.hpp"

#include <vector>

#include "common/windows/wide.hpp"

namespace kivo::platform::win32 {

namespace {

HWND to_window(WindowId id) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id)); }

class ProcessHandle {
 public:
  explicit ProcessHandle(std::uint32_t pid) : h_(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~ProcessHandle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

WindowId Win32Desktop::foreground_window() {
  return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
}

std::uint32_t Win32Desktop::window_process(WindowId window) {
  DWORD pid = 0;
  if (window) GetWindowThreadProcessId(to_window(window), &pid);
  return pid;
}

std::string Win32Desktop::window_title(WindowId window) {
  if (!window) return {};
  const int length = GetWindowTextLengthW(to_window(window));
  if (length <= 0) return {};
  std::wstring title(std::size_t(length) + 1, L'\0');
  const int got = GetWindowTextW(to_window(window), title.data(), length + 1);
  title.resize(got > 0 ? std::size_t(got) : 0);
  try {
    return windows::to_utf8(title);
  } catch (const windows::EncodingError&) {
    return {};  // a title cut inside a surrogate pair
  }
}

std::optional<std::string> Win32Desktop::process_image(std::uint32_t pid) {
  ProcessHandle process(pid);
  if (!process.get()) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  try {
    return windows::to_utf8(path);
  } catch (const windows::EncodingError&) {
    return std::nullopt;
  }
}

std::string Win32Desktop::program_suffix() { return ".exe"; }

std::uint32_t Win32Desktop::own_process() { return GetCurrentProcessId(); }

bool Win32Desktop::input_barrier() { return true; }

std::optional<bool> Win32Desktop::process_elevated(std::uint32_t pid) {
  ProcessHandle process(pid);
  if (!process.get()) return std::nullopt;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  if (!ok) return std::nullopt;
  return elevation.TokenIsElevated != 0;
}

// Windows' input methods compose in their own window and hand over whole characters;
// KEYEVENTF_UNICODE input passes them by.
bool Win32Desktop::composes_letters(WindowId) { return false; }

}  // namespace kivo::platform::win32
