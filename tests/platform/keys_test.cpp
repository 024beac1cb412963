// Key names, chords, the dispatch of key events to hooks, watches and chords, and the
// rule that tells this program's own XTest keys from the user's.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "platform/keyboard_watch.hpp"
#include "platform/keys.hpp"
#include "platform/linux/own_keys.hpp"
#include "platform/linux/x11_keymap.hpp"

namespace kivo::platform {
namespace {

using Keys = std::vector<VirtualKey>;

TEST(KeyNames, NamesStandForTheirKeys) {
  const std::pair<const char*, Keys> cases[] = {
      {"ctrl", {162, 163}},  {" Ctrl ", {162, 163}}, {"left ctrl", {162}},  {"right ctrl", {163}},
      {"windows", {91, 92}}, {"win", {91, 92}},       {"alt", {164, 165}},   {"right alt", {165}},
      {"alt gr", {165}},     {"shift", {160, 161}},   {"space", {32}},       {"f8", {119}},
      {"esc", {27}},         {"z", {90}},             {"1", {49, 97}},       {"nope", {}},
  };
  for (const auto& [name, keys] : cases) EXPECT_EQ(keys_named(name), keys) << name;
}

TEST(KeyNames, EventsCarryTheConfigurationsNames) {
  const std::pair<VirtualKey, const char*> cases[] = {
      {162, "ctrl"}, {163, "right ctrl"}, {91, "left windows"}, {164, "alt"},
      {165, "right alt"}, {160, "shift"}, {32, "space"}, {119, "f8"}, {27, "esc"},
      {65, "a"}, {0, "unknown"}, {232, "unknown"},
  };
  for (const auto& [vk, name] : cases) EXPECT_EQ(key_name(vk), name) << vk;
}

TEST(KeyNames, ChordsParseIntoTheirParts) {
  EXPECT_EQ(parse_chord("ctrl+shift+v"), (std::vector<Keys>{{162, 163}, {160, 161}, {86}}));
  EXPECT_EQ(parse_chord("alt + shift + z"), (std::vector<Keys>{{164, 165}, {160, 161}, {90}}));
  EXPECT_EQ(parse_chord("ctrl++"), (std::vector<Keys>{{162, 163}, {187}}));
  for (const char* bad : {"", "ctrl+", "ctrl+nope", "shift+ +v"})
    EXPECT_THROW(parse_chord(bad), std::invalid_argument) << bad;
}

TEST(KeySender, ChordsGoDownInOrderAndUpInReverse) {
  FakeKeys keys;
  keys.send_chord("ctrl+shift+v");
  using K = KeyInput;
  const std::vector<K> expected = {{K::Kind::key, false, 162, 0}, {K::Kind::key, false, 160, 0},
                                   {K::Kind::key, false, 86, 0},  {K::Kind::key, true, 86, 0},
                                   {K::Kind::key, true, 160, 0},  {K::Kind::key, true, 162, 0}};
  ASSERT_EQ(keys.batches().size(), 1u);
  EXPECT_EQ(keys.batches()[0], expected);
  EXPECT_THROW(keys.send_chord("ctrl+nope"), std::invalid_argument);
  keys.hold(163);
  EXPECT_TRUE(keys.is_held("ctrl"));
  EXPECT_FALSE(keys.is_held("alt"));
}

struct Recorder {
  KeyDispatch dispatch;
  std::vector<std::string> fired;
  std::vector<KeyEvent> seen;
  Recorder() {
    dispatch.hook([this](const KeyEvent& e) { seen.push_back(e); });
    dispatch.add_hotkey("alt+shift+z", [this] { fired.push_back("alt+shift+z"); });
    dispatch.add_hotkey("f8", [this] { fired.push_back("f8"); });
    dispatch.on_press("esc", [this] { fired.push_back("esc"); });
  }
  void key(bool down, const char* name, int scan = 30) {
    const VirtualKey vk = keys_named(name).at(0);
    dispatch.deliver({down, key_name(vk), scan, vk});
  }
};

TEST(KeyDispatch, ChordFiresOnItsLastKeyWithNoOtherModifier) {
  Recorder r;
  r.key(true, "alt");
  r.key(true, "shift");
  r.key(true, "z");
  r.key(true, "z");  // a repeat of a held key fires nothing more
  r.key(false, "z");
  r.key(false, "shift");
  r.key(false, "alt");
  EXPECT_EQ(r.fired, std::vector<std::string>{"alt+shift+z"});

  r.fired.clear();
  r.key(true, "ctrl");  // another modifier held: not the chord
  r.key(true, "alt");
  r.key(true, "shift");
  r.key(true, "z");
  EXPECT_TRUE(r.fired.empty());
  for (const char* k : {"z", "shift", "alt", "ctrl"}) r.key(false, k);

  r.key(true, "z");  // the last key first, then the others: not the chord
  r.key(true, "alt");
  r.key(true, "shift");
  EXPECT_TRUE(r.fired.empty());
  for (const char* k : {"shift", "alt", "z"}) r.key(false, k);

  r.key(true, "esc");
  r.key(false, "esc");
  r.key(true, "f8");
  EXPECT_EQ(r.fired, (std::vector<std::string>{"esc", "f8"}));
  EXPECT_EQ(r.seen.size(), 24u);  // the hook saw every event, repeats included
}

TEST(KeyDispatch, OwnKeysReachHooksOnlyAndDoNotCountAsHeld) {
  Recorder r;
  r.key(true, "alt", -1);
  r.key(true, "shift", -1);
  r.key(true, "z", -1);
  r.key(true, "esc", -1);
  EXPECT_TRUE(r.fired.empty());
  EXPECT_EQ(r.seen.size(), 4u);
  // The user's Alt, while our own Alt release went by, still counts as held.
  r.key(true, "alt");
  r.key(false, "alt", -1);
  r.key(true, "shift");
  r.key(true, "z");
  EXPECT_EQ(r.fired, std::vector<std::string>{"alt+shift+z"});
  r.dispatch.remove_all();
  EXPECT_TRUE(r.dispatch.empty());
  EXPECT_THROW(r.dispatch.add_hotkey("alt+nope", [] {}), std::invalid_argument);
  EXPECT_THROW(r.dispatch.on_press("nope", [] {}), std::invalid_argument);
}

TEST(OwnKeys, AnXTestEventIsOursOnlyWhenRecordedJustBefore) {
  using x11::OwnKeys;
  OwnKeys keys;
  const auto t0 = OwnKeys::Clock::now();
  using std::chrono::milliseconds;
  keys.record(38, true, t0);
  keys.record(38, false, t0);
  EXPECT_FALSE(keys.claim(38, false, t0 - milliseconds(1)));  // seen before it was sent
  EXPECT_FALSE(keys.claim(39, true, t0 + milliseconds(1)));   // another key
  EXPECT_TRUE(keys.claim(38, true, t0 + milliseconds(5)));
  EXPECT_FALSE(keys.claim(38, true, t0 + milliseconds(5)));   // each record once
  EXPECT_FALSE(keys.claim(38, false, t0 + x11::kOwnKeyWindow + milliseconds(1)));  // too late
  keys.record(40, true, t0 + milliseconds(300));
  EXPECT_TRUE(keys.claim(40, true, t0 + milliseconds(310)));
}

TEST(X11Keymap, CharactersTypeThroughTheirKeysyms) {
  using x11::char_keysym;
  EXPECT_EQ(char_keysym(U'a'), 0x61u);
  EXPECT_EQ(char_keysym(U'~'), 0x7Eu);
  EXPECT_EQ(char_keysym(U'é'), 0xE9u);
  EXPECT_EQ(char_keysym(U'ạ'), 0x01001EA1u);
  EXPECT_EQ(char_keysym(U'😀'), 0x0101F600u);
  EXPECT_EQ(char_keysym(U'\n'), 0xFF0Du);  // Return
  EXPECT_EQ(x11::keysym_char(0x01001EA1), U'ạ');
  for (VirtualKey vk : {8, 13, 27, 32, 65, 90, 48, 112, 119, 162, 91, 165})
    EXPECT_EQ(x11::key_of(x11::keysym_of(vk)), vk) << vk;
}

}  // namespace
}  // namespace kivo::platform
