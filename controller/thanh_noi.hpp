// The floating bar: a small pill at the bottom centre of the screen that shows a take
// recording (a pulsing dot, a label, a level meter), a take being processed (three
// animated dots, later a label) and one-line notices; above it a borderless box for the
// live text of the take being spoken. Both are override-redirect top-levels of the
// listener's Tk root that never take the keyboard focus, so dictation into the focused
// application is never disturbed. Main loop only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ui/ngon_ngu.hpp"

struct Tcl_Interp;
struct Tcl_Obj;

namespace kivo::ki_vo {

enum class TrangThai { nghi, nghe, xu_ly, bao };

class ThanhNoi {
 public:
  static constexpr const char* NEN = "#010101";   // outside the pill: cut away by the window's shape
  static constexpr const char* VIEN = "#1c1c1e";  // the pill's fill, the text box's background
  static constexpr const char* MEP = "#3a3a3c";   // the pill's 1-pixel edge
  static constexpr const char* NHAN = "#d4ff3a";  // bright processing dots
  static constexpr const char* CHU = "#f2f2f7";   // text
  static constexpr const char* CHAM_MO = "#8a9a3a";  // dim processing dots
  static constexpr const char* XANH_NGHE[2] = {"#30d158", "#25a244"};  // listening dot: bright, dim
  static constexpr int W_GOC = 112;
  static constexpr int H = 30;
  static constexpr double CHO_HIEN_DANG_VIET = 0.8;  // seconds of processing before its label

  // Builds both windows on the interpreter's root; the bar starts hidden, state `nghi`.
  // `dong_ho` gives the wall-clock seconds the animations run on (empty: the system clock).
  explicit ThanhNoi(Tcl_Interp* root, std::function<double()> dong_ho = {});
  ~ThanhNoi();
  ThanhNoi(const ThanhNoi&) = delete;
  ThanhNoi& operator=(const ThanhNoi&) = delete;

  // Draws a state: `muc` is the RMS level for `nghe`, `chu` the text for `bao`.
  void ve(TrangThai trang_thai, double muc = 0.0, const std::string& chu = {});
  // The live text in the box above the bar; an empty text hides the box.
  void hien_chu(const std::string& chu);
  // The bar's width; the window follows at its next placement.
  void doi_rong(int w);
  void an();
  static bool hien_dang_viet(std::optional<double> bat_dau, double bay_gio);
  std::string t_ui(std::string_view key, const ngon_ngu::GiaTri& values = {}) const;

  // A notice's width for `chu`: 7 px a character and 36 more, between W_GOC and the
  // width less 40 of the monitor it shows on.
  int rong_bao(const std::string& chu);

  TrangThai trang_thai() const { return trang_thai_; }
  // Frames drawn so far (calls of ve): an idle listener must draw none.
  long so_lan_ve() const { return so_lan_ve_; }
  int W() const { return W_; }
  const std::string& chu_chay() const { return chu_chay_; }
  // The X windows of the bar and of the text box (their outer windows), for tests.
  unsigned long cua_so_thanh() const { return ngoai_thanh_; }
  unsigned long cua_so_chu() const { return ngoai_chu_; }

 private:
  void _vi_tri(bool hien);
  void _rong(double w);
  int _do_chu(const std::string& chu);
  void _vien();
  void _dat_hinh();
  void _nang(unsigned long cua_so);
  void _lenh(std::initializer_list<Tcl_Obj*> args);
  double _bay_gio() const;

  Tcl_Interp* root_;
  std::function<double()> dong_ho_;
  int W_ = W_GOC;
  TrangThai trang_thai_ = TrangThai::nghi;
  long so_lan_ve_ = 0;
  std::optional<double> t_xu_ly_;
  std::string chu_chay_;
  std::string font_nhan_, font_bao_, font_chu_;  // made once and kept
  std::map<std::string, int, std::less<>> do_roi_;  // label widths measured so far
  unsigned long ngoai_thanh_ = 0, ngoai_chu_ = 0;
  int rong_hinh_ = 0;             // the width the bar's shape was cut for
  std::string vi_tri_;            // the bar's geometry set last
  bool dang_hien_ = false;
  int rong_man_ = 0, cao_man_ = 0;
  struct Man {
    int x, y, w, h;
  };
  Man man_{};                     // the monitor the bar shows on
  void _chon_man_hinh();
  Tcl_Obj* canvas_ = nullptr;     // ".thanh.c", kept for the draw calls
};

}  // namespace kivo::ki_vo
