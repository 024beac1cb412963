#include "delivery/typing.hpp"

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "delivery/clipboard.hpp"
#include "platform/platform.hpp"
#include "platform/terminals.hpp"

namespace kivo::delivery {
namespace {

using namespace std::chrono_literals;

std::vector<KeyInput> units_of(std::u32string_view text) {
  std::vector<KeyInput> records;
  auto unit = [&records](char16_t u) {
    records.push_back(_chu(u, false));
    records.push_back(_chu(u, true));
  };
  for (char32_t c : text) {
    if (c >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return records;
}

void append(std::vector<KeyInput>& to, const std::vector<KeyInput>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// An input method that composes letters could turn typed ASCII into other characters.
bool may_be_composed(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

const std::map<std::string, std::vector<VirtualKey>> VK_NHA = {
    {"ctrl", {162, 163}}, {"windows", {91, 92}}, {"alt", {164, 165}},
    {"right alt", {165}}, {"shift", {160, 161}},
};

const std::vector<std::string> APP_LENH = [] {
  std::vector<std::string> names = {"wezterm-gui", "cmd",       "pwsh",       "mintty",
                                    "conhost",     "alacritty", "powershell", "windowsterminal"};
  // The same kind of program on Linux, from the list the writing style uses too.
  names.insert(names.end(), std::begin(platform::TERMINAL_LINUX), std::end(platform::TERMINAL_LINUX));
  return names;
}();

bool la_app_lenh(std::string_view app) {
  const std::string name = to_lower(app);
  return std::find(APP_LENH.begin(), APP_LENH.end(), name) != APP_LENH.end();
}

KeyInput _phim(VirtualKey vk, bool up) { return {KeyInput::Kind::key, up, vk, 0}; }

KeyInput _chu(char16_t unit, bool up) { return {KeyInput::Kind::unit, up, 0, unit}; }

void _gui(const std::vector<KeyInput>& records) {
  if (records.empty()) return;
  platform::current().keys().send(records);
}

namespace {

void type_change(std::string_view cu, std::string_view moi, const std::vector<VirtualKey>& nha,
                 bool tung_phim) {
  const std::u32string old_text = to_u32(nfc(cu)), new_text = to_u32(nfc(moi));
  std::size_t prefix = 0;
  while (prefix < old_text.size() && prefix < new_text.size() &&
         old_text[prefix] == new_text[prefix])
    ++prefix;
  const std::size_t xoa = old_text.size() - prefix;
  const std::u32string_view go = std::u32string_view(new_text).substr(prefix);
  if (xoa == 0 && go.empty()) return;

  auto& keys = platform::current().keys();
  std::vector<VirtualKey> held;
  for (VirtualKey vk : nha)
    if (keys.is_down(vk)) held.push_back(vk);

  std::vector<KeyInput> before, backspaces, after;
  if (!held.empty()) {
    before.push_back(_phim(VK_GIA, false));
    before.push_back(_phim(VK_GIA, true));
    for (VirtualKey vk : held) before.push_back(_phim(vk, true));
  }
  for (std::size_t i = 0; i < xoa; ++i) {
    backspaces.push_back(_phim(VK_BACK, false));
    backspaces.push_back(_phim(VK_BACK, true));
  }
  for (VirtualKey vk : held) after.push_back(_phim(vk, false));
  if (!held.empty()) {
    after.push_back(_phim(VK_GIA, false));
    after.push_back(_phim(VK_GIA, true));
  }

  // Where an input method would compose the typed letters, the new tail is pasted.
  bool paste = false;
  if (may_be_composed(go)) {
    try {
      auto& desktop = platform::current().desktop();
      paste = desktop.composes_letters(desktop.foreground_window());
    } catch (const std::exception&) {
    }
  }
  std::vector<KeyInput> text = paste ? std::vector<KeyInput>{} : units_of(go);
  // Typed after all when the clipboard cannot take it: a letter the input method may
  // change is better than a text that never arrives.
  auto paste_tail = [&] {
    if (go.empty() || dan_chu(to_utf8(go))) return;
    log::warning("Không dán được qua clipboard, gõ thẳng vào ô");
    text = units_of(go);
  };

  if (!tung_phim || xoa == 0) {
    // One batch, so no key of the user falls between the Backspaces and the new text.
    std::vector<KeyInput> all = before;
    append(all, backspaces);
    append(all, text);
    if (paste) {
      _gui(all);
      paste_tail();
      append(text, after);
      _gui(text);
      return;
    }
    append(all, after);
    _gui(all);
    return;
  }
  _gui(before);
  for (std::size_t i = 0; i < xoa; ++i) {
    _gui({_phim(VK_BACK, false), _phim(VK_BACK, true)});
    std::this_thread::sleep_for(7ms);
  }
  std::this_thread::sleep_for(20ms);
  if (paste) paste_tail();
  append(text, after);
  _gui(text);
}

}  // namespace

void go_vao_o(std::string_view cu, std::string_view moi, const std::vector<VirtualKey>& nha,
              bool tung_phim) {
  try {
    type_change(cu, moi, nha, tung_phim);
  } catch (const std::exception&) {
    log::error("Không gõ được chữ vào ô", std::current_exception());
  }
}

std::atomic<int> QUYEN_MINH{-1};

bool _tien_trinh_quyen_cao(std::uint32_t pid) {
  try {
    return platform::current().desktop().process_elevated(pid).value_or(true);
  } catch (const std::exception&) {
    return true;
  }
}

bool cua_so_quyen_cao(platform::WindowId hwnd) {
  if (hwnd == 0) return false;
  try {
    auto& desktop = platform::current().desktop();
    if (!desktop.input_barrier()) return false;
    const std::uint32_t pid = desktop.window_process(hwnd);
    const std::uint32_t own = desktop.own_process();
    if (pid == 0 || pid == own) return false;
    if (QUYEN_MINH.load() < 0) {
      // Two threads may work it out at once; the first value stored stays.
      int unknown = -1;
      QUYEN_MINH.compare_exchange_strong(unknown, _tien_trinh_quyen_cao(own) ? 1 : 0);
    }
    return QUYEN_MINH.load() == 0 && _tien_trinh_quyen_cao(pid);
  } catch (const std::exception&) {
    return false;
  }
}

std::string app_dang_mo() {
  try {
    auto& desktop = platform::current().desktop();
    const platform::WindowId window = desktop.foreground_window();
    if (!window) return {};
    const std::uint32_t pid = desktop.window_process(window);
    if (!pid) return {};
    const auto image = desktop.process_image(pid);
    if (!image) return {};
    std::string name = image->substr(image->find_last_of("/\\") + 1);
    const std::string suffix = desktop.program_suffix();
    if (!suffix.empty() && name.size() > suffix.size() &&
        to_lower(name.substr(name.size() - suffix.size())) == to_lower(suffix))
      name.resize(name.size() - suffix.size());
    return name;
  } catch (const std::exception&) {
    return {};
  }
}

std::string tieu_de_cua_so() {
  try {
    auto& desktop = platform::current().desktop();
    const platform::WindowId window = desktop.foreground_window();
    if (!window) return {};
    std::u32string title = to_u32(desktop.window_title(window));
    if (title.size() > 511) title.resize(511);
    return to_utf8(title);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kivo::delivery
