// Typing a change into the fake field, the records it sends, and the target window's
// application, title and elevation on the fake desktop.
#include "delivery/typing.hpp"

#include "common/text.hpp"
#include "tests/delivery/fake_session.hpp"

namespace kivo::delivery {
namespace {

using K = platform::KeyInput;
using Records = std::vector<K>;

K down(std::uint16_t vk) { return {K::Kind::key, false, vk, 0}; }
K up(std::uint16_t vk) { return {K::Kind::key, true, vk, 0}; }
Records chars(std::u16string_view units) {
  Records out;
  for (char16_t u : units) {
    out.push_back({K::Kind::unit, false, 0, u});
    out.push_back({K::Kind::unit, true, 0, u});
  }
  return out;
}
Records backspaces(int n) {
  Records out;
  for (int i = 0; i < n; ++i) {
    out.push_back(down(VK_BACK));
    out.push_back(up(VK_BACK));
  }
  return out;
}
Records operator+(Records a, const Records& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeyRecords, CarryAVirtualKeyOrACodeUnitAndTheirDirection) {
  EXPECT_EQ(_phim(VK_BACK, true), up(8));
  EXPECT_EQ(_phim(VK_GIA, false), down(232));
  // A character is a Unicode packet: no virtual key, the code unit itself.
  EXPECT_EQ(_chu(u'ạ', false), (K{K::Kind::unit, false, 0, 0x1EA1}));
  EXPECT_EQ(_chu(u'ạ', true), (K{K::Kind::unit, true, 0, 0x1EA1}));
}

using Typing = FakeSession;

TEST_F(Typing, OnlyTheChangedTailIsRetyped) {
  struct Case {
    const char* cu;
    const char* moi;
    int deleted;
    std::u16string typed;
  };
  const Case cases[] = {
      {"Xin chao", "Xin chào bạn", 2, u"ào bạn"},
      {"", "abc", 0, u"abc"},
      {"abc", "", 3, u""},
      {"a😀", "a", 1, u""},                                  // an emoji is one character
      {"ok", "ok 😀", 0, u" \xD83D\xDE00"},                  // sent as its two surrogates
      {"Vie\u0302\u0323t", "Việt Nam", 0, u" Nam"},          // compared after NFC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moi);
    const std::size_t before = batches().size();
    fake.keyboard_keys.set_field(to_u32(nfc(c.cu)));
    go_vao_o(c.cu, c.moi);
    ASSERT_EQ(batches().size(), before + 1);
    EXPECT_EQ(batches().back(), backspaces(c.deleted) + chars(c.typed));
    EXPECT_EQ(fake.keyboard_keys.field(), to_u32(nfc(c.moi)));
  }
}

TEST_F(Typing, EqualTextsSendNothing) {
  go_vao_o("\u00e0", "a\u0300");
  go_vao_o("", "");
  EXPECT_TRUE(batches().empty());
}

TEST_F(Typing, HeldModifiersAreReleasedAroundTheTextAndPressedAgain) {
  // The user holds the talk keys Ctrl+Windows (left Ctrl, right Windows).
  std::vector<std::uint16_t> nha = VK_NHA.at("ctrl");
  for (std::uint16_t vk : VK_NHA.at("windows")) nha.push_back(vk);
  fake.keyboard_keys.hold(162);
  fake.keyboard_keys.hold(92);
  fake.keyboard_keys.set_field(U"Xin chao");
  go_vao_o("Xin chao", "Xin chào", nha);
  const Records dummy = {down(VK_GIA), up(VK_GIA)};
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0], (dummy + Records{up(162), up(92)} + backspaces(2) + chars(u"ào") +
                           Records{down(162), down(92)} + dummy));
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào");
  EXPECT_TRUE(fake.keyboard_keys.leaked().empty());  // nothing became a shortcut
  EXPECT_TRUE(fake.keyboard_keys.is_down(162));
  EXPECT_TRUE(fake.keyboard_keys.is_down(92));

  // The watch sees every virtual key of it as the program's own.
  std::vector<platform::KeyEvent> seen;
  fake.watch.hook([&](const platform::KeyEvent& e) { seen.push_back(e); });
  go_vao_o("Xin chào", "Xin", nha);
  EXPECT_EQ(seen.size(), 18u);  // dummy, 2 releases, 5 Backspaces, 2 presses, dummy
  for (const auto& e : seen) EXPECT_LT(e.scan_code, 0);
}

TEST_F(Typing, NothingHeldNoDummyKey) {
  go_vao_o("", "a", VK_NHA.at("ctrl"));
  EXPECT_EQ(batches()[0], chars(u"a"));
}

TEST_F(Typing, OneByOneSendsEachBackspaceByItself) {
  fake.keyboard_keys.hold(163);
  fake.keyboard_keys.set_field(U"abcd");
  go_vao_o("abcd", "ax", VK_NHA.at("ctrl"), true);
  const Records dummy = {down(VK_GIA), up(VK_GIA)};
  const std::vector<Records> expected = {dummy + Records{up(163)}, backspaces(1), backspaces(1),
                                         backspaces(1), chars(u"x") + Records{down(163)} + dummy};
  EXPECT_EQ(batches(), expected);
  EXPECT_EQ(fake.keyboard_keys.field(), U"ax");

  // With nothing to delete it is one batch as usual.
  go_vao_o("ax", "axy", {}, true);
  EXPECT_EQ(batches().size(), 6u);
}

TEST_F(Typing, AComposingInputMethodGetsTheTailPasted) {
  fake.desk.composing = true;
  fake.clip.put_text("của người dùng");
  fake.keyboard_keys.set_field(U"Xin chao");
  go_vao_o("Xin chao", "Xin chào bạn");
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào bạn");
  EXPECT_EQ(fake.keyboard_keys.pastes(), 1);
  EXPECT_EQ(fake.clip.text(), "của người dùng");
  // Nothing an input method could compose: typed as usual.
  go_vao_o("Xin chào bạn", "Xin chào bạn ✓");
  EXPECT_EQ(fake.keyboard_keys.pastes(), 1);
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào bạn ✓");
  // A clipboard that cannot be had: the tail is typed after all, in either mode.
  fake.clip.busy_forever = true;
  go_vao_o("Xin chào bạn ✓", "Xin chào bạn nhé");
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào bạn nhé");
  go_vao_o("Xin chào bạn nhé", "Xin chào anh", {}, true);
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào anh");
  EXPECT_EQ(fake.keyboard_keys.pastes(), 1);
}

TEST_F(Typing, ElevatedWindows) {
  auto& d = fake.desk;
  d.windows[8] = {50, "Quản trị"};
  d.windows[9] = {51, "Không mở được"};
  d.windows[10] = {1000, "KiVo"};
  d.processes[50] = {"C:\\Windows\\regedit.exe", true};
  d.processes[51] = {std::nullopt, std::nullopt};  // refuses to be examined
  struct Case {
    platform::WindowId window;
    bool expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, false}, {7, false}, {8, true}, {9, true}, {10, false}, {99, false}})
    EXPECT_EQ(cua_so_quyen_cao(c.window), c.expected) << c.window;
  EXPECT_EQ(d.elevation_queries, 4);  // our own elevation was worked out once

  // The program elevated itself: no window is a target beyond its reach.
  QUYEN_MINH = -1;
  d.processes[1000].elevated = true;
  for (platform::WindowId w : {7, 8, 9, 10}) EXPECT_FALSE(cua_so_quyen_cao(w)) << w;

  // Where the system has no barrier (X11), no window ever is.
  QUYEN_MINH = -1;
  d.processes[1000].elevated = false;
  d.barrier = false;
  EXPECT_FALSE(cua_so_quyen_cao(8));
  EXPECT_TRUE(_tien_trinh_quyen_cao(51));
  EXPECT_TRUE(_tien_trinh_quyen_cao(50));
  EXPECT_FALSE(_tien_trinh_quyen_cao(42));
}

TEST_F(Typing, TheForegroundApplicationAndTitle) {
  EXPECT_EQ(app_dang_mo(), "WINWORD");
  EXPECT_EQ(tieu_de_cua_so(), "Báo cáo.docx - Word");
  fake.desk.processes[42].image = "C:\\Users\\an\\AppData\\Local\\Programs\\Zalo\\Zalo.exe";
  EXPECT_EQ(app_dang_mo(), "Zalo");
  fake.desk.processes[42].image = "/usr/bin/python3.11";
  EXPECT_EQ(app_dang_mo(), "python3.11");
  std::string long_title;
  for (int i = 0; i < 600; ++i) long_title += "ệ";
  fake.desk.windows[7].title = long_title;
  EXPECT_EQ(length_cp(tieu_de_cua_so()), 511u);
  fake.desk.processes[42].image.reset();
  EXPECT_EQ(app_dang_mo(), "");
  fake.desk.foreground = 0;
  EXPECT_EQ(app_dang_mo(), "");
  EXPECT_EQ(tieu_de_cua_so(), "");
}

TEST(TerminalSet, NamesCompareInLowerCase) {
  for (const char* app : {"WindowsTerminal", "cmd", "konsole", "gnome-terminal-server", "Kitty"})
    EXPECT_TRUE(la_app_lenh(app)) << app;
  for (const char* app : {"WINWORD", "code", ""}) EXPECT_FALSE(la_app_lenh(app)) << app;
}

}  // namespace
}  // namespace kivo::delivery
