// JSON reading and the one writer for every layout the program writes.
//
// Values are nlohmann's ordered_json, so members keep the order in which they were read
// or added: a file the program rewrites keeps unknown members in place, and new ones go
// to the end.
//
// The writer's output matches what the files have always held, byte for byte: the
// escapes JSON requires and nothing more (\" \\ \n \r \t \b \f, other controls as
// \u00XX, "/" left alone), integers as integers, other numbers in their shortest
// round-trip form with at least one digit after the point (12.0, 0.1, 1e-07, 1e+16),
// empty containers as {} and [], and no line break at the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::json {

using Json = nlohmann::ordered_json;

// How a value is laid out.
struct Layout {
  // Below 0: everything on one line, members and elements separated by ", " and names
  // followed by ": ". 0 or more: one member or element a line, indented by this many
  // blanks per level of nesting, names followed by ": ".
  int indent = -1;
  // Write every character outside ASCII (and DEL) as \uXXXX, with a surrogate pair above
  // U+FFFF; otherwise such characters are written as they are.
  bool ascii = false;
};

// JSON Lines records, command-line results: one line, non-ASCII as is.
inline constexpr Layout one_line{-1, false};
// One line with ASCII escapes (the model status file, report bodies).
inline constexpr Layout one_line_ascii{-1, true};
// The configuration file.
inline constexpr Layout indent2{2, false};
// The learning state files.
inline constexpr Layout indent1{1, false};

// The text of `value` in `layout`. A string holding bytes that are not UTF-8 has each of
// them written as U+FFFD, so the output is always valid JSON in UTF-8; a number that is
// not finite (JSON has none) is written as null.
std::string dump(const Json& value, Layout layout = one_line);

// A number written as the writer writes floats: shortest round-trip digits, at least one
// digit after the point, exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16").
std::string format_float(double value);

// `value` rounded to `decimals` digits after the point, to the nearest double of the
// correctly rounded decimal (ties to even on the exact binary value): 2.675 gives 2.67,
// 0.125 gives 0.12, as records have always been rounded.
double round_to(double value, int decimals);

// A text that is not valid JSON. The message names the source and the position:
// "<source>: line L, column C: <reason>". Columns count characters from 1.
struct ParseError : std::runtime_error {
  ParseError(const std::string& message, std::size_t line, std::size_t column, std::size_t byte)
      : std::runtime_error(message), line(line), column(column), byte(byte) {}
  std::size_t line;
  std::size_t column;
  std::size_t byte;  // offset of the offending byte from the start, from 0
};

// Parses a whole text (a UTF-8 byte-order mark at the start is accepted): one value and
// nothing after it but blanks, nested at most 512 levels deep. `source` names the text in
// error messages, usually the file it came from.
Json parse(std::string_view text, std::string_view source);
// The value, or nothing when the text is not valid JSON.
std::optional<Json> try_parse(std::string_view text);

// Reads and parses a file. A file that cannot be read throws kivo::FileError, one that is
// not JSON throws ParseError; both messages name the file.
Json read_file(const std::filesystem::path& path);

}  // namespace kivo::json
