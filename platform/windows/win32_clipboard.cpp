#include "platform/windows/win32_clipboard.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <cstring>

#include "common/windows/wide.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::win32 {

Win32Clipboard::Win32Clipboard() {
  window_ = CreateWindowExW(0, L"STATIC", L"KiVo clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!window_) throw PlatformUnavailable("cannot make the clipboard's window: " + windows::error_text(GetLastError()));
}

Win32Clipboard::~Win32Clipboard() {
  if (window_) DestroyWindow(static_cast<HWND>(window_));
}

bool Win32Clipboard::copyable(Format format) {
  return std::find(CF_BO_QUA.begin(), CF_BO_QUA.end(), format) == CF_BO_QUA.end();
}

// The names clipboard histories (the system's own, Win+V, among them) look for.
std::vector<ClipboardMarker> Win32Clipboard::temporary_markers() {
  const std::string zero(4, '\0');
  return {{"ExcludeClipboardContentFromMonitorProcessing", zero},
          {"CanIncludeInClipboardHistory", zero},
          {"CanUploadToCloudClipboard", zero}};
}

bool Win32Clipboard::open(std::chrono::milliseconds) {
  return OpenClipboard(static_cast<HWND>(window_)) != 0;
}

void Win32Clipboard::close() { CloseClipboard(); }

std::optional<std::vector<Format>> Win32Clipboard::formats() {
  std::vector<Format> out;
  SetLastError(ERROR_SUCCESS);
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) out.push_back(f);
  if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> Win32Clipboard::get(Format format) {
  if (!copyable(format)) return std::nullopt;
  HANDLE data = GetClipboardData(format);
  if (!data) return std::nullopt;
  const SIZE_T size = GlobalSize(data);
  const void* bytes = GlobalLock(data);
  if (!bytes) return std::nullopt;
  std::string out(static_cast<const char*>(bytes), size);
  GlobalUnlock(data);
  return out;
}

// The window that empties the clipboard becomes the owner of what is written next.
bool Win32Clipboard::empty() { return EmptyClipboard() != 0; }

bool Win32Clipboard::set(Format format, std::string_view bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (!block) return false;
  void* to = GlobalLock(block);
  if (!to) {
    GlobalFree(block);
    return false;
  }
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  GlobalUnlock(block);
  if (!SetClipboardData(format, block)) {
    GlobalFree(block);  // still ours when the system refused it
    return false;
  }
  return true;
}

Format Win32Clipboard::register_format(std::string_view name) {
  try {
    return RegisterClipboardFormatW(windows::to_wide(name).c_str());
  } catch (const windows::EncodingError&) {
    return 0;
  }
}

std::uint64_t Win32Clipboard::sequence() { return GetClipboardSequenceNumber(); }

}  // namespace kivo::platform::win32
