// The dictation controller `KiVo`: the one object of the listener process. It reads the
// settings, keeps the microphone open, runs the background jobs, puts the services and
// the model loader in touch with the main loop, and runs that loop until the user quits.
//
// Everything it stands on is handed to it (NenKiVo), so a test builds the same controller
// on the platform fakes and a main loop of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "controller/khung_am.hpp"
#include "controller/main_loop.hpp"
#include "controller/thanh_noi.hpp"
#include "controller/vong_lap_tk.hpp"
#include "learning/watch_clock.hpp"
#include "platform/platform.hpp"
#include "recognition/bo_nghe.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "services/bao_loi.hpp"
#include "services/cap_nhat.hpp"
#include "shaping/bo_cham_cau.hpp"
#include "storage/tu_dien.hpp"
#include "ui/cua_so.hpp"

namespace kivo::ki_vo {

// One take, shared by the threads that work on it (its keys are described with bat_dau).
// Keys set before the record is published are never written again; the texts that
// several threads change are read and written whole under the record's own lock.
struct Phien {
  // Where the take was aimed: noted at its start, off the keyboard thread, and waited
  // for by whoever needs it first.
  struct Dich {
    platform::WindowId hwnd = 0;
    std::string app, tieu_de;
    std::string kieu = "thuong";
  };
  std::shared_future<Dich> dich;
  // The target, waited for through a copy of the future of its own (each thread waits
  // through its own copy).
  Dich lay_dich() const {
    std::shared_future<Dich> f = dich;
    return f.get();
  }
  std::atomic<std::size_t> cat{0};  // samples from the start already transcribed in pieces
  std::atomic<bool> dung_du_doan{false};
  std::atomic<bool> ai_truoc_trung{false};

  std::vector<std::string> phan() const;
  std::optional<std::string> lang() const;
  std::string da_go() const;
  void dat_da_go(std::string chu);
  // The provisional text, cleared in the same step.
  std::string lay_da_go();

  // ---- Live text and the pause-by-pause writer ----
  // An early prediction: the text of the audio from `cat` to `dai` samples, heard in `lang`.
  struct DuDoan {
    std::size_t cat = 0, dai = 0;
    std::string chu, lang;
  };
  std::optional<DuDoan> du_doan() const;
  void dat_du_doan(DuDoan d);
  // A piece the writer has transcribed: its text goes to `phan` and its length to `cat`
  // in one step, so a reader never sees the one without the other.
  void them_phan(std::string chu, std::string lang, std::size_t dai);
  // `cat` and `phan` as one consistent pair.
  std::pair<std::size_t, std::vector<std::string>> cat_va_phan() const;
  // The early AI request made for a text, if any; a new one unless one exists already.
  std::optional<std::shared_future<bo_cham_cau::KetQua>> ai_tr(const std::string& chu) const;
  bool them_ai_tr(const std::string& chu, std::shared_future<bo_cham_cau::KetQua> kq);
  // The take's threads, each ready once its thread has ended (invalid when not started).
  std::shared_future<void> luong, luong_cc;
  std::atomic<bool> khong_go{false};
  // The live-text thread's own: the previous result's words, and whether the take's
  // window is elevated (asked once).
  std::vector<std::string> truoc;
  std::optional<bool> quyen_cao;

  mutable std::mutex khoa;
  std::vector<std::string> phan_;
  std::optional<std::string> lang_;
  std::string da_go_;
  std::optional<DuDoan> du_doan_;
  std::map<std::string, std::shared_future<bo_cham_cau::KetQua>> ai_tr_;
};

// A finished take waiting for the worker.
struct ViecNghe {
  std::vector<float> am;
  std::string app, tieu_de;  // at the take's start
  bool ranh_tay = false;
  std::shared_ptr<Phien> phien;
};

// The display name of the configured talk combination.
std::string ten_phim(const json::Json& ch);
// The group a key event's name belongs to for the combination `thanh_vien`; "" for a
// real key.
std::string nhom(std::string_view ten, const std::set<std::string>& thanh_vien);
// The members of a talk combination ("ctrl+windows" -> ctrl, windows).
std::set<std::string> thanh_vien_phim(std::string_view phim_tat);

// What the listener is built on. The defaults are the program's; tests replace them.
struct NenKiVo {
  platform::Platform* nen = nullptr;                        // nullptr: platform::current()
  std::function<std::unique_ptr<VongLap>()> tao_vong_lap;   // empty: a VongLapTk
  // Periods of the background jobs.
  std::chrono::milliseconds chu_ky_cau_hinh{1000};   // configuration watch
  std::chrono::milliseconds chu_ky_mic{3000};        // microphone watch
  std::chrono::milliseconds cho_het_ghi{500};        // the watch's look while a take records
  std::chrono::milliseconds chu_ky_dong_bo{600000};  // dictionary sync
  std::chrono::milliseconds cho_hoc_tra_loi{180000}; // first assistant-reply learning run
  std::chrono::milliseconds phut{60000};             // one minute of hoc_tu_tra_loi_phut
  // The configuration watch's waits (its period and the second after a change): false
  // ends the watch. Empty: it sleeps chu_ky_cau_hinh. Tests step the watch with it.
  std::function<bool(std::chrono::milliseconds)> cho_cau_hinh;
  // Gives back the volume a previous run left turned down (the ducking unit's recovery
  // at start-up); empty: this build has no ducking, nothing is repaired.
  std::function<void()> phuc_hoi_am_luong;
  // The model preparer and the recogniser's construction; empty: the user's own folders
  // and the machine's engine.
  std::function<std::unique_ptr<tai_mo_hinh::TaiMoHinh>(const json::Json&)> tao_tai;
  std::function<std::unique_ptr<bo_nghe::BoNghe>(const json::Json&, bo_nghe::ChuanBi)> dung_bo_nghe;
  // The updater's timetable and program folder (empty: its own defaults).
  cap_nhat::Lich lich_cap_nhat;
  std::filesystem::path goc;
  // Starts the settings window process on a page; throws when it cannot. Empty: the
  // program's own executable with --cua-so, in the program folder, not waited for.
  std::function<void(const std::string& trang)> mo_tien_trinh;
  // Ends the process with a code, at once; empty: std::_Exit.
  std::function<void(int)> ket_thuc;
  // The clock of a take's timings (the tap rule, the short-take rule), in seconds; empty:
  // the steady clock. Tests step it.
  std::function<double()> dong_ho;
  // The clock of the edit watchers started after delivery (a minute in the field, five
  // in a terminal); nullptr: real time, the watch ending early with the controller.
  // Tests hand one that moves on when asked to wait.
  hoc::WatchClock* dong_ho_canh = nullptr;
};

// A notice the bar shows: its text and until when.
struct ThongBao {
  std::string chu;
  std::chrono::steady_clock::time_point den;
};

class KiVo : public Notifier, public cap_nhat::Listener, public bao_loi::Listener {
  // First, since the fields below are sized and built from the settings.
  NenKiVo nen_;
  mutable std::mutex khoa_ch_;  // ch_, cham_, bo_nghe_, co_cap_nhat_, thong_bao_
  std::shared_ptr<const json::Json> ch_;

 public:
  // Reads the configuration (a file that cannot be read or parsed throws: the listener
  // fails), sets the display language, builds the main loop with its withdrawn root and
  // the AI editor. Nothing is started yet.
  explicit KiVo(NenKiVo nen = {});
  // For tests: stops the background jobs and waits for them. The program never gets
  // here: chay() ends the process.
  ~KiVo() override;
  KiVo(const KiVo&) = delete;
  KiVo& operator=(const KiVo&) = delete;

  // Starts everything, runs the main loop, and ends the process with code 0 when the loop
  // returns (a test's ket_thuc returns, and so does chay).
  void chay();
  // Quit: posts the destruction of the root, which ends the main loop.
  void thoat();
  // Applies the configuration file anew; main loop only.
  void ap_dung_cai_dat();
  // Opens the settings window process on a page ("trang-chu", "chao"); main loop only.
  void _mo_cua_so(const std::string& trang = "trang-chu");
  void mo_chao() { _mo_cua_so("chao"); }
  void mo_cai_dat() { _mo_cua_so("trang-chu"); }
  // The fallback windows in this process, for when the window process cannot start.
  void _mo_cua_so_cu(const std::string& trang);
  // Installs the pending update now.
  void _cap_nhat_ngay();

  // Notifier
  void bao(const std::string& chu, double giay) override;
  void cap_nhat_tray() override;
  // The latest notice, where the bar reads it; absent before the first.
  std::optional<ThongBao> thong_bao() const;

  // The services' listener
  MainLoop& main_loop() override { return *root; }
  Notifier& notifier() override { return *this; }
  json::Json ch() const override;
  void dat_co_cap_nhat(cap_nhat::CapNhat cap_nhat) override;
  void dat_ch(json::Json ch) override;
  std::string thiet_bi() const override;
  bool hoi_co_khong(const std::string& tieu_de, const std::string& chu) override;

  // ---- Microphone and cues ----
  // Closes and reopens the stream under khoa_mic, on the device of the setting `micro`
  // (refreshing the device list first when asked). Throws when it cannot be opened.
  void _mo_mic(bool lam_moi = false);
  // The block callback, on the audio thread: no lock, no allocation.
  void _cb(std::span<const float> khoi) noexcept;
  // The microphone watch; returns only when the controller ends.
  void _canh_mic();
  std::vector<std::string> ds_micro(bool lam_moi = false);
  std::optional<int> chon_micro(const std::string& ten, bool lam_moi = false);
  // Plays cue "bat" or "tat" without waiting.
  void keu(std::string_view loai);
  // Whether a stream runs now.
  bool co_mic();
  // Empties khung for a new take, whose first block the audio thread puts behind the
  // blocks it heard just before (see khoi_truoc_). Call before dang_ghi is set.
  void _mo_khung() noexcept;

  // ---- Floating bar ----
  // Any thread: draws `trang_thai` on the bar from the main loop and keeps the bar's
  // redraw ticking while it has something to animate. The take calls it with `nghe` once
  // dang_ghi and t_bat_dau are set (the ticks then draw the level and end a take that is
  // too long), `xu_ly` when it queues a take, `nghi` when it drops one.
  void ve_thanh(TrangThai trang_thai);
  // The redraw loop, every 50 ms on the main loop while a take records or the bar shows
  // processing; otherwise it stops (an idle listener draws nothing) until ve_thanh wakes it.
  void _vong_ve();
  // Ends the notice if the bar still shows one (whichever notice it is); main loop.
  void _het_bao();
  // Whether the redraw loop is ticking now.
  bool dang_ve() const { return vong_ve_chay_.load(); }
  // Ends a take that has recorded longer than toi_da_giay_moi_lan: `dung`, as a key
  // release would (tests put their own). Main loop.
  std::function<void()> dung_qua_dai;

  // ---- Tray ----
  // Builds and shows the tray icon (start-up, main thread); without a notification area
  // the listener runs without one.
  void _cai_tray();
  // The tray's AI switch: cham_cau_bang_ai turned over (absent counts as on), written to
  // the configuration, given to the AI editor. Any thread.
  void bat_tat();
  // A new AI editor from the settings in force, which reads the key anew, and a notice
  // saying whether it is ready. Any thread.
  void nap_lai_khoa();
  // Opens a file with the desktop's application for it; nothing when it does not exist.
  void _mo(const std::filesystem::path& duong_dan);
  // Downloads and installs the GPU pack in the background, with its progress on the bar.
  void _tai_tang_toc();
  // What the tray's fix-last item runs on the main loop; empty: sua_lan_truoc (tests
  // put their own here).
  std::function<void()> mo_sua_lan_truoc;
  // The tray icon, once shown; null when there is none.
  std::atomic<platform::Tray*> tray{nullptr};

  // ---- Fields ----
  std::unique_ptr<VongLap> root;
  // The floating bar, on `root` when that is Tk's loop (a test's own loop has none).
  std::unique_ptr<ThanhNoi> thanh;
  // The fallback windows (welcome wizard and main window), made on `root` the first time
  // the settings window process cannot start; Tk's loop only.
  std::unique_ptr<cua_so::CuaSo> cua_so_;
  std::atomic<bool> dang_ghi{false};
  std::atomic<bool> ranh_tay{false};
  std::atomic<double> t_bat_dau{0};
  KhungAm khung;
  // The last blocks heard, kept by the audio thread alone: a take's recording begins with
  // the first whole block after the keys went down, up to 50 ms after the press and a
  // moment later again through the keyboard hook, so a word begun with the press would
  // lose its start. They go into khung ahead of the take's first block.
  static constexpr std::size_t KHOI_TRUOC = 2;
  std::array<std::array<float, platform::MIC_BLOCK>, KHOI_TRUOC> khoi_truoc_{};
  std::array<std::size_t, KHOI_TRUOC> dai_truoc_{};
  std::size_t vong_truoc_ = 0;
  std::atomic<bool> can_truoc_{false};  // a take has just begun
  std::atomic<std::size_t> mau_truoc_{0};  // samples of them at the start of khung
  std::atomic<float> muc{0};
  std::atomic<float> muc_nen{0};
  std::atomic<bool> huy{false};
  std::mutex khoa_go;
  std::shared_ptr<bo_nghe::BoNghe> bo_nghe() const;
  std::shared_ptr<bo_cham_cau::BoChamCau> cham() const;
  std::atomic<bool> da_tai_mo_hinh{false};
  std::optional<cap_nhat::CapNhat> co_cap_nhat() const;
  std::atomic<bool> can_tang_toc{false};
  std::atomic<double> t_phim_that{0};
  std::atomic<double> t_phim_truoc{0};

 private:
  void _canh_cau_hinh();
  void _dong_bo_dinh_ky();
  void _hoc_tra_loi_dinh_ky();
  void _nap_mo_hinh();
  // Starts a background job for the life of the controller; the destructor joins it.
  void _bat_luong(std::string ten, std::function<void()> than);
  // Starts a short task on a detached thread (nothing is kept of it once it ends); the
  // destructor waits until none runs.
  void _bat_viec_ngan(std::string ten, std::function<void()> than);
  // Sleeps `span`; false when the controller ends meanwhile.
  bool _ngu(std::chrono::milliseconds span);
  void _dat_ch(std::shared_ptr<const json::Json> ch);
  platform::Platform& nen();
  // The tray's menu, and taking the icon away (quit, installing an update).
  std::vector<platform::TrayItem> _menu_khay();
  void _dung_tray();
  // The program folder: the given one, else GOC.
  std::filesystem::path _goc() const;

  std::shared_ptr<bo_cham_cau::BoChamCau> cham_;
  std::shared_ptr<bo_nghe::BoNghe> bo_nghe_;
  std::optional<cap_nhat::CapNhat> co_cap_nhat_;
  std::optional<ThongBao> thong_bao_;
  std::atomic<bool> vong_ve_chay_{false};  // a redraw tick is scheduled or running
  void _danh_thuc_ve();

  std::mutex khoa_mic;
  std::unique_ptr<platform::InputStream> stream;
  // The latest "loi-micro" error written: a microphone that stays missing is said once,
  // not every 3 s for as long as it is missing. Start-up and the watch only.
  std::string loi_mic_;
  // The cues, given to the sound system on first use (and again after a failure); kept
  // apart so that a cue's thread never needs the controller.
  struct Tieng {
    std::mutex khoa;
    bool da_nap = false;
    bool loi_da_ghi = false;
  };
  std::shared_ptr<Tieng> tieng_ = std::make_shared<Tieng>();

  std::shared_ptr<bao_loi::BaoLoi> bao_loi_;

  std::mutex khoa_luong_;
  std::condition_variable dung_;
  bool dang_dung_ = false;
  std::vector<std::thread> luong_;
  int viec_ngan_ = 0;  // short tasks running

  // ---- The take: start, end, hotkeys and the worker ----
 public:
  // Starts a take when the talk combination is complete; keyboard thread.
  void bat_dau();
  // Ends the recording take (a cancel sets huy first); keyboard or main thread.
  void dung();
  // Erases the take's provisional text in the background; never waits.
  void _xoa_nhap(const std::shared_ptr<Phien>& p);
  // Installs the hook, the Esc watch and the command keys from the settings in force,
  // after removing what was installed before.
  void _cai_phim();
  // The hook handler, for every key event of the keyboard watch.
  void moc(const platform::KeyEvent& e);
  // Waits until Alt, Shift and Ctrl are released, and every other modifier of the
  // hotkey `phim` (the Windows key of "windows+v", say), at most 1.2 s.
  void _cho_tha_phim(std::string_view phim = {});
  // The processing worker's loop; returns only when the controller ends.
  void _tho();
  enum class KetQuaDua { giao, loi, quyen_cao };
  // Puts the final text into the field: delivered, the clipboard failed, or left on the
  // clipboard for an elevated window.
  KetQuaDua _dua_vao_o(Phien& p, const std::string& cuoi);
  // The one-time congratulation after the first delivered dictation: kept pending for
  // the worker's last notice once the settings say it was given.
  void _chuc_mung(const std::string& cuoi, double giay);
  // Called on the main loop as the bar is told that a take is being processed, or that
  // it goes idle (the bar itself is drawn through ve_thanh); for tests.
  std::function<void()> khi_xu_ly, khi_nghi;
  // For tests and the loader: the recogniser in use.
  void dat_bo_nghe(std::shared_ptr<bo_nghe::BoNghe> bo);
  // The take that records now or recorded last.
  std::shared_ptr<Phien> phien() const;
  // The last delivered dictation (tho, cuoi, goc, app, t, hwnd); null before the first.
  json::Json lan_truoc() const;
  // Whether the talk combination is held now (live text reads it).
  bool combo() const;

  std::atomic<bool> lan_nay_ranh_tay{false};

  // ---- Live text while speaking (dieu_khien_dan.cpp) ----
  // The pause-by-pause writer and the live-text loop of a take; each ends once the take
  // stops recording or another becomes current.
  void _nghe_dan(std::shared_ptr<Phien> p);
  void _chu_chay(std::shared_ptr<Phien> p);
  // Maybe sends the text so far to the AI editor early, while the speaker pauses.
  void _ai_sua_truoc(const std::shared_ptr<Phien>& p, std::span<const float> am, const std::string& chu,
                     const std::vector<tu_dien::CapSua>& cap);
  // Whether live text may be typed into the field now.
  bool _co_the_go(Phien& p, const std::string& chu);
  // The AI correction of text delivered in place of provisional text; own thread.
  void _ai_sua_sau(std::string tam, std::string cuoi, std::string kieu, std::vector<tu_dien::CapSua> cap,
                   platform::WindowId hwnd, double t_giao);
  // Called on the main loop with each live text shown in the bar's box; for tests.
  std::function<void(const std::string&)> khi_chu_chay;

 private:
  // Starts the take's writer and live-text thread as the settings say; bat_dau.
  void _bat_luong_phien(const std::shared_ptr<Phien>& p, const json::Json& c);
  // The early AI pool: at most two requests run at once, the rest wait their turn.
  void _gui_ai_som(std::function<void()> viec);
  std::mutex khoa_ai_som_;
  std::deque<std::function<void()>> ai_som_;
  int ai_som_chay_ = 0;
  // A take thread's tick: sleeps `span`, less when the take ends meanwhile (the worker
  // waits for the thread); false when the controller ends.
  bool _ngu_phien(std::chrono::milliseconds span);
  // The keys of the talk combination while it is held (released around typing), else none.
  std::vector<platform::VirtualKey> _phim_dang_giu() const;

 private:
  double _bay_gio() const;
  bool _co_mic_ngay();
  void _hien_xu_ly();
  void _hien_nghi();
  void _bao_sau(std::string chu, double giay);
  void _xu_ly(ViecNghe v);
  void _bat_combo();
  void _tha_combo();
  void _che_menu_start();

  // The hook's state for one install: groups held (with the keys of each that are down)
  // and whether the combination is active. A new install makes a new one.
  struct TrangPhim {
    std::set<std::string> thanh_vien;
    std::vector<platform::VirtualKey> vk_nha;
    std::map<std::string, std::set<platform::VirtualKey>> dang_giu;
    std::atomic<bool> combo{false};
    // A member let go within 0.3 s of the start of the take that started at this time:
    // the tap is decided once the whole combination is released, or dropped if it is
    // completed again first.
    std::optional<double> cho_tap;
    // The real keys down, and the last that went down: a key-down of that key while it
    // is still down is the keyboard's auto-repeat, not another key typed.
    std::set<platform::VirtualKey> that_giu;
    platform::VirtualKey that_cuoi = 0;
  };
  mutable std::mutex khoa_phien_;  // phien_, trang_phim_, lan_truoc_; never held across I/O
  std::shared_ptr<Phien> phien_;
  std::shared_ptr<TrangPhim> trang_phim_;
  json::Json lan_truoc_;
  std::string chuc_mung_chu_;  // the pending congratulation
  std::deque<ViecNghe> viec_;  // under khoa_luong_, woken by dung_

  // ---- After the fact: paste-again, undo-AI, fix-last, and the learning that follows
  // a delivered take (dieu_khien_lenh.cpp, dieu_khien_hoc.cpp, sua_lan_truoc.cpp) ----
 public:
  // Paste the last take's final text again where the focus is now. Queued behind the
  // commands already asked for, as a press of its hotkey is; never waits.
  void dan_lai();
  // Swap the last take between its AI-edited and its unedited text: in place when the
  // field still holds it as delivered, else by pasting. Queued as dan_lai is.
  void hoan_tac_ai();
  // Opens the fix-last window on the main loop's Tk root; main loop only.
  void sua_lan_truoc();
  // Replaces the last-take record (tests set one up with it).
  void _dat_lan_truoc(json::Json r);
  // Learnt pairs from a watcher: the notice toast.learned; any thread.
  void _da_hoc(const std::vector<tu_dien::CapSua>& cap);

 private:
  struct DongHoCanh;
  // Registers the two command hotkeys of the settings in force (called by _cai_phim).
  void _cai_lenh(platform::KeyboardWatch& ban_phim);
  // Runs the command after the commands queued before it, one at a time, off the
  // keyboard thread.
  void _xep_lenh(std::function<void()> lenh);
  // The commands themselves: `t_truoc` is t_phim_truoc as it was when the hotkey went
  // down, `phim` the hotkey whose keys must be released before anything is pasted.
  void _dan_lai(const std::string& phim);
  void _hoan_tac_ai(double t_truoc, const std::string& phim);
  // Changes the last-take record when it is still the one numbered `so`.
  bool _doi_lan_truoc(std::uint64_t so, const std::function<void(json::Json&)>& doi);
  void _luu_sua(std::uint64_t so, const std::string& cu, const std::string& moi);
  // After delivery: the learner of AI corrections (with the AI's answer, or asking the
  // editor for one), and the edit watcher of the field or the terminal.
  void _hoc_tu_ai_sau(std::string tam, std::optional<std::string> ai_out);
  void _canh_sau_giao(const std::string& app, const std::string& cuoi);
  // A real key of the user went down: the key times move on.
  void _phim_that_xuong();

  std::uint64_t so_lan_truoc_ = 0;  // under khoa_phien_: counts the records made
  std::mutex khoa_lenh_;            // lenh_cho_, lenh_chay_
  std::deque<std::function<void()>> lenh_cho_;
  bool lenh_chay_ = false;
};

// Tone synthesis: the bytes of a WAV file (PCM, mono, 16-bit, 16,000 Hz) holding one tone
// of `tan_so` Hz, `ms` long, with a linear 8 ms rise and 30 ms fall, peak `to` of full scale.
std::string _tao_tieng(double tan_so, int ms, double to = 0.12);

// The RMS of a stretch of samples (0 for none).
float muc_am(std::span<const float> mau) noexcept;

}  // namespace kivo::ki_vo
