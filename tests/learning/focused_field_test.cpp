// The AT-SPI reader against a real GTK window on a private X server and D-Bus session,
// typed into with XTest (xdotool) as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/focused_field.hpp"
#include "tests/learning/desktop_session.hpp"

namespace kivo {
namespace {

using platform::FocusedField;
using namespace std::chrono_literals;

class FocusedFieldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = std::make_unique<test::DesktopSession>();
    app_ = std::make_unique<test::Child>();
    app_->start({"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/learning/gtk_field.py", title});
    auto line = app_->read_line(30s);
    ASSERT_EQ(line, "ready");
    auto [rc, window] = test::run({"xdotool", "search", "--sync", "--name", title});
    ASSERT_EQ(rc, 0);
    window_ = window.substr(0, window.find('\n'));
    ASSERT_EQ(test::run({"xdotool", "windowfocus", "--sync", window_}).first, 0);
    reader_ = platform::open_focused_field_reader();
  }
  static void TearDownTestSuite() {
    reader_.reset();
    app_.reset();
    session_.reset();
  }

  static void type(const std::string& text) {
    ASSERT_EQ(test::run({"xdotool", "type", "--delay", "30", "--window", window_, text}).first, 0);
  }
  static void key(const std::string& name) {
    ASSERT_EQ(test::run({"xdotool", "key", "--window", window_, name}).first, 0);
  }
  // Reads until `done` holds or ten seconds pass; the last reading.
  static FocusedField read_until(const std::function<bool(const FocusedField&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    FocusedField field = reader_->doc_o_dang_go();
    while (!done(field) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      field = reader_->doc_o_dang_go();
    }
    return field;
  }

  static constexpr const char* title = "KiVo field test";
  static inline std::unique_ptr<test::DesktopSession> session_;
  static inline std::unique_ptr<test::Child> app_;
  static inline std::unique_ptr<platform::FocusedFieldReader> reader_;
  static inline std::string window_;
};

TEST_F(FocusedFieldTest, ReadsTypedTextAndFollowsTheFocus) {
  const std::string typed = "anh mở Claude Code lên giúp em nhé 👍";
  type(typed);
  FocusedField first = read_until([&](const FocusedField& f) { return f.text == typed; });
  ASSERT_EQ(first.text, typed);
  ASSERT_TRUE(first.key);
  // The key begins with the pid of the process that owns the field.
  EXPECT_EQ(first.key->substr(0, first.key->find(' ')), std::to_string(app_->pid()));
  EXPECT_EQ(reader_->doc_o_dang_go(), first) << "the same field gives the same key";

  key("Tab");
  FocusedField second = read_until([&](const FocusedField& f) { return f.key != first.key; });
  ASSERT_TRUE(second.key);
  EXPECT_NE(second.key, first.key);
  EXPECT_EQ(second.text, "");

  key("Tab");
  type("dòng một");
  key("Return");
  type("dòng hai");
  FocusedField view =
      read_until([](const FocusedField& f) { return f.text == "dòng một\ndòng hai"; });
  EXPECT_EQ(view.text, "dòng một\ndòng hai");
  EXPECT_NE(view.key, second.key);

  // With the window gone nothing has the focus.
  app_->stop();
  FocusedField none = read_until([](const FocusedField& f) { return !f.key; });
  EXPECT_EQ(none, FocusedField{});
}

}  // namespace
}  // namespace kivo
