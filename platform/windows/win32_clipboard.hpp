// The Windows clipboard, format by format: OpenClipboard on a window of our own (so that
// a write made while open owns the content), global memory blocks, registered formats.
#pragma once

#include "platform/clipboard.hpp"

namespace kivo::platform::win32 {

class Win32Clipboard : public Clipboard {
 public:
  Win32Clipboard();
  ~Win32Clipboard() override;

  Format text_format() override { return CF_UNICODETEXT; }
  TextEncoding text_encoding() override { return TextEncoding::utf16le_nul; }
  bool copyable(Format format) override;
  std::vector<ClipboardMarker> temporary_markers() override;
  bool open(std::chrono::milliseconds answer_wait) override;
  void close() override;
  std::optional<std::vector<Format>> formats() override;
  std::optional<std::string> get(Format format) override;
  bool empty() override;
  bool set(Format format, std::string_view bytes) override;
  Format register_format(std::string_view name) override;
  std::uint64_t sequence() override;
  void hand_over() override {}  // the system keeps the content

 private:
  void* window_ = nullptr;  // HWND: a message-only window that owns what we write
};

}  // namespace kivo::platform::win32
