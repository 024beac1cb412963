// Snapshot, paste and selection capture on the fake clipboard, which keeps formats as the
// Windows one does (numbered formats in order, text as UTF-16LE with a NUL).
#include "delivery/clipboard.hpp"

#include "platform/clipboard.hpp"
#include "tests/delivery/fake_session.hpp"

namespace kivo::delivery {
namespace {

using Entries = std::vector<platform::FakeClipboard::Entry>;
using platform::encode_text;
using platform::TextEncoding;

std::string utf16(std::string_view text) { return encode_text(TextEncoding::utf16le_nul, text); }

// An image with its text, a file list and a registered format, as an application leaves
// them after a copy.
const Entries kRich = {
    {8, std::string("BM\0\x01\x02\x03", 6)},  // CF_DIB
    {CF_UNICODETEXT, utf16("ảnh chụp")},
    {15, std::string("\x14\0\0\0C:\\a.txt\0\0", 15)},  // CF_HDROP
    {0xC123, "<b>html</b>"},
};

using ClipboardFake = FakeSession;

TEST_F(ClipboardFake, PasteLandsTheTextAndPutsEveryFormatBack) {
  fake.clip.put(kRich);
  Entries during;
  fake.keyboard_keys.after_paste = [&] { during = fake.clip.content(); };
  EXPECT_TRUE(dan_chu("Xin chào 😀"));
  EXPECT_EQ(fake.keyboard_keys.field(), U"Xin chào 😀");
  EXPECT_EQ(fake.clip.content(), kRich);
  EXPECT_TRUE(fake.keyboard_keys.leaked().empty());

  // While the application read it, the clipboard held the text and the three markers.
  const std::string zero(4, '\0');
  EXPECT_EQ(during, (Entries{{CF_UNICODETEXT, utf16("Xin chào 😀")},
                            {fake.clip.format_named("ExcludeClipboardContentFromMonitorProcessing"), zero},
                            {fake.clip.format_named("CanIncludeInClipboardHistory"), zero},
                            {fake.clip.format_named("CanUploadToCloudClipboard"), zero}}));
  // The paste keystroke: Ctrl down, V down, V up, Ctrl up.
  using K = platform::KeyInput;
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0], (std::vector<K>{{K::Kind::key, false, 162, 0}, {K::Kind::key, false, 86, 0},
                                          {K::Kind::key, true, 86, 0}, {K::Kind::key, true, 162, 0}}));
}

TEST_F(ClipboardFake, EmptyStaysEmptyAndGraphicsHandlesAreNotCopied) {
  EXPECT_TRUE(dan_chu("a"));
  EXPECT_EQ(fake.clip.content(), Entries{});
  fake.clip.put({{2, "bitmap handle"}, {CF_UNICODETEXT, utf16("x")}, {14, "metafile"}});
  EXPECT_EQ(_clip_chup(), (Snapshot{{CF_UNICODETEXT, utf16("x")}}));
}

TEST_F(ClipboardFake, OverTheLimitOnlyTheTextComesBack) {
  const std::string big(CLIP_TOI_DA, 'x');
  fake.clip.put({{CF_UNICODETEXT, utf16("chữ")}, {8, big}});
  EXPECT_EQ(_clip_chup(), (Snapshot{{CF_UNICODETEXT, utf16("chữ")}}));
  // Text that comes after the limit was passed is not captured: nothing comes back.
  fake.clip.put({{8, big}, {0xC001, "y"}, {CF_UNICODETEXT, utf16("chữ")}});
  EXPECT_EQ(_clip_chup(), Snapshot{});
  // Exactly at the limit everything is kept.
  fake.clip.put({{8, std::string(CLIP_TOI_DA - 4, 'x')}, {CF_UNICODETEXT, std::string(4, 'a')}});
  EXPECT_EQ(_clip_chup()->size(), 2u);
}

TEST_F(ClipboardFake, WithoutRestoreTheTextStaysAsAnOrdinaryEntryAndNoKeyIsSent) {
  fake.clip.put(kRich);
  EXPECT_TRUE(dan_chu("để dán tay", false));
  EXPECT_EQ(fake.clip.content(), (Entries{{CF_UNICODETEXT, utf16("để dán tay")}}));
  EXPECT_TRUE(batches().empty());
}

TEST_F(ClipboardFake, AClipboardHeldByAnotherProgram) {
  // Held throughout: nothing is pasted and nothing changes.
  fake.clip.put(kRich);
  fake.clip.busy_forever = true;
  EXPECT_FALSE(dan_chu("x"));
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(fake.clip.open_calls, 50);  // 25 attempts for the snapshot, 25 for the text
  EXPECT_FALSE(_clip_doc());
  EXPECT_FALSE(_clip_tra(Snapshot{}));
  EXPECT_FALSE(_clip_ghi("x", false));
  fake.clip.busy_forever = false;

  // Free at the 25th attempt: the paste goes as usual.
  fake.clip.busy_attempts = 24;
  EXPECT_TRUE(dan_chu("y"));
  EXPECT_EQ(fake.clip.content(), kRich);

  // Held during the snapshot only: the text is pasted and stays, marked temporary.
  fake.clip.busy_attempts = 25;
  EXPECT_TRUE(dan_chu("z"));
  EXPECT_EQ(fake.keyboard_keys.field(), U"yz");
  EXPECT_EQ(fake.clip.text(), "z");
  EXPECT_EQ(fake.clip.content().size(), 4u);

  // Reading text tries 10 times.
  fake.clip.busy_attempts = 9;
  EXPECT_EQ(_clip_doc(), "z");
  fake.clip.busy_attempts = 10;
  EXPECT_FALSE(_clip_doc());
}

TEST_F(ClipboardFake, WhatAnotherProgramCopiesDuringThePasteIsKept) {
  fake.clip.put(kRich);
  fake.keyboard_keys.after_paste = [&] { fake.clip.put_text("vừa chép"); };
  EXPECT_TRUE(dan_chu("đọc"));
  EXPECT_EQ(fake.keyboard_keys.field(), U"đọc");
  EXPECT_EQ(fake.clip.content(), (Entries{{CF_UNICODETEXT, utf16("vừa chép")}}));
}

TEST_F(ClipboardFake, FormatsThatCannotBeReadOrPutBackAreLeftOut) {
  fake.clip.put(kRich);
  fake.clip.unreadable = {15};
  const auto snapshot = _clip_chup();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 3u);
  fake.clip.unreadable.clear();
  fake.clip.refused = {8};
  EXPECT_TRUE(_clip_tra(snapshot));
  EXPECT_EQ(fake.clip.content(), (Entries{kRich[1], kRich[3]}));
  EXPECT_FALSE(_clip_tra(std::nullopt));
}

TEST_F(ClipboardFake, TextIsReadUpToItsNul) {
  using namespace std::string_literals;
  fake.clip.put({{CF_UNICODETEXT, "a\0b\0\0\0c\0"s}});
  EXPECT_EQ(_clip_doc(), "ab");
  fake.clip.put({{8, "image"}});
  EXPECT_FALSE(_clip_doc());
}

TEST_F(ClipboardFake, SelectionCapture) {
  fake.clip.put(kRich);
  fake.keyboard_keys.set_selection("đoạn được chọn");
  EXPECT_EQ(lay_doan_boi_den(), "đoạn được chọn");
  EXPECT_EQ(fake.clip.content(), kRich);
  using K = platform::KeyInput;
  EXPECT_EQ(batches().back()[1], (K{K::Kind::key, false, 67, 0}));  // Ctrl+C

  for (const char* nothing : {"", "   \n\t"}) {
    fake.keyboard_keys.set_selection(nothing);
    EXPECT_FALSE(lay_doan_boi_den()) << '"' << nothing << '"';
    EXPECT_EQ(fake.clip.content(), kRich);
  }
  // Without the sentinel in place the old text would pass for a selection.
  fake.clip.put_text("cũ");
  fake.clip.refused = {CF_UNICODETEXT};
  fake.keyboard_keys.set_selection("");
  EXPECT_FALSE(lay_doan_boi_den());
}

// The key events of a chord as it goes out: presses in order, releases in reverse.
std::vector<platform::KeyInput> chord(std::vector<platform::VirtualKey> keys) {
  using K = platform::KeyInput;
  std::vector<K> out;
  for (platform::VirtualKey vk : keys) out.push_back({K::Kind::key, false, vk, 0});
  for (auto vk = keys.rbegin(); vk != keys.rend(); ++vk) out.push_back({K::Kind::key, true, *vk, 0});
  return out;
}

TEST_F(ClipboardFake, TerminalsPasteAndCopyWithShift) {
  constexpr platform::VirtualKey ctrl = 162, shift = 160, c = 67, v = 86;
  struct Case {
    const char* image;  // the program of the window's process, as the desktop gives it
    bool terminal;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", false},
      {"C:\\Windows\\System32\\WindowsTerminal.exe", true},
      {"/usr/bin/kgx", true},  // GNOME Console
      {"/usr/bin/ptyxis", true},
      {"/usr/libexec/gnome-terminal-server", true},
      {"/usr/bin/konsole", true},
      {"/usr/bin/xterm", true},
      {"/usr/bin/kitty", true},
      {"/usr/bin/alacritty", true},
      {"/usr/bin/wezterm-gui", true},
      {"/usr/bin/ghostty", true},
      {"/usr/bin/foot", true},
      {"/usr/bin/terminator", true},  // a script: the desktop names it, not python3
      {"/usr/bin/tilix", true},
      {"/usr/bin/gedit", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.image);
    fake.desk.processes[42].image = t.image;
    const auto with = [&](platform::VirtualKey key) {
      return t.terminal ? chord({ctrl, shift, key}) : chord({ctrl, key});
    };
    fake.keyboard_keys.set_field(U"");
    EXPECT_TRUE(dan_chu("ls"));
    EXPECT_EQ(fake.keyboard_keys.field(), U"ls");
    EXPECT_EQ(batches().back(), with(v));
    // Ctrl+C there would interrupt the command that runs.
    fake.keyboard_keys.set_selection("git status");
    EXPECT_EQ(lay_doan_boi_den(), "git status");
    EXPECT_EQ(batches().back(), with(c));
  }
}

}  // namespace
}  // namespace kivo::delivery
