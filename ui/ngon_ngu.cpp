/*
 * Turns text keys into display texts in the chosen language. t asks hien_tai for the language
 * code, which is taken from the configuration or the system and then remembered, and bang for that
 * language's table, which is read from JSON files and cached. The code and the tables have a mutex
 * each, and no function here locks one while holding the other. quen_bang drops both, so the next
 * lookup decides and reads again.
 */
#include "ui/ngon_ngu.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo::ngon_ngu {

namespace {

bool supported(std::string_view code) { return std::find(HO_TRO.begin(), HO_TRO.end(), code) != HO_TRO.end(); }

// A code names a file of the language folder; anything but a plain name would let a
// caller reach files outside it.
bool plain_code(std::string_view code) {
  return !code.empty() && code.size() <= 32 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The texts of one language file; nothing when it cannot be used.
Bang read_table(std::string_view code) {
  Bang out;
  if (!plain_code(code)) return out;
  try {
    const std::string text = read_file(noi_luu::GOC() / "ui" / "lang" / (std::string(code) + ".json"));
    if (!is_valid_utf8(text)) return out;
    const json::Json doc = json::parse(text, code);
    if (!doc.is_object()) return out;
    for (const auto& [key, value] : doc.items())
      if (!key.starts_with('_') && value.is_string()) out[key] = value.get<std::string>();
  } catch (const std::exception&) {
    // Entries read before the failure are dropped too, so no half-read table is returned.
    out.clear();
  }
  return out;
}

std::mutex tables_lock;
std::map<std::string, Bang, std::less<>> tables;

std::mutex current_lock;
std::optional<std::string> current;

// `text` with its placeholders filled, or absent when it cannot be filled.
std::optional<std::string> fill(std::string_view text, const GiaTri& values) {
  // With n = 3, "{n} of {{x}}" becomes "3 of {x}". A lone brace, a nested one as in "{a{b}", or an
  // unknown name gives up on the whole text rather than filling part of it.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') return std::nullopt;
    const auto found = values.find(text.substr(i + 1, close - i - 1));
    if (found == values.end()) return std::nullopt;
    out += found->second;
    i = close;
  }
  return out;
}

}  // namespace

// The first of the three variables that is set and not empty decides, even if a later one names
// another language. The part before "_", "." or "@" is kept: "vi_VN.UTF-8" gives "vi", while
// "C.UTF-8" gives "c" and so "en".
std::string ngon_ngu_windows() {
  std::string_view name;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      name = value;
      break;
    }
  }
  const std::string code = to_lower(name.substr(0, name.find_first_of("_.@")));
  if (code.empty() || code == "c" || code == "posix") return "en";
  return code;
}

std::string ngon_ngu_giao_dien(const json::Json& ch) {
  const std::string setting = noi_luu::ngon_ngu_giao_dien(ch);
  if (supported(setting)) return setting;
  const std::string system = ngon_ngu_windows();
  return supported(system) ? system : "en";
}

const Bang& bang(std::string_view code) {
  // The lock is held while the files are read, so two threads do not load one language twice.
  // English goes in first and the language's own texts replace it, so a missing file yields plain
  // English. Insertion does not move a map's nodes, so a returned reference holds until quen_bang
  // clears the map.
  std::lock_guard guard(tables_lock);
  if (const auto found = tables.find(code); found != tables.end()) return found->second;
  Bang merged = read_table("en");
  if (code != "en")
    for (auto& [key, text] : read_table(code)) merged[key] = std::move(text);
  return tables.emplace(std::string(code), std::move(merged)).first->second;
}

std::string dat(std::string_view code) {
  std::lock_guard guard(current_lock);
  current = std::string(code);
  return *current;
}

std::string dat(const json::Json& ch) { return dat(ngon_ngu_giao_dien(ch)); }

std::string hien_tai() {
  {
    // This lock must be released before dat below, which takes the same non-recursive mutex.
    std::lock_guard guard(current_lock);
    if (current) return *current;
  }
  json::Json ch = json::Json::object();
  try {
    ch = noi_luu::doc_cau_hinh();
  } catch (const std::exception&) {
    // Follow the system, as for an empty configuration.
  }
  return dat(ch);
}

std::string t(std::string_view key, const GiaTri& values) {
  try {
    const Bang& table = bang(hien_tai());
    auto found = table.find(key);
    std::string text;
    if (found != table.end()) {
      text = found->second;
    } else {
      const Bang& english = bang("en");
      found = english.find(key);
      text = found != english.end() ? found->second : std::string(key);
    }
    GiaTri all = values;
    // try_emplace leaves a caller's own "app" value in place. If filling fails, the text is
    // returned with its placeholders as written.
    all.try_emplace("app", APP_NAME);
    return fill(text, all).value_or(text);
  } catch (const std::exception&) {
    return std::string(key);
  }
}

void quen_bang() {
  {
    std::lock_guard guard(tables_lock);
    tables.clear();
  }
  std::lock_guard guard(current_lock);
  current.reset();
}

}  // namespace kivo::ngon_ngu
