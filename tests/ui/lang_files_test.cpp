// The shipped language files against the keys the program looks up and the named
// values its callers pass.
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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
  Values out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
      ++i;
    } else if (text[i] == '}') {
      return std::nullopt;
    } else if (text[i] == '{') {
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
      const auto used = placeholders(doc[key].get<std::string>());
      for (const auto& name : allowed) EXPECT_TRUE(used->contains(name)) << key << " lacks {" << name << "}";
    }
    for (const auto& [key, value] : doc.items()) {
      ASSERT_TRUE(value.is_string()) << key;
      // Bar notices must fit the floating bar.
      if (key.starts_with("toast.")) {
        EXPECT_LE(length_cp(value.get<std::string>()), 48u) << key;
      }
    }
  }
}

TEST(LangFiles, SitBesideTheProgram) {
  for (const char* code : {"en", "vi"})
    EXPECT_TRUE(fs::exists(fs::path(KIVO_BINARY_DIR) / "program" / "ui" / "lang" / (std::string(code) + ".json")))
        << code;
}

}  // namespace
}  // namespace kivo
