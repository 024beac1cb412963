/*
 * Checks how texts are looked up and filled in, how a language's table is laid over the English
 * one, and how the language is chosen from the configuration or the system. The fixture points the
 * storage folders at a temporary tree and drops the tables held in the process, so one test's
 * language does not reach the next. Tests write their language files first and then call bang, dat
 * or t, because a table is kept once read. Those that depend on the system's language set the
 * locale variables through a scoped helper.
 */
#include "ui/ngon_ngu.hpp"

#include "common/files.hpp"
#include "storage/noi_luu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace kivo::ngon_ngu {
namespace {

namespace fs = std::filesystem;

// Sets the locale variables for one test and puts the old ones back.
class Locale {
 public:
  // A null argument unsets the variable, while "" leaves it set but empty; the system language
  // cases need both. The old values are copied as strings before the first change, since a pointer
  // from getenv may not survive setenv.
  Locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("LC_ALL", lc_all);
    set("LC_MESSAGES", lc_messages);
    set("LANG", lang);
  }
  // Runs at the end of the scope even when an assertion has left the test early. Where two of
  // these are alive at once, the later one is destroyed first, so the original values come back
  // last.
  ~Locale() {
    for (std::size_t i = 0; i < 3; ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // Entry i belongs to kNames[i]; an absent entry means that the variable was unset.
  std::vector<std::optional<std::string>> saved_;
};

class NgonNgu : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folders. The goc
  // folder is not created here, so a test that writes no language file runs without a language
  // folder.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-ngon-ngu-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "nha" / "data");
    noi_luu::dat_thu_muc({dir_ / "goc", dir_ / "nha", dir_ / "nha" / "data"});
    quen_bang();
  }
  void TearDown() override {
    quen_bang();
    fs::remove_all(dir_);
  }
  void lang_file(const std::string& code, std::string_view content) {
    fs::create_directories(dir_ / "goc" / "ui" / "lang");
    write_file_atomic(dir_ / "goc" / "ui" / "lang" / (code + ".json"), content);
  }
  // The two files differ on purpose: hello is in both, only.en in English alone, and count is a
  // number in one and a text in the other. Keys starting with an underscore must not reach the
  // tables.
  void standard_files() {
    lang_file("en", R"({"_note": "x", "hello": "Hello from {app}", "only.en": "English only",
      "toast.learned": "Learned: {w}", "braces": "{{literal}} {n}", "stray": "a } b", "count": 3})");
    lang_file("vi", R"({"hello": "Chào từ {app}", "_hidden": "y", "count": "ba"})");
  }
  fs::path dir_;
};

TEST_F(NgonNgu, NoLanguageFolderGivesTheKeys) {
  dat("vi");
  EXPECT_EQ(t("toast.mic"), "toast.mic");
  EXPECT_EQ(t("tray.open", {{"x", "1"}}), "tray.open");
  EXPECT_TRUE(bang("en").empty());
}

TEST_F(NgonNgu, MergedTablesAndLookup) {
  standard_files();
  const Bang& vi = bang("vi");
  EXPECT_EQ(vi.at("hello"), "Chào từ {app}");
  EXPECT_EQ(vi.at("only.en"), "English only");
  EXPECT_EQ(vi.at("count"), "ba");             // a string laid over a value that was not one
  EXPECT_FALSE(bang("en").contains("count"));  // values that are not texts are left out
  for (const auto& [key, text] : vi) EXPECT_FALSE(key.starts_with('_')) << key;

  dat("vi");
  // KiVo fills {app} unless the caller passes its own value. With n given, the doubled braces of
  // "braces" become single ones; with n missing, the whole text comes back as stored, doubled
  // braces included.
  struct Case { const char* key; GiaTri values; const char* out; } cases[] = {
      {"hello", {}, "Chào từ KiVo"},
      {"hello", {{"app", "Khác"}}, "Chào từ Khác"},
      {"only.en", {}, "English only"},
      {"missing.key", {}, "missing.key"},
      {"toast.learned", {{"w", "GPT, Hugging Face"}}, "Learned: GPT, Hugging Face"},
      {"toast.learned", {}, "Learned: {w}"},  // unfilled, as stored
      {"braces", {{"n", "2"}}, "{literal} 2"},
      {"braces", {}, "{{literal}} {n}"},
      {"stray", {}, "a } b"},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.key, c.values), c.out) << c.key;

  // A code outside the supported list is taken as it is and falls back to English.
  EXPECT_EQ(dat("fr"), "fr");
  EXPECT_EQ(t("hello"), "Hello from KiVo");
}

// The second write to vi.json has no effect on the lookup because the table is already held; only
// quen_bang() makes the files be read again.
TEST_F(NgonNgu, TablesAreReadOncePerProcess) {
  standard_files();
  dat("vi");
  EXPECT_EQ(t("hello"), "Chào từ KiVo");
  lang_file("vi", R"({"hello": "Đã sửa"})");
  EXPECT_EQ(t("hello"), "Chào từ KiVo");
}

TEST_F(NgonNgu, UnusableFilesContributeNothing) {
  lang_file("en", R"({"hello": "Hello"})");
  const std::pair<const char*, std::string_view> broken[] = {
      {"bad1", "{\"hello\": \"Ch\xe0o\"}"},  // not UTF-8
      {"bad2", R"(["hello", "Chào"])"},      // not an object
      {"bad3", R"({"hello": "Chào")"},       // not JSON
      {"bad4", ""},
  };
  // Each broken file has a code of its own, as a table already read would hide the next content.
  for (const auto& [code, content] : broken) {
    lang_file(code, content);
    EXPECT_EQ(bang(code).at("hello"), "Hello") << code;
  }
  EXPECT_EQ(bang("absent").at("hello"), "Hello");
  // A code is a file name inside the language folder, never a path.
  lang_file("vi", R"({"hello": "Chào"})");
  fs::create_directories(dir_ / "goc" / "ui" / "x");
  // Joined to the folder unchecked, this code would reach vi.json and give "Chào"; the English
  // text shows that it was not followed.
  EXPECT_EQ(bang("../lang/vi").at("hello"), "Hello");
  EXPECT_EQ(bang("").at("hello"), "Hello");
}

// LC_ALL goes before LC_MESSAGES and that before LANG, with empty values passed over. The first
// value found decides alone: POSIX in LC_ALL gives en although LANG says vi_VN.
TEST_F(NgonNgu, SystemLanguage) {
  struct Case { const char* lc_all; const char* lc_messages; const char* lang; const char* code; } cases[] = {
      {nullptr, nullptr, "vi_VN.UTF-8", "vi"},
      {nullptr, nullptr, "en_US.UTF-8", "en"},
      {"fr_FR.UTF-8", "vi_VN", "vi_VN", "fr"},
      {"", "vi_VN", "en_US", "vi"},
      {nullptr, "", "DE_de", "de"},
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},
      {"POSIX", nullptr, "vi_VN", "en"},
      {nullptr, nullptr, "sr@latin", "sr"},
      {nullptr, nullptr, nullptr, "en"},
  };
  for (const auto& c : cases) {
    Locale env(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(ngon_ngu_windows(), c.code) << (c.lang ? c.lang : "-");
  }
}

// The system is asked only when the setting is "auto" or missing. A language without an interface,
// chosen or detected, ends as en, whereas ngon_ngu_windows() still reports fr.
TEST_F(NgonNgu, InterfaceLanguageOfAConfiguration) {
  struct Case { const char* setting; const char* system; const char* code; } cases[] = {
      {"vi", "en_US.UTF-8", "vi"},
      {"auto", "fr_FR.UTF-8", "en"},
      {"fr", "fr_FR.UTF-8", "en"},
      {"auto", "vi_VN.UTF-8", "vi"},
      {nullptr, "vi_VN.UTF-8", "vi"},
      {"en", "vi_VN.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    Locale env(nullptr, nullptr, c.system);
    json::Json ch = json::Json::object();
    if (c.setting) ch["ngon_ngu_giao_dien"] = c.setting;
    EXPECT_EQ(ngon_ngu_giao_dien(ch), c.code) << (c.setting ? c.setting : "-") << " on " << c.system;
    EXPECT_EQ(dat(ch), c.code);
  }
}

TEST_F(NgonNgu, CurrentLanguageFromTheUserConfiguration) {
  // The system is English here, so the vi expected below can come only from the configuration.
  Locale env(nullptr, nullptr, "en_US.UTF-8");
  write_file_atomic(dir_ / "nha" / "cau-hinh.json", R"({"ngon_ngu_giao_dien": "vi"})");
  EXPECT_EQ(hien_tai(), "vi");
  write_file_atomic(dir_ / "nha" / "cau-hinh.json", R"({"ngon_ngu_giao_dien": "en"})");
  EXPECT_EQ(hien_tai(), "vi");  // set once; the listener calls dat() on a change

  quen_bang();
  write_file_atomic(dir_ / "nha" / "cau-hinh.json", "{broken");
  Locale vietnamese(nullptr, nullptr, "vi_VN.UTF-8");
  EXPECT_EQ(hien_tai(), "vi");  // unreadable: follow the system
}

// Eight threads compete for the first reading of the tables. The results need no lock: the vector
// has its full size beforehand, each thread writes its own element, and they are compared after
// the joins.
TEST_F(NgonNgu, ConcurrentFirstLookups) {
  standard_files();
  dat("vi");
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&out, i] { out[i] = t("hello"); });
  for (auto& th : threads) th.join();
  for (const auto& s : out) EXPECT_EQ(s, "Chào từ KiVo");
}

}  // namespace
}  // namespace kivo::ngon_ngu
