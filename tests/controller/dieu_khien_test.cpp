#include "controller/dieu_khien.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/fake_main_loop.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using json::Json;

// A microphone that fails to open while the test says so, and counts what is asked.
class MicThu : public platform::Microphone {
 public:
  std::vector<platform::InputDevice> devices(bool refresh) override { return fake.devices(refresh); }
  std::unique_ptr<platform::InputStream> open(std::optional<int> index, BlockHandler on_block) override {
    ++lan_mo;
    if (hong) throw platform::MicrophoneError("no input device");
    return fake.open(index, std::move(on_block));
  }
  std::optional<std::string> default_device() override {
    ++lan_hoi;
    return fake.default_device();
  }
  void watch_default(std::function<void()> changed) override { fake.watch_default(std::move(changed)); }

  platform::FakeMicrophone fake;
  std::atomic<bool> hong{false};
  std::atomic<int> lan_mo{0};
  std::atomic<int> lan_hoi{0};
};

class NenThu : public platform::FakePlatform {
 public:
  platform::Microphone& microphone() override { return mic_thu; }
  MicThu mic_thu;
};

// Steps the configuration watch: each step lets it go on from one wait to the next.
class Buoc {
 public:
  bool cho(std::chrono::milliseconds) {
    std::unique_lock lock(mutex_);
    ++lan_;
    ++dang_cho_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return mo_ > 0 || dong_; });
    --dang_cho_;
    if (dong_) return false;
    --mo_;
    return true;
  }
  // Waits until the watch waits, then lets it go on `n` times.
  bool buoc(int n = 1) {
    std::unique_lock lock(mutex_);
    for (int i = 0; i < n; ++i) {
      if (!changed_.wait_for(lock, 60s, [this] { return dang_cho_ > 0; })) return false;
      const int lan = lan_;
      ++mo_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, 60s, [&] { return lan_ > lan; })) return false;
    }
    return true;
  }
  bool cho_lan_dau() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return dang_cho_ > 0; });
  }
  void dong() {
    std::lock_guard lock(mutex_);
    dong_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int lan_ = 0, dang_cho_ = 0, mo_ = 0;
  bool dong_ = false;
};

class DieuKhien : public ::testing::Test {
 protected:
  void TearDown() override {
    buoc.dong();
    if (chinh.joinable()) {
      kivo->thoat();
      chinh.join();
    }
    kivo.reset();
  }

  void tao(const Json& ch) {
    std::filesystem::create_directories(thu_muc.data);
    noi_luu::ghi_cau_hinh(ch);
    nen.nen = &nen_thu;
    nen.tao_vong_lap = [this] {
      auto l = std::make_unique<VongLapThu>();
      loop = l.get();
      return l;
    };
    nen.chu_ky_mic = 10ms;
    nen.cho_het_ghi = 5ms;
    nen.chu_ky_dong_bo = 1h;
    nen.cho_hoc_tra_loi = 1h;
    if (buoc_cau_hinh) nen.cho_cau_hinh = [this](std::chrono::milliseconds ms) { return buoc.cho(ms); };
    nen.lich_cap_nhat.cho = [](std::chrono::milliseconds) { return false; };
    nen.mo_tien_trinh = [this](const std::string& trang) {
      std::lock_guard lock(mutex_);
      if (mo_hong) throw std::runtime_error("không có chương trình");
      trang_da_mo.push_back(trang);
    };
    nen.ket_thuc = [this](int ma) { ma_thoat = ma; };
    // The models cannot be fetched: the loader waits for a retry until the test ends.
    nen.tao_tai = [this](const Json&) {
      return std::make_unique<tai_mo_hinh::TaiMoHinh>(
          thu_muc.nha / "mo-hinh", thu_muc.data / "trang-thai.json", thu_muc.data / "thu-tai-lai",
          [](const std::string&, std::int64_t, const std::function<void(long)>&,
             const std::function<void(std::string_view)>&) { throw std::runtime_error("mạng đứt"); });
    };
    kivo = std::make_unique<KiVo>(nen);
  }
  void chay() {
    chinh = std::thread([this] { kivo->chay(); });
  }

  std::vector<std::string> ghi() const { return nhat_ky.records(); }
  long dem(const std::string& dong) const {
    const auto r = ghi();
    return std::count(r.begin(), r.end(), dong);
  }
  bool co(const std::string& dong) const {
    return cho_den([&] { return dem(dong) > 0; });
  }
  std::vector<std::string> trang() {
    std::lock_guard lock(mutex_);
    return trang_da_mo;
  }
  std::optional<std::string> thong_bao() const {
    auto tb = kivo->thong_bao();
    return tb ? std::optional(tb->chu) : std::nullopt;
  }

  test::ThuMucTam thu_muc;
  NenThu nen_thu;
  test::LogCapture nhat_ky;
  Buoc buoc;
  bool buoc_cau_hinh = false;  // the configuration watch goes step by step (buoc)
  NenKiVo nen;
  VongLapThu* loop = nullptr;
  std::unique_ptr<KiVo> kivo;
  std::thread chinh;
  std::atomic<int> ma_thoat{-1};
  std::mutex mutex_;
  std::vector<std::string> trang_da_mo;
  bool mo_hong = false;
};

TEST(NenKiVo, PeriodsAreTheProgramsOwnByDefault) {
  const NenKiVo nen;
  EXPECT_EQ(nen.chu_ky_cau_hinh, 1s);
  EXPECT_EQ(nen.chu_ky_mic, 3s);
  EXPECT_EQ(nen.cho_het_ghi, 500ms);
  EXPECT_EQ(nen.chu_ky_dong_bo, 600s);
  EXPECT_EQ(nen.cho_hoc_tra_loi, 180s);
}

// Start-up writes its status lines in order, opens the microphone named in the settings
// (or the default when the name is unknown), asks for consent 2.5 s after start only
// with a report address, opens the welcome steps 1.5 s after start only on the first
// run, and quitting ends the loop with code 0.
TEST_F(DieuKhien, StartUpInOrderWithItsDelays) {
  struct Case {
    Json ch;
    std::string mic;
    std::vector<std::string> trang;
    bool hoi;
  } cases[] = {
      {{{"micro", "Không có"}, {"dia_chi_bao_loi", "http://127.0.0.1:9/bao"}}, "Fake Microphone", {"chao"}, true},
      {{{"micro", "USB Mic"}, {"da_chao", true}, {"dia_chi_bao_loi", ""}}, "USB Mic", {}, false},
  };
  nen_thu.mic_thu.fake.device_list = {{0, "Fake Microphone"}, {1, "USB Mic"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ch.dump());
    const std::size_t tu = ghi().size();
    tao(c.ch);
    chay();
    ASSERT_TRUE(co("INFO Mở micro: " + c.mic));
    const auto r = ghi();
    const auto bat_dau = std::find(r.begin() + std::ptrdiff_t(tu), r.end(), "INFO [trang-thai] bat-dau 1.3.0");
    ASSERT_NE(bat_dau, r.end());
    ASSERT_GE(r.end() - bat_dau, 3);
    EXPECT_EQ(bat_dau[1], "INFO [trang-thai] micro-ok");
    EXPECT_EQ(bat_dau[2], "INFO Mở micro: " + c.mic);

    ASSERT_TRUE(cho_den([&] { return loop->dang_chay.load(); }));
    loop->loop.advance(1499ms);
    ASSERT_TRUE(loop->loop.drain());
    EXPECT_TRUE(trang().empty());
    loop->loop.advance(1ms);
    ASSERT_TRUE(loop->loop.drain());
    EXPECT_EQ(trang(), c.trang);
    loop->loop.advance(1000ms);
    if (c.hoi) {
      ASSERT_TRUE(cho_den([&] { return noi_luu::dong_y_bao_loi(kivo->ch()).value_or(false); }));
      ASSERT_EQ(nen_thu.boxes.shown.size(), 1u);
      EXPECT_EQ(nen_thu.boxes.shown[0].kind, "yes_no");
    } else {
      ASSERT_TRUE(loop->loop.drain());
      EXPECT_TRUE(nen_thu.boxes.shown.empty());
    }

    kivo->thoat();
    chinh.join();
    EXPECT_EQ(ma_thoat, 0);
    kivo.reset();
    trang_da_mo.clear();
    nen_thu.boxes.shown.clear();
  }
}

TEST_F(DieuKhien, AWindowThatCannotStartIsLogged) {
  tao({{"da_chao", true}});
  kivo->_mo_cua_so();
  EXPECT_EQ(trang(), std::vector<std::string>{"trang-chu"});
  mo_hong = true;
  kivo->mo_chao();
  EXPECT_EQ(dem("WARNING Không mở được cửa sổ mới (không có chương trình), dùng cửa sổ cũ"), 1);
}

// A save from the settings window takes effect one period and one second after it is
// seen; a save of the same values with other spacing and order, broken JSON, and a file
// that cannot be read for a while apply nothing, and the watch goes on.
TEST_F(DieuKhien, ConfigurationWatchAppliesOnlyChangedValues) {
  buoc_cau_hinh = true;
  tao({{"da_chao", true}, {"am_bao", true}, {"beam", 5}});
  chay();
  ASSERT_TRUE(buoc.cho_lan_dau());
  const auto cham_cu = kivo->cham();
  const std::filesystem::path file = noi_luu::f(noi_luu::F_CAU_HINH);
  const std::string ap_dung = "INFO Cấu hình đổi từ cửa sổ, áp dụng lại";

  write_file_atomic(file, "{\"beam\":5,   \"am_bao\" : true,\n\"da_chao\": true}");
  ASSERT_TRUE(buoc.buoc(3));
  write_file_atomic(file, "{\"beam\": 5, \"am_bao\": fal");
  ASSERT_TRUE(buoc.buoc(3));
  std::filesystem::remove(file);
  ASSERT_TRUE(buoc.buoc(3));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_EQ(dem(ap_dung), 0);
  EXPECT_EQ(kivo->cham(), cham_cu);

  write_file_atomic(file, "{\"beam\": 3, \"am_bao\": false, \"da_chao\": true}");
  ASSERT_TRUE(buoc.buoc(1));
  // Seen, and waiting the extra second: nothing applied yet.
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_EQ(dem(ap_dung), 0);
  ASSERT_TRUE(buoc.buoc(1));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_EQ(dem(ap_dung), 1);
  EXPECT_EQ(kivo->ch(), Json({{"beam", 3}, {"am_bao", false}, {"da_chao", true}}));
  EXPECT_NE(kivo->cham(), cham_cu);
  // Applying reopens the microphone with a fresh device list.
  EXPECT_TRUE(cho_den([&] { return dem("INFO [trang-thai] micro-ok") == 2; }));

  // The listener's own write of the values in force reloads nothing.
  noi_luu::ghi_cau_hinh(kivo->ch());
  ASSERT_TRUE(buoc.buoc(3));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_EQ(dem(ap_dung), 1);
}

TEST_F(DieuKhien, ApplyingAnUnreadableFileChangesNothing) {
  tao({{"da_chao", true}, {"beam", 5}});
  const auto cham_cu = kivo->cham();
  write_file_atomic(noi_luu::f(noi_luu::F_CAU_HINH), "{\"beam\": ");
  kivo->ap_dung_cai_dat();
  EXPECT_EQ(kivo->ch(), Json({{"da_chao", true}, {"beam", 5}}));
  EXPECT_EQ(kivo->cham(), cham_cu);
}

TEST_F(DieuKhien, BlocksReachTheTakeOnlyWhileRecording) {
  tao({{"da_chao", true}});
  kivo->_mo_mic();
  const std::vector<float> lang(800, 0.0f), to(800, 0.5f), vua(800, -0.25f);
  nen_thu.mic_thu.fake.feed(to);
  EXPECT_FLOAT_EQ(kivo->muc_nen, 0.5f);
  EXPECT_EQ(kivo->muc, 0.0f);
  EXPECT_EQ(kivo->khung.so_khoi(), 0u);

  kivo->dang_ghi = true;
  nen_thu.mic_thu.fake.feed(vua);
  nen_thu.mic_thu.fake.feed(lang);
  EXPECT_EQ(kivo->muc, 0.0f);
  EXPECT_EQ(kivo->muc_nen, 0.0f);
  nen_thu.mic_thu.fake.feed(to);
  EXPECT_FLOAT_EQ(kivo->muc, 0.5f);
  kivo->dang_ghi = false;
  nen_thu.mic_thu.fake.feed(vua);
  EXPECT_FLOAT_EQ(kivo->muc_nen, 0.25f);
  EXPECT_FLOAT_EQ(kivo->muc, 0.5f);
  EXPECT_EQ(kivo->khung.chep(), (std::vector<std::vector<float>>{vua, lang, to}));
}

// A take begins with the two blocks heard just before it: the start of a word spoken as
// the keys went down is not cut.
TEST_F(DieuKhien, ATakeBeginsWithTheBlocksHeardJustBeforeIt) {
  tao({{"da_chao", true}});
  kivo->_mo_mic();
  const std::vector<float> a(800, 0.1f), b(800, 0.2f), c(800, 0.3f), d(800, 0.4f), e(800, 0.5f);
  for (const auto& khoi : {a, b, c}) nen_thu.mic_thu.fake.feed(khoi);
  kivo->_mo_khung();
  kivo->dang_ghi = true;
  nen_thu.mic_thu.fake.feed(d);
  nen_thu.mic_thu.fake.feed(e);
  kivo->dang_ghi = false;
  EXPECT_EQ(kivo->khung.chep(), (std::vector<std::vector<float>>{b, c, d, e}));
  // The next take: the latest blocks again, not those of the first.
  nen_thu.mic_thu.fake.feed(a);
  kivo->_mo_khung();
  kivo->dang_ghi = true;
  nen_thu.mic_thu.fake.feed(c);
  kivo->dang_ghi = false;
  EXPECT_EQ(kivo->khung.chep(), (std::vector<std::vector<float>>{e, a, c}));
}

// The default device going away (its stream stops) or another device becoming the
// default: the watch reopens on what is the default now, with a fresh device list, and
// says so. While a take records it waits for the take to end.
TEST_F(DieuKhien, MicrophoneWatchFollowsTheDefaultDevice) {
  for (const bool rut_ra : {true, false}) {
    SCOPED_TRACE(rut_ra ? "unplugged" : "another default");
    const long mo_truoc = dem("INFO [trang-thai] micro-ok");
    tao({{"da_chao", true}});
    chay();
    ASSERT_TRUE(cho_den([&] { return dem("INFO [trang-thai] micro-ok") == mo_truoc + 1; }));
    // The watch has taken the default device as its reference.
    const int hoi = nen_thu.mic_thu.lan_hoi;
    ASSERT_TRUE(cho_den([&] { return nen_thu.mic_thu.lan_hoi > hoi + 1; }));
    const int lam_moi = nen_thu.mic_thu.fake.refreshes;

    kivo->dang_ghi = true;
    if (rut_ra) nen_thu.mic_thu.fake.break_streams();
    nen_thu.mic_thu.fake.set_default(rut_ra ? "thiet-bi-2" : "thiet-bi-3");
    nen_thu.mic_thu.fake.device_list = {{0, "Fake Microphone"}};
    kivo->dang_ghi = false;

    ASSERT_TRUE(cho_den([&] { return thong_bao() == ngon_ngu::t("toast.mic_switched"); }));
    EXPECT_EQ(kivo->thong_bao()->den - std::chrono::steady_clock::now() < 2500ms, true);
    EXPECT_GT(nen_thu.mic_thu.fake.refreshes, lam_moi);
    EXPECT_TRUE(kivo->co_mic());
    EXPECT_EQ(nen_thu.mic_thu.fake.open_streams(), 1);
    EXPECT_EQ(dem("INFO [trang-thai] micro-ok"), mo_truoc + 2);

    kivo->thoat();
    chinh.join();
    kivo.reset();
  }
}

// No microphone at start-up: the status line says why once and the bar says so once, the
// watch keeps trying every period, and a device plugged in later opens, announced only
// when the watch had seen a default device before.
TEST_F(DieuKhien, NoMicrophoneKeepsTryingAndSaysSoOnce) {
  for (const bool co_mac_dinh : {true, false}) {
    SCOPED_TRACE(co_mac_dinh ? "a default device is known" : "no default device");
    nen_thu.mic_thu.fake.set_default(co_mac_dinh ? std::optional<std::string>("thiet-bi") : std::nullopt);
    nen_thu.mic_thu.hong = true;
    nen_thu.mic_thu.lan_mo = 0;
    const std::string loi = "WARNING [trang-thai] loi-micro: no input device";
    const long loi_truoc = dem(loi);
    tao({{"da_chao", true}});
    chay();
    ASSERT_TRUE(cho_den([&] { return dem(loi) > loi_truoc; }));
    ASSERT_TRUE(cho_den([&] { return nen_thu.mic_thu.lan_mo >= 4; }));
    EXPECT_EQ(dem(loi), loi_truoc + 1);
    EXPECT_FALSE(kivo->co_mic());
    ASSERT_TRUE(loop->loop.drain());
    EXPECT_EQ(thong_bao(), ngon_ngu::t("toast.mic"));  // said once, at start-up

    const long mo_truoc = dem("INFO [trang-thai] micro-ok");
    nen_thu.mic_thu.hong = false;
    ASSERT_TRUE(cho_den([&] { return dem("INFO [trang-thai] micro-ok") > mo_truoc; }));
    // One more look of the watch: its notice, if any, is posted by then.
    const int hoi = nen_thu.mic_thu.lan_hoi;
    ASSERT_TRUE(cho_den([&] { return nen_thu.mic_thu.lan_hoi > hoi + 1; }));
    ASSERT_TRUE(loop->loop.drain());
    EXPECT_EQ(thong_bao(), ngon_ngu::t(co_mac_dinh ? "toast.mic_switched" : "toast.mic"));

    kivo->thoat();
    chinh.join();
    kivo.reset();
  }
}

// Models that cannot be fetched: the listener says why (status line and status file)
// and its main loop goes on without a recogniser.
TEST_F(DieuKhien, AModelThatCannotBeDownloadedLeavesTheListenerRunning) {
  tao({{"da_chao", true}, {"mo_hinh_cpu", "base"}});
  chay();
  ASSERT_TRUE(co("WARNING [trang-thai] loi-tai mang"));
  const Json trang_thai = json::parse(read_file(thu_muc.data / "trang-thai.json"), "trang-thai.json");
  EXPECT_EQ(trang_thai["buoc"], "loi");
  EXPECT_EQ(trang_thai["loi"], "mang");
  EXPECT_EQ(kivo->bo_nghe(), nullptr);
  EXPECT_EQ(kivo->thiet_bi(), "?");
  std::atomic<bool> chay_roi{false};
  loop->post([&] { chay_roi = true; });
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_TRUE(chay_roi);
}

// The sync job runs once at start-up, then every period, with the folder in the settings.
TEST_F(DieuKhien, DictionarySyncRunsAtStartUp) {
  const auto dong_bo = thu_muc.root / "may-chu" / "KiVo";
  thu_muc.nha_co("sua-tu.txt", "gi pi ti => GPT\r\n");
  tao({{"da_chao", true}, {"thu_muc_dong_bo", dong_bo.string()}});
  chay();
  EXPECT_TRUE(cho_den([&] { return read_file_or_empty(dong_bo / "sua-tu.txt") == "gi pi ti => GPT\r\n"; }));
}

TEST(TaoTieng, ToneSamplesAndWavHeader) {
  const std::string wav = _tao_tieng(880, 70);
  ASSERT_EQ(wav.size(), 44u + 2 * 1120);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  auto u32 = [&](std::size_t o) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + o, 4);
    return v;
  };
  auto u16 = [&](std::size_t o) {
    std::uint16_t v;
    std::memcpy(&v, wav.data() + o, 2);
    return v;
  };
  EXPECT_EQ(u32(4), 36u + 2240);
  EXPECT_EQ(u16(20), 1);     // PCM
  EXPECT_EQ(u16(22), 1);     // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(u32(40), 2240u);
  auto mau = [&](int i) { return std::int16_t(u16(44 + 2 * std::size_t(i))); };
  EXPECT_EQ(mau(0), 0);
  // 880 Hz at 16 kHz peaks exactly at sample 150, where the envelope is 1 (after 8 ms).
  EXPECT_EQ(mau(150), 3932);
  int dinh = 0;
  for (int i = 0; i < 1120; ++i) dinh = std::max(dinh, std::abs(int(mau(i))));
  EXPECT_EQ(dinh, 3932);
  // 4 ms in, the rise is half-way: sin(2π·880·0.004) · 0.5 · 0.12 · 32767.
  EXPECT_EQ(mau(64), std::int16_t(std::sin(2 * 3.14159265358979323846 * 880 * 0.004) * 0.5 * 0.12 * 32767));
  EXPECT_EQ(_tao_tieng(620, 70).size(), wav.size());
}

TEST_F(DieuKhien, CuesPlayThroughTheSoundSystem) {
  tao({{"da_chao", true}});
  kivo->keu("bat");
  kivo->keu("tat");
  ASSERT_TRUE(cho_den([&] { return nen_thu.cues.plays().size() == 2; }));
  auto p = nen_thu.cues.plays();
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"bat", "tat"}));
  EXPECT_EQ(nen_thu.cues.uploaded.at("bat"), _tao_tieng(880, 70));
  EXPECT_EQ(nen_thu.cues.uploaded.at("tat"), _tao_tieng(620, 70));
}

TEST(DieuKhienCauHinh, AnUnreadableConfigurationStopsConstruction) {
  test::ThuMucTam thu_muc;
  thu_muc.nha_co("cau-hinh.json", "{ broken");
  platform::FakePlatform nen_thu;
  NenKiVo nen;
  nen.nen = &nen_thu;
  nen.tao_vong_lap = [] { return std::make_unique<VongLapThu>(); };
  EXPECT_THROW(KiVo{nen}, json::ParseError);
}

}  // namespace
}  // namespace kivo::ki_vo
