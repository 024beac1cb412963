// The settings window's bridge: the one object the settings page's script talks to.
//
// Every public operation reads and writes the user's files directly (configuration,
// dictionaries, shortcuts, history) in the process's user folder (noi_luu::NHA() and
// DATA(), set once when the process starts), reading each file afresh at every call, so
// the page always sees what the listener sees and the listener notices what the page
// changed by itself. The page reaches the operations by name through goi(), with JSON
// arguments and a JSON result; nothing here knows of a window toolkit: the host hands in
// what only it can do (the folder dialog, opening the event log).
//
// Failures. Every failure of an operation, a file that cannot be read or written
// included, comes out of goi() as LoiApi, which the host turns into a failed call the
// page can show; the window stays open. No operation takes a file path from the page:
// the files are the program's own, and the one folder the page can set (the dictionary
// sync folder) comes from the system's folder dialog only.
//
// Threads. Calls may come from several threads at once. One lock runs every
// read-modify-write of the configuration and dictionary files one after the other; the
// microphone test has a lock of its own, and its level is written by the audio thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/autostart.hpp"
#include "platform/microphone.hpp"

namespace kivo::platform {
class Platform;
}

namespace kivo::giao_dien {

using Json = json::Json;

// A bridge call that failed: a name the page may not call, an argument of the wrong
// type, a value a setting does not take, or a file that could not be read or written.
// The message says which, in plain words.
struct LoiApi : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The four talk keys: display-text key and the code of `phim_tat`, in the page's order.
struct Phim {
  std::string_view khoa;
  std::string_view ma;
};
inline constexpr Phim PHIM[] = {
    {"key.ctrl_win", "ctrl+windows"},
    {"key.right_alt", "right alt"},
    {"key.f8", "f8"},
    {"key.ctrl_shift_space", "ctrl+shift+space"},
};

// The writing-style kinds with the base key of their texts, in the page's order.
struct NhomVp {
  std::string_view ma;
  std::string_view khoa;
};
inline constexpr NhomVp NHOM_VP[] = {
    {"chat", "style.chat"},
    {"trang_trong", "style.formal"},
    {"lenh", "style.code"},
    {"thuong", "style.other"},
};

// How many records of the history the style page counts takes over, and how many
// applications it shows.
inline constexpr std::size_t VP_SO_BAN_GHI = 600;
inline constexpr std::size_t VP_SO_APP = 10;
// How many mined keywords the dictionary page shows.
inline constexpr std::size_t TD_SO_TU_DONG = 200;

// What the host hands the bridge. Only `nen` is needed; every other member has a
// default that does the ordinary thing.
struct PhuTro {
  // The platform facilities: the microphone (device list and the test stream) and the
  // log-on entry.
  platform::Platform* nen = nullptr;
  // The system's folder dialog: the folders chosen (empty: cancelled). Throws when the
  // dialog cannot be shown. Without one, choosing a folder is a failed dialog.
  std::function<std::vector<std::string>()> chon_thu_muc;
  // Opens a file with the application the desktop associates with it. Default: the
  // platform's shell.
  std::function<void(const std::filesystem::path&)> mo_tep;
  // Puts text on the clipboard; false when it could not. Default: the clipboard writer
  // of delivery (on the session's platform).
  std::function<bool(std::string_view)> ghi_clip;
  // The listener's state: "off", "mic", "ready" or "starting". Default: read from the
  // listener's single-instance lock and the event log.
  std::function<std::string()> trang_thai;
  // The clock (tests move it). Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> bay_gio;
  // What the log-on entry starts. Default: this executable with "--nen", in the program
  // folder.
  std::optional<platform::AutostartEntry> muc_tu_bat;
};

class Api {
 public:
  explicit Api(PhuTro phu_tro);
  ~Api();  // closes the microphone test stream
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // ---- The page's entry ----

  // Calls the operation `ten` with the positional arguments `doi_so` (a JSON array, or
  // null for none; a missing or null trailing argument takes the operation's default)
  // and returns its result. Throws LoiApi for a name that is not offered, an argument of
  // the wrong type, too many arguments, and any failure inside the operation.
  Json goi(std::string_view ten, const Json& doi_so);
  // The names goi() offers, in the order of the operations' table.
  static const std::vector<std::string>& ten_cac_thao_tac();

  // ---- Header and home page ----

  // Sets this process's interface language from the configuration; `lang`, `app` and
  // `chu` (the whole text table of that language).
  Json ban_dich();
  // The header: `ten`, `phim`, `phien_ban`, `da_chao`, `trang_thai`, `ngon_ngu_noi`,
  // `so_micro`.
  Json thong_tin();
  // The home page's figures over the history: `tu_tuan`, `phut_tiet_kiem`,
  // `tu_moi_phut`, `chuoi_ngay`, `lan_tuan`, `do_tre`.
  Json tong_quan();

  // ---- History ----

  // The last `so` takes with text, newest first, those whose text contains `tim`
  // (ignoring case) when it is not empty.
  Json lich_su(const std::string& tim = "", long long so = 60);
  // Learns the pairs of an edit of a take's text; the pairs as "wrong → right".
  Json day_hoc(const std::string& cu, const std::string& moi);
  // Puts the text on the clipboard; true, or false when that failed.
  Json chep(const std::string& chu);

  // ---- AI cost ----

  Json chi_phi();
  // Stores the balance the AI service shows now; the result of chi_phi().
  Json dat_so_du(double usd);

  // ---- Dictionary, shortcuts, styles ----

  // {"tu": [{"tu", "nguon", "sua"}, ...]}
  Json tu_dien();
  // Adds a word, or "wrong => right" (also "→") as a pair and its right word.
  Json them_tu(const std::string& chu);
  // Removes a word from the keywords and every pair that leads to it.
  Json xoa_tu(const std::string& tu);
  // [{"noi", "ra"}, ...]
  Json go_tat();
  // Replaces every shortcut with the list given; the shortcuts read back.
  Json luu_go_tat(const Json& ds);
  // {"nhom": the four kinds, "app": the most used applications with their kind}
  Json van_phong();
  // Sets (or, for the application's default kind, clears) one application's style.
  Json dat_van_phong(const std::string& app, const std::string& kieu);

  // ---- Settings ----

  Json cai_dat();
  // Changes one setting; true, or false for a key the page does not set or a language
  // choice that is not offered.
  Json dat(const std::string& khoa, const Json& gia_tri);
  // The folder chosen in the system's dialog, stored as the sync folder; "" when the
  // dialog was cancelled or failed.
  Json chon_thu_muc_dong_bo();
  // Moves the history aside under a name with the time; true.
  Json xoa_lich_su();
  // Opens the event log with the desktop's application for it; true.
  Json mo_nhat_ky();

  // ---- Microphone test ----

  // The level of the test stream (opened on the configured microphone when none is
  // open), or -1 when it cannot be opened.
  Json muc_mic();
  Json tat_mic();

  // ---- Welcome ----

  Json luu_ten(const std::string& ten);
  // The model download's status file as it is, or null.
  Json tien_do_tai();
  // Asks the model downloader to try again; true, or false when the flag cannot be made.
  Json thu_tai_lai();
  Json xong_chao(const Json& du_lieu);

  // ---- The log-on entry (also for the fallback windows; not offered to the page) ----

  bool co_tu_bat();
  // Creates (or replaces) the entry, or removes it. Throws when that fails.
  void dat_tu_bat(bool bat);

  // ---- The class's own ----

  // The configuration, read afresh.
  Json _ch();
  // The listener's state.
  std::string _trang_thai();
  // The pairs of sua-tu.txt in file order, as the listener reads them.
  std::vector<std::pair<std::string, std::string>> _doc_cap();
  // Rewrites tu-khoa.txt: its comment lines first, then the words, trimmed, without
  // blanks and later repeats (ignoring case).
  void _ghi_tu_khoa(const std::vector<std::string>& tu);
  // The welcome's language choice: `chao_tich`, `chao_hien`, `goi_y_tieng`.
  Json _chao_tieng();
  // Closes the microphone test stream; errors are ignored.
  void _dong_mic();

 private:
  std::chrono::system_clock::time_point bay_gio() const;
  std::vector<std::string> ds_micro();
  // Read afresh, change, write back, under the lock.
  void sua_ch(const std::function<void(Json& ch)>& doi);

  PhuTro phu_tro_;
  std::mutex khoa_;

  std::mutex khoa_mic_;
  std::unique_ptr<platform::InputStream> mic_;
  std::atomic<double> muc_{0.0};
};

}  // namespace kivo::giao_dien
