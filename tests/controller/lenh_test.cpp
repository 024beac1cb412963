// The after-the-fact commands on the last take (paste-again, undo-AI) and the learning
// that follows a delivered take, on the platform fakes: takes as in the take tests, an AI
// editor answering from a stand-in service on 127.0.0.1, and the keys of each case as a
// timed sequence through the keyboard watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "learning/hoc_tu_ai.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "tests/controller/lan_noi.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/chat_server.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The fake desktop, with the key state's questions counted: a command that waits for
// the hotkey's keys to be let go asks for them.
struct KeysDem : platform::KeySender {
  explicit KeysDem(platform::FakeKeys& k) : k(k) {}
  void send(std::span<const platform::KeyInput> inputs) override { k.send(inputs); }
  bool is_down(platform::VirtualKey vk) override {
    const bool xuong = k.is_down(vk);
    if ((vk == 91 || vk == 92) && xuong) ++hoi_windows_dang_giu;
    return xuong;
  }
  platform::FakeKeys& k;
  std::atomic<int> hoi_windows_dang_giu{0};
};
struct NenThu : platform::FakePlatform {
  platform::KeySender& keys() override { return dem; }
  KeysDem dem{keyboard_keys};
};

// Edit watchers' time: each wait moves it on at once.
struct DongHoNhanh : hoc::WatchClock {
  time_point now() override { return time_point(std::chrono::milliseconds(ms.load())); }
  void wait(std::chrono::milliseconds d) override {
    ms += d.count();
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<long long> ms{1'000'000};
};

// The take fixture on a desktop that counts the key state's questions, a second window
// (the mail program), the keys taking a moment each, and an AI editor on a stand-in service.
class Lenh : public LanNoiThu<DongCoThu, NenThu> {
 protected:
  Lenh() {
    dong_co.chu = " mở chat gpt lên";
    buoc_phim = 0.05;
  }
  void SetUp() override {
    LanNoiThu::SetUp();
    nen_thu.desk.windows[8] = {43, "Thư"};
    nen_thu.desk.processes[43] = {"C:\\Apps\\thunderbird.exe", false};
  }

  // `ai`: the AI editor edits every take through the stand-in service, whose answer is
  // `ai_tra_loi`.
  void chay(Json ch = Json::object(), bool ai = false) {
    ch["da_chuc_mung"] = true;
    std::filesystem::create_directories(thu_muc.data);
    if (ai) {
      ch["dia_chi_ai"] = dich_vu.base_url();
      if (!ch.contains("khi_nao_dung_ai")) ch["khi_nao_dung_ai"] = "luon";
      write_file_atomic(noi_luu::f(noi_luu::F_KHOA_API), "sk-thu-123");
    }
    LanNoiThu::chay(std::move(ch));
  }
  void them_nen(NenKiVo& nen) override { nen.dong_ho_canh = &dong_ho_canh; }

  // The keyboard's auto-repeat of a key held down: another key-down, no key-up.
  void lap(std::string_view ten) {
    nen_thu.watch.press(ten);
    cho_giay(0.05);
  }
  // Keys pressed in order and released in reverse order.
  void bam(std::initializer_list<std::string_view> phim) {
    for (auto p : phim) an(p);
    for (auto it = std::rbegin(phim); it != std::rend(phim); ++it) tha(*it);
  }
  // A held take of one second on the talk key's members, processed to its history line.
  void giu_va_noi(std::initializer_list<std::string_view> phim = {"ctrl", "windows"}) {
    const std::size_t truoc = lich_su::doc_lich_su().size();
    for (auto p : phim) an(p);
    noi(1.0);
    for (auto it = std::rbegin(phim); it != std::rend(phim); ++it) tha(*it);
    ASSERT_TRUE(cho_den([&] { return lich_su::doc_lich_su().size() > truoc; }));
    cho_giay(1.0);
  }
  bool o_la(std::u32string_view chu) {
    return cho_den([&] { return o() == chu; });
  }
  void xoa_thong_bao() {
    loop->loop.drain();
    kivo->bao("", 0);
  }
  static std::string doc(const std::filesystem::path& p) { return read_file_or_empty(p); }
  static std::string doc(std::string_view ten) { return doc(noi_luu::f(ten)); }

  DongHoNhanh dong_ho_canh;
  std::mutex khoa_ai;
  // Only case and punctuation: nothing for the AI learner, so every take is edited alike.
  std::string ai_tra_loi = "Mở chat GPT lên!";
  test::ChatServer dich_vu{[this](const test::ChatCall&) {
    std::lock_guard lock(khoa_ai);
    return test::chat_text(ai_tra_loi);
  }};
};

const std::u32string AI = U"Mở chat GPT lên!", GOC = U"Mở chat gpt lên.";

// Before any take: the notices; after a take the AI did not edit: paste-again pastes
// its text where the focus is now and gives the clipboard back, undo-AI has nothing.
TEST_F(Lenh, PasteAgainAndNothingToUndo) {
  chay();
  bam({"alt", "shift", "z"});
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.nothing_yet")));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.no_ai_last")));
  giu_va_noi();
  ASSERT_TRUE(o_la(GOC));
  nen_thu.clip.put_text("của người dùng");
  xoa_thong_bao();
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.no_ai_last")));
  nen_thu.desk.foreground = 8;
  nen_thu.keyboard_keys.set_field(U"");
  bam({"alt", "shift", "z"});
  EXPECT_TRUE(o_la(GOC));
  EXPECT_TRUE(cho_den([&] { return nen_thu.clip.text() == "của người dùng"; }));
  // Empty settings: no hotkey at all; a chord that cannot be parsed is logged.
  kivo->thoat();
  chinh.join();
  kivo.reset();
  chay({{"phim_dan_lai", ""}, {"phim_hoan_tac_ai", "alt+banana"}});
  const auto r = nhat_ky.records();
  EXPECT_TRUE(std::ranges::any_of(r, [](const std::string& d) { return d.starts_with("WARNING Không gán được phím alt+banana: "); }));
  xoa_thong_bao();
  bam({"alt", "shift", "z"});
  loop->loop.drain();
  EXPECT_EQ(thong_bao(), "");
}

// Undo-AI in the same field with nothing typed since swaps the text in place, and back.
// In every other case the other text is pasted beside it.
TEST_F(Lenh, UndoAiInPlaceOrPasted) {
  chay({{"ai_cho_app_lenh", true}, {"hoc_khi_anh_sua", false}}, true);
  giu_va_noi();
  ASSERT_TRUE(o_la(AI));
  EXPECT_EQ(kivo->lan_truoc()["goc"], to_utf8(GOC));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(GOC));
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.undo_ai")));
  EXPECT_EQ(kivo->lan_truoc()["dang_goc"], true);
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(AI));
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.redo_ai")));
  EXPECT_EQ(kivo->lan_truoc()["cuoi"], to_utf8(AI));
  EXPECT_EQ(kivo->lan_truoc()["dang_goc"], false);

  struct Case {
    const char* ten;
    std::function<void()> truoc;  // what happens between the take and the hotkey
    std::u32string o;             // the field afterwards
  } cases[] = {
      {"a key typed", [&] { bam({"a"}); }, AI + GOC},
      {"another window", [&] { nen_thu.desk.foreground = 8; }, AI + GOC},
  };
  for (const Case& c : cases) {
    nen_thu.desk.foreground = 7;
    nen_thu.keyboard_keys.set_field(U"");
    giu_va_noi();
    ASSERT_TRUE(o_la(AI)) << c.ten;
    c.truoc();
    bam({"alt", "shift", "x"});
    EXPECT_TRUE(o_la(c.o)) << c.ten << ": " << to_utf8(o());
  }
  // A text of two lines, and a terminal.
  nen_thu.desk.foreground = 7;
  {
    std::lock_guard lock(khoa_ai);
    ai_tra_loi = "Mở chat GPT\nlên!";
  }
  nen_thu.keyboard_keys.set_field(U"");
  giu_va_noi();
  ASSERT_TRUE(o_la(U"Mở chat GPT\nlên!"));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(U"Mở chat GPT\nlên!" + GOC));
  {
    std::lock_guard lock(khoa_ai);
    ai_tra_loi = "Mở chat GPT lên!";
  }
  nen_thu.desk.processes[42].image = "C:\\Apps\\cmd.exe";
  nen_thu.keyboard_keys.set_field(U"");
  giu_va_noi();
  ASSERT_TRUE(o_la(AI));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(AI + GOC));
}

// Timed key sequences where the plain hotkey rules go wrong.
TEST_F(Lenh, HotkeyMends) {
  chay({{"phim_dan_lai", "windows+z"}, {"hoc_khi_anh_sua", false}}, true);
  giu_va_noi();
  ASSERT_TRUE(o_la(AI));

  // Two quick presses while Alt is still held: both commands wait for its release, then
  // run one after the other: swapped and swapped back, whole.
  an("alt");
  an("shift");
  an("x");
  tha("x");
  an("x");
  tha("x");
  tha("shift");
  tha("alt");
  ASSERT_TRUE(cho_den([&] { return kivo->lan_truoc()["dang_goc"] == false; }));
  EXPECT_TRUE(o_la(AI));

  // The hotkey's last key held and repeating, before and after the swap: the repeats are
  // no typing, so the next press still swaps in place.
  an("alt");
  an("shift");
  an("x");
  lap("x");
  tha("shift");
  tha("alt");
  ASSERT_TRUE(o_la(GOC));
  lap("x");
  lap("x");
  tha("x");
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(AI));

  // A chord with the Windows key: nothing is pasted while it is held.
  std::atomic<int> dan_khi_giu_win{0};
  nen_thu.keyboard_keys.after_paste = [&] {
    dan_khi_giu_win += nen_thu.keyboard_keys.is_down(91) || nen_thu.keyboard_keys.is_down(92);
  };
  nen_thu.keyboard_keys.set_field(U"");
  const int dan_truoc = nen_thu.keyboard_keys.pastes();
  an("windows");
  an("z");
  tha("z");
  ASSERT_TRUE(cho_den([&] { return nen_thu.dem.hoi_windows_dang_giu.load() > 0 || nen_thu.keyboard_keys.pastes() > dan_truoc; }));
  EXPECT_EQ(nen_thu.keyboard_keys.pastes(), dan_truoc);
  tha("windows");
  EXPECT_TRUE(o_la(AI));
  EXPECT_EQ(dan_khi_giu_win.load(), 0);
}

// Under "ctrl+shift+space" Space is a key of the combination: its own press starts the
// take and is no typing, but a Space typed afterwards is.
TEST_F(Lenh, SpaceOfTheTalkKeyTypedAfterwards) {
  chay({{"phim_tat", "ctrl+shift+space"}, {"hoc_khi_anh_sua", false}}, true);
  giu_va_noi({"ctrl", "shift", "space"});
  ASSERT_TRUE(o_la(AI));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(GOC));
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(AI));
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.redo_ai")));
  // The user types a space into the field.
  bam({"space"});
  nen_thu.keyboard_keys.set_field(AI + U" ");
  bam({"alt", "shift", "x"});
  EXPECT_TRUE(o_la(AI + U" " + GOC)) << to_utf8(o());
  // And the tap rule still holds: a tap of the combination starts a hands-free take.
  an("ctrl");
  an("shift");
  an("space");
  tha("space");
  tha("shift");
  tha("ctrl");
  EXPECT_TRUE(kivo->dang_ghi.load());
  EXPECT_TRUE(kivo->ranh_tay.load());
  an("esc");
  tha("esc");
}

// After delivery into a field the watcher reads it until the focus moves, and learns the
// user's correction: the pair, the keyword, the notice. Off by the setting, or for an
// elevated window, no watch starts.
TEST_F(Lenh, LearningFromTheFieldAfterDelivery) {
  dong_co.dat(" anh mở cờ lốt cốt lên giúp em nhé");
  chay();
  const std::string sua = "Anh mở Claude Code lên giúp em nhé.";
  nen_thu.field.before_read = [&](int n, platform::FocusedField& f) {
    f.key = n < 6 ? "o1" : "o2";
    f.text = n == 1 ? kivo->lan_truoc()["cuoi"].get<std::string>() : sua;
  };
  giu_va_noi();
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.learned", {{"w", "Claude Code"}})));
  EXPECT_NE(doc(tu_dien::F_SUA_TU).find("cờ lốt cốt => Claude Code"), std::string::npos);
  EXPECT_NE(doc(tu_dien::F_TU_KHOA).find("Claude Code"), std::string::npos);
  EXPECT_GE(nen_thu.field.reads, 6);

  kivo->thoat();
  chinh.join();
  kivo.reset();
  for (const Json& ch : {Json{{"hoc_khi_anh_sua", false}}, Json::object()}) {
    chay(ch);
    nen_thu.field.reads = 0;
    if (!ch.contains("hoc_khi_anh_sua")) nen_thu.desk.processes[42].elevated = true;
    nen_thu.field.before_read = nullptr;
    giu_va_noi();
    kivo->thoat();
    chinh.join();
    kivo.reset();  // waits for every watch
    EXPECT_EQ(nen_thu.field.reads, 0) << ch.dump();
    nen_thu.desk.processes[42].elevated = false;
  }
}

// In a terminal the watcher reads the assistant's transcripts instead, and learns from
// the message the user sent.
TEST_F(Lenh, LearningFromATerminalAssistant) {
  const char* nha_cu = std::getenv("HOME");
  const std::string giu_nha = nha_cu ? nha_cu : "";
  ::setenv("HOME", thu_muc.root.c_str(), 1);
  dong_co.dat(" sửa lỗi trong phai config");
  nen_thu.desk.processes[42].image = "C:\\Apps\\cmd.exe";
  const auto du_an = thu_muc.root / ".claude" / "projects" / "p";
  std::filesystem::create_directories(du_an);
  std::atomic<bool> da_gui{false};
  // The user sends the text as he edited it, once the take was delivered.
  nen_thu.keyboard_keys.after_paste = [&] {
    if (da_gui.exchange(true)) return;
    write_file_atomic(du_an / "a.jsonl",
                      R"({"type": "user", "message": {"content": "sửa lỗi trong file config"}})" "\n");
  };
  chay();
  giu_va_noi();
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.learned", {{"w", "file"}})));
  EXPECT_NE(doc(tu_dien::F_SUA_TU).find("phai => file"), std::string::npos);
  kivo->thoat();
  chinh.join();
  kivo.reset();
  if (nha_cu) ::setenv("HOME", giu_nha.c_str(), 1);
  else ::unsetenv("HOME");
}

// With a key, every take teaches the AI learner: an edited take with the AI's answer, a
// take the AI did not edit through an answer asked for only to learn. The second sighting
// of a replacement makes it a pair.
TEST_F(Lenh, LearningFromAiCorrections) {
  ai_tra_loi = "Mở ChatGPT lên.";
  chay({{"khi_nao_dung_ai", "cau_dai"}, {"hoc_khi_anh_sua", false}}, true);
  // A hands-free take: the AI edits it.
  an("ctrl");
  an("windows");
  tha("windows");
  tha("ctrl");
  noi(1.0);
  an("ctrl");
  an("windows");
  tha("windows");
  tha("ctrl");
  ASSERT_TRUE(o_la(U"Mở ChatGPT lên."));
  ASSERT_TRUE(cho_den([&] { return doc(noi_luu::DATA() / hoc::F_GOI_Y_HOC).find("\"chat gpt => ChatGPT\": 1") != std::string::npos; }));
  EXPECT_EQ(doc(tu_dien::F_SUA_TU).find("chat gpt"), std::string::npos);
  // A short held take: not edited before delivery; the answer asked for afterwards teaches.
  giu_va_noi();
  EXPECT_TRUE(o_la(U"Mở ChatGPT lên." + GOC));
  ASSERT_TRUE(cho_den([&] { return doc(tu_dien::F_SUA_TU).find("chat gpt => ChatGPT") != std::string::npos; }));
  EXPECT_NE(doc(noi_luu::DATA() / hoc::F_GOI_Y_HOC).find("\"chat gpt => ChatGPT\": 2"), std::string::npos);
}

}  // namespace
}  // namespace kivo::ki_vo
