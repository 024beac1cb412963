#include "delivery/clipboard.hpp"

#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "delivery/typing.hpp"
#include "platform/platform.hpp"

namespace kivo::delivery {
namespace {

using namespace std::chrono_literals;

platform::Clipboard& clip() { return platform::current().clipboard(); }

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

bool open_with(int attempts, std::chrono::milliseconds cho) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) pause(20ms);
    if (clip().open(cho)) return true;
  }
  return false;
}

// Closes the clipboard on every path out of an operation.
struct Opened {
  ~Opened() {
    try {
      clip().close();
    } catch (const std::exception&) {
      log::error("Không đóng được clipboard", std::current_exception());
    }
  }
};

bool send_chord(const std::string& chord) {
  try {
    platform::current().keys().send_chord(chord);
    return true;
  } catch (const std::exception&) {
    log::error("Không gửi được phím " + chord, std::current_exception());
    return false;
  }
}

std::optional<std::uint64_t> sequence() {
  try {
    return clip().sequence();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool _mo_clip(std::chrono::milliseconds cho) {
  try {
    return open_with(25, cho);
  } catch (const std::exception&) {
    log::error("Không mở được clipboard", std::current_exception());
    return false;
  }
}

std::optional<Snapshot> _clip_chup() {
  if (!_mo_clip(CHO_CHUP)) return std::nullopt;
  try {
    Opened opened;
    auto& c = clip();
    auto formats = c.formats();
    if (!formats) return std::nullopt;
    Snapshot snapshot;
    std::size_t total = 0;
    for (Format format : *formats) {
      if (!c.copyable(format)) continue;
      auto bytes = c.get(format);
      if (!bytes) continue;
      total += bytes->size();
      snapshot.emplace_back(format, std::move(*bytes));
      if (total > CLIP_TOI_DA) {
        log::warning("Clipboard quá 64 MB, chỉ giữ lại chữ");
        const Format text = c.text_format();
        std::erase_if(snapshot, [text](const auto& entry) { return entry.first != text; });
        break;
      }
    }
    return snapshot;
  } catch (const std::exception&) {
    log::error("Không chụp được clipboard", std::current_exception());
    return std::nullopt;
  }
}

bool _clip_tra(const std::optional<Snapshot>& snapshot) {
  if (!snapshot || !_mo_clip()) return false;
  try {
    Opened opened;
    auto& c = clip();
    c.empty();
    // A format the clipboard refuses is left out; it never stops the others.
    for (const auto& [format, bytes] : *snapshot) c.set(format, bytes);
    return true;
  } catch (const std::exception&) {
    log::error("Không trả lại được clipboard", std::current_exception());
    return false;
  }
}

std::optional<std::string> _clip_doc() {
  try {
    if (!open_with(10, CHO_DOC)) return std::nullopt;
    Opened opened;
    auto& c = clip();
    auto bytes = c.get(c.text_format());
    if (!bytes) return std::nullopt;
    return platform::decode_text(c.text_encoding(), *bytes);
  } catch (const std::exception&) {
    log::error("Không đọc được clipboard", std::current_exception());
    return std::nullopt;
  }
}

bool _clip_ghi(std::string_view text, bool tam) {
  if (!_mo_clip()) return false;
  try {
    Opened opened;
    auto& c = clip();
    c.empty();
    c.set(c.text_format(), platform::encode_text(c.text_encoding(), text));
    if (tam)
      for (const auto& marker : c.temporary_markers())
        if (Format format = c.register_format(marker.name)) c.set(format, marker.bytes);
    return true;
  } catch (const std::exception&) {
    log::error("Không ghi được clipboard", std::current_exception());
    return false;
  }
}

std::string _phim_dan() { return la_app_lenh(app_dang_mo()) ? "ctrl+shift+v" : "ctrl+v"; }
std::string _phim_chep() { return la_app_lenh(app_dang_mo()) ? "ctrl+shift+c" : "ctrl+c"; }

bool dan_chu(std::string_view text, bool tra_lai) {
  std::optional<Snapshot> snapshot;
  if (tra_lai) snapshot = _clip_chup();
  if (!_clip_ghi(text, tra_lai)) return false;
  if (!tra_lai) return true;
  const auto ours = sequence();
  pause(20ms);
  send_chord(_phim_dan());
  pause(350ms);
  if (!snapshot) return true;
  // Another program that put something on the clipboard meanwhile keeps it: putting the
  // old snapshot over it would lose what was copied last.
  if (sequence() != ours) {
    log::warning("Clipboard đã đổi trong lúc dán, không trả lại nội dung cũ");
    return true;
  }
  _clip_tra(snapshot);
  return true;
}

std::optional<std::string> lay_doan_boi_den() {
  const auto snapshot = _clip_chup();
  // Without the sentinel in place, the clipboard's old text would pass for a selection.
  if (!_clip_ghi(SENTINEL, true)) return std::nullopt;
  send_chord(_phim_chep());
  pause(150ms);
  auto text = _clip_doc();
  if (snapshot) _clip_tra(snapshot);
  if (!text || *text == SENTINEL || trim(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace kivo::delivery
