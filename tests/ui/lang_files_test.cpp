// The shipped language files against the keys the program looks up and the named
// values its callers pass.
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <vector>

namespace kivo {
namespace {

namespace fs = std::filesystem;

using Values = std::set<std::string>;

// Every key the program's own code looks up, with the values its callers fill in
// (`app` is always there).
const std::map<std::string, Values> kKeys = {
    {"key.ctrl_win", {}}, {"key.right_alt", {}}, {"key.f8", {}}, {"key.ctrl_shift_space", {}},
    {"style.chat", {}}, {"style.chat_d", {}}, {"style.chat_ex", {}},
    {"style.formal", {}}, {"style.formal_d", {}}, {"style.formal_ex", {}},
    {"style.code", {}}, {"style.code_d", {}}, {"style.code_ex", {}},
    {"style.other", {}}, {"style.other_d", {}}, {"style.other_ex", {}},
    {"toast.mic", {}}, {"toast.heard_nothing", {}}, {"toast.cmd_failed", {}},
    {"toast.admin_window", {}}, {"toast.copied", {}}, {"toast.no_autocorrect", {}},
    {"toast.error", {}}, {"toast.congrats", {"n", "s"}}, {"toast.nothing_yet", {}},
    {"toast.no_ai_last", {}}, {"toast.undo_ai", {}}, {"toast.redo_ai", {}},
    {"toast.fix_saved", {"n"}}, {"toast.mic_switched", {}}, {"toast.learned", {"w"}},
    {"toast.learned_ai", {"w"}}, {"toast.ready", {}}, {"toast.dl_ready", {"keys"}},
    {"toast.nvidia", {}}, {"toast.getting_ready", {"p"}}, {"toast.dl_failed", {}},
    {"toast.starting", {}}, {"toast.ac_on", {}}, {"toast.ac_no_key", {}},
    {"tray.ready", {}}, {"tray.loading", {}}, {"tray.open", {}}, {"tray.fix_last", {}},
    {"tray.update", {"v"}}, {"tray.speedup", {}}, {"tray.ai_long", {}}, {"tray.reload_key", {}},
    {"tray.history", {}}, {"tray.welcome", {}}, {"tray.quit", {}},
    {"overlay.listening", {}}, {"overlay.writing", {}},
    {"fixwin.title", {}}, {"fixwin.hint", {}}, {"common.save", {}},
    {"speed.downloading", {"name", "v", "mb"}}, {"speed.done", {}}, {"speed.failed", {}},
    {"report.ask", {}}, {"running", {}}, {"webview.missing", {}}, {"lang.name", {}},
};

// The placeholder names of a text, or absent when its braces do not pair up.
std::optional<Values> placeholders(const std::string& text) {
  // Walks the text once, moving i past whatever was recognised so that no brace is read twice. A
  // name used twice is held once, and an empty pair gives the empty name, which no entry of kKeys
  // allows.
  Values out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested before the single braces, since a doubled brace is a literal one: "{{literal}} {n}"
    // gives only n. In the other order the first brace would open a name, meet the second and have
    // the text refused.
    if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
      ++i;
    } else if (text[i] == '}') {
      return std::nullopt;
    } else if (text[i] == '{') {
      // Looks for either brace, so a second opening brace before the closing one counts as
      // unpaired: "{a{b}" is refused, not read as the name a{b.
      const std::size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string::npos || text[close] != '}') return std::nullopt;
      out.insert(text.substr(i + 1, close - i - 1));
      i = close;
    }
  }
  return out;
}

TEST(LangFiles, HoldEveryKeyWithKnownPlaceholders) {
  for (const char* code : {"en", "vi"}) {
    SCOPED_TRACE(code);
    const fs::path file = fs::path(KIVO_SOURCE_DIR) / "ui" / "lang" / (std::string(code) + ".json");
    const std::string text = read_file(file);
    ASSERT_TRUE(is_valid_utf8(text));
    const json::Json doc = json::parse(text, file.string());
    ASSERT_TRUE(doc.is_object());
    for (const auto& [key, allowed] : kKeys) {
      // An assertion ends the whole test at the first missing or non-text key, so the reads below
      // and the second loop work on texts alone.
      ASSERT_TRUE(doc.contains(key) && doc[key].is_string()) << key;
      const std::string value = doc[key].get<std::string>();
      EXPECT_FALSE(value.empty()) << key;
      const auto names = placeholders(value);
      ASSERT_TRUE(names) << key << ": " << value;
      for (const auto& name : *names)
        EXPECT_TRUE(name == "app" || allowed.contains(name)) << key << " uses {" << name << "}";
    }
    // The placeholders a caller passes are all used, so no number goes missing.
    for (const auto& [key, allowed] : kKeys) {
      // Dereferenced below without a check: the loop above has already asserted that the braces of
      // these texts pair up.
      const auto used = placeholders(doc[key].get<std::string>());
      // The text of toast.congrats, for one, must use both {n} and {s}. The name app is in none of
      // the sets, so a text may do without it.
      for (const auto& name : allowed) EXPECT_TRUE(used->contains(name)) << key << " lacks {" << name << "}";
    }
    // Runs over the file's own keys, so texts that kKeys does not list are covered too.
    for (const auto& [key, value] : doc.items()) {
      ASSERT_TRUE(value.is_string()) << key;
      // Bar notices must fit the floating bar.
      if (key.starts_with("toast.")) {
        // Counts the code points of the stored text with its placeholders as written: {w} counts
        // as three, however long the word filled in later.
        EXPECT_LE(length_cp(value.get<std::string>()), 48u) << key;
      }
    }
  }
}

// A lookup in the program's sources: the key and the value names its caller passes.
struct Lookup {
  std::string where, key;
  Values values;
};

// Every `t("key", {{"name", …}, …})` (or `t_ui(…)`) with a literal key in the program's
// own folders.
std::vector<Lookup> lookups_in_sources() {
  std::vector<Lookup> out;
  // The cast is needed because isalnum is undefined for negative values, which bytes beyond ASCII
  // have where char is signed.
  const auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const char* folder : {"launcher", "storage", "recognition", "shaping", "delivery", "controller",
                             "learning", "ui", "services", "platform", "common"}) {
    const fs::path root = fs::path(KIVO_SOURCE_DIR) / folder;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      const std::string src = read_file(entry.path());
      for (const std::string_view call : {"t(\"", "t_ui(\""}) {
        for (std::size_t at = src.find(call); at != std::string::npos; at = src.find(call, at + 1)) {
          // The same characters end longer names, as in at("x") or count("x"). A letter, digit or
          // underscore before the match rules those out, while ngon_ngu::t("x") passes because a
          // colon comes before it.
          if (at > 0 && ident(src[at - 1])) continue;
          const std::size_t key_start = at + call.size();
          const std::size_t key_end = src.find('"', key_start);
          Lookup found{entry.path().string(), src.substr(key_start, key_end - key_start), {}};
          std::size_t i = src.find_first_not_of(" \n", key_end + 1);
          if (i != std::string::npos && src[i] == ',') i = src.find_first_not_of(" \n", i + 1);
          // The named values: the first string of each `{"name", …}` inside the outer braces.
          if (i != std::string::npos && src[i] == '{') {
            // In {{"n", a}, {"s", b}} the outer brace brings the depth to 1 and each pair brings
            // it to 2, so the strings right after a brace at depth 2, n and s, are the names. The
            // scan ends when the depth is back to 0.
            int depth = 0;
            for (; i < src.size(); ++i) {
              if (src[i] == '{') {
                ++depth;
              } else if (src[i] == '}') {
                if (--depth == 0) break;
              } else if (src[i] == '"') {
                // Strings are skipped whole, a backslash together with the character after it, so
                // braces and escaped quotes inside a text do not disturb the depth.
                std::size_t close = i + 1;
                while (close < src.size() && src[close] != '"') close += src[close] == '\\' ? 2 : 1;
                if (depth == 2 && src[i - 1] == '{') found.values.insert(src.substr(i + 1, close - i - 1));
                i = close;
              }
            }
          }
          out.push_back(std::move(found));
        }
      }
    }
  }
  return out;
}

TEST(LangFiles, EveryLookupOfTheProgramIsListed) {
  const auto lookups = lookups_in_sources();
  // Without this a wrong source folder would yield no lookups and the loop would pass with nothing
  // checked.
  ASSERT_FALSE(lookups.empty());
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.where);
    // Has to end the test, since at() below throws for a key that is not listed.
    ASSERT_TRUE(kKeys.contains(l.key)) << l.key;
    for (const auto& name : l.values)
      EXPECT_TRUE(name == "app" || kKeys.at(l.key).contains(name)) << l.key << " passes " << name;
  }
}

// Checks only that the copies in the build folder are present; the content test reads the files of
// the source folder.
TEST(LangFiles, SitBesideTheProgram) {
  for (const char* code : {"en", "vi"})
    EXPECT_TRUE(fs::exists(fs::path(KIVO_BINARY_DIR) / "program" / "ui" / "lang" / (std::string(code) + ".json")))
        << code;
}

}  // namespace
}  // namespace kivo
