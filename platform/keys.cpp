#include "platform/keys.hpp"

#include <stdexcept>
#include <utility>

#include "common/text.hpp"

namespace kivo::platform {
namespace {

struct Named {
  VirtualKey vk;
  const char* name;
};

// The name a key event carries, per virtual key. Keypad keys carry the names of the main
// keys they repeat, so "ctrl+1" also matches the keypad 1.
constexpr Named kEventNames[] = {
    {8, "backspace"}, {9, "tab"}, {12, "clear"}, {13, "enter"}, {19, "pause"},
    {20, "caps lock"}, {27, "esc"}, {32, "space"}, {33, "page up"}, {34, "page down"},
    {35, "end"}, {36, "home"}, {37, "left"}, {38, "up"}, {39, "right"}, {40, "down"},
    {44, "print screen"}, {45, "insert"}, {46, "delete"}, {47, "help"},
    {48, "0"}, {49, "1"}, {50, "2"}, {51, "3"}, {52, "4"}, {53, "5"}, {54, "6"},
    {55, "7"}, {56, "8"}, {57, "9"},
    {65, "a"}, {66, "b"}, {67, "c"}, {68, "d"}, {69, "e"}, {70, "f"}, {71, "g"},
    {72, "h"}, {73, "i"}, {74, "j"}, {75, "k"}, {76, "l"}, {77, "m"}, {78, "n"},
    {79, "o"}, {80, "p"}, {81, "q"}, {82, "r"}, {83, "s"}, {84, "t"}, {85, "u"},
    {86, "v"}, {87, "w"}, {88, "x"}, {89, "y"}, {90, "z"},
    {91, "left windows"}, {92, "right windows"}, {93, "menu"},
    {96, "0"}, {97, "1"}, {98, "2"}, {99, "3"}, {100, "4"}, {101, "5"}, {102, "6"},
    {103, "7"}, {104, "8"}, {105, "9"}, {106, "*"}, {107, "+"}, {108, "separator"},
    {109, "-"}, {110, "decimal"}, {111, "/"},
    {112, "f1"}, {113, "f2"}, {114, "f3"}, {115, "f4"}, {116, "f5"}, {117, "f6"},
    {118, "f7"}, {119, "f8"}, {120, "f9"}, {121, "f10"}, {122, "f11"}, {123, "f12"},
    {124, "f13"}, {125, "f14"}, {126, "f15"}, {127, "f16"}, {128, "f17"}, {129, "f18"},
    {130, "f19"}, {131, "f20"}, {132, "f21"}, {133, "f22"}, {134, "f23"}, {135, "f24"},
    {144, "num lock"}, {145, "scroll lock"},
    {160, "shift"}, {161, "right shift"}, {162, "ctrl"}, {163, "right ctrl"},
    {164, "alt"}, {165, "right alt"},
    {173, "volume mute"}, {174, "volume down"}, {175, "volume up"},
    {176, "next track"}, {177, "previous track"}, {178, "stop media"},
    {179, "play/pause media"},
    {186, ";"}, {187, "="}, {188, ","}, {189, "-"}, {190, "."}, {191, "/"}, {192, "`"},
    {219, "["}, {220, "\\"}, {221, "]"}, {222, "'"}, {226, "<"},
};

struct Alias {
  const char* name;
  std::initializer_list<VirtualKey> keys;
};

// Names that stand for more than one key, or for a key under another name. Either side's
// key counts for "ctrl", "windows", "alt" and "shift"; the left one is the one sent.
const Alias kAliases[] = {
    {"ctrl", {162, 163}},     {"control", {162, 163}},  {"left ctrl", {162}},
    {"windows", {91, 92}},    {"win", {91, 92}},        {"cmd", {91, 92}},
    {"left windows", {91}},   {"alt", {164, 165}},      {"left alt", {164}},
    {"right alt", {165}},     {"alt gr", {165}},        {"altgr", {165}},
    {"shift", {160, 161}},    {"left shift", {160}},    {"escape", {27}},
    {"return", {13}},         {"del", {46}},            {"plus", {187}},
};

}  // namespace

std::vector<VirtualKey> keys_named(std::string_view name) {
  const std::string wanted = to_lower(trim(name));
  for (const Alias& alias : kAliases)
    if (wanted == alias.name) return alias.keys;
  std::vector<VirtualKey> keys;
  for (const Named& key : kEventNames)
    if (wanted == key.name) keys.push_back(key.vk);
  return keys;
}

std::string key_name(VirtualKey vk) {
  for (const Named& key : kEventNames)
    if (key.vk == vk) return key.name;
  return "unknown";
}

std::vector<std::vector<VirtualKey>> parse_chord(std::string_view chord) {
  std::vector<std::vector<VirtualKey>> parts;
  std::string_view rest = chord;
  for (;;) {
    // A "+" right after another "+" (or at the start) is the plus key itself: "ctrl++".
    std::size_t plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    std::vector<VirtualKey> keys = part == "+" ? keys_named("plus") : keys_named(part);
    if (keys.empty())
      throw std::invalid_argument("không hiểu phím \"" + std::string(trim(part)) + "\" trong \"" +
                                  std::string(chord) + "\"");
    parts.push_back(std::move(keys));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  return parts;
}

std::optional<char32_t> Utf16Joiner::add(char16_t unit) {
  const char16_t high = std::exchange(high_, 0);
  if (unit >= 0xD800 && unit < 0xDC00) {
    high_ = unit;
    return std::nullopt;
  }
  if (unit >= 0xDC00 && unit < 0xE000) {
    if (!high) return std::nullopt;
    return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
  }
  return unit;
}

void KeySender::send_chord(std::string_view chord) {
  const auto parts = parse_chord(chord);
  std::vector<KeyInput> inputs;
  for (const auto& keys : parts) inputs.push_back({KeyInput::Kind::key, false, keys.front(), 0});
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    inputs.push_back({KeyInput::Kind::key, true, it->front(), 0});
  send(inputs);
}

bool KeySender::is_held(std::string_view group) {
  for (VirtualKey vk : keys_named(group))
    if (is_down(vk)) return true;
  return false;
}

}  // namespace kivo::platform
