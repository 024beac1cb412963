#include "platform/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// Clients read the keyboard map when they handle a key event, not when it was sent: a key
// whose character changes too soon after it was typed is read as the new character (or
// as none). 5 ms was enough under Xvfb; real clients under load need more. The same holds
// the other way round: on a busy machine Tk now and then looked the press of a key sent
// right after a map change up in the map before the change (its release in the new one),
// and the character was lost; so keys wait as long after a change.
constexpr auto kMapSettle = std::chrono::milliseconds(50);
// Characters stay on their keys this long after the last typing, so that a client still
// busy with the keys sent last (a busy machine can hold a client up for seconds) reads
// them right, and live text, which types the same letters again and again, changes the
// map only for letters it has not used yet.
constexpr auto kRestoreAfter = std::chrono::seconds(10);
// Longest wait for a client that answers pings to show it has handled the keys sent so
// far; one that does not answer by then is slower than anything typing should wait for.
constexpr auto kPingWait = std::chrono::seconds(1);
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
  void restore_map();
  void restorer();
  Window ping_target();
  bool client_caught_up();

  Connection x_;
  Atom WM_PROTOCOLS_, NET_WM_PING_;
  long ping_stamp_ = 0;
  std::mutex mutex_;
  int min_keycode_ = 8, max_keycode_ = 255, per_keycode_ = 1;
  KeyCode dummy_ = 0;               // a keycode without symbols that types nothing
  std::vector<KeyCode> slots_;      // the other spare keycodes: they carry characters
  std::set<KeyCode> remapped_;      // slots that this process gave a character
  std::map<KeySym, KeyCode> carried_;         // the characters on slots now
  std::map<KeyCode, Clock::time_point> used_;  // when each slot was last typed
  std::set<KeyCode> pressed_;       // keys this process pressed and has not released

  // Puts the slots back to no symbols once typing has stopped for kRestoreAfter.
  std::condition_variable wake_;
  Clock::time_point restore_at_{};  // {}: nothing to put back
  bool stop_ = false;
  std::thread restorer_;
};

X11Keys::X11Keys(const std::string& display) : x_(display) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x_, &event, &error, &major, &minor))
    throw PlatformUnavailable("màn hình X không có phần mở rộng XTEST");
  XDisplayKeycodes(x_, &min_keycode_, &max_keycode_);
  WM_PROTOCOLS_ = x_.atom("WM_PROTOCOLS");
  NET_WM_PING_ = x_.atom("_NET_WM_PING");
  restorer_ = std::thread([this] { restorer(); });
}

X11Keys::~X11Keys() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  lock.unlock();
  restorer_.join();
  lock.lock();
  if (x_.lost()) return;
  // Keys left down by this process stay down in the server after it is gone.
  for (KeyCode keycode : std::set<KeyCode>(pressed_)) key(keycode, false);
  restore_map();
  XSync(x_, False);
}

void X11Keys::restorer() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (restore_at_ == Clock::time_point{}) {
      wake_.wait(lock);
    } else if (Clock::now() < restore_at_) {
      wake_.wait_until(lock, restore_at_);
    } else {
      restore_at_ = {};
      if (!x_.lost()) {
        drain();
        restore_map();
      }
    }
  }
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

// The application window that gets the keys now, when it answers _NET_WM_PING (GTK, Qt
// and browser windows do; Tk and Xt ones do not); None otherwise.
Window X11Keys::ping_target() {
  const Window window = x_.focused_client();
  if (window == None) return None;
  Atom* protocols = nullptr;
  int n = 0;
  if (!XGetWMProtocols(x_, window, &protocols, &n)) return None;
  const bool pings = std::find(protocols, protocols + n, NET_WM_PING_) != protocols + n;
  XFree(protocols);
  return pings ? window : None;
}

// Whether the client that gets the keys has handled every key sent so far: it answers a
// ping only after the events that reached it before the ping. False when it does not
// answer pings, or not within kPingWait.
bool X11Keys::client_caught_up() {
  const Window target = ping_target();
  if (target == None) return false;
  const long stamp = ++ping_stamp_;
  // The answer goes to the root window, to whoever listens to its substructure.
  XSelectInput(x_, x_.root(), SubstructureNotifyMask);
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = target;
  ping.xclient.message_type = WM_PROTOCOLS_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(NET_WM_PING_);
  ping.xclient.data.l[1] = stamp;
  ping.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(x_, target, False, NoEventMask, &ping);
  XFlush(x_);
  bool answered = false;
  for (const auto until = Clock::now() + kPingWait; !answered && !x_.lost();) {
    while (!answered && !x_.lost() && XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      answered = event.type == ClientMessage && event.xclient.message_type == WM_PROTOCOLS_ &&
                 static_cast<Atom>(event.xclient.data.l[0]) == NET_WM_PING_ &&
                 event.xclient.data.l[1] == stamp &&
                 static_cast<Window>(event.xclient.data.l[2]) == target;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (answered || left.count() <= 0) break;
    pollfd fd{x_.fd(), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
  if (!x_.lost()) XSelectInput(x_, x_.root(), NoEventMask);
  return answered;
}

// Reads the map afresh (the user may have changed the layout since): the keycodes
// without symbols, and which characters the slots of this process still carry.
void X11Keys::find_spare() {
  int count = max_keycode_ - min_keycode_ + 1;
  KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(min_keycode_), count, &per_keycode_);
  dummy_ = 0;
  slots_.clear();
  carried_.clear();
  if (!map) return;
  for (int i = 0; i < count; ++i) {
    const auto keycode = static_cast<KeyCode>(min_keycode_ + i);
    bool empty = true;
    for (int j = 0; j < per_keycode_; ++j) empty = empty && map[i * per_keycode_ + j] == NoSymbol;
    if (remapped_.contains(keycode)) {
      slots_.push_back(keycode);
      if (!empty) carried_.emplace(map[i * per_keycode_], keycode);
    } else if (empty) {
      if (dummy_ == 0)
        dummy_ = keycode;
      else
        slots_.push_back(keycode);
    }
  }
  XFree(map);
}

KeyCode X11Keys::keycode_of(VirtualKey vk) {
  if (vk == kDummy) return dummy_;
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

void X11Keys::restore_map() {
  if (remapped_.empty()) return;
  XSync(x_, False);
  Clock::time_point settled{};
  for (const auto& [keycode, when] : used_) settled = std::max(settled, when + kMapSettle);
  if (settled > Clock::now() && !client_caught_up()) std::this_thread::sleep_until(settled);
  std::map<KeyCode, KeySym> none;
  for (KeyCode keycode : remapped_) none.emplace(keycode, NoSymbol);
  set_keys(none);
  remapped_.clear();
  carried_.clear();
  used_.clear();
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

// Types characters: those a key of the layout types by itself through that key, those a
// slot carries already through the slot, the others by putting them on slots, as many
// at a time as there are slots. A slot gets a new character only once a client has had
// kMapSettle to read what the slot typed last; the slots typed longest ago go first.
void X11Keys::type(const std::u32string& text) {
  XSync(x_, False);  // the state asked below must follow the keys sent before
  const std::map<KeySym, KeyCode> plain = plain_keys();
  std::size_t i = 0;
  while (i < text.size()) {
    std::set<KeyCode> kept;      // slots whose characters this batch types
    std::vector<KeySym> fresh;   // characters this batch puts on slots
    std::size_t end = i;
    for (; end < text.size(); ++end) {
      const KeySym keysym = char_keysym(text[end]);
      if (plain.contains(keysym)) continue;
      const auto on_slot = carried_.find(keysym);
      const bool needs_slot = on_slot != carried_.end()
                                  ? !kept.contains(on_slot->second)
                                  : std::find(fresh.begin(), fresh.end(), keysym) == fresh.end();
      if (needs_slot && kept.size() + fresh.size() == slots_.size()) break;
      if (on_slot != carried_.end())
        kept.insert(on_slot->second);
      else if (needs_slot)
        fresh.push_back(keysym);
    }
    if (end == i) {
      log::error("Không gõ được chữ: bàn phím X không còn mã phím trống");
      return;
    }
    if (!fresh.empty()) {
      std::vector<KeyCode> free;
      for (KeyCode keycode : slots_)
        if (!kept.contains(keycode)) free.push_back(keycode);
      auto last_used = [this](KeyCode keycode) {
        auto it = used_.find(keycode);
        return it == used_.end() ? Clock::time_point{} : it->second;
      };
      std::stable_sort(free.begin(), free.end(),
                       [&](KeyCode a, KeyCode b) { return last_used(a) < last_used(b); });
      free.resize(fresh.size());
      Clock::time_point settled{};
      std::map<KeyCode, KeySym> keys;
      for (std::size_t j = 0; j < fresh.size(); ++j) {
        const KeyCode keycode = free[j];
        if (auto it = used_.find(keycode); it != used_.end())
          settled = std::max(settled, it->second + kMapSettle);
        std::erase_if(carried_, [keycode](const auto& entry) { return entry.second == keycode; });
        carried_[fresh[j]] = keycode;
        keys.emplace(keycode, fresh[j]);
        remapped_.insert(keycode);
      }
      // A client that answers pings tells when it has read the keys; for the others, the
      // wait is all there is.
      if (settled > Clock::now() && !client_caught_up()) std::this_thread::sleep_until(settled);
      set_keys(keys);
      // The keys go once the client has taken the change in: a ping answered after the
      // notice shows it, for the others there is the wait.
      XSync(x_, False);
      if (!client_caught_up()) std::this_thread::sleep_for(kMapSettle);
    }
    std::set<KeyCode> typed;
    for (; i < end; ++i) {
      const KeySym keysym = char_keysym(text[i]);
      const auto layout_key = plain.find(keysym);
      const KeyCode keycode = layout_key != plain.end() ? layout_key->second : carried_.at(keysym);
      if (layout_key == plain.end()) typed.insert(keycode);
      key(keycode, true);
      key(keycode, false);
    }
    XSync(x_, False);
    const auto now = Clock::now();
    for (KeyCode keycode : typed) used_[keycode] = now;
  }
}

void X11Keys::send(std::span<const KeyInput> inputs) {
  std::lock_guard lock(mutex_);
  drain();
  if (x_.lost()) return;
  find_spare();
  std::u32string run;
  Utf16Joiner units;
  auto flush = [&] {
    if (!run.empty()) type(run);
    run.clear();
  };
  for (const KeyInput& input : inputs) {
    if (input.kind == KeyInput::Kind::unit) {
      // A character is typed at its first down record; a surrogate pair is one character.
      if (input.up) continue;
      const auto c = units.add(input.unit);
      if (!c) continue;
      // CR LF is one line break, as Return types it.
      if (*c == U'\n' && !run.empty() && run.back() == U'\r') continue;
      run.push_back(*c);
      continue;
    }
    flush();
    if (const KeyCode keycode = keycode_of(input.vk)) {
      key(keycode, !input.up);
      XFlush(x_);
    }
  }
  flush();
  XSync(x_, False);
  drain();
  if (!remapped_.empty()) {
    restore_at_ = Clock::now() + kRestoreAfter;
    wake_.notify_all();
  }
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
