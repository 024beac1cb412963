// The system clipboard, format by format.
//
// A format is a number the system gives it: on Windows a clipboard format (13 for
// Unicode text, registered formats from 0xC000), on X11 the atom of a target of the
// CLIPBOARD selection. Each back end also says which format holds Unicode text and how,
// which formats cannot be copied as bytes, and how text is marked as temporary so that
// clipboard histories leave it out.
//
// Usage follows the Windows clipboard: open, then read or write, then close. Writes made
// while the clipboard is open replace its content when it is closed. All calls may come
// from any thread; one opening belongs to one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

using Format = std::uint32_t;

// Windows' numbers, used by the Windows back end and by the fake clipboard that behaves
// like it: Unicode text, and the formats whose data are graphics handles or owner-drawn
// (not memory blocks, so they cannot be copied as bytes). On X11 the text format is
// UTF8_STRING and the selection protocol's own targets play the second part.
inline constexpr Format CF_UNICODETEXT = 13;
inline constexpr std::array<Format, 8> CF_BO_QUA = {2, 3, 9, 14, 128, 130, 131, 142};

// How the text format stores text.
enum class TextEncoding {
  utf16le_nul,  // UTF-16 little-endian, ended by a NUL code unit (Windows)
  utf8,         // UTF-8 bytes as they are (X11's UTF8_STRING)
};

// Text in the bytes of the text format, and back: UTF-8 in and out. Decoding stops at the
// first NUL and drops what does not decode.
std::string encode_text(TextEncoding encoding, std::string_view utf8);
std::string decode_text(TextEncoding encoding, std::string_view bytes);

// A format set beside temporary text, by name, with its bytes.
struct ClipboardMarker {
  std::string name;
  std::string bytes;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // What this system calls things.
  virtual Format text_format() = 0;
  virtual TextEncoding text_encoding() = 0;
  // False for formats whose data are not bytes (graphics handles, owner-drawn data, the
  // selection protocol's own targets); such formats are never copied.
  virtual bool copyable(Format format) = 0;
  virtual std::vector<ClipboardMarker> temporary_markers() = 0;

  // One attempt to open the clipboard; false when it is held and the caller should try
  // again. `answer_wait` bounds every wait for the program that holds the content while
  // this opening reads from it (X11 has no clipboard lock: a holder that does not answer
  // in time makes the read fail instead).
  virtual bool open(std::chrono::milliseconds answer_wait) = 0;
  // Ends the opening; what was written replaces the clipboard's content now.
  virtual void close() = 0;

  // Read while open. The formats in the clipboard's order, or absent when the holder did
  // not tell them. A format's bytes, or absent when it is not there or cannot be had.
  virtual std::optional<std::vector<Format>> formats() = 0;
  virtual std::optional<std::string> get(Format format) = 0;

  // Write while open. empty() clears what is there; set() adds (or replaces) a format,
  // false when the system refuses it. register_format() gives the format of a name
  // (the same number for the same name), 0 when it cannot.
  virtual bool empty() = 0;
  virtual bool set(Format format, std::string_view bytes) = 0;
  virtual Format register_format(std::string_view name) = 0;

  // A number that changes whenever the clipboard's content changes, by this program or
  // any other.
  virtual std::uint64_t sequence() = 0;

  // Before the program ends on purpose: content that lives only in this process (X11
  // serves the clipboard from its owner) is handed to a clipboard manager, when one runs,
  // waiting about a second at most. Does nothing where the system keeps the content.
  // Back ends that need it also do it when the facility is destroyed, as it is when the
  // program returns from main or calls exit().
  virtual void hand_over() = 0;
};

}  // namespace kivo::platform
