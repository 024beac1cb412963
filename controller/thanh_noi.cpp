#include "controller/thanh_noi.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"
#include "ui/cua_so.hpp"

namespace kivo::ki_vo {

namespace {

Tcl_Obj* S(const char* s) { return Tcl_NewStringObj(s, -1); }
Tcl_Obj* S(const std::string& s) { return Tcl_NewStringObj(s.data(), int(s.size())); }
Tcl_Obj* I(int n) { return Tcl_NewIntObj(n); }
Tcl_Obj* D(double x) { return Tcl_NewDoubleObj(x); }

// A top-level's outer window: the child of the screen's root that holds it.
unsigned long cua_so_ngoai(Tcl_Interp* interp, const char* ten) {
  Tcl_Obj* lenh[] = {S("wm"), S("frame"), S(ten)};
  for (Tcl_Obj* o : lenh) Tcl_IncrRefCount(o);
  const int kq = Tcl_EvalObjv(interp, 3, lenh, TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : lenh) Tcl_DecrRefCount(o);
  if (kq != TCL_OK) throw std::runtime_error(std::string("wm frame: ") + Tcl_GetStringResult(interp));
  // Without a window manager's frame that is Tk's own window, which sits in a wrapper of
  // Tk's: climb to the child of the screen's root.
  Display* d = Tk_Display(Tk_MainWindow(interp));
  Window w = std::strtoul(Tcl_GetStringResult(interp), nullptr, 16);
  for (;;) {
    Window goc = 0, cha = 0, *con = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &goc, &cha, &con, &n)) break;
    if (con) XFree(con);
    if (cha == goc || cha == 0) break;
    w = cha;
  }
  return w;
}

Display* man_hinh(Tcl_Interp* interp) { return Tk_Display(Tk_MainWindow(interp)); }

// Never given the keyboard focus by a window manager that honours the hint; being
// override-redirect, the windows are not managed at all in the usual case.
void khong_nhan_phim(Display* d, unsigned long w) {
  XWMHints goi{};
  goi.flags = InputHint;
  goi.input = False;
  XSetWMHints(d, w, &goi);
}

}  // namespace

ThanhNoi::ThanhNoi(Tcl_Interp* root, std::function<double()> dong_ho) : root_(root), dong_ho_(std::move(dong_ho)) {
  if (!Tk_MainWindow(root_)) throw std::runtime_error("ThanhNoi: the interpreter has no Tk root");
  const std::string ho = cua_so::ho_chu_sans("Helvetica");
  // Pixel sizes (negative in Tk): the labels are 12 px, the live text 16 px, whatever
  // the screen's reported resolution.
  font_nhan_ = "kivo_thanh_nhan";
  font_bao_ = "kivo_thanh_bao";
  font_chu_ = "kivo_thanh_chu";
  _lenh({S("font"), S("create"), S(font_nhan_), S("-family"), S(ho), S("-size"), I(-12), S("-weight"), S("bold")});
  _lenh({S("font"), S("create"), S(font_bao_), S("-family"), S(ho), S("-size"), I(-12)});
  _lenh({S("font"), S("create"), S(font_chu_), S("-family"), S(ho), S("-size"), I(-16)});

  _lenh({S("winfo"), S("screenwidth"), S(".")});
  rong_man_ = std::atoi(Tcl_GetStringResult(root_));
  _lenh({S("winfo"), S("screenheight"), S(".")});
  cao_man_ = std::atoi(Tcl_GetStringResult(root_));
  man_ = {0, 0, rong_man_, cao_man_};

  // The bar.
  _lenh({S("toplevel"), S(".thanh"), S("-background"), S(NEN), S("-borderwidth"), I(0), S("-highlightthickness"),
         I(0), S("-takefocus"), I(0)});
  _lenh({S("wm"), S("overrideredirect"), S(".thanh"), I(1)});
  _lenh({S("wm"), S("attributes"), S(".thanh"), S("-topmost"), I(1)});
  _lenh({S("canvas"), S(".thanh.c"), S("-width"), I(W_), S("-height"), I(H), S("-background"), S(NEN),
         S("-highlightthickness"), I(0), S("-borderwidth"), I(0), S("-takefocus"), I(0)});
  _lenh({S("place"), S(".thanh.c"), S("-x"), I(0), S("-y"), I(0)});
  canvas_ = S(".thanh.c");
  Tcl_IncrRefCount(canvas_);
  _vi_tri(false);

  // The live-text box: its label gets its text as an argument, never inside a script.
  _lenh({S("toplevel"), S(".chu"), S("-background"), S(VIEN), S("-borderwidth"), I(0), S("-highlightthickness"),
         I(0), S("-takefocus"), I(0)});
  _lenh({S("wm"), S("overrideredirect"), S(".chu"), I(1)});
  _lenh({S("wm"), S("attributes"), S(".chu"), S("-topmost"), I(1)});
  _lenh({S("label"), S(".chu.l"), S("-text"), S(""), S("-background"), S(VIEN), S("-foreground"), S(CHU), S("-font"),
         S(font_chu_), S("-wraplength"), I(680), S("-justify"), S("left"), S("-padx"), I(16), S("-pady"), I(10),
         S("-borderwidth"), I(0), S("-highlightthickness"), I(0)});
  _lenh({S("pack"), S(".chu.l")});
  _lenh({S("wm"), S("geometry"), S(".chu"), S("+0+-500")});

  _lenh({S("update"), S("idletasks")});
  // 94 % opaque where a compositor draws it; without one the attribute does nothing.
  Tcl_Obj* alpha[] = {S("wm"), S("attributes"), S(".chu"), S("-alpha"), D(0.94)};
  for (Tcl_Obj* o : alpha) Tcl_IncrRefCount(o);
  Tcl_EvalObjv(root_, 5, alpha, TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : alpha) Tcl_DecrRefCount(o);

  Display* d = man_hinh(root_);
  ngoai_thanh_ = cua_so_ngoai(root_, ".thanh");
  ngoai_chu_ = cua_so_ngoai(root_, ".chu");
  khong_nhan_phim(d, ngoai_thanh_);
  khong_nhan_phim(d, ngoai_chu_);
  // Clicks on the text box go to the window under it: its input region is empty.
  XShapeCombineRectangles(d, ngoai_chu_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  _dat_hinh();
  XFlush(d);
}

ThanhNoi::~ThanhNoi() {
  if (canvas_) Tcl_DecrRefCount(canvas_);
  if (!Tk_MainWindow(root_)) return;
  try {
    _lenh({S("destroy"), S(".thanh"), S(".chu")});
    _lenh({S("font"), S("delete"), S(font_nhan_), S(font_bao_), S(font_chu_)});
  } catch (const std::exception&) {
  }
}

void ThanhNoi::_lenh(std::initializer_list<Tcl_Obj*> args) {
  Tcl_Obj* objv[24] = {};
  int n = 0;
  for (Tcl_Obj* o : args) {
    Tcl_IncrRefCount(o);
    objv[n++] = o;
  }
  const int kq = Tcl_EvalObjv(root_, n, objv, TCL_EVAL_GLOBAL);
  for (int i = 0; i < n; ++i) Tcl_DecrRefCount(objv[i]);
  if (kq != TCL_OK) throw std::runtime_error(std::string("Tk: ") + Tcl_GetStringResult(root_));
}

double ThanhNoi::_bay_gio() const {
  if (dong_ho_) return dong_ho_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ThanhNoi::t_ui(std::string_view key, const ngon_ngu::GiaTri& values) const {
  return ngon_ngu::t(key, values);
}

bool ThanhNoi::hien_dang_viet(std::optional<double> bat_dau, double bay_gio) {
  return bat_dau && bay_gio - *bat_dau >= CHO_HIEN_DANG_VIET;
}

int ThanhNoi::rong_bao(const std::string& chu) {
  if (!dang_hien_) _chon_man_hinh();  // the monitor it is about to show on
  const long w = 7L * long(length_cp(chu)) + 36;
  return int(std::max<long>(W_GOC, std::min<long>(w, man_.w - 40)));
}

// The bar shows on the monitor that holds the pointer (where the user works), chosen
// when it appears; the whole screen when the server names no monitors.
void ThanhNoi::_chon_man_hinh() {
  Display* d = man_hinh(root_);
  const Window goc = DefaultRootWindow(d);
  man_ = {0, 0, rong_man_, cao_man_};
  Window r, con;
  int px = 0, py = 0, wx, wy;
  unsigned phim;
  if (!XQueryPointer(d, goc, &r, &con, &px, &py, &wx, &wy, &phim)) return;
  int so = 0;
  XRRMonitorInfo* ds = XRRGetMonitors(d, goc, True, &so);
  for (int i = 0; i < so; ++i) {
    const XRRMonitorInfo& m = ds[i];
    if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
      man_ = {m.x, m.y, m.width, m.height};
      break;
    }
  }
  if (ds) XRRFreeMonitors(ds);
}

// The geometry is given to the window only when it changes: a frame of an unchanged
// state costs the canvas items alone.
void ThanhNoi::_vi_tri(bool hien) {
  if (hien && !dang_hien_) _chon_man_hinh();
  const int x = man_.x + int(std::floor((man_.w - W_) / 2.0));
  const int y = hien ? man_.y + man_.h - H - 64 : -500;
  char hinh[64];
  std::snprintf(hinh, sizeof hinh, "%dx%d+%d+%d", W_, H, x, y);
  if (vi_tri_ != hinh) {
    vi_tri_ = hinh;
    _lenh({S("wm"), S("geometry"), S(".thanh"), S(hinh)});
  }
  // The shape is cut once the window has its new size: a shape set before the resize
  // comes out clipped to the old width.
  if (W_ != rong_hinh_ && ngoai_thanh_) {
    _lenh({S("update"), S("idletasks")});
    _dat_hinh();
  }
  if (hien && !dang_hien_) _nang(ngoai_thanh_);
  dang_hien_ = hien;
}

// Everything outside the pill is cut out of the bar's window: without a compositor a
// window cannot be see-through, so its shape is the pill's outer layer, drawn with the
// same X arcs and rectangle as the canvas draws it.
void ThanhNoi::_dat_hinh() {
  Display* d = man_hinh(root_);
  const Pixmap mat = XCreatePixmap(d, ngoai_thanh_, unsigned(W_), unsigned(H), 1);
  GC gc = XCreateGC(d, mat, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, mat, gc, 0, 0, unsigned(W_), unsigned(H));
  XSetForeground(d, gc, 1);
  const int r = 15;
  for (int x0 : {0, W_ - 1 - 2 * r}) {
    XFillArc(d, mat, gc, x0, 0, 2 * r, H - 1, 0, 360 * 64);
    XDrawArc(d, mat, gc, x0, 0, 2 * r, H - 1, 0, 360 * 64);
  }
  XFillRectangle(d, mat, gc, r, 0, unsigned(W_ - 2 * r), unsigned(H));
  XShapeCombineMask(d, ngoai_thanh_, ShapeBounding, 0, 0, mat, ShapeSet);
  XFreeGC(d, gc);
  XFreePixmap(d, mat);
  rong_hinh_ = W_;
}

// Puts a window above the others. Tk takes the position of an override-redirect window
// from the ConfigureNotify the raise brings: the geometry asked for is applied first,
// and that event is handed to Tk at once, so that it cannot undo a later move.
void ThanhNoi::_nang(unsigned long cua_so) {
  _lenh({S("update"), S("idletasks")});
  Display* d = man_hinh(root_);
  XRaiseWindow(d, cua_so);
  XSync(d, False);
  XEvent ev;
  while (XCheckTypedWindowEvent(d, cua_so, ConfigureNotify, &ev)) Tk_HandleEvent(&ev);
}

void ThanhNoi::doi_rong(int w) {
  if (w == W_) return;
  W_ = w;
  _lenh({S(".thanh.c"), S("configure"), S("-width"), I(W_)});
}

void ThanhNoi::an() { _vi_tri(false); }

void ThanhNoi::_rong(double w) {
  const int rong = std::max(W_GOC, int(std::floor(w)));
  if (rong != W_) {
    doi_rong(rong);
    _vi_tri(true);
  }
}

// The label is measured once per text: a frame redraws the same label every 50 ms.
int ThanhNoi::_do_chu(const std::string& chu) {
  if (auto co = do_roi_.find(chu); co != do_roi_.end()) return co->second;
  _lenh({S("font"), S("measure"), S(font_nhan_), S(chu)});
  const int w = std::atoi(Tcl_GetStringResult(root_));
  if (do_roi_.size() > 16) do_roi_.clear();
  do_roi_.emplace(chu, w);
  return w;
}

void ThanhNoi::_vien() {
  struct Lop {
    int x0, y0, x1, y1;
    const char* mau;
  };
  for (const Lop& l : {Lop{0, 0, W_ - 1, H - 1, MEP}, Lop{1, 1, W_ - 2, H - 2, VIEN}}) {
    const int r = 15 - l.x0;
    _lenh({canvas_, S("create"), S("oval"), I(l.x0), I(l.y0), I(l.x0 + 2 * r), I(l.y1), S("-fill"), S(l.mau),
           S("-outline"), S(l.mau)});
    _lenh({canvas_, S("create"), S("oval"), I(l.x1 - 2 * r), I(l.y0), I(l.x1), I(l.y1), S("-fill"), S(l.mau),
           S("-outline"), S(l.mau)});
    _lenh({canvas_, S("create"), S("rectangle"), I(l.x0 + r), I(l.y0), I(l.x1 - r), I(l.y1), S("-fill"), S(l.mau),
           S("-outline"), S(l.mau)});
  }
}

void ThanhNoi::ve(TrangThai trang_thai, double muc, const std::string& chu) {
  ++so_lan_ve_;
  const double t = _bay_gio();
  // 1. The processing clock runs from the first frame of a processing state.
  if (trang_thai == TrangThai::xu_ly && trang_thai_ != TrangThai::xu_ly) t_xu_ly_ = t;
  if (trang_thai != TrangThai::xu_ly) t_xu_ly_.reset();
  trang_thai_ = trang_thai;
  _lenh({canvas_, S("delete"), S("all")});
  const double cy = 15;
  switch (trang_thai) {
    case TrangThai::nghi:
      if (W_ != W_GOC) doi_rong(W_GOC);
      an();
      if (!chu_chay_.empty()) hien_chu("");
      return;
    case TrangThai::nghe: {
      const std::string nhan = t_ui("overlay.listening");
      const int m = _do_chu(nhan);
      const double x_s = 26 + m + 8;
      _rong(x_s + 7 * 7.5 + 10);
      _vi_tri(true);
      _vien();
      const double p = 0.65 + 0.35 * std::abs(std::sin(3 * t));
      _lenh({canvas_, S("create"), S("oval"), D(14 - 3.5), D(cy - 3.5), D(14 + 3.5), D(cy + 3.5), S("-fill"),
             S(XANH_NGHE[p > 0.8 ? 0 : 1]), S("-outline"), S(""), S("-width"), I(0)});
      _lenh({canvas_, S("create"), S("text"), I(24), D(cy), S("-anchor"), S("w"), S("-text"), S(nhan), S("-fill"),
             S(CHU), S("-font"), S(font_nhan_)});
      for (int i = 0; i < 7; ++i) {
        const double k = 0.55 + 0.45 * std::sin(1.9 * i + 11 * t);
        const double h = 3 + std::min(14.0, muc * 260 * k);
        const double x = x_s + 4 + 7.5 * i;
        _lenh({canvas_, S("create"), S("line"), D(x), D(cy - h / 2), D(x), D(cy + h / 2), S("-fill"), S("white"),
               S("-width"), I(3), S("-capstyle"), S("round")});
      }
      return;
    }
    case TrangThai::xu_ly: {
      const bool viet = hien_dang_viet(t_xu_ly_, t);
      std::string nhan;
      if (viet) {
        nhan = t_ui("overlay.writing");
        _rong(64 + _do_chu(nhan) + 16);
      } else if (W_ != W_GOC) {
        doi_rong(W_GOC);
      }
      _vi_tri(true);
      _vien();
      const double x0 = viet ? 18 : W_ / 2.0 - 14;
      for (int i = 0; i < 3; ++i) {
        const double k = 0.5 + 0.5 * std::sin(7 * t - 0.9 * i);
        const double r = 2.5 + 1.3 * k;
        const double x = x0 + 14 * i;
        _lenh({canvas_, S("create"), S("oval"), D(x - r), D(cy - r), D(x + r), D(cy + r), S("-fill"),
               S(k > 0.6 ? NHAN : CHAM_MO), S("-outline"), S(""), S("-width"), I(0)});
      }
      if (viet)
        _lenh({canvas_, S("create"), S("text"), D(x0 + 42), D(cy), S("-anchor"), S("w"), S("-text"), S(nhan),
               S("-fill"), S(CHU), S("-font"), S(font_nhan_)});
      return;
    }
    case TrangThai::bao:
      _vi_tri(true);
      _vien();
      _lenh({canvas_, S("create"), S("text"), D(W_ / 2.0), D(cy), S("-text"), S(chu), S("-fill"), S(CHU), S("-font"),
             S(font_bao_)});
      return;
  }
}

void ThanhNoi::hien_chu(const std::string& chu) {
  // 1.
  chu_chay_ = chu;
  if (chu.empty()) {
    _lenh({S("wm"), S("geometry"), S(".chu"), S("+0+-500")});
    return;
  }
  // 2. The newest words stay visible: the shown part starts at a whole word.
  std::string hien = chu;
  std::u32string u = to_u32(chu);
  if (u.size() > 260) {
    std::u32string cuoi = u.substr(u.size() - 260);
    const auto cach = cuoi.find(U' ');
    if (cach != std::u32string::npos) cuoi.erase(0, cach + 1);
    hien = "…" + to_utf8(cuoi);
  }
  // 3.
  _lenh({S(".chu.l"), S("configure"), S("-text"), S(hien)});
  _lenh({S("update"), S("idletasks")});
  _lenh({S("winfo"), S("reqwidth"), S(".chu.l")});
  const int w = std::atoi(Tcl_GetStringResult(root_));
  _lenh({S("winfo"), S("reqheight"), S(".chu.l")});
  const int h = std::atoi(Tcl_GetStringResult(root_));
  char hinh[64];
  if (!dang_hien_) _chon_man_hinh();
  std::snprintf(hinh, sizeof hinh, "+%d+%d", man_.x + int(std::floor((man_.w - w) / 2.0)),
                man_.y + man_.h - H - 64 - h - 8);
  _lenh({S("wm"), S("geometry"), S(".chu"), S(hinh)});
  _nang(ngoai_chu_);
}

}  // namespace kivo::ki_vo
