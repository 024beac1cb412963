// Synthetic key input on Windows: one SendInput call per batch, characters as
// KEYEVENTF_UNICODE records (one per UTF-16 code unit), virtual keys with scan code 0.
#pragma once

#include "platform/keys.hpp"

namespace kivo::platform::win32 {

class Win32KeySender : public KeySender {
 public:
  void send(std::span<const KeyInput> inputs) override;
  bool is_down(VirtualKey vk) override;
};

}  // namespace kivo::platform::win32
