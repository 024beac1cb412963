// Work done while the user speaks, on the platform fakes: long takes cut into pieces at
// pauses, live text on a GPU, and the AI editor asked early or after delivery.
//
// The speech is blocks of 800 samples, each a constant level that names it: block k holds
// 0.05 + k / 100000 (silence is 0). The engine behind the recogniser writes one word
// "b<k>" for each run of equal samples it is given, so the text of any stretch of audio
// says exactly which blocks it held: a block lost or heard twice at a cut shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/ki_vo.hpp"
#include "delivery/typing.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "tests/controller/lan_noi.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/chat_server.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr std::size_t KHOI = platform::MIC_BLOCK;
constexpr std::size_t GIAY = platform::MIC_RATE;

float muc_khoi(int k) { return 0.05f + float(k) * 1e-5f; }

// The words of the runs of equal, non-zero samples.
std::string doc_khoi(std::span<const float> a) {
  std::string ra;
  for (std::size_t i = 0; i < a.size();) {
    std::size_t j = i;
    while (j < a.size() && a[j] == a[i]) ++j;
    if (a[i] != 0.0f) {
      const long k = std::lround((a[i] - 0.05f) / 1e-5f);
      ra += (ra.empty() ? "b" : " b") + std::to_string(k);
    }
    i = j;
  }
  return ra;
}

std::string cac_tu(int tu, int den) {
  std::string ra;
  for (int k = tu; k < den; ++k) ra += (k > tu ? " b" : "b") + std::to_string(k);
  return ra;
}

struct DongCoKhoi : bo_nghe::DongCo {
  struct Lan {
    std::size_t dai;
    bool nhanh;  // the quick pass (beam 1, no voice filter)
  };
  struct MoHinhKhoi : bo_nghe::MoHinh {
    explicit MoHinhKhoi(DongCoKhoi& dc) : dc(dc) {}
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
        std::span<const float> a, const engine::TranscribeOptions& o) override {
      {
        std::lock_guard lock(dc.khoa);
        dc.lan.push_back({a.size(), o.beam_size == 1 && !o.vad_filter});
      }
      if (a.size() == dc.hong_khi_dai.load()) throw engine::Error("bộ giải mã hỏng");
      return da_nghe(doc_khoi(a), o);
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {{"vi", 0.9f}}; }
    int so_luong() const override { return 1; }
    DongCoKhoi& dc;
  };
  int so_cuda() override { return gpu ? 1 : 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    return std::make_shared<MoHinhKhoi>(*this);
  }
  std::vector<Lan> cac_lan() {
    std::lock_guard lock(khoa);
    return lan;
  }
  void xoa_lan() {
    std::lock_guard lock(khoa);
    lan.clear();
  }
  bool gpu = false;
  std::atomic<std::size_t> hong_khi_dai{0};  // a transcription of exactly this length fails
  std::mutex khoa;
  std::vector<Lan> lan;
};

// The take fixture on the block-numbering engine, with a browser window beside Notepad
// and the live text the listener hands over collected.
class NgheDan : public LanNoiThu<DongCoKhoi> {
 protected:
  void SetUp() override {
    LanNoiThu::SetUp();
    nen_thu.desk.windows[8] = {43, "Trình duyệt"};
    nen_thu.desk.processes[43] = {"C:\\Apps\\browser.exe", false};
  }
  // A fresh controller on fresh fakes, for the next row of a table (the user folder and
  // its history stay).
  void lai() {
    TearDown();
    SetUp();
    da_an = false;
    hop.clear();
  }

  void chay(Json ch = Json::object()) {
    ch["da_chuc_mung"] = true;
    ch["ngon_ngu_noi"] = Json::array({"vi"});
    ch["mo_hinh"] = "thu";
    LanNoiThu::chay(std::move(ch));
  }
  void truoc_khi_chay() override {
    kivo->khi_chu_chay = [this](const std::string& chu) {
      std::lock_guard lock(khoa_hop);
      hop.push_back(chu);
    };
    dong_co.xoa_lan();  // the GPU check's run
  }

  // The press; the microphone, always open, heard a moment of quiet just before it (a
  // take starts with the blocks heard just before the press).
  void an() {
    if (da_an) {
      const std::vector<float> im(KHOI, 0.0f);
      for (std::size_t i = 0; i < ki_vo::KiVo::KHOI_TRUOC; ++i) nen_thu.mic.feed(im);
    }
    da_an = true;
    tu_da_noi.clear();
    for (const char* k : {"ctrl", "windows"}) LanNoiThu::an(k);
    khoi_so = 0;
  }
  void tha() {
    for (const char* k : {"windows", "ctrl"}) LanNoiThu::tha(k);
  }
  // `giay` seconds of speech (the next numbered blocks) or of silence.
  void noi(double giay, bool im = false) {
    std::vector<float> khoi(KHOI);
    const int n = int(std::lround(giay * GIAY / KHOI));
    for (int b = 0; b < n; ++b) {
      std::fill(khoi.begin(), khoi.end(), im ? 0.0f : muc_khoi(khoi_so));
      if (!im) tu_da_noi.push_back(khoi_so);
      ++khoi_so;
      nen_thu.mic.feed(khoi);
      gio = gio.load() + double(KHOI) / GIAY;
    }
  }
  // The words spoken since the take began, in order.
  std::string da_noi() const {
    std::string ra;
    for (int k : tu_da_noi) ra += (ra.empty() ? "b" : " b") + std::to_string(k);
    return ra;
  }
  std::size_t mau() const { return std::size_t(khoi_so) * KHOI; }
  std::shared_ptr<Phien> phien() { return kivo->phien(); }
  bool cho_lich_su(std::size_t n) {
    return cho_den([&] { return lich_su::doc_lich_su().size() >= n; });
  }
  Json dong_cuoi() { return lich_su::doc_lich_su().back(); }
  bool co_ghi(const std::string& dong) {
    return cho_den([&] {
      const auto r = nhat_ky.records();
      return std::find(r.begin(), r.end(), dong) != r.end();
    });
  }
  std::vector<std::string> cac_hop() {
    loop->loop.drain();
    std::lock_guard lock(khoa_hop);
    return hop;
  }

  int khoi_so = 0;
  bool da_an = false;
  std::vector<int> tu_da_noi;
  std::mutex khoa_hop;
  std::vector<std::string> hop;
};

// A 40 s take in one breath: a piece of exactly 25 s while the user speaks, the rest at
// the release, and the text whole. When the piece fails to decode, or the writer is off,
// the worker hears everything from the last cut on and the text is whole all the same.
TEST_F(NgheDan, OneBreathIsCutAtExactly25Seconds) {
  struct Case {
    const char* ten;
    bool nghe_dan;
    bool hong;
  } cases[] = {{"writer", true, false}, {"piece fails", true, true}, {"writer off", false, false}};
  std::size_t dong = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ten);
    lai();
    dong_co.hong_khi_dai = c.hong ? 25 * GIAY : 0;
    chay({{"nghe_dan", c.nghe_dan}});
    an();
    noi(25.05);
    if (c.nghe_dan && !c.hong) {
      ASSERT_TRUE(cho_den([&] { return phien()->cat.load() == 25 * GIAY; }));
      EXPECT_EQ(phien()->phan(), std::vector<std::string>{cac_tu(0, 500)});
    }
    if (c.hong) {
      EXPECT_TRUE(cho_den([&] {
        return std::ranges::any_of(nhat_ky.records(), [](const std::string& r) { return r.starts_with("ERROR Lỗi nghe dần"); });
      }));
    }
    noi(14.95);
    tha();
    ASSERT_TRUE(cho_lich_su(++dong));
    // A CPU machine: no live text, no prediction.
    EXPECT_TRUE(cac_hop().empty());
    EXPECT_FALSE(phien()->du_doan().has_value());
    EXPECT_EQ(kivo->lan_truoc()["tho"], da_noi());
    std::vector<std::size_t> dai;
    for (const auto& l : dong_co.cac_lan()) dai.push_back(l.dai);
    if (c.nghe_dan && !c.hong) EXPECT_EQ(dai, (std::vector<std::size_t>{25 * GIAY, 15 * GIAY}));
    else if (c.hong) EXPECT_EQ(dai, (std::vector<std::size_t>{25 * GIAY, 40 * GIAY}));
    else EXPECT_EQ(dai, (std::vector<std::size_t>{40 * GIAY}));
  }
}

// A long take with pauses is cut in the latest pause at least 3 s into what is not yet
// written, each time 25 s have gathered; the pieces and the tail join to every word once,
// in order.
TEST_F(NgheDan, PausesAreWhereTheCutsGo) {
  chay();
  an();
  noi(8);
  noi(0.6, true);
  noi(11.4);
  noi(0.6, true);  // 20.0 .. 20.6 s
  noi(4.4);        // 25 s gathered: the cut goes into the pause at 20 s, not the one at 8 s
  ASSERT_TRUE(cho_den([&] { return phien()->cat.load() > 0; }));
  const std::size_t cat1 = phien()->cat.load();
  EXPECT_GT(cat1, 20 * GIAY);
  EXPECT_LT(cat1, std::size_t(20.6 * GIAY));
  EXPECT_EQ(phien()->phan(), std::vector<std::string>{cac_tu(0, 160) + " " + cac_tu(172, 400)});
  noi(15);
  noi(0.6, true);  // 40.0 .. 40.6 s
  while (mau() < cat1 + 25 * GIAY) noi(0.05);
  ASSERT_TRUE(cho_den([&] { return phien()->phan().size() == 2; }));
  const std::size_t cat2 = phien()->cat.load();
  EXPECT_GT(cat2, 40 * GIAY);
  EXPECT_LT(cat2, std::size_t(40.6 * GIAY));
  noi(3);
  tha();
  ASSERT_TRUE(cho_lich_su(1));
  EXPECT_EQ(kivo->lan_truoc()["tho"], da_noi());
  std::vector<std::size_t> dai;
  for (const auto& l : dong_co.cac_lan()) dai.push_back(l.dai);
  EXPECT_EQ(dai, (std::vector<std::size_t>{cat1, cat2 - cat1, mau() - cat2}));
}

// On a GPU, with the defaults: the box shows the latest text while the key is held, the
// field gets nothing until the release, and the early prediction covers the tail, so the
// worker decodes nothing more. With predictions off the box gets the quick pass and the
// worker decodes the take itself.
TEST_F(NgheDan, LiveTextInTheBoxAndTheEarlyPrediction) {
  std::size_t so_dong = 0;
  for (bool nghe_truoc : {true, false}) {
    SCOPED_TRACE(nghe_truoc ? "predictions" : "quick pass");
    lai();
    dong_co.gpu = true;
    nen_thu.keyboard_keys.set_field(U"");
    chay({{"nghe_truoc", nghe_truoc}});
    ASSERT_EQ(kivo->bo_nghe()->thiet_bi(), "GPU");
    an();
    noi(2);
    ASSERT_TRUE(cho_den([&] {
      const auto h = cac_hop();
      return !h.empty() && h.back() == da_noi();
    }));
    EXPECT_EQ(o(), U"");
    EXPECT_EQ(phien()->du_doan().has_value(), nghe_truoc);
    // The box shows what the last result heard, all of it: nothing new is left to decode.
    const std::size_t truoc = dong_co.cac_lan().size();
    tha();
    ASSERT_TRUE(cho_lich_su(++so_dong));
    const Json dong = dong_cuoi();
    EXPECT_EQ(dong["tho"], da_noi());
    EXPECT_EQ(dong["nghe_truoc"], nghe_truoc);
    const auto lan = dong_co.cac_lan();
    EXPECT_EQ(lan.size(), nghe_truoc ? truoc : truoc + 1);
    EXPECT_EQ(std::ranges::any_of(lan, [](const DongCoKhoi::Lan& l) { return l.nhanh; }), !nghe_truoc);
    EXPECT_EQ(o(), to_u32(std::string(dong["cuoi"])));
  }
}

// Typed into the field: a word goes in once two results in a row agree on it and on
// every word before it; at the release the provisional text becomes the final text in
// place. A switch to another window stops the typing; an elevated window never gets any.
TEST_F(NgheDan, LiveTextTypedIntoTheField) {
  dong_co.gpu = true;
  chay({{"chu_chay_vao_o", true}});
  an();
  noi(1);
  ASSERT_TRUE(cho_den([&] { return phien()->du_doan().has_value(); }));
  noi(0.5);
  ASSERT_TRUE(cho_den([&] { return !o().empty(); }));
  const std::string go = to_utf8(o());
  const std::string du = cham_cau_co_ban(da_noi(), "vi");
  EXPECT_TRUE(du.starts_with(go)) << go;
  EXPECT_TRUE(cac_hop().empty());
  EXPECT_EQ(phien()->da_go(), go);
  // Another window in front: nothing more is typed, into either.
  nen_thu.desk.foreground = 8;
  noi(0.5);
  EXPECT_TRUE(co_ghi("INFO Chữ chảy: cửa sổ tạm đổi, bỏ lượt này"));
  EXPECT_EQ(to_utf8(o()), go);
  nen_thu.desk.foreground = 7;
  noi(0.5);
  ASSERT_TRUE(cho_den([&] { return to_utf8(o()).size() > go.size(); }));
  tha();
  ASSERT_TRUE(cho_lich_su(1));
  EXPECT_EQ(o(), to_u32(cham_cau_co_ban(da_noi(), "vi")));
  EXPECT_EQ(phien()->da_go(), "");

  // An elevated window: the box shows the text, the field stays empty.
  nen_thu.keyboard_keys.set_field(U"");
  nen_thu.desk.processes[42].elevated = true;
  {
    std::lock_guard lock(khoa_hop);
    hop.clear();
  }
  an();
  noi(1.5);
  ASSERT_TRUE(cho_den([&] { return !cac_hop().empty(); }));
  EXPECT_TRUE(cho_den([&] { return phien()->khong_go.load(); }));
  EXPECT_EQ(o(), U"");
  tha();
  ASSERT_TRUE(cho_lich_su(2));
}

// Words that could still become a voice command are never typed: the box shows them.
TEST_F(NgheDan, APossibleCommandIsNotTyped) {
  std::filesystem::create_directories(thu_muc.data);
  write_file_atomic(noi_luu::f(tu_dien::F_SUA_TU), tu_dien::dong_sua_tu(cac_tu(0, 20), "dịch sang") + "\n");
  dong_co.gpu = true;
  chay({{"chu_chay_vao_o", true}});
  an();
  noi(1);
  ASSERT_TRUE(cho_den([&] {
    const auto h = cac_hop();
    return !h.empty() && h.back() == "dịch sang";
  }));
  EXPECT_EQ(o(), U"");
  EXPECT_FALSE(phien()->khong_go.load());  // typing may still come once the words go on
  tha();
  ASSERT_TRUE(cho_lich_su(1));
}

// A key and AI for every take: the early request goes out while the speaker pauses, and
// at the release its answer is the text, with no second request.
TEST_F(NgheDan, EarlyAiDuringAPauseIsUsedAtTheRelease) {
  test::ChatServer ai([](const test::ChatCall& c) { return test::chat_text(c.user + "!"); });
  thu_muc.nha_co(noi_luu::F_KHOA_API, "sk-thu");
  dong_co.gpu = true;
  chay({{"khi_nao_dung_ai", "luon"}, {"dia_chi_ai", ai.base_url()}});
  an();
  noi(1.5);
  noi(1, true);
  ASSERT_TRUE(ai.wait_for_calls(1));
  EXPECT_EQ(ai.calls()[0].user, da_noi());
  tha();
  ASSERT_TRUE(cho_lich_su(1));
  const Json dong = dong_cuoi();
  EXPECT_EQ(dong["ai_truoc"], true);
  EXPECT_EQ(dong["dung_ai"], true);
  EXPECT_EQ(dong["cuoi"], da_noi() + "!");
  EXPECT_EQ(ai.call_count(), 1u);
}

// Provisional text in the field and AI due: the plain text is delivered in place, and
// the AI's text replaces it afterwards unless the user has typed on since.
TEST_F(NgheDan, AiAfterDeliveryReplacesTheTypedText) {
  test::ChatServer ai([](const test::ChatCall& c) {
    test::ChatAnswer a = test::chat_text(c.user + "!");
    a.delay = 300ms;
    return a;
  });
  thu_muc.nha_co(noi_luu::F_KHOA_API, "sk-thu");
  dong_co.gpu = true;
  chay({{"khi_nao_dung_ai", "luon"}, {"chu_chay_vao_o", true}, {"dia_chi_ai", ai.base_url()}});
  for (bool go_tiep : {false, true}) {
    SCOPED_TRACE(go_tiep ? "typed on" : "left alone");
    nen_thu.keyboard_keys.set_field(U"");
    const std::size_t lan_goi = ai.call_count();
    an();
    noi(1);
    ASSERT_TRUE(cho_den([&] { return phien()->du_doan().has_value(); }));
    noi(0.5);
    ASSERT_TRUE(cho_den([&] { return !o().empty(); }));
    tha();
    ASSERT_TRUE(cho_lich_su(go_tiep ? 2 : 1));
    const Json dong = dong_cuoi();
    EXPECT_EQ(dong["dung_ai"], false);
    const std::string co_ban = cham_cau_co_ban(da_noi(), "vi");
    EXPECT_EQ(dong["cuoi"], co_ban);
    ASSERT_TRUE(ai.wait_for_calls(lan_goi + 1));
    if (go_tiep) {
      gio = gio.load() + 1;
      nen_thu.watch.press("x");
      nen_thu.watch.release("x");
      EXPECT_TRUE(co_ghi("INFO AI sửa sau: bỏ qua (đã đổi cửa sổ hoặc anh đã gõ tiếp)"));
      EXPECT_EQ(o(), to_u32(co_ban));
    } else {
      ASSERT_TRUE(cho_den([&] { return o() == to_u32(da_noi() + "!"); }));
      // The record follows the field once the correction is typed.
      EXPECT_TRUE(cho_den([&] { return kivo->lan_truoc()["cuoi"] == da_noi() + "!"; }));
      EXPECT_EQ(kivo->lan_truoc()["goc"], co_ban);
    }
  }
}

}  // namespace
}  // namespace kivo::ki_vo
