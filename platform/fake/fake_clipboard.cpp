#include "platform/fake/fake_clipboard.hpp"

#include <algorithm>


namespace kivo::platform {

bool FakeClipboard::copyable(Format format) {
  return std::find(CF_BO_QUA.begin(), CF_BO_QUA.end(), format) == CF_BO_QUA.end();
}

std::vector<ClipboardMarker> FakeClipboard::temporary_markers() {
  const std::string zero(4, '\0');
  return {{"ExcludeClipboardContentFromMonitorProcessing", zero},
          {"CanIncludeInClipboardHistory", zero},
          {"CanUploadToCloudClipboard", zero}};
}

bool FakeClipboard::open(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  ++open_calls;
  if (busy_forever || is_open_) return false;
  if (busy_attempts > 0) {
    --busy_attempts;
    return false;
  }
  is_open_ = true;
  return true;
}

void FakeClipboard::close() {
  std::lock_guard lock(mutex_);
  if (pending_) {
    content_ = std::move(*pending_);
    pending_.reset();
    ++sequence_;
  }
  is_open_ = false;
}

std::optional<std::vector<Format>> FakeClipboard::formats() {
  std::lock_guard lock(mutex_);
  std::vector<Format> list;
  for (const auto& [format, bytes] : content_) list.push_back(format);
  return list;
}

std::optional<std::string> FakeClipboard::get(Format format) {
  std::lock_guard lock(mutex_);
  if (unreadable.contains(format)) return std::nullopt;
  for (const auto& [f, bytes] : content_)
    if (f == format) return bytes;
  return std::nullopt;
}

bool FakeClipboard::empty() {
  std::lock_guard lock(mutex_);
  pending_.emplace();
  return true;
}

bool FakeClipboard::set(Format format, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (refused.contains(format)) return false;
  if (!pending_) pending_ = content_;
  std::erase_if(*pending_, [format](const Entry& e) { return e.first == format; });
  pending_->emplace_back(format, std::string(bytes));
  return true;
}

Format FakeClipboard::register_format(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = registered_.find(name);
  if (it != registered_.end()) return it->second;
  Format next = static_cast<Format>(0xC000 + registered_.size());
  registered_.emplace(std::string(name), next);
  return next;
}

std::uint64_t FakeClipboard::sequence() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

void FakeClipboard::hand_over() {
  std::lock_guard lock(mutex_);
  ++hand_overs;
}

std::vector<FakeClipboard::Entry> FakeClipboard::content() {
  std::lock_guard lock(mutex_);
  return content_;
}

void FakeClipboard::put(std::vector<Entry> entries) {
  std::lock_guard lock(mutex_);
  content_ = std::move(entries);
  ++sequence_;
}

std::optional<std::string> FakeClipboard::text() {
  std::lock_guard lock(mutex_);
  for (const auto& [f, bytes] : content_)
    if (f == CF_UNICODETEXT) return decode_text(TextEncoding::utf16le_nul, bytes);
  return std::nullopt;
}

void FakeClipboard::put_text(std::string_view utf8) { put({{CF_UNICODETEXT, encode_text(TextEncoding::utf16le_nul, utf8)}}); }

Format FakeClipboard::format_named(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = registered_.find(name);
  return it == registered_.end() ? 0 : it->second;
}

}  // namespace kivo::platform
