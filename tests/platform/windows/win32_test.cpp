// The Windows back end against the system itself (under Wine here): named mutexes seen
// across processes, the clipboard format by format, Unicode typing into an EDIT control,
// the keyboard hook, the foreground window's program. The windowed tests run on the
// display the test fixture starts (DISPLAY); the others need none.
#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/os.hpp"
#include "common/process.hpp"
#include "common/windows/wide.hpp"
#include "platform/named_lock.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32_clipboard.hpp"
#include "platform/windows/win32_desktop.hpp"
#include "platform/windows/win32_keyboard_watch.hpp"
#include "platform/windows/win32_keys.hpp"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// Runs this test program again as a child that runs one test of the "Child" suite, with
// `env`; its exit code.
int run_child(const std::string& test, std::vector<std::pair<std::string, std::string>> env) {
  process::Options options;
  options.env = std::move(env);
  options.timeout = 60s;
  const auto r = process::run({os::program_file().string(), "--gtest_filter=Win32Child." + test}, options);
  return r.exit_code;
}

// Waits for `done`, pumping this thread's messages, up to a generous bound.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

std::string lock_name(bool global) {
  return std::string(global ? "Global\\" : "") + "KiVo_thu_" + std::to_string(GetCurrentProcessId());
}

TEST(Win32NamedLock, HeldAcrossProcessesUntilItsOwnerGoes) {
  for (const bool global : {true, false}) {
    const std::string name = lock_name(global);
    EXPECT_EQ(run_child("LockIsHeld", {{"KIVO_LOCK", name}}), 1) << name;  // not held yet
    {
      NamedLock lock(name);
      ASSERT_TRUE(lock.held()) << name;
      EXPECT_TRUE(NamedLock(name).exists());
      EXPECT_EQ(run_child("LockIsHeld", {{"KIVO_LOCK", name}}), 0) << name;
      EXPECT_EQ(run_child("LockExists", {{"KIVO_LOCK", name}}), 0) << name;
    }
    EXPECT_FALSE(named_lock_held(name)) << name;
    EXPECT_EQ(run_child("LockIsHeld", {{"KIVO_LOCK", name}}), 1) << name;
  }
  EXPECT_TRUE(named_lock_address("Global\\KiVo_mot_ban").starts_with("Global\\KiVo_mot_ban-S-1-"));
  EXPECT_EQ(named_lock_address("KiVo_cua_so"), "KiVo_cua_so");
  EXPECT_THROW(NamedLock(""), std::invalid_argument);
}

TEST(Win32Clipboard, SnapshotAndRestoreAreByteExactWithRegisteredFormats) {
  win32::Win32Clipboard clipboard;
  const Format mine = clipboard.register_format("KiVo thử định dạng");
  ASSERT_GE(mine, 0xC000u);
  EXPECT_EQ(clipboard.register_format("KiVo thử định dạng"), mine);
  const std::string odd_bytes("\0\x01\xff nhị phân\0", 14);
  const std::string text = encode_text(TextEncoding::utf16le_nul, "Việt 😀");
  ASSERT_TRUE(pump_until([&] { return clipboard.open(100ms); }));
  ASSERT_TRUE(clipboard.empty());
  ASSERT_TRUE(clipboard.set(CF_UNICODETEXT, text));
  ASSERT_TRUE(clipboard.set(mine, odd_bytes));
  clipboard.close();
  const std::uint64_t after_write = clipboard.sequence();

  // Another process sees the content as it was written.
  EXPECT_EQ(run_child("ClipboardHolds", {{"KIVO_FORMAT", "KiVo thử định dạng"}}), 0);

  // Snapshot every copyable format, overwrite, restore, compare.
  ASSERT_TRUE(clipboard.open(100ms));
  std::vector<std::pair<Format, std::string>> snapshot;
  const auto formats = clipboard.formats();
  ASSERT_TRUE(formats.has_value());
  for (Format f : *formats)
    if (clipboard.copyable(f))
      if (auto bytes = clipboard.get(f)) snapshot.emplace_back(f, *bytes);
  clipboard.empty();
  clipboard.set(CF_UNICODETEXT, encode_text(TextEncoding::utf16le_nul, "tạm"));
  clipboard.close();
  EXPECT_NE(clipboard.sequence(), after_write);
  ASSERT_TRUE(clipboard.open(100ms));
  clipboard.empty();
  for (const auto& [f, bytes] : snapshot) EXPECT_TRUE(clipboard.set(f, bytes)) << f;
  clipboard.close();

  ASSERT_TRUE(clipboard.open(100ms));
  EXPECT_EQ(clipboard.get(mine).value_or(""), odd_bytes);
  EXPECT_EQ(decode_text(TextEncoding::utf16le_nul, clipboard.get(CF_UNICODETEXT).value_or("")), "Việt 😀");
  clipboard.close();
}

// A top-level window with an EDIT control, shown in front, on the test's display.
class EditWindow {
 public:
  EditWindow() {
    frame_ = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"KiVo thử — ô nhập", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                             400, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 360, 30, frame_, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(frame_);
    SetFocus(edit_);
  }
  ~EditWindow() { DestroyWindow(frame_); }
  HWND frame() const { return frame_; }
  bool ready() const { return frame_ && edit_ && GetForegroundWindow() == frame_ && GetFocus() == edit_; }
  std::string text() const {
    wchar_t buffer[512] = {};
    GetWindowTextW(edit_, buffer, 512);
    return windows::to_utf8(buffer);
  }

 private:
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

TEST(Win32Keys, VietnameseAndEmojiAreTypedExactly) {
  if (!have_display()) GTEST_SKIP() << "no display";
  EditWindow window;
  ASSERT_TRUE(pump_until([&] { return window.ready(); }));
  win32::Win32KeySender keys;
  const std::string want = "Tiếng Việt có dấu 😀 ✓";
  std::vector<KeyInput> inputs;
  const std::wstring wide = windows::to_wide(want);
  for (wchar_t unit : wide) {
    inputs.push_back({KeyInput::Kind::unit, false, 0, char16_t(unit)});
    inputs.push_back({KeyInput::Kind::unit, true, 0, char16_t(unit)});
  }
  keys.send(inputs);
  EXPECT_TRUE(pump_until([&] { return window.text() == want; })) << window.text();
  // A Backspace (a virtual key) takes the last character: both halves of the emoji pair
  // make one character for the control, so the check is on the BMP one.
  const std::vector<KeyInput> back = {{KeyInput::Kind::key, false, VK_BACK, 0}, {KeyInput::Kind::key, true, VK_BACK, 0}};
  keys.send(back);
  EXPECT_TRUE(pump_until([&] { return window.text() == "Tiếng Việt có dấu 😀 "; })) << window.text();
}

TEST(Win32Desktop, ForegroundWindowNamesItsProgram) {
  if (!have_display()) GTEST_SKIP() << "no display";
  EditWindow window;
  ASSERT_TRUE(pump_until([&] { return window.ready(); }));
  win32::Win32Desktop desktop;
  const WindowId fg = desktop.foreground_window();
  EXPECT_EQ(fg, WindowId(reinterpret_cast<std::uintptr_t>(window.frame())));
  EXPECT_EQ(desktop.window_process(fg), GetCurrentProcessId());
  EXPECT_EQ(desktop.window_title(fg), "KiVo thử — ô nhập");
  const auto image = desktop.process_image(desktop.window_process(fg));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(std::filesystem::path(windows::to_wide(*image)).filename(), os::program_file().filename());
  EXPECT_EQ(desktop.program_suffix(), ".exe");
  EXPECT_TRUE(desktop.process_elevated(GetCurrentProcessId()).has_value());
  EXPECT_FALSE(desktop.process_image(0).has_value());
}

TEST(Win32KeyboardWatch, SeesChordsAndTellsItsOwnKeysFromOthers) {
  if (!have_display()) GTEST_SKIP() << "no display";
  EditWindow window;
  ASSERT_TRUE(pump_until([&] { return window.ready(); }));
  auto watch = win32::make_keyboard_watch();
  std::mutex mutex;
  std::vector<KeyEvent> events;
  std::atomic<int> chords{0};
  watch->hook([&](const KeyEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  watch->add_hotkey("ctrl+shift+z", [&] { ++chords; });
  auto send = [](std::vector<std::pair<WORD, bool>> keys, WORD scan) {
    std::vector<INPUT> in;
    for (auto [vk, up] : keys) {
      INPUT r{};
      r.type = INPUT_KEYBOARD;
      r.ki.wVk = vk;
      r.ki.wScan = scan ? WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) : 0;
      r.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
      in.push_back(r);
    }
    SendInput(UINT(in.size()), in.data(), sizeof(INPUT));
  };
  // Keys with hardware scan codes, as a remote-desktop tool sends the user's keys.
  send({{VK_LCONTROL, false}, {VK_LSHIFT, false}, {'Z', false}, {'Z', true}, {VK_LSHIFT, true}, {VK_LCONTROL, true}}, 1);
  // The program's own: scan code 0, and a Unicode packet.
  send({{'A', false}, {'A', true}}, 0);
  INPUT packet[2] = {};
  for (int i = 0; i < 2; ++i) {
    packet[i].type = INPUT_KEYBOARD;
    packet[i].ki.wScan = L'ệ';
    packet[i].ki.dwFlags = KEYEVENTF_UNICODE | (i ? KEYEVENTF_KEYUP : 0);
  }
  SendInput(2, packet, sizeof(INPUT));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return events.size() >= 8;
  })) << events.size();
  pump_until([] { return false; }, 300ms);  // nothing more may come: the packet is not reported
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(chords.load(), 1);
  EXPECT_EQ(events[0].name, "ctrl");
  EXPECT_TRUE(events[0].down);
  EXPECT_EQ(events[2].name, "z");
  EXPECT_GT(events[2].scan_code, 0);
  EXPECT_FALSE(events[5].down);
  EXPECT_EQ(events[6].name, "a");
  EXPECT_LT(events[6].scan_code, 0);
  EXPECT_LT(events[7].scan_code, 0);
}

// The child sides of the tests above, driven by their environment (they do nothing when
// ctest runs them on their own).
TEST(Win32Child, LockIsHeld) {
  if (const char* name = std::getenv("KIVO_LOCK")) std::exit(named_lock_held(name) ? 0 : 1);
}

TEST(Win32Child, LockExists) {
  if (const char* name = std::getenv("KIVO_LOCK")) std::exit(NamedLock(name).exists() ? 0 : 1);
}

TEST(Win32Child, ClipboardHolds) {
  const char* name = std::getenv("KIVO_FORMAT");
  if (!name) return;
  win32::Win32Clipboard clipboard;
  const Format mine = clipboard.register_format(name);
  if (!pump_until([&] { return clipboard.open(100ms); })) std::exit(2);
  const bool ok = clipboard.get(mine) == std::string("\0\x01\xff nhị phân\0", 14) &&
                  decode_text(TextEncoding::utf16le_nul, clipboard.get(CF_UNICODETEXT).value_or("")) == "Việt 😀";
  clipboard.close();
  std::exit(ok ? 0 : 1);
}

}  // namespace
}  // namespace kivo::platform
