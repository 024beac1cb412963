#include "common/scrub.hpp"

#include <algorithm>
#include <cctype>

namespace kivo::scrub {

namespace {

using Allowed = bool (*)(char);

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool key_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool slack_char(char c) { return ascii_alnum(c) || c == '-'; }
bool capital_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The characters of an HTTP credential (RFC 6750's b64token).
bool token_char(char c) { return ascii_alnum(c) || std::string_view("-._~+/=").find(c) != std::string_view::npos; }
// Characters that end a query parameter's value.
bool value_char(char c) { return std::string_view("&#\"' \t\r\n<>").find(c) == std::string_view::npos; }
// Characters that may go on a file name, so that "/root" is not the start of "/rootfs".
bool name_char(char c) {
  return ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80 || std::string_view("._-~").find(c) != std::string_view::npos;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::size_t run(std::string_view text, std::size_t from, Allowed allowed) {
  std::size_t i = from;
  while (i < text.size() && allowed(text[i])) ++i;
  return i - from;
}

// A prefix and the run after it: `min` or more characters, at most `max` of them taken
// (0: all); `dotted` takes the ".part"s that follow too.
struct Shape {
  std::string_view prefix;
  Allowed allowed;
  std::size_t min, max;
  bool dotted;
};

constexpr Shape shapes[] = {
    {"hf_", ascii_alnum, 20, 0, false},   {"ghp_", ascii_alnum, 20, 0, false}, {"gho_", ascii_alnum, 20, 0, false},
    {"ghu_", ascii_alnum, 20, 0, false},  {"ghs_", ascii_alnum, 20, 0, false}, {"ghr_", ascii_alnum, 20, 0, false},
    {"xoxa-", slack_char, 10, 0, false},  {"xoxb-", slack_char, 10, 0, false}, {"xoxp-", slack_char, 10, 0, false},
    {"xoxr-", slack_char, 10, 0, false},  {"xoxs-", slack_char, 10, 0, false}, {"eyJ", key_char, 20, 0, true},
    {"AKIA", capital_or_digit, 16, 16, false},
};

// The length of the key that starts at `text`, 0 when none does.
std::size_t key_length(std::string_view text) {
  if (text.starts_with("sk-")) {
    const std::size_t body = run(text, 3, key_char);
    const std::string_view day = text.substr(3, body);
    // The AI service's own form: a lower-case word and a hyphen after "sk-", then more.
    std::size_t word = 0;
    while (word < day.size() && day[word] >= 'a' && day[word] <= 'z') ++word;
    if ((word > 0 && word + 1 < day.size() && day[word] == '-') || body >= 10) return 3 + body;
    return 0;
  }
  for (const Shape& s : shapes) {
    if (!text.starts_with(s.prefix)) continue;
    std::size_t body = run(text, s.prefix.size(), s.allowed);
    if (s.max) body = std::min(body, s.max);
    std::size_t length = s.prefix.size() + body, parts = 0;
    while (s.dotted && length < text.size() && text[length] == '.') {
      const std::size_t part = run(text, length + 1, s.allowed);
      if (part == 0) break;
      length += 1 + part;
      ++parts;
    }
    // A short first part still begins a token when the payload and signature follow it.
    return body >= s.min || parts >= 2 ? length : 0;
  }
  return 0;
}

}  // namespace

std::string keys(std::string_view text, std::string_view mask) {
  static constexpr std::pair<std::string_view, std::size_t> schemes[] = {{"Bearer ", 10}, {"Token ", 16}};
  static constexpr std::string_view parameters[] = {"api_key=", "apikey=", "access_token=", "token=", "key="};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const bool word_start = i == 0 || !ascii_alnum(text[i - 1]);
    bool done = false;
    if (word_start) {
      for (const auto& [scheme, min] : schemes) {
        if (!rest.starts_with(scheme)) continue;
        const std::size_t credential = run(rest, scheme.size(), token_char);
        if (credential < min) continue;
        out += scheme;
        out += mask;
        i += scheme.size() + credential;
        done = true;
        break;
      }
    }
    if (!done && (rest[0] == '?' || rest[0] == '&')) {
      for (std::string_view name : parameters) {
        if (!starts_with_nocase(rest.substr(1), name)) continue;
        const std::size_t value = run(rest, 1 + name.size(), value_char);
        if (value == 0) continue;
        out += rest.substr(0, 1 + name.size());
        out += mask;
        i += 1 + name.size() + value;
        done = true;
        break;
      }
    }
    if (!done && word_start) {
      if (const std::size_t length = key_length(rest)) {
        out += mask;
        i += length;
        done = true;
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

std::string exact(std::string_view text, std::string_view secret, std::string_view mask) {
  std::string out(text);
  if (secret.size() < 8) return out;
  for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += mask.size())
    out.replace(at, secret.size(), mask);
  return out;
}

std::string user_paths(std::string_view text, const std::vector<std::string>& folders, std::string_view mask) {
  std::vector<std::string> whole;
  for (std::string folder : folders) {
    while (folder.ends_with('/')) folder.pop_back();
    if (!folder.empty()) whole.push_back(std::move(folder));
  }
  whole.emplace_back("/root");
  // The longest first: a user folder inside the home goes whole, not as the home and a rest.
  std::stable_sort(whole.begin(), whole.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // X:\Users\<name>: the component after "\Users\" up to the next backslash (or the end).
    if (rest.size() >= 9 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' && rest[2] == '\\' &&
        starts_with_nocase(rest.substr(3), "users") && rest[8] == '\\') {
      out.append(rest.substr(0, 9));
      out += mask;
      const std::size_t end = text.find('\\', i + 9);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    // /home/<name>: the same on this platform, up to the next slash (or the end).
    if (rest.starts_with("/home/") && rest.size() > 6 && rest[6] != '/') {
      out += "/home/";
      out += mask;
      const std::size_t end = text.find('/', i + 6);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    const bool path_start = i == 0 || !(name_char(text[i - 1]) || text[i - 1] == '/');
    bool done = false;
    for (const std::string& folder : whole) {
      if (!path_start || !rest.starts_with(folder) || (rest.size() > folder.size() && name_char(rest[folder.size()])))
        continue;
      out += mask;
      i += folder.size();
      done = true;
      break;
    }
    if (!done) out += text[i++];
  }
  return out;
}

}  // namespace kivo::scrub
