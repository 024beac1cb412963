// The AT-SPI reader against a real GTK window on a private X server and D-Bus session,
// typed into with XTest as a user would.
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
    app_ = std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/learning/gtk_field.py", title});
    // "ready" and the window's id, once it is shown.
    auto line = app_->read_line(60s);
    ASSERT_TRUE(line && line->starts_with("ready ")) << line.value_or("(nothing)");
    keyboard_ = std::make_unique<test::Keyboard>();
    keyboard_->focus(std::stoul(line->substr(6)), 30s);
    reader_ = platform::open_focused_field_reader();
  }
  static void TearDownTestSuite() {
    reader_.reset();
    keyboard_.reset();
    app_.reset();
    session_.reset();
  }

  // Reads until `done` holds or half a minute passes (a busy machine may be slow to pass
  // on keys and accessibility events); the last reading.
  static FocusedField read_until(const std::function<bool(const FocusedField&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    FocusedField field = reader_->doc_o_dang_go();
    while (!done(field) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      field = reader_->doc_o_dang_go();
    }
    return field;
  }

  static constexpr const char* title = "KiVo field test";
  static inline std::unique_ptr<test::DesktopSession> session_;
  static inline std::unique_ptr<test::Process> app_;
  static inline std::unique_ptr<test::Keyboard> keyboard_;
  static inline std::unique_ptr<platform::FocusedFieldReader> reader_;
};

TEST_F(FocusedFieldTest, ReadsTypedTextAndFollowsTheFocus) {
  const std::string typed = "anh mở Claude Code lên giúp em nhé 👍";
  keyboard_->type(typed);
  FocusedField first = read_until([&](const FocusedField& f) { return f.text == typed; });
  ASSERT_EQ(first.text, typed);
  ASSERT_TRUE(first.key);
  // The key begins with the pid of the process that owns the field.
  EXPECT_EQ(first.key->substr(0, first.key->find(' ')), std::to_string(app_->pid()));
  EXPECT_EQ(reader_->doc_o_dang_go(), first) << "the same field gives the same key";

  // While the focus moves, a reading may find no focused field at all.
  keyboard_->tap("Tab");
  FocusedField second = read_until([&](const FocusedField& f) { return f.key && f.key != first.key; });
  ASSERT_TRUE(second.key);
  EXPECT_NE(second.key, first.key);
  EXPECT_EQ(second.text, "");

  keyboard_->tap("Tab");
  keyboard_->type("dòng một");
  keyboard_->tap("Return");
  keyboard_->type("dòng hai");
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
