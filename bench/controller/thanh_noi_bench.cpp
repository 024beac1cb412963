// Frame times of the floating bar on a real X server (its own Xvfb): one frame is what a
// tick of the redraw loop does, the state drawn and the canvas redrawn on the server,
// for the listening state with a level, processing (short, and long with its label) and
// a notice. The baseline is an empty frame of the same canvas: clearing it, one item,
// and the same redraw. Prints microseconds per frame, the ratio, and the share of a
// 50 ms tick.
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <string>

#include "bench/support/baseline.hpp"
#include "controller/thanh_noi.hpp"
#include "controller/vong_lap_tk.hpp"
#include "tests/support/x_session.hpp"

int main() {
  using namespace kivo;
  using ki_vo::ThanhNoi;
  using ki_vo::TrangThai;
  test::XSession session(test::XSession::Options{false, false});
  ki_vo::VongLapTk loop;
  double bay_gio = 1000.0;
  ThanhNoi thanh(loop.interp(), [&] { return bay_gio; });
  Tcl_Interp* interp = loop.interp();
  Display* d = Tk_Display(Tk_MainWindow(interp));
  // The redraw the loop does once a frame's items are set, waited for on the server.
  const auto ve_xong = [&] {
    Tcl_Eval(interp, "update idletasks");
    XSync(d, False);
  };

  thanh.ve(TrangThai::bao, 0.0, "x");
  ve_xong();
  const double baseline = bench::seconds_per_call(
      [&] {
        Tcl_Eval(interp, ".thanh.c delete all; .thanh.c create rectangle 1 1 110 28 -fill #1c1c1e");
        ve_xong();
      },
      std::chrono::milliseconds(300));

  struct Ca {
    const char* ten;
    TrangThai trang_thai;
    double muc;
    std::string chu;
    double bat_dau;  // seconds into processing at the first frame
    double buoc;     // clock step per frame (none for short processing: it stays short)
  };
  const Ca ca[] = {{"listening, level 0.03", TrangThai::nghe, 0.03, "", 0, 0.05},
                   {"processing, short", TrangThai::xu_ly, 0, "", 0, 0},
                   {"processing, writing", TrangThai::xu_ly, 0, "", 1.0, 0.05},
                   {"notice of 40 characters", TrangThai::bao, 0, std::string(40, 'a'), 0, 0.05}};
  std::printf("empty frame (baseline): %.1f us\n", baseline * 1e6);
  for (const Ca& c : ca) {
    thanh.ve(TrangThai::nghi);
    ve_xong();
    if (c.trang_thai == TrangThai::bao) thanh.doi_rong(thanh.rong_bao(c.chu));
    thanh.ve(c.trang_thai, c.muc, c.chu);
    bay_gio += c.bat_dau;
    ve_xong();
    const double s = bench::seconds_per_call(
        [&] {
          bay_gio += c.buoc;
          thanh.ve(c.trang_thai, c.muc, c.chu);
          ve_xong();
        },
        std::chrono::milliseconds(500));
    std::printf("%-26s %7.1f us per frame; ratio %.1f; %.2f %% of a 50 ms tick (bar %d px)\n", c.ten, s * 1e6,
                s / baseline, s / 0.05 * 100, thanh.W());
  }
  thanh.ve(TrangThai::nghi);
  loop.dong();
  loop.chay();
  return 0;
}
