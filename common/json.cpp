#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kivo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Appends an ASCII character, escaped when JSON requires it. In ASCII mode DEL is escaped
// too, as the files have always had it.
void append_ascii(std::string& out, char c, bool ascii) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || (ascii && u == 0x7F))
    append_u_escape(out, u);
  else
    out += c;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void append_string(std::string& out, const std::string& s, bool ascii) {
  out += '"';
  if (all_ascii(s) || (!ascii && is_valid_utf8(s))) {
    // The common case: no decoding, non-ASCII bytes are copied as they are.
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80)
        out += c;
      else
        append_ascii(out, c, ascii);
    }
  } else {
    // Bytes that do not decode become U+FFFD here.
    for (char32_t cp : to_u32(s)) {
      if (cp < 0x80) {
        append_ascii(out, static_cast<char>(cp), ascii);
      } else if (!ascii) {
        out += to_utf8(cp);
      } else if (cp < 0x10000) {
        append_u_escape(out, static_cast<unsigned>(cp));
      } else {
        const unsigned v = static_cast<unsigned>(cp) - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      }
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void dump_value(std::string& out, const Json& v, const Layout& layout, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), layout.ascii);
      return;
    case Json::value_t::binary:
      throw std::invalid_argument("binary values have no JSON text");
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  const bool object = v.is_object();
  if (v.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += layout.indent < 0 ? ", " : ",";
    first = false;
    if (layout.indent >= 0) newline(out, layout.indent, depth + 1);
    if (object) {
      append_string(out, it.key(), layout.ascii);
      out += ": ";
    }
    dump_value(out, *it, layout, depth + 1);
  }
  if (layout.indent >= 0) newline(out, layout.indent, depth);
  out += object ? '}' : ']';
}

// Line and column (both from 1, columns in characters) of the byte at `offset`.
void position_of(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  column = 1;
  for (std::size_t i = line_start; i < end; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
}

// nlohmann's message without its own prefix and position: "syntax error while parsing
// value - unexpected end of input; expected '[', '{', or a literal".
std::string reason_of(const std::string& what) {
  const auto at = what.find("column ");
  if (at != std::string::npos) {
    const auto colon = what.find(": ", at);
    if (colon != std::string::npos) return what.substr(colon + 2);
  }
  const auto bracket = what.find("] ");
  return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// Builds the value as nlohmann's own parser does, but keeps the position of every kind of
// failure (a number too large for a double fails outside nlohmann's parse errors).
struct ErrorCatcher : nlohmann::detail::json_sax_dom_parser<Json> {
  explicit ErrorCatcher(Json& result) : json_sax_dom_parser(result, false) {}
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& /*token*/, const Exception& ex) {
    failed = true;
    position = at;
    message = ex.what();
    return false;
  }
  bool failed = false;
  std::size_t position = 0;
  std::string message;
};

// Deeper than any file the program reads or writes; beyond it a text is refused before it
// is built, as the writer and the value's destructor recurse once a level.
constexpr int kMaxDepth = 512;

// Offset of the bracket that opens level kMaxDepth + 1, if any (strings skipped).
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

[[noreturn]] void fail_at(std::string_view text, std::string_view source, std::size_t offset,
                          const std::string& reason) {
  std::size_t line = 0, column = 0;
  position_of(text, offset, line, column);
  throw ParseError(std::string(source) + ": line " + std::to_string(line) + ", column " +
                       std::to_string(column) + ": " + reason,
                   line, column, offset);
}

}  // namespace

std::string dump(const Json& value, Layout layout) {
  std::string out;
  dump_value(out, value, layout, 0);
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits, in the form "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point

  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int e = point - 1;
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
  out += exp_buf;
  return out;
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  if (decimals < 0) decimals = 0;
  // printf rounds the exact binary value correctly; reading the digits back gives the
  // nearest double to the rounded decimal.
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return std::strtod(text.c_str(), nullptr);
}

Json parse(std::string_view text, std::string_view source) {
  if (const auto at = too_deep_at(text))
    fail_at(text, source, *at, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  Json result;
  ErrorCatcher sax(result);
  if (Json::sax_parse(text.begin(), text.end(), &sax) && !sax.failed) {
    // The reader takes a NUL byte for the end of the text; whatever follows it would be
    // dropped unseen. A NUL cannot be inside a valid value, so any NUL is after it.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) fail_at(text, source, nul, "unexpected NUL byte after the value");
    return result;
  }
  // The position names the last byte read, the one that broke the text (from 1).
  const std::size_t offset = std::min(sax.position > 0 ? sax.position - 1 : 0, text.size());
  fail_at(text, source, offset, drop_invalid_utf8(reason_of(sax.message)));
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse(text, "");
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

Json read_file(const std::filesystem::path& path) {
  return parse(kivo::read_file(path), path.string());
}

}  // namespace kivo::json
