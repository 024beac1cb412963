#include "platform/windows/win32_keys.hpp"

#include "platform/windows/win32.hpp"

#include <vector>

namespace kivo::platform::win32 {

void Win32KeySender::send(std::span<const KeyInput> inputs) {
  std::vector<INPUT> records;
  records.reserve(inputs.size());
  for (const KeyInput& in : inputs) {
    INPUT r{};
    r.type = INPUT_KEYBOARD;
    if (in.kind == KeyInput::Kind::unit) {
      r.ki.wScan = in.unit;
      r.ki.dwFlags = KEYEVENTF_UNICODE;
    } else {
      // Scan code 0: the keyboard watch tells these from the user's own keys by it.
      r.ki.wVk = in.vk;
    }
    if (in.up) r.ki.dwFlags |= KEYEVENTF_KEYUP;
    records.push_back(r);
  }
  if (records.empty()) return;
  // Fewer records taken than given means the system's input barrier (an elevated window
  // has the focus); the callers find that out beforehand, so the count is not examined.
  SendInput(UINT(records.size()), records.data(), sizeof(INPUT));
}

bool Win32KeySender::is_down(VirtualKey vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace kivo::platform::win32
