// Paste, selection capture and typing into a real X client (a Tk text field under jwm on
// Xvfb), with other programs owning the clipboard.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/clipboard.hpp"
#include "delivery/typing.hpp"
#include "platform/platform.hpp"
#include "tests/platform/x_clients.hpp"

namespace kivo::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Delivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    session->clear_clipboard();
    platform_ = platform::make_platform(session->display().c_str());
    platform::use(platform_.get());
    field.emplace();
  }
  void TearDown() override {
    field.reset();
    platform::use(nullptr);
    platform_.reset();
  }
  std::string file(const std::string& name, const std::string& bytes) {
    fs::path path = session->dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  static test::XSession* session;
  std::unique_ptr<platform::Platform> platform_;
  std::optional<test::TextField> field;
};
test::XSession* Delivery::session = nullptr;

TEST_F(Delivery, VietnameseAndEmojiTypedArriveExactly) {
  const std::string text =
      "Tiếng Việt có dấu: ắ ằ ẳ ẵ ặ ấ ầ ẩ ẫ ậ đ Đ ư ơ Ữ Ự, emoji 😀🎉 và chữ thường.";
  go_vao_o("", text);
  EXPECT_EQ(field->wait_for(text), text);
}

TEST_F(Delivery, LineBreaksArriveOnceEach) {
  go_vao_o("", "1. một\r\n2. hai\n3. ba");
  EXPECT_EQ(field->wait_for("1. một\n2. hai\n3. ba"), "1. một\n2. hai\n3. ba");
}

TEST_F(Delivery, InPlaceCorrection) {
  go_vao_o("", "Xin chao");
  EXPECT_EQ(field->wait_for("Xin chao"), "Xin chao");
  go_vao_o("Xin chao", "Xin chào bạn");
  EXPECT_EQ(field->wait_for("Xin chào bạn"), "Xin chào bạn");
  go_vao_o("Xin chào bạn", "Xin", {}, true);
  EXPECT_EQ(field->wait_for("Xin"), "Xin");
}

TEST_F(Delivery, TextTypedWhileCtrlIsHeldArrivesPlain) {
  // Held on the keyboard device, as a physical keyboard holds it: the releases go out
  // through XTest, another device of the same keyboard.
  test::UserKeys user(test::UserKeys::Source::keyboard);
  user.press("Control_L");
  auto& keys = platform::current().keys();
  ASSERT_TRUE(keys.is_down(162));
  // Without the release, Ctrl+A, Ctrl+B… would be shortcuts in the field.
  go_vao_o("", "abc dạ", VK_NHA.at("ctrl"));
  EXPECT_EQ(field->wait_for("abc dạ"), "abc dạ");
  EXPECT_TRUE(keys.is_down(162));  // pressed again: as the user's fingers still hold it
  user.release("Control_L");
  EXPECT_FALSE(keys.is_down(162));
}

TEST_F(Delivery, PasteLandsAndTheClipboardComesBackByteForByte) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 gen(3);
  for (int i = 0; i < 5000; ++i) png.push_back(static_cast<char>(gen()));
  const std::string text = "bản gốc của người dùng", html = "<p>bản <b>gốc</b></p>";
  test::Process owner = test::start_clip_owner(
      {"own", "UTF8_STRING=" + file("t", text), "text/html=" + file("h", html),
       "image/png=" + file("p", png)});
  const auto targets_before = session->read_clipboard("TARGETS");

  EXPECT_TRUE(dan_chu("Đã dán 😀"));
  EXPECT_EQ(field->wait_for("Đã dán 😀"), "Đã dán 😀");

  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), text);
  EXPECT_EQ(session->read_clipboard("text/html"), html);
  EXPECT_EQ(session->read_clipboard("image/png"), png);
  // The same targets, in the same order; ours adds only the protocol's MULTIPLE.
  EXPECT_EQ(targets_before, "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/html\nimage/png\n");
  EXPECT_EQ(session->read_clipboard("TARGETS"),
            "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\ntext/html\nimage/png\n");
}

TEST_F(Delivery, TemporaryTextIsMarkedForClipboardManagers) {
  ASSERT_TRUE(_clip_ghi("tạm thời", true));
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "tạm thời");
  EXPECT_EQ(session->read_clipboard("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(session->read_clipboard("application/x-copyq-hidden"), "1");
  // Left for the user to paste: an ordinary entry that histories keep.
  ASSERT_TRUE(dan_chu("để dán tay", false));
  EXPECT_EQ(session->read_clipboard("TARGETS"), "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\n");
  EXPECT_EQ(field->text(), "");
}

TEST_F(Delivery, AnEmptyClipboardStaysEmpty) {
  ASSERT_EQ(session->clipboard_owner(), 0u);
  EXPECT_TRUE(dan_chu("trống"));
  EXPECT_EQ(field->wait_for("trống"), "trống");
  EXPECT_EQ(session->clipboard_owner(), 0u);
}

TEST_F(Delivery, SelectionCapture) {
  test::Process owner =
      test::start_clip_owner({"own", "UTF8_STRING=" + file("t", "trước đó")});
  field->set_text("đoạn văn được chọn");
  field->select_all();
  EXPECT_EQ(lay_doan_boi_den(), "đoạn văn được chọn");
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "trước đó");

  field->select_none();
  EXPECT_EQ(lay_doan_boi_den(), std::nullopt);
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "trước đó");
  EXPECT_EQ(field->text(), "đoạn văn được chọn");
}

TEST_F(Delivery, AnOwnerThatDoesNotAnswerCostsOnlyTheRestore) {
  test::Process silent = test::start_clip_owner({"silent"});
  EXPECT_FALSE(_clip_chup());
  EXPECT_FALSE(_clip_doc());
  // The paste still goes; the text stays on the clipboard.
  EXPECT_TRUE(dan_chu("vẫn dán"));
  EXPECT_EQ(field->wait_for("vẫn dán"), "vẫn dán");
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "vẫn dán");
}

TEST_F(Delivery, WhatAnotherProgramCopiesDuringThePasteIsKept) {
  test::Process before = test::start_clip_owner({"own", "UTF8_STRING=" + file("a", "cũ")});
  std::optional<test::Process> other;
  std::thread paste([&] { EXPECT_TRUE(dan_chu("mới dán")); });
  // Another program copies while the paste waits for the field to read.
  EXPECT_EQ(field->wait_for("mới dán"), "mới dán");
  other = test::start_clip_owner({"own", "UTF8_STRING=" + file("b", "người khác chép")});
  paste.join();
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "người khác chép");
}

TEST_F(Delivery, TheFrontApplicationIsTheTestClient) {
  const std::string exe = fs::canonical("/proc/" + std::to_string(field->pid()) + "/exe").filename();
  EXPECT_EQ(app_dang_mo(), exe);  // "wish8.6": nothing is cut on Linux
  EXPECT_EQ(tieu_de_cua_so(), test::TextField::kTitle);
  EXPECT_FALSE(cua_so_quyen_cao(platform::current().desktop().foreground_window()));
  EXPECT_EQ(_phim_dan(), "ctrl+v");
}

}  // namespace
}  // namespace kivo::delivery
