#include "platform/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "platform/linux/own_keys.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Clients read the keyboard map when they handle a key event, not when it was sent: a map
// changed again too soon makes them read the wrong characters. 5 ms was enough under
// Xvfb; real clients under load need more.
constexpr auto kMapSettle = std::chrono::milliseconds(50);
constexpr VirtualKey kDummy = 232;

class X11Keys final : public KeySender {
 public:
  explicit X11Keys(const std::string& display);
  ~X11Keys() override;
  void send(std::span<const KeyInput> inputs) override;
  bool is_down(VirtualKey vk) override;

 private:
  void drain();
  void find_spare();
  KeyCode keycode_of(VirtualKey vk);
  void key(KeyCode keycode, bool down);
  std::map<KeySym, KeyCode> plain_keys();
  void type(const std::u32string& text);
  void set_keys(const std::map<KeyCode, KeySym>& keys);
  void settle_map();
  void restore_map();

  Connection x_;
  std::mutex mutex_;
  int min_keycode_ = 8, max_keycode_ = 255, per_keycode_ = 1;
  std::vector<KeyCode> spare_;     // keycodes without symbols; the first is the dummy key
  std::set<KeyCode> remapped_;     // spare keycodes that carry characters now
  std::set<KeyCode> pressed_;      // keys this process pressed and has not released
  Clock::time_point last_typed_{};
};

X11Keys::X11Keys(const std::string& display) : x_(display) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x_, &event, &error, &major, &minor))
    throw PlatformUnavailable("màn hình X không có phần mở rộng XTEST");
  XDisplayKeycodes(x_, &min_keycode_, &max_keycode_);
}

X11Keys::~X11Keys() {
  std::lock_guard lock(mutex_);
  if (x_.lost()) return;
  // Keys left down by this process stay down in the server after it is gone.
  for (KeyCode keycode : std::set<KeyCode>(pressed_)) key(keycode, false);
  restore_map();
  XSync(x_, False);
}

// Events are never asked for on this connection, but MappingNotify comes to every client:
// read them so they neither pile up nor leave Xlib's keysym cache stale.
void X11Keys::drain() {
  while (!x_.lost() && XPending(x_)) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

void X11Keys::find_spare() {
  int count = max_keycode_ - min_keycode_ + 1;
  KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(min_keycode_), count, &per_keycode_);
  spare_.clear();
  if (!map) return;
  for (int i = 0; i < count; ++i) {
    const auto keycode = static_cast<KeyCode>(min_keycode_ + i);
    bool empty = true;
    for (int j = 0; j < per_keycode_; ++j) empty = empty && map[i * per_keycode_ + j] == NoSymbol;
    if (empty || remapped_.contains(keycode)) spare_.push_back(keycode);
  }
  XFree(map);
}

KeyCode X11Keys::keycode_of(VirtualKey vk) {
  if (vk == kDummy) return spare_.empty() ? 0 : spare_.front();
  KeySym keysym = keysym_of(vk);
  return keysym == NoSymbol ? 0 : XKeysymToKeycode(x_, keysym);
}

void X11Keys::key(KeyCode keycode, bool down) {
  if (down && pressed_.contains(keycode)) {
    // The XTest device still holds this key from an earlier press of ours whose release
    // the user's own key release made moot: a second press would be dropped.
    OwnKeys::process().record(keycode, false);
    XTestFakeKeyEvent(x_, keycode, False, CurrentTime);
  }
  OwnKeys::process().record(keycode, down);
  XTestFakeKeyEvent(x_, keycode, down ? True : False, CurrentTime);
  if (down)
    pressed_.insert(keycode);
  else
    pressed_.erase(keycode);
}

// Puts keysyms on spare keycodes (NoSymbol takes them off) in one XKB request: clients
// then get one notification for the whole batch. Separate requests per keycode, in quick
// succession, leave Xlib's clients refreshing only the first keycode and typing the old
// characters on the others. Only the given keys change; the rest of the span that the
// request covers is sent back as it was.
void X11Keys::set_keys(const std::map<KeyCode, KeySym>& keys) {
  if (keys.empty()) return;
  XkbDescPtr desc = XkbGetMap(x_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!desc) {
    // No XKB: the core request, one keycode at a time.
    std::vector<KeySym> syms(static_cast<std::size_t>(per_keycode_), NoSymbol);
    for (const auto& [keycode, keysym] : keys) {
      syms[0] = keysym;
      if (per_keycode_ > 1) syms[1] = keysym;
      XChangeKeyboardMapping(x_, keycode, per_keycode_, syms.data(), 1);
    }
    return;
  }
  XkbMapChangesRec changes{};
  for (const auto& [keycode, keysym] : keys) {
    if (keysym == NoSymbol) {
      XkbChangeTypesOfKey(desc, keycode, 0, XkbGroup1Mask, nullptr, &changes);
      continue;
    }
    // One level: a Shift or Caps Lock of the user changes nothing.
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
    if (XkbChangeTypesOfKey(desc, keycode, 1, XkbGroup1Mask, types, &changes) == Success)
      XkbKeySymsPtr(desc, keycode)[0] = keysym;
  }
  changes.changed |= XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
  XkbChangeMap(x_, desc, &changes);
  XkbFreeKeyboard(desc, 0, True);
}

void X11Keys::settle_map() {
  if (remapped_.empty()) return;
  XSync(x_, False);
  std::this_thread::sleep_until(last_typed_ + kMapSettle);
}

void X11Keys::restore_map() {
  if (remapped_.empty()) return;
  settle_map();
  std::map<KeyCode, KeySym> none;
  for (KeyCode keycode : remapped_) none.emplace(keycode, NoSymbol);
  set_keys(none);
  remapped_.clear();
  XSync(x_, False);
}

// The keys of the current layout that type a character by themselves, by the keysym they
// type: empty while a modifier or lock (Shift, Caps Lock, Ctrl, …; Num Lock aside) would
// change what they type.
std::map<KeySym, KeyCode> X11Keys::plain_keys() {
  std::map<KeySym, KeyCode> keys;
  XkbStateRec state{};
  if (XkbGetState(x_, XkbUseCoreKbd, &state) != Success) return keys;
  const unsigned num_lock = XkbKeysymToModifiers(x_, XK_Num_Lock);
  if ((state.mods & ~num_lock) != 0) return keys;
  for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
    const KeySym keysym = XkbKeycodeToKeysym(x_, static_cast<KeyCode>(keycode), state.group, 0);
    if (keysym != NoSymbol) keys.emplace(keysym, static_cast<KeyCode>(keycode));
  }
  return keys;
}

// Types characters: those a key of the layout types by itself through that key, the others
// by putting them on spare keycodes, as many distinct ones at a time as there are spare
// keycodes, waiting before the next batch changes the map.
void X11Keys::type(const std::u32string& text) {
  XSync(x_, False);  // the state asked below must follow the keys sent before
  const std::map<KeySym, KeyCode> plain = plain_keys();
  const std::size_t slots = spare_.empty() ? 0 : spare_.size() - 1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::map<char32_t, KeyCode> batch;
    std::size_t end = i;
    for (; end < text.size(); ++end) {
      if (plain.contains(char_keysym(text[end])) || batch.contains(text[end])) continue;
      if (batch.size() == slots) break;
      batch.emplace(text[end], spare_[1 + batch.size()]);
    }
    if (end == i) {
      log::error("Không gõ được chữ: bàn phím X không còn mã phím trống");
      return;
    }
    if (!batch.empty()) {
      settle_map();
      std::map<KeyCode, KeySym> keys;
      for (const auto& [c, keycode] : batch) {
        keys.emplace(keycode, char_keysym(c));
        remapped_.insert(keycode);
      }
      set_keys(keys);
    }
    for (; i < end; ++i) {
      auto spare = batch.find(text[i]);
      const KeyCode keycode =
          spare != batch.end() ? spare->second : plain.at(char_keysym(text[i]));
      key(keycode, true);
      key(keycode, false);
    }
    XSync(x_, False);
    // Keys of the layout keep their symbols: only spare keys make the next change wait.
    if (!batch.empty()) last_typed_ = Clock::now();
  }
}

void X11Keys::send(std::span<const KeyInput> inputs) {
  std::lock_guard lock(mutex_);
  drain();
  if (x_.lost()) return;
  find_spare();
  std::u32string run;
  char16_t high = 0;
  auto flush = [&] {
    if (!run.empty()) type(run);
    run.clear();
  };
  for (const KeyInput& input : inputs) {
    if (input.kind == KeyInput::Kind::unit) {
      // A character is typed at its first down record; a surrogate pair is one character.
      if (input.up) continue;
      char32_t c = input.unit;
      if (c >= 0xD800 && c < 0xDC00) {
        high = input.unit;
        continue;
      }
      if (c >= 0xDC00 && c < 0xE000) {
        if (!high) continue;
        c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (c - 0xDC00);
      }
      high = 0;
      run.push_back(c);
      continue;
    }
    flush();
    if (const KeyCode keycode = keycode_of(input.vk)) {
      key(keycode, !input.up);
      XFlush(x_);
    }
  }
  flush();
  restore_map();
  XSync(x_, False);
  drain();
}

bool X11Keys::is_down(VirtualKey vk) {
  std::lock_guard lock(mutex_);
  drain();
  if (x_.lost()) return false;
  const KeySym keysym = keysym_of(vk);
  if (keysym == NoSymbol) return false;
  char keys[32];
  XQueryKeymap(x_, keys);
  // A keysym may sit on more than one key (two Super keys, say): any of them counts.
  for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
    if (!(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
    if (XkbKeycodeToKeysym(x_, static_cast<KeyCode>(keycode), 0, 0) == keysym) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<KeySender> make_keys(const std::string& display) {
  return std::make_unique<X11Keys>(display);
}

}  // namespace kivo::platform::x11
