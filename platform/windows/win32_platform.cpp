// The Windows back end: desktop facts, clipboard, key sending, the keyboard watch, message
// boxes, the shell's "open" and the system's figures. The listener's other facilities
// (microphone, sound cues, volumes, tray, web view, focused field, start entry) are not
// built for Windows yet: asking for one throws PlatformUnavailable, which names it.
#include "platform/windows/win32_platform.hpp"

#include "platform/windows/win32.hpp"
#include <shellapi.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/files.hpp"
#include "common/windows/wide.hpp"
#include "platform/windows/win32_clipboard.hpp"
#include "platform/windows/win32_desktop.hpp"
#include "platform/windows/win32_keyboard_watch.hpp"
#include "platform/windows/win32_keys.hpp"

namespace kivo::platform {

std::unique_ptr<Platform> make_platform(const char*) { return win32::make_win32_platform(); }

namespace win32 {

namespace {

using windows::to_wide;

class Win32Dialogs : public Dialogs {
 public:
  void inform(std::string_view caption, std::string_view text) override { show(caption, text, MB_OK | MB_ICONINFORMATION); }
  bool ask_yes_no(std::string_view caption, std::string_view text) override {
    return show(caption, text, MB_YESNO | MB_ICONQUESTION) == IDYES;
  }
  bool warn_ok_cancel(std::string_view caption, std::string_view text) override {
    return show(caption, text, MB_OKCANCEL | MB_ICONWARNING) == IDOK;
  }

 private:
  static int show(std::string_view caption, std::string_view text, UINT style) {
    const int answer = MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(),
                                   style | MB_TOPMOST | MB_SETFOREGROUND);
    if (answer == 0) throw PlatformUnavailable("cannot show a message box: " + windows::error_text(GetLastError()));
    return answer;
  }
};

class Win32Shell : public Shell {
 public:
  void open(const std::string& target) override {
    const std::wstring wide = to_wide(target);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialog of the system's own: a missing file is the caller's to report.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = wide.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
      throw std::runtime_error("cannot open " + target + ": " + windows::error_text(GetLastError()));
  }
};

class Win32SystemFigures : public SystemFigures {
 public:
  std::optional<std::uint64_t> total_memory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullTotalPhys;
  }

  std::optional<int> physical_cores() override {
    DWORD size = 0;
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size)) return std::nullopt;
    int cores = 0;
    for (DWORD at = 0; at < size;) {
      auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
      if (entry->Relationship == RelationProcessorCore) ++cores;
      at += entry->Size;
    }
    if (cores == 0) return std::nullopt;
    return cores;
  }

  std::string display_language() override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    ULONG count = 0, size = LOCALE_NAME_MAX_LENGTH;
    // The user's display language: the first of the user's UI languages.
    if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, name, &size) && name[0]) return language_of(name);
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return language_of(name);
    return "en";
  }

  std::int64_t free_disk(const std::filesystem::path& folder) override {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.wstring().c_str(), &available, nullptr, nullptr)) {
      const DWORD error = GetLastError();
      windows::set_errno_from(error);
      throw FileError("cannot read the free space of " + folder.string() + ": " + windows::error_text(error), errno);
    }
    return std::int64_t(available.QuadPart);
  }

 private:
  // "vi-VN" -> "vi"
  static std::string language_of(const wchar_t* locale) {
    std::string out;
    for (const wchar_t* p = locale; *p && *p != L'-' && *p != L'_'; ++p)
      out += char(*p < 0x80 ? std::tolower(int(*p)) : '?');
    return out.size() >= 2 && out.size() <= 3 ? out : "en";
  }
};

template <typename T>
[[noreturn]] T& absent(const char* what) {
  throw PlatformUnavailable(std::string(what) + " is not built for Windows yet");
}

class Win32Platform : public Platform {
 public:
  Clipboard& clipboard() override {
    std::lock_guard lock(mutex_);
    if (!clipboard_) clipboard_ = std::make_unique<Win32Clipboard>();
    return *clipboard_;
  }
  KeySender& keys() override { return keys_; }
  KeyboardWatch& keyboard() override {
    std::lock_guard lock(mutex_);
    if (!keyboard_) keyboard_ = make_keyboard_watch();
    return *keyboard_;
  }
  Desktop& desktop() override { return desktop_; }
  FocusedFieldReader& focused_field() override { return absent<FocusedFieldReader>("the focused-field reader"); }
  Microphone& microphone() override { return absent<Microphone>("the microphone"); }
  SoundCues& sounds() override { return absent<SoundCues>("the sound cues"); }
  AppVolume& volume() override { return absent<AppVolume>("the volume control"); }
  Tray& tray() override { return absent<Tray>("the tray icon"); }
  WebView& web_view() override { return absent<WebView>("the web view"); }
  Dialogs& dialogs() override { return dialogs_; }
  Shell& shell() override { return shell_; }
  Autostart& autostart() override { return absent<Autostart>("the log-on start entry"); }
  SystemFigures& system() override { return system_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Win32Clipboard> clipboard_;
  std::unique_ptr<KeyboardWatch> keyboard_;
  Win32KeySender keys_;
  Win32Desktop desktop_;
  Win32Dialogs dialogs_;
  Win32Shell shell_;
  Win32SystemFigures system_;
};

}  // namespace

std::unique_ptr<Platform> make_win32_platform() { return std::make_unique<Win32Platform>(); }

}  // namespace win32
}  // namespace kivo::platform
