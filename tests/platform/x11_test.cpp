// The X11 back end against a real X server (Xvfb with jwm), other programs that own the
// clipboard (the x_clip_owner helper, xclip) and a Tk window with a text field.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_clipboard.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tests/platform/x_clients.hpp"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Process;

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override { session->clear_clipboard(); }

  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = session->dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
  }
  // Waits until CLIPBOARD has an owner other than `before`.
  static void wait_owner_change(unsigned long before) {
    for (int i = 0; i < 500 && session->clipboard_owner() == before; ++i)
      std::this_thread::sleep_for(10ms);
  }
  static Format atom(const char* name) { return session->atom(name); }

  static test::XSession* session;
};
test::XSession* X11::session = nullptr;

TEST_F(X11, LargeTargetsComeAndGoInPiecesByteForByte) {
  // xclip serves 3 MB in INCR pieces; we read it, own it and serve it back the same way.
  const std::string image = random_bytes(3 << 20);
  const fs::path path = file("big.png", image);
  const auto before = session->clipboard_owner();
  Process xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path});
  wait_owner_change(before);

  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(500ms));
  const auto formats = clip->formats();
  ASSERT_TRUE(formats);
  const Format png = atom("image/png");
  EXPECT_NE(std::find(formats->begin(), formats->end(), png), formats->end());
  const auto got = clip->get(png);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == image) << got->size();
  clip->empty();
  EXPECT_TRUE(clip->set(png, *got));
  clip->close();
  xclip.wait(5s);  // xclip ends when it loses the clipboard

  EXPECT_EQ(session->read_clipboard("image/png"), image);
  // What this process owns it reads without asking the server.
  ASSERT_TRUE(clip->open(500ms));
  EXPECT_EQ(clip->get(png), image);
  clip->close();
}

TEST_F(X11, EachTargetKeepsItsTypeAndFormat) {
  std::string numbers;
  for (std::uint32_t v : {1u, 0xFFFFFFFFu, 123456u}) numbers.append(reinterpret_cast<char*>(&v), 4);
  Process owner = test::start_clip_owner(
      {"own", "UTF8_STRING=" + file("t", "chữ").string(),
       "x-test/numbers:INTEGER:32=" + file("n", numbers).string()});

  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(500ms));
  const Format numbers_format = atom("x-test/numbers");
  ASSERT_EQ(clip->get(numbers_format), numbers);  // 32-bit values, not C longs
  ASSERT_EQ(clip->get(clip->text_format()), "chữ");
  clip->empty();
  clip->set(numbers_format, numbers);
  clip->set(clip->text_format(), "chữ");
  clip->close();
  owner.wait(5s);

  auto served = session->convert("x-test/numbers");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->type, "INTEGER");
  EXPECT_EQ(served->format, 32);
  EXPECT_EQ(served->bytes, numbers);
  // Text put there as UTF8_STRING also answers readers that ask for older text targets.
  auto latin = session->convert("STRING");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->bytes, "ch?");
  EXPECT_EQ(session->read_clipboard("TARGETS"), "TARGETS\nTIMESTAMP\nMULTIPLE\nx-test/numbers\nUTF8_STRING\n");
}

TEST_F(X11, AnOwnerThatDoesNotAnswerMakesReadsFailInsteadOfHanging) {
  Process owner = test::start_clip_owner({"silent"});
  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(200ms));
  EXPECT_FALSE(clip->formats());
  EXPECT_FALSE(clip->get(clip->text_format()));
  clip->close();

  // An owner that lists a target but never gives it: that target alone fails.
  owner.stop();
  Process lazy = test::start_clip_owner(
      {"own", "UTF8_STRING=" + file("t", "có").string(), "text/html=-"});
  ASSERT_TRUE(clip->open(200ms));
  auto formats = clip->formats();
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->size(), 4u);  // TARGETS TIMESTAMP UTF8_STRING text/html
  EXPECT_FALSE(clip->get(atom("text/html")));
  EXPECT_EQ(clip->get(clip->text_format()), "có");
  clip->close();
}

TEST_F(X11, AfterOneSilentTargetOnlyTheTextIsAskedFor) {
  Process owner = test::start_clip_owner({"own", "--tell", "x-a=-", "x-b=-", "x-c=-",
                                          "UTF8_STRING=" + file("t", "vẫn có chữ").string(),
                                          "x-d=" + file("d", "d").string()});
  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(200ms));
  for (const char* name : {"x-a", "x-b", "x-c", "x-d"}) EXPECT_FALSE(clip->get(atom(name))) << name;
  EXPECT_EQ(clip->get(clip->text_format()), "vẫn có chữ");
  clip->close();
  EXPECT_EQ(owner.read_line(5s), "asked x-a");
  EXPECT_EQ(owner.read_line(5s), "asked UTF8_STRING");
  // A new opening asks again.
  ASSERT_TRUE(clip->open(200ms));
  EXPECT_EQ(clip->get(atom("x-d")), "d");
  clip->close();
  EXPECT_EQ(owner.read_line(5s), "asked x-d");
}

TEST_F(X11, EmptyingTheClipboardLeavesItWithoutOwner) {
  Process owner = test::start_clip_owner({"own", "UTF8_STRING=" + file("t", "x").string()});
  auto clip = x11::make_clipboard(session->display());
  const auto s0 = clip->sequence();
  ASSERT_TRUE(clip->open(500ms));
  clip->empty();
  clip->close();
  EXPECT_EQ(session->clipboard_owner(), 0u);
  ASSERT_TRUE(clip->open(500ms));
  EXPECT_EQ(clip->formats(), std::vector<Format>{});
  clip->close();
  EXPECT_GT(clip->sequence(), s0);
}

TEST_F(X11, TheSequenceCountsEveryChangeOfOwner) {
  auto clip = x11::make_clipboard(session->display());
  const auto s0 = clip->sequence();
  EXPECT_EQ(clip->sequence(), s0);
  ASSERT_TRUE(clip->open(500ms));
  clip->empty();
  clip->set(clip->text_format(), "ours");
  clip->close();
  const auto s1 = clip->sequence();
  EXPECT_GT(s1, s0);
  EXPECT_EQ(clip->sequence(), s1);
  Process owner = test::start_clip_owner({"own", "UTF8_STRING=" + file("t", "theirs").string()});
  EXPECT_GT(clip->sequence(), s1);
}

TEST_F(X11, HandOverGivesTheContentToTheClipboardManager) {
  const fs::path saved = session->dir() / "saved";
  fs::create_directories(saved);
  Process manager = test::start_clip_owner({"manager", saved.string()});
  {
    auto clip = x11::make_clipboard(session->display());
    ASSERT_TRUE(clip->open(500ms));
    clip->empty();
    clip->set(clip->text_format(), "giữ lại nhé");
    clip->set(clip->register_format("text/html"), "<b>giữ</b>");
    clip->close();
    clip->hand_over();
  }  // this "program" has ended
  EXPECT_EQ(manager.read_line(5s), "saved 2");
  std::ifstream text(saved / "UTF8_STRING", std::ios::binary), html(saved / "text/html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "giữ lại nhé");
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "giữ lại nhé");  // the manager serves it now
}

TEST_F(X11, AProgramThatQuitsHandsItsContentOver) {
  const fs::path saved = session->dir() / "saved-at-exit";
  fs::create_directories(saved);
  Process manager = test::start_clip_owner({"manager", saved.string()});
  Process program = test::start_clip_owner({"copy-and-exit", "chép rồi thoát"});
  EXPECT_EQ(program.wait(5s), 0);
  EXPECT_EQ(manager.read_line(5s), "saved 2");
  EXPECT_EQ(session->read_clipboard("text/html"), "<p>chép rồi thoát</p>");
}

TEST_F(X11, HandOverWithoutManagerDoesNothing) {
  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(500ms));
  clip->empty();
  clip->set(clip->text_format(), "x");
  clip->close();
  clip->hand_over();
  EXPECT_EQ(session->read_clipboard("UTF8_STRING"), "x");
}

TEST_F(X11, OneOpeningAtATime) {
  auto clip = x11::make_clipboard(session->display());
  ASSERT_TRUE(clip->open(500ms));
  std::atomic<bool> other{true};
  std::thread([&] { other = clip->open(500ms); }).join();
  EXPECT_FALSE(other);
  clip->close();
  EXPECT_TRUE(clip->open(500ms));
  clip->close();
}

TEST_F(X11, TheServerGoingAwayEndsNothingButTheFacilities) {
  const std::string display = getenv("DISPLAY");
  std::unique_ptr<Platform> platform;
  {
    test::XSession doomed;
    platform = make_platform(doomed.display().c_str());
    platform->keyboard().hook([](const KeyEvent&) {});
    platform->keys().is_down(162);
    ASSERT_TRUE(platform->clipboard().open(500ms));
    platform->clipboard().close();
  }  // the server ends here; Xlib alone would end this process
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(platform->clipboard().open(500ms));
  using K = KeyInput;
  const std::vector<K> a = {{K::Kind::unit, false, 0, u'a'}, {K::Kind::unit, true, 0, u'a'}};
  platform->keys().send(a);
  EXPECT_FALSE(platform->keys().is_down(162));
  EXPECT_EQ(platform->desktop().foreground_window(), 0u);
  platform.reset();
}

class X11Desktop : public X11 {
 protected:
  void SetUp() override {
    platform_ = make_platform(session->display().c_str());
    field_.emplace();
  }
  void TearDown() override {
    field_.reset();
    platform_.reset();
  }
  std::unique_ptr<Platform> platform_;
  std::optional<test::TextField> field_;
};

TEST_F(X11Desktop, TheForegroundWindowIsTheFocusedClient) {
  Desktop& desktop = platform_->desktop();
  const WindowId window = desktop.foreground_window();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(desktop.window_process(window), static_cast<std::uint32_t>(field_->pid()));
  EXPECT_EQ(desktop.window_title(window), test::TextField::kTitle);
  EXPECT_EQ(desktop.process_image(static_cast<std::uint32_t>(field_->pid())),
            fs::canonical("/proc/" + std::to_string(field_->pid()) + "/exe").string());
  EXPECT_EQ(desktop.program_suffix(), "");
  EXPECT_FALSE(desktop.input_barrier());
  EXPECT_FALSE(desktop.composes_letters(window));
  EXPECT_EQ(desktop.process_elevated(static_cast<std::uint32_t>(getpid())), getuid() == 0);
}

TEST_F(X11Desktop, AScriptStartedByItsHashBangLineIsNamedAfterTheScript) {
  // A terminal written in Python (Terminator, Guake) runs as python3.x; this stand-in
  // runs as sh. Its name is longer than the 15 bytes the kernel keeps of a process name.
  const fs::path script = file("terminal-stand-in", "#!/bin/sh\necho ready\nread line\n");
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  const std::string sh = fs::canonical("/bin/sh").string();
  struct Case {
    std::vector<std::string> argv;
    std::string image;
  };
  const Case cases[] = {
      {{script.string()}, script.string()},
      {{"/bin/sh", script.string()}, sh},  // given a file to run, sh is the program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size());
    Process running(c.argv);
    ASSERT_EQ(running.read_line(), "ready");
    EXPECT_EQ(platform_->desktop().process_image(static_cast<std::uint32_t>(running.pid())), c.image);
  }
}

struct Events {
  std::mutex mutex;
  std::vector<KeyEvent> list;
  void add(const KeyEvent& e) {
    std::lock_guard lock(mutex);
    list.push_back(e);
  }
  std::vector<KeyEvent> wait_for(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {  // ten seconds at most
      {
        std::lock_guard lock(mutex);
        if (list.size() >= n) return list;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    return list;
  }
  void clear() {
    std::lock_guard lock(mutex);
    list.clear();
  }
};

TEST_F(X11Desktop, TheWatchSeesTheUsersKeysAndTellsOurOwn) {
  Events events;
  KeyboardWatch& watch = platform_->keyboard();
  watch.hook([&](const KeyEvent& e) { events.add(e); });
  test::UserKeys user;

  // A key of the user reaches the field and the watch, with a scan code: from the
  // keyboard, and through XTest from another program (a remote-desktop tool).
  test::UserKeys keyboard(test::UserKeys::Source::keyboard);
  keyboard.tap("j");
  user.tap("k");
  EXPECT_EQ(field_->wait_for("jk"), "jk");
  auto seen = events.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].down);
  EXPECT_EQ(seen[0].name, "j");
  EXPECT_EQ(seen[2].name, "k");
  for (const KeyEvent& e : seen) EXPECT_GT(e.scan_code, 0) << e.name;
  EXPECT_FALSE(seen[1].down);

  // Keys this process sends carry a negative scan code, characters and virtual keys alike.
  events.clear();
  using K = KeyInput;
  const std::vector<K> inputs = {{K::Kind::unit, false, 0, u'ệ'}, {K::Kind::unit, true, 0, u'ệ'},
                                 {K::Kind::key, false, 8, 0},     {K::Kind::key, true, 8, 0},
                                 {K::Kind::unit, false, 0, u'x'}, {K::Kind::unit, true, 0, u'x'}};
  platform_->keys().send(inputs);
  EXPECT_EQ(field_->wait_for("jkx"), "jkx");
  seen = events.wait_for(6);
  ASSERT_EQ(seen.size(), 6u);
  for (const KeyEvent& e : seen) EXPECT_LT(e.scan_code, 0) << e.name;
  EXPECT_EQ(seen[2].name, "backspace");
}

TEST_F(X11Desktop, ChordsAndWatchedKeysFireWithoutTakingTheKeys) {
  std::atomic<int> chord{0}, esc{0};
  KeyboardWatch& watch = platform_->keyboard();
  watch.add_hotkey("alt+shift+z", [&] { ++chord; });
  watch.on_press("esc", [&] { ++esc; });
  EXPECT_THROW(watch.add_hotkey("alt+nokey", [] {}), std::invalid_argument);
  Events before;
  watch.hook([&](const KeyEvent& e) { before.add(e); });
  test::UserKeys user;
  user.press("Alt_L");
  user.press("Shift_L");
  user.tap("z");
  user.release("Shift_L");
  user.release("Alt_L");
  user.tap("Escape");
  user.tap("q");  // the field still gets keys: nothing was grabbed
  EXPECT_EQ(field_->wait_for("q"), "q");
  EXPECT_EQ(before.wait_for(10).size(), 10u);  // the watch is through with them all
  EXPECT_EQ(chord.load(), 1);
  EXPECT_EQ(esc.load(), 1);

  watch.remove_all();
  Events events;
  watch.hook([&](const KeyEvent& e) { events.add(e); });
  user.tap("Escape");
  user.tap("w");
  EXPECT_EQ(field_->wait_for("qw"), "qw");
  EXPECT_EQ(events.wait_for(4).size(), 4u);
  EXPECT_EQ(esc.load(), 1);
}

TEST_F(X11Desktop, HeldKeysAreSeenAndChordsAreSent) {
  KeySender& keys = platform_->keys();
  test::UserKeys user;
  user.press("Control_L");
  EXPECT_TRUE(keys.is_down(162));
  EXPECT_TRUE(keys.is_held("ctrl"));
  EXPECT_FALSE(keys.is_held("alt"));
  user.release("Control_L");
  EXPECT_FALSE(keys.is_held("ctrl"));

  // Ctrl+A takes Tk's caret to the start of the line; what is typed next goes there.
  field_->set_text("abc");
  keys.send_chord("ctrl+a");
  using K = KeyInput;
  const std::vector<K> z = {{K::Kind::unit, false, 0, u'z'}, {K::Kind::unit, true, 0, u'z'}};
  keys.send(z);
  EXPECT_EQ(field_->wait_for("zabc"), "zabc");
  EXPECT_FALSE(keys.is_held("ctrl"));
}

TEST_F(X11, TheKeyboardMapComesBackWhenTheKeysGo) {
  const auto before = session->keyboard_map();
  {
    auto platform = make_platform(session->display().c_str());
    std::vector<KeyInput> inputs;
    for (char16_t c : std::u16string(u"ắằẳẵặ")) {
      inputs.push_back({KeyInput::Kind::unit, false, 0, c});
      inputs.push_back({KeyInput::Kind::unit, true, 0, c});
    }
    platform->keys().send(inputs);
    EXPECT_NE(session->keyboard_map(), before);  // the characters stay on their keys for now
  }
  EXPECT_EQ(session->keyboard_map(), before);
}

// A client that reads its events late (x_slow_field) still gets every character: a key
// gets another character only once the client has handled what the key typed before.
TEST_F(X11, TypingWaitsForAClientThatHandlesItsKeysLate) {
  std::u32string letters = U"ắằẳẵặấầẩẫậđĐươỮỰếềểễệốồổỗộớờởỡợ";
  std::u32string text;
  for (char32_t c : letters) (text += c) += U' ';
  const std::string expected = to_utf8(text + text);
  auto platform = make_platform(session->display().c_str());
  Process field({std::string(KIVO_BINARY_DIR) + "/tests/platform/x_slow_field", "300", "ping"});
  ASSERT_EQ(field.read_line(10s), "ready");
  std::vector<KeyInput> inputs;
  for (char32_t c : text + text) {
    inputs.push_back({KeyInput::Kind::unit, false, 0, static_cast<char16_t>(c)});
    inputs.push_back({KeyInput::Kind::unit, true, 0, static_cast<char16_t>(c)});
  }
  platform->keys().send(inputs);
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       seen != expected && std::chrono::steady_clock::now() < until;) {
    field.write_line("get");
    seen = test::unhex(field.read_line(5s).value_or(""));
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kivo::platform
