// The take tests' fixture: a listener on the platform fakes, its hook timed by a clock the
// test moves, the audio fed as the audio thread feeds it, and a recogniser on an engine
// the test chooses. Each test file derives its own fixture from it for what it needs more.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "tests/controller/nen_thu.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::ki_vo {

// A transcription that heard `chu`, sure it was speech, in the language asked for or "vi".
inline std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> da_nghe(
    std::string chu, const engine::TranscribeOptions& o) {
  engine::Segment s;
  s.text = std::move(chu);
  s.no_speech_prob = 0.1f;
  s.avg_logprob = -0.2f;
  engine::TranscriptionInfo info;
  info.language = o.language ? *o.language : "vi";
  return {{s}, info};
}

// The engine behind the recogniser: every transcription gives `chu` (dat() changes it
// while takes run), or fails while `hong` is set; `lan_chep` counts the transcriptions.
struct DongCoThu : bo_nghe::DongCo {
  struct MoHinhThu : bo_nghe::MoHinh {
    explicit MoHinhThu(DongCoThu& dc) : dc(dc) {}
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
        std::span<const float>, const engine::TranscribeOptions& o) override {
      ++dc.lan_chep;
      if (dc.hong) throw engine::Error("bộ giải mã hỏng");
      std::lock_guard lock(dc.khoa);
      return da_nghe(dc.chu, o);
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {{"vi", 0.9f}}; }
    int so_luong() const override { return 1; }
    DongCoThu& dc;
  };
  int so_cuda() override { return 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    return std::make_shared<MoHinhThu>(*this);
  }
  void dat(std::string c) {
    std::lock_guard lock(khoa);
    chu = std::move(c);
  }
  std::mutex khoa;
  std::string chu = " xin chào thế giới";
  std::atomic<bool> hong{false};
  std::atomic<int> lan_chep{0};
};

// `DongCo`: the engine behind the recogniser; `Nen`: the fakes (a file may count what the
// controller asks of them).
template <class DongCo = DongCoThu, class Nen = platform::FakePlatform>
class LanNoiThu : public ::testing::Test {
 protected:
  // Notepad in front, the program's own process known.
  void SetUp() override {
    platform::use(&nen_thu);
    delivery::QUYEN_MINH = -1;
    auto& d = nen_thu.desk;
    d.own_pid = 1000;
    d.processes[1000] = {"C:\\Program Files\\KiVo\\KiVo.exe", false};
    d.foreground = 7;
    d.windows[7] = {42, "Ghi chú"};
    d.processes[42] = {"C:\\Apps\\notepad.exe", false};
  }
  void TearDown() override {
    if (chinh.joinable()) {
      kivo->thoat();
      chinh.join();
    }
    kivo.reset();
    platform::use(nullptr);
    delivery::QUYEN_MINH = -1;
  }

  // Starts the listener on the settings `ch` (past the welcome, no crash reports, no
  // ducking) on its own thread, with the recogniser on `dong_co` unless told not to.
  void chay(json::Json ch = json::Json::object(), bool co_bo_nghe = true) {
    ch["da_chao"] = true;
    ch["dia_chi_bao_loi"] = "";
    ch["giam_nhac"] = false;
    std::filesystem::create_directories(thu_muc.data);
    noi_luu::ghi_cau_hinh(ch);
    NenKiVo nen = nen_kivo_thu(nen_thu, thu_muc.nha, [this] { return gio.load(); });
    nen.tao_vong_lap = [this] {
      auto l = std::make_unique<VongLapThu>();
      loop = l.get();
      return l;
    };
    them_nen(nen);
    kivo = std::make_unique<KiVo>(nen);
    if (co_bo_nghe) kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
    truoc_khi_chay();
    chinh = std::thread([this] { kivo->chay(); });
    ASSERT_TRUE(cho_den([this] { return loop && loop->dang_chay.load(); }));
  }
  // A file's own additions to the surroundings, and to the listener before it runs.
  virtual void them_nen(NenKiVo&) {}
  virtual void truoc_khi_chay() {}

  // The user's fingers: the key goes down for the system and the watch sees it; then
  // `buoc_phim` seconds pass.
  void an(std::string_view ten) {
    nen_thu.keyboard_keys.hold(platform::keys_named(ten).at(0));
    nen_thu.watch.press(ten);
    cho_giay(buoc_phim);
  }
  void tha(std::string_view ten) {
    nen_thu.keyboard_keys.let_go(platform::keys_named(ten).at(0));
    nen_thu.watch.release(ten);
    cho_giay(buoc_phim);
  }
  void cho_giay(double s) { gio = gio.load() + s; }
  // Speech (or silence) for `giay` seconds, block by block, with the clock moving on.
  void noi(double giay, float to = 0.1f) {
    std::vector<float> khoi(platform::MIC_BLOCK);
    const int n = int(std::lround(giay * platform::MIC_RATE / platform::MIC_BLOCK));
    for (int b = 0; b < n; ++b) {
      for (std::size_t i = 0; i < khoi.size(); ++i) khoi[i] = to * float(std::sin(0.05 * double(i)));
      nen_thu.mic.feed(khoi);
      cho_giay(double(platform::MIC_BLOCK) / platform::MIC_RATE);
    }
  }
  std::u32string o() { return nen_thu.keyboard_keys.field(); }
  std::optional<std::string> thong_bao() {
    auto tb = kivo->thong_bao();
    return tb ? std::optional(tb->chu) : std::nullopt;
  }
  bool co_thong_bao_chu(const std::string& chu) {
    return cho_den([&] {
      loop->loop.drain();
      return thong_bao() == chu;
    });
  }

  test::ThuMucTam thu_muc;
  Nen nen_thu;
  test::LogCapture nhat_ky;
  DongCo dong_co;
  std::atomic<double> gio{1000.0};
  double buoc_phim = 0.0;
  VongLapThu* loop = nullptr;
  std::unique_ptr<KiVo> kivo;
  std::thread chinh;
};

}  // namespace kivo::ki_vo
