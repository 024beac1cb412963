// Display texts and the interface language.
//
// Every text the program shows comes from one flat JSON table per language,
// ui/lang/<code>.json in the program folder: member name = text key ("toast.mic"), value
// = text, "{name}" a placeholder filled at lookup, "{{" and "}}" literal braces; members
// whose name begins with "_" are notes. A language's table is the English one with that
// language's texts laid over it, read once per process.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kivo::ngon_ngu {

inline constexpr std::string_view APP_NAME = "KiVo";
// Supported interface languages, in the order the settings page offers them.
inline constexpr std::array<std::string_view, 2> HO_TRO = {"en", "vi"};

using Bang = std::map<std::string, std::string, std::less<>>;
// Named values of a lookup.
using GiaTri = std::map<std::string, std::string, std::less<>>;

// The two-letter code of the system's display language: from LC_ALL, LC_MESSAGES, LANG
// (the first that is set and not empty), the part before "_", "." or "@", lower-cased;
// "C", "POSIX" and nothing at all give "en".
std::string ngon_ngu_windows();

// The interface language a configuration asks for: its `ngon_ngu_giao_dien` when that is
// supported, else the system's language when supported, else "en".
std::string ngon_ngu_giao_dien(const json::Json& ch);

// The merged table of a language. A file that is missing, unreadable, not UTF-8 JSON or
// not an object contributes nothing, as does a code that is not a plain name.
const Bang& bang(std::string_view code);

// Sets the current language and returns it: a code is taken as it is, a configuration
// gives ngon_ngu_giao_dien() of it.
std::string dat(std::string_view code);
std::string dat(const json::Json& ch);
// (A JSON value can be made from a string: these keep a code a code.)
inline std::string dat(const std::string& code) { return dat(std::string_view(code)); }
inline std::string dat(const char* code) { return dat(std::string_view(code)); }

// The current language; on first use it is set from the user's cau-hinh.json (an
// unreadable file counts as an empty configuration).
std::string hien_tai();

// The text of `key` in the current language, else in English, else the key itself, with
// its placeholders filled from `values` and `app` = APP_NAME unless given. A text that
// cannot be filled (a missing value, a stray brace) is returned as stored. Never throws.
std::string t(std::string_view key, const GiaTri& values = {});

// Forgets the tables read so far and the current language, as a new process would start
// (tests and tools that change the program folder).
void quen_bang();

}  // namespace kivo::ngon_ngu
