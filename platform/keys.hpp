// Keys by name, and synthetic key input into whatever application has the focus.
//
// Keys are named as the configuration names them ("ctrl", "left ctrl", "windows", "alt",
// "right alt", "alt gr", "shift", "space", "f8", "esc", letters, digits, …) and identified
// inside the program by Windows virtual-key codes, which every back end translates into
// its own key codes. A name may stand for several keys: "ctrl" is either Ctrl key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

using VirtualKey = std::uint16_t;

// The virtual keys a name stands for, the one to send first; empty for an unknown name.
// Names are compared in lower case, surrounding blanks ignored; "win" means "windows".
std::vector<VirtualKey> keys_named(std::string_view name);
// The name a key event of `vk` carries ("ctrl" for the left Ctrl key, "right ctrl" for
// the right one, "a" for A); "unknown" for a key without a name.
std::string key_name(VirtualKey vk);

// A chord such as "ctrl+shift+v": its parts in order, each the keys its name stands for.
// Throws std::invalid_argument naming the part that is not a key.
std::vector<std::vector<VirtualKey>> parse_chord(std::string_view chord);

// One synthetic key event: a virtual key going down or up, or one UTF-16 code unit of
// a character going down or up (a character outside the Basic Multilingual Plane comes
// as its two surrogates, each down and up, as the Windows input records carry it).
struct KeyInput {
  enum class Kind { key, unit };
  Kind kind = Kind::key;
  bool up = false;
  VirtualKey vk = 0;
  char16_t unit = 0;
  bool operator==(const KeyInput&) const = default;
};

// Joins the UTF-16 code units of key inputs into characters as they come: the character
// once it is whole; nothing for a high surrogate (kept for the next unit) or for a low
// surrogate that has none before it.
class Utf16Joiner {
 public:
  std::optional<char32_t> add(char16_t unit);

 private:
  char16_t high_ = 0;
};

class KeySender {
 public:
  virtual ~KeySender() = default;
  // Sends the events in order, as one batch: as close together as the system allows, so
  // that no key of the user falls between them.
  virtual void send(std::span<const KeyInput> inputs) = 0;
  // Whether the key is down now (the keyboard's asynchronous state).
  virtual bool is_down(VirtualKey vk) = 0;

  // Presses the chord's keys in order and releases them in reverse order, in one batch.
  // Throws std::invalid_argument for a chord that cannot be parsed.
  void send_chord(std::string_view chord);
  // Whether any key of a group ("ctrl", "alt", "shift", "windows": any name) is down now.
  bool is_held(std::string_view group);
};

}  // namespace kivo::platform
