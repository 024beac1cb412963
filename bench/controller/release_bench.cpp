// From the release of the talk key to the text in the field, through the whole
// controller on the platform fakes: the hook ends the take, the worker recognises what the
// pause-by-pause writer has not, shapes the text and pastes it. Real speech (the
// recordings in samples/, one after another with half a second between them) fed as the
// microphone feeds it, on the CPU, through the machine's engine.
//
//   release_bench [--runs N] [--threads N] [--only demo|base|base-short|base-b1|base-short-b1]
//
// Rows: the demonstration model (models/demo, int8 on the CPU), and a model of Whisper
// base's shape with random weights, int8 (made once in the build tree by
// tools/make_test_model.py), with the full 30-second window and with the engine's
// encoder over only the audio (encode_audio_only), each with beam 5 (the CPU's default)
// and with beam 1 (the least the setting `beam_cpu` allows). Random weights never say "end of
// text" as a trained model does; their decoding is held to 6 tokens a second of audio
// (a Vietnamese take's rate) without timestamps, so that the figure is a take's and not
// that of 448 tokens or of windows decoded again from a random timestamp.
// Takes of 2, 5 and 10 s, and of 40 s with the writer on and off: with it on, the take is
// fed as fast as the writer keeps up (it is done with each piece before the next second
// is fed), as when the user speaks in real time, slower than a piece decodes.
//
// Columns, medians of the runs after one warm-up take, in milliseconds:
//   recognise  the engine's time after the release (the tail; the whole take without pieces)
//   shaping    the rest of the worker's road up to the paste: hand-over, correction
//              pairs, punctuation, style (release to paste, less recognise and deliver)
//   deliver    clipboard written to the text in the field, on the fakes
//   total      release to the text in the field (the clipboard is restored afterwards,
//              350 ms later, while the user already sees the text)
//   engine     the baseline, measured in the same run: the engine alone recognising the
//              whole take in one call, as the program calls it
//   x_engine   total / engine: below 1 when work done during speech pays off
//
// On a shared 15-core machine (load 18 to 35 while it ran; runs differ by up to 40 %), a
// 5 s take: demo 78 ms; base, beam 5, 1.4 s (the engine alone 1.36 s); base with the
// encoder over the audio only 0.64 s, and with beam 1 as well 0.28 s. The 40 s take with
// the writer: demo 140 ms against 336 ms without it, base 2.6 s against 6.0 s. Delivery
// is the clipboard's fixed 20 ms before the paste; shaping stays within a few ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/thu_am_thanh.hpp"
#include "delivery/clipboard.hpp"
#include "delivery/typing.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/keys.hpp"
#include "recognition/bo_nghe.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "tests/controller/nen_thu.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The listener's main loop: what is posted now runs on the loop's thread; what is posted
// for later (redraw ticks, the end of a notice) is dropped, since no bar is drawn here.
class VongLapNgay : public ki_vo::VongLap {
 public:
  void post_after(std::chrono::milliseconds delay, Action action) override {
    if (delay.count() > 0) return;
    std::lock_guard lock(khoa_);
    viec_.push_back(std::move(action));
    doi_.notify_all();
  }
  void chay() override {
    std::unique_lock lock(khoa_);
    while (true) {
      doi_.wait(lock, [this] { return het_ || !viec_.empty(); });
      if (viec_.empty()) return;
      Action a = std::move(viec_.front());
      viec_.pop_front();
      lock.unlock();
      try {
        a();
      } catch (const std::exception&) {
      }
      lock.lock();
    }
  }
  void dong() override {
    std::lock_guard lock(khoa_);
    het_ = true;
    doi_.notify_all();
  }

 private:
  std::mutex khoa_;
  std::condition_variable doi_;
  std::deque<Action> viec_;
  bool het_ = false;
};

// The machine's engine, timed; with the short-take encoder and the token limit of
// random weights when asked.
struct DongCoDo : bo_nghe::DongCo {
  struct MoHinhDo : bo_nghe::MoHinh {
    MoHinhDo(std::shared_ptr<bo_nghe::MoHinh> that, DongCoDo& dc) : that(std::move(that)), dc(dc) {}
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
        std::span<const float> a, const engine::TranscribeOptions& o) override {
      engine::TranscribeOptions o2 = o;
      o2.encode_audio_only = dc.ngan;
      if (dc.token_moi_giay > 0) {
        // Each 30-second window gets its share of the take's tokens, and is decoded once:
        // without timestamps, random weights cannot send the decoder back to an early
        // timestamp to decode the same audio again.
        const double giay = double(a.size()) / 16000.0;
        const double cua_so = std::max(1.0, std::ceil(giay / 30.0));
        o2.max_new_tokens = int(std::ceil(giay / cua_so * dc.token_moi_giay)) + 2;
        o2.without_timestamps = true;
      }
      {
        std::lock_guard lock(dc.khoa);
        dc.cuoi = o2;
        dc.mo_hinh = that;
      }
      const auto t = Steady::now();
      auto kq = that->chep(a, o2);
      const double d = ms(Steady::now() - t);
      std::lock_guard lock(dc.khoa);
      dc.ms_chep += d;
      return kq;
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float> a) override { return that->doan(a); }
    int so_luong() const override { return that->so_luong(); }
    std::shared_ptr<bo_nghe::MoHinh> that;
    DongCoDo& dc;
  };
  int so_cuda() override { return 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string& ten, const engine::LoadOptions& o) override {
    return std::make_shared<MoHinhDo>(bo_nghe::dong_co_may().nap(ten, o), *this);
  }
  double lay_ms() {
    std::lock_guard lock(khoa);
    return std::exchange(ms_chep, 0.0);
  }
  // The baseline: the engine alone over the whole take, as the program last called it.
  double mot_lan(const std::vector<float>& am) {
    std::shared_ptr<bo_nghe::MoHinh> m;
    engine::TranscribeOptions o;
    {
      std::lock_guard lock(khoa);
      m = mo_hinh;
      o = cuoi;
    }
    const auto t = Steady::now();
    m->chep(am, o);
    return ms(Steady::now() - t);
  }
  bool ngan = false;
  int token_moi_giay = 0;
  std::mutex khoa;
  double ms_chep = 0;
  engine::TranscribeOptions cuoi;
  std::shared_ptr<bo_nghe::MoHinh> mo_hinh;
};

fs::path mo_hinh_base() {
  const fs::path dir = fs::path(KIVO_BINARY_DIR) / "bench-models" / "base-int8";
  if (fs::exists(dir / "model.bin")) return dir;
  fs::create_directories(dir.parent_path());
  const auto r = process::run({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tools/make_test_model.py",
                               dir.string(), "--shape", "base", "--dtype", "int8", "--tokenizer"});
  if (r.exit_code != 0) throw std::runtime_error("make_test_model.py failed: " + r.err);
  return dir;
}

// `giay` seconds of the sample recordings, one after another with 0.5 s between.
std::vector<float> loi_noi(double giay) {
  std::vector<std::vector<float>> mau;
  for (const char* ten : {"vi-en.wav", "en.wav"})
    mau.push_back(ki_vo::doc_am_thanh(fs::path(KIVO_SOURCE_DIR) / "samples" / ten));
  const std::size_t can = std::size_t(giay * 16000);
  std::vector<float> a;
  for (std::size_t i = 0; a.size() < can; ++i) {
    const auto& m = mau[i % mau.size()];
    a.insert(a.end(), m.begin(), m.end());
    a.insert(a.end(), 8000, 0.0f);
  }
  a.resize(can);
  return a;
}

struct KetQuaHang {
  std::vector<double> nghe, cham, dua, tong;
  std::string chu;
};

class May {
 public:
  May(const fs::path& mo_hinh, int luong, int beam, bool nghe_dan) {
    std::string tmpl = (fs::temp_directory_path() / "kivo-release-XXXXXX").string();
    goc_ = ::mkdtemp(tmpl.data());
    noi_luu::dat_thu_muc({goc_, goc_ / "nha", goc_ / "nha" / "data"});
    fs::create_directories(goc_ / "nha" / "data");
    platform::use(&fake);
    fake.figures.cores = luong;
    auto& d = fake.desk;
    d.own_pid = 1000;
    d.processes[1000] = {"/opt/kivo/kivo", false};
    d.foreground = 7;
    d.windows[7] = {42, "Ghi chú"};
    d.processes[42] = {"/usr/bin/notepad", false};
    json::Json ch = {{"da_chao", true},         {"da_chuc_mung", true},       {"dia_chi_bao_loi", ""},
                     {"giam_nhac", false},      {"am_bao", false},            {"ngon_ngu_noi", {"vi"}},
                     {"mo_hinh", ""},           {"mo_hinh_cpu", mo_hinh.string()}, {"nghe_dan", nghe_dan},
                     {"beam_cpu", beam},
                     {"khi_nao_dung_ai", "tat"}};
    noi_luu::ghi_cau_hinh(ch);
    ki_vo::NenKiVo nen = ki_vo::nen_kivo_thu(fake, goc_ / "nha", [this] { return gio_.load(); });
    nen.tao_vong_lap = [] { return std::make_unique<VongLapNgay>(); };
    kivo = std::make_unique<ki_vo::KiVo>(nen);
    kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
    chinh_ = std::thread([this] { kivo->chay(); });
    while (!kivo->co_mic()) std::this_thread::sleep_for(1ms);
  }
  ~May() {
    kivo->thoat();
    chinh_.join();
    kivo.reset();
    platform::use(nullptr);
    std::error_code ec;
    fs::remove_all(goc_, ec);
  }

  // One take of `am`; false when it gave no text.
  bool lan(const std::vector<float>& am, KetQuaHang& kq) {
    fake.keyboard_keys.set_field(U"");
    const std::size_t dong_truoc = lich_su::doc_lich_su().size();
    const std::optional<ki_vo::ThongBao> bao_truoc = kivo->thong_bao();
    giu("ctrl");
    giu("windows");
    const std::size_t khoi = platform::MIC_BLOCK;
    for (std::size_t i = 0; i < am.size(); i += khoi) {
      fake.mic.feed(std::span<const float>(am.data() + i, std::min(khoi, am.size() - i)));
      gio_ = gio_.load() + double(khoi) / 16000.0;
      // Every second, the writer gets the time it needs for a piece that is due.
      if ((i / khoi) % 20 == 19) cho_nghe_dan(i + khoi);
    }
    std::this_thread::sleep_for(100ms);  // the writer's last look, as during speech
    dong_co.lay_ms();
    const auto t0 = Steady::now();
    tha("windows");
    tha("ctrl");
    const auto het = t0 + 300s;
    Steady::time_point t_chu;
    while (true) {
      if (!fake.keyboard_keys.field().empty()) {
        t_chu = Steady::now();
        break;
      }
      if (kivo->thong_bao().has_value() && (!bao_truoc || kivo->thong_bao()->den != bao_truoc->den)) return false;
      if (Steady::now() > het) throw std::runtime_error("no text 300 s after the release");
      std::this_thread::sleep_for(100us);
    }
    const double nghe = dong_co.lay_ms();
    while (lich_su::doc_lich_su().size() == dong_truoc) std::this_thread::sleep_for(1ms);
    const std::string chu = to_utf8(fake.keyboard_keys.field());
    const double dua = do_dua(chu);
    const double tong = ms(t_chu - t0);
    kq.nghe.push_back(nghe);
    kq.dua.push_back(dua);
    kq.cham.push_back(std::max(0.0, tong - nghe - dua));
    kq.tong.push_back(tong);
    kq.chu = chu;
    gio_ = gio_.load() + 5;
    return true;
  }

  DongCoDo dong_co;
  platform::FakePlatform fake;
  std::unique_ptr<ki_vo::KiVo> kivo;

 private:
  void giu(std::string_view ten) {
    fake.keyboard_keys.hold(platform::keys_named(ten).at(0));
    fake.watch.press(ten);
  }
  void tha(std::string_view ten) {
    fake.keyboard_keys.let_go(platform::keys_named(ten).at(0));
    fake.watch.release(ten);
  }
  // Waits while 25 s or more of the take are not yet written: the writer cuts them within
  // a tick and transcribes the piece, while the user would still be speaking.
  void cho_nghe_dan(std::size_t mau) {
    if (!noi_luu::nghe_dan(kivo->ch())) return;
    const auto p = kivo->phien();
    const auto het = Steady::now() + 120s;
    while (p && mau > p->cat.load() + 25 * 16000 && Steady::now() < het) std::this_thread::sleep_for(1ms);
  }
  // The paste of `chu` on the fakes, from the call to the text in the field.
  double do_dua(const std::string& chu) {
    fake.keyboard_keys.set_field(U"");
    const auto t = Steady::now();
    std::thread dan([&chu] { delivery::dan_chu(chu); });
    while (fake.keyboard_keys.field().empty()) std::this_thread::sleep_for(100us);
    const double d = ms(Steady::now() - t);
    dan.join();
    return d;
  }

  fs::path goc_;
  std::atomic<double> gio_{1000.0};
  std::thread chinh_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, threads = 4;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--only") only = argv[i + 1];
  }
  try {
    struct MoHinh {
      std::string ten;
      fs::path thu_muc;
      bool ngan;
      int token;
      int beam;
    };
    std::vector<MoHinh> cac;
    cac.push_back({"demo", fs::path(KIVO_SOURCE_DIR) / "models" / "demo", false, 0, 5});
    const fs::path base = mo_hinh_base();
    cac.push_back({"base", base, false, 6, 5});
    cac.push_back({"base-short", base, true, 6, 5});
    cac.push_back({"base-b1", base, false, 6, 1});
    cac.push_back({"base-short-b1", base, true, 6, 1});
    double tai[3] = {0, 0, 0};
    getloadavg(tai, 3);
    std::printf("release to text, %d threads, median of %d takes after one warm-up, ms (%u processors, load %.1f)\n",
                threads, runs, std::thread::hardware_concurrency(), tai[0]);
    std::printf("%-14s %6s %6s %10s %8s %8s %8s %9s %9s  %s\n", "model", "take_s", "writer", "recognise", "shaping",
                "deliver", "total", "engine", "x_engine", "text");
    struct Hang {
      double giay;
      bool nghe_dan;
    };
    const Hang hang[] = {{2, true}, {5, true}, {10, true}, {40, true}, {40, false}};
    for (const MoHinh& m : cac) {
      if (!only.empty() && only != m.ten) continue;
      for (const bool nghe_dan : {true, false}) {
        May may(m.thu_muc, threads, m.beam, nghe_dan);
        may.dong_co.ngan = m.ngan;
        may.dong_co.token_moi_giay = m.token;
        for (const Hang& h : hang) {
          if (h.nghe_dan != nghe_dan) continue;
          const std::vector<float> am = loi_noi(h.giay);
          KetQuaHang kq;
          int trong = 0;
          may.lan(am, kq);  // warm-up
          kq = {};
          for (int r = 0; r < runs; ++r) trong += !may.lan(am, kq);
          std::vector<double> nen;
          for (int r = 0; r < runs; ++r) nen.push_back(may.dong_co.mot_lan(am));
          std::string chu = kq.chu.empty() ? "(no text)" : first_cp(drop_invalid_utf8(kq.chu), 40);
          if (trong) chu += " [" + std::to_string(trong) + " takes without text]";
          std::printf("%-14s %6.0f %6s %10.1f %8.1f %8.1f %8.1f %9.1f %9.2f  %s\n", m.ten.c_str(), h.giay,
                      nghe_dan ? "on" : "off", median(kq.nghe), median(kq.cham), median(kq.dua), median(kq.tong),
                      median(nen), median(kq.tong) / median(nen), chu.c_str());
          std::fflush(stdout);
        }
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "release_bench: %s\n", e.what());
    return 1;
  }
}
