// An in-memory clipboard that behaves as the Windows one does: numbered formats in the
// order they were set, Unicode text as UTF-16LE with a NUL (format 13), registered
// formats from 0xC000, graphics-handle formats that cannot be copied. A test can make
// it busy, refuse formats, and change it "from another program".
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/clipboard.hpp"

namespace kivo::platform {

class FakeClipboard : public Clipboard {
 public:
  using Entry = std::pair<Format, std::string>;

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
  void hand_over() override;

  // What a test sets up and looks at.
  std::vector<Entry> content();
  void put(std::vector<Entry> entries);  // another program replaces the content
  std::optional<std::string> text();     // the Unicode text as UTF-8, if there is one
  void put_text(std::string_view utf8);  // another program copies plain text
  Format format_named(std::string_view name);  // 0 when the name was never registered

  int busy_attempts = 0;        // the next this many open() calls fail
  bool busy_forever = false;    // every open() fails
  std::set<Format> unreadable;  // get() of these fails
  std::set<Format> refused;     // set() of these fails
  int open_calls = 0;
  int hand_overs = 0;

 private:
  std::mutex mutex_;
  std::vector<Entry> content_;
  std::optional<std::vector<Entry>> pending_;
  bool is_open_ = false;
  std::uint64_t sequence_ = 0;
  std::map<std::string, Format, std::less<>> registered_;
};

}  // namespace kivo::platform
