// The fallback windows of the listener: the welcome wizard and the main window (home,
// dictionary, shortcuts, style and settings pages), drawn with Tk inside the listener's
// own process when the settings window process cannot be started.
//
// They live on the Tk main loop's thread and nowhere else: every call here is made on it.
// They edit the same files as the settings window, make the listener apply a changed
// configuration at once, and speak to the user through the floating bar's notices. Their
// texts are fixed Vietnamese texts, not display texts of the language files.
//
// No text of the user's (a name, a keyword, a history line, a file's content) is ever
// pasted into Tcl source: it reaches Tk as a separate argument or through a variable.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

struct Tcl_Interp;
struct Tcl_Obj;

namespace kivo::platform {
class Autostart;
}

namespace kivo::cua_so {

// ---- Look ----
inline constexpr const char* NEN = "#ffffff";   // window and page background
inline constexpr const char* NEN2 = "#f3f4ef";  // left menu, cards, hint panel, secondary buttons
inline constexpr const char* VIEN = "#e2e4dc";  // borders, steps not reached, quiet meter bars
inline constexpr const char* DAM = "#111111";   // text, primary buttons, selected menu item
inline constexpr const char* MO = "#62655c";    // muted text
inline constexpr const char* NHAN = "#d4ff3a";  // accent
// The desktop's sans-serif family as fontconfig resolves it; `du_phong` (a name Tk
// knows) when that fails. The floating bar uses it too.
std::string ho_chu_sans(std::string_view du_phong);

// ---- Tables: (label, code) ----
struct Dong {
  std::string nhan, ma;
};
extern const std::vector<Dong> PHIM;       // talk keys
extern const std::vector<Dong> CHE_DO_AI;  // when the AI editor works
struct NhomVp {
  std::string ma, nhan, mo_ta;
};
extern const std::vector<NhomVp> NHOM_VP;  // style kinds, in the order shown

// The first entry of every microphone list, stored as an empty `micro`.
inline constexpr std::string_view MIC_MAC_DINH = "Mặc định của Windows";

// ---- Small pieces the pages are made of (pure, so tests reach them directly) ----

// "Chào buổi sáng" before 11, "Chào buổi chiều" before 18, else "Chào buổi tối".
std::string loi_chao(int gio);
// Groups of thousands separated by ".": 1234 -> "1.234".
std::string nhom_nghin(long long so);
// Minutes as "H giờ M phút", whole hours and whole remaining minutes.
std::string gio_phut(double phut);
// The keyword field of the wizard: pieces split at commas and semicolons, trimmed, empty
// ones dropped, each (by lower case) once and only when not among `co_san`.
std::vector<std::string> tu_khoa_moi(std::string_view o, const std::vector<std::string>& co_san);
// Text for a box that writes a whole file back: trailing white space removed, each line
// ended by CR LF ("" stays empty).
std::string van_ban_luu(std::string_view o);

// What the windows need of the listener. Every member may be left empty; the windows then
// do without it (no notice, no meter, no device list...).
struct NguoiNghe {
  std::function<void(const std::string& chu, double giay)> bao;  // a notice on the bar
  std::function<void()> ap_dung_cai_dat;                       // apply cau-hinh.json now
  std::function<float()> muc_nen;                              // latest microphone level
  std::function<std::vector<std::string>()> ds_micro;          // input device names
  std::function<std::string()> thiet_bi;                       // "GPU", "CPU", "" while loading
  std::function<bool()> co_khoa;                               // an AI key is present
  std::function<void(const std::string&)> mo_file;             // opens a file with its application
  platform::Autostart* tu_bat = nullptr;                       // starting at log-on
  std::function<Clock::time_point()> bay_gio;                  // the local clock
  std::string phien_ban;                                       // the program's version
  std::string bieu_tuong;                                      // path of the window icon
  // Puts a text on the clipboard; empty: Tk's own clipboard.
  std::function<void(const std::string&)> chep;
};

class CuaSo {
 public:
  // On the interpreter of the listener's Tk root, on its thread. Styles and fonts are
  // made here; no window opens yet.
  CuaSo(Tcl_Interp* interp, NguoiNghe nguoi_nghe);
  ~CuaSo();
  CuaSo(const CuaSo&) = delete;
  CuaSo& operator=(const CuaSo&) = delete;

  // Opens the welcome wizard, or raises it when it is open.
  void chao();
  // Opens the main window on a page (trang_chu, tu_dien, go_tat, van_phong, cai_dat), or
  // restores, raises, focuses and switches the open one to it.
  void mo(const std::string& trang = "trang_chu");

  // For tests: Tk path names of the windows and their parts, and the current state.
  static constexpr const char* W_CHAO = ".kivo_chao";
  static constexpr const char* W_CHINH = ".kivo_cua_so";
  static constexpr const char* W_SUA = ".kivo_sua";
  int buoc() const { return buoc_; }
  const std::string& trang() const { return trang_; }
  // The wizard's next step (as its next button), its back button, and the level meter's
  // tick (as its timer does).
  void tiep();
  void lui();
  void do_muc();
  // The edit dialog on a text; `sau` runs once it was saved or closed.
  void _hop_sua(const std::string& chu, std::function<void()> sau);

 private:
  struct Lenh;
  friend struct Lenh;

  // Tcl calls: each argument its own object, so no text is ever parsed as script.
  std::string tk(std::initializer_list<std::string_view> args);
  std::string tk_obj(std::vector<Tcl_Obj*> args);
  void goi(std::initializer_list<std::string_view> args);
  Tcl_Obj* chu(std::string_view s);
  Tcl_Obj* ds(const std::vector<std::string>& v);
  // A C++ action as a Tcl script of fixed ASCII words ("kivo_cua_so 12"), kept until
  // its scope ("chao", "buoc", "chinh", "trang", "sua") is cleared with the widgets
  // that call it.
  std::string hanh_dong(const char* pham_vi, std::function<void()> fn);
  void xoa_hanh_dong(const char* pham_vi);
  // Elements of the global arrays the widgets are tied to (kivo_chao, kivo_cs, ...).
  void dat_bien(const char* mang, const std::string& ten, std::string_view gia_tri);
  std::string doc_bien(const char* mang, const std::string& ten);
  void bao(const std::string& chu, double giay = 2.5);
  void ap_dung();
  bool ton_tai(const std::string& w);
  Clock::time_point bay_gio();

  // Widgets of the module's look.
  std::string nhan(const std::string& w, std::string_view text, const char* kieu, int wrap);
  std::string nut(const std::string& w, std::string_view text, const char* kieu, const char* pham_vi,
                  std::function<void()> fn);
  void tieu_de(const std::string& p, std::string_view tieu, std::string_view phu);
  void cuon(const std::string& bang);
  void tao_kieu();
  void dat_bieu_tuong(const std::string& w);
  void hien_len(const std::string& w);
  void xoa_con(const std::string& w);

  // Welcome
  void ve_buoc();
  void xong_chao();
  void dong_chao();
  void dung_muc();
  void ve_muc();
  // Main window
  void ve_trang();
  void trang_chu(const std::string& p);
  void tu_dien(const std::string& p);
  void doc_cap(std::vector<std::string>& loi);
  void loc_cap();
  void xoa_cap();
  void go_tat(const std::string& p);
  void van_phong(const std::string& p);
  void cai_dat(const std::string& p);
  void luu_cai_dat(bool tu_bat_cu);
  // A notice line at the top of a page (what could not be read).
  void canh_bao(const std::string& p, const std::vector<std::string>& loi);
  // cau-hinh.json afresh, with a line in `loi` for what could not be used of it ({}
  // when it cannot be read at all).
  json::Json doc_ch(std::vector<std::string>& loi);

  Tcl_Interp* interp_;
  NguoiNghe nn_;
  std::string font_ho_, font_dam_ho_;
  bool font_dam_rieng_ = false;
  struct HanhDong {
    std::string pham_vi;
    std::function<void()> fn;
  };
  std::map<int, HanhDong> lenh_;
  int so_lenh_ = 0;
  void* ma_lenh_ = nullptr;  // the Tcl command that runs lenh_[id]
  void* ma_hoa_ = nullptr;   // Tcl's UTF-8 encoding

  // Welcome state
  int buoc_ = 0;
  std::deque<float> muc_;
  std::vector<std::string> loi_chao_;  // what could not be read of the configuration
  void* hen_muc_ = nullptr;  // the meter's Tcl timer
  // Main window state
  std::string trang_ = "trang_chu";
  std::vector<std::string> chu_dong_;   // home page: the text of each row
  struct Cap {
    std::string sai, dung;
  };
  std::vector<Cap> cap_;                // dictionary page: pairs in file order
  std::vector<std::string> dong_chu_thich_;  // and the comment lines of the pair file
  bool cap_doc_loi_ = false;            // the pair file was not valid UTF-8
  std::vector<std::pair<std::string, std::string>> app_vp_;  // style page: (app, default kind)
};

}  // namespace kivo::cua_so
