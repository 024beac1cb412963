#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <tcl.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/thanh_noi.hpp"
#include "controller/vong_lap_tk.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "tests/platform/x_clients.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/x_session.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long DUOI = 0xff0000;  // the window under the bar
constexpr int RONG_MAN = 1280, CAO_MAN = 800;  // Xvfb's screen in x_session

unsigned long mau(const char* hex) { return std::strtoul(hex + 1, nullptr, 16); }

// With KIVO_ANH_THANH naming a folder, the screen around the bar is saved there as
// <name>.png, for a person to look at the states; the tests never read them.
void luu_anh(Display* x, const std::string& ten, int gx, int gy, int w, int h) {
  const char* thu_muc = std::getenv("KIVO_ANH_THANH");
  if (!thu_muc || !*thu_muc) return;
  gx = std::max(0, gx), gy = std::max(0, gy);
  w = std::min(w, RONG_MAN - gx), h = std::min(h, CAO_MAN - gy);
  XImage* anh = XGetImage(x, DefaultRootWindow(x), gx, gy, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  std::string tho;
  for (int y = 0; y < h; ++y) {
    tho += '\0';
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(anh, i, y);
      tho += char((p >> 16) & 0xff), tho += char((p >> 8) & 0xff), tho += char(p & 0xff);
    }
  }
  XDestroyImage(anh);
  auto be = [](std::uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  };
  auto khoi = [&](const char* loai, const std::string& du_lieu) {
    const std::string than = loai + du_lieu;
    return be(std::uint32_t(du_lieu.size())) + than +
           be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(than.data()), uInt(than.size()))));
  };
  uLongf dai = compressBound(uLong(tho.size()));
  std::string nen(dai, '\0');
  compress2(reinterpret_cast<Bytef*>(nen.data()), &dai, reinterpret_cast<const Bytef*>(tho.data()), uLong(tho.size()), 9);
  nen.resize(dai);
  std::ofstream f(std::string(thu_muc) + "/" + ten + ".png", std::ios::binary);
  f << "\x89PNG\r\n\x1a\n" << khoi("IHDR", be(std::uint32_t(w)) + be(std::uint32_t(h)) + std::string{8, 2, 0, 0, 0})
    << khoi("IDAT", nen) << khoi("IEND", "");
}

class ThanhNoiX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    x = XOpenDisplay(session->display().c_str());
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override { XCloseDisplay(x); }

  // Turns the loop until `dieu_kien` holds (at most `toi_da`).
  static bool quay_den(const std::function<bool()>& dieu_kien, std::chrono::milliseconds toi_da = 20s) {
    const auto het = Clock::now() + toi_da;
    while (!dieu_kien()) {
      if (Clock::now() > het) return false;
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The colour on the screen at (x, y) of a window's top-left corner.
  unsigned long diem(unsigned long w, int dx, int dy) {
    int gx = 0, gy = 0;
    Window con;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &gx, &gy, &con);
    gx += dx;
    gy += dy;
    if (gx < 0 || gy < 0 || gx >= RONG_MAN || gy >= CAO_MAN) return ~0UL;  // off the screen
    XImage* anh = XGetImage(x, DefaultRootWindow(x), gx, gy, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = XGetPixel(anh, 0, 0) & 0xffffff;
    XDestroyImage(anh);
    return p;
  }
  struct HinhCuaSo {
    int x, y, w, h;
  };
  HinhCuaSo hinh(unsigned long w) {
    XSync(x, False);
    XWindowAttributes a{};
    XGetWindowAttributes(x, w, &a);
    int gx = 0, gy = 0;
    Window con;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &gx, &gy, &con);
    return {gx, gy, a.width, a.height};
  }
  // A red window over the bottom of the screen, under the bar once the bar shows.
  static void dat_nen_do(Tcl_Interp* interp) {
    ASSERT_EQ(Tcl_Eval(interp, "toplevel .duoi -background #ff0000; wm overrideredirect .duoi 1;"
                               "wm geometry .duoi 1280x300+0+500; update"),
              TCL_OK);
  }
  // Waits for the pill to show in full: edge on top, fill inside, the underlay at the corners.
  bool cho_vien(ThanhNoi& thanh) {
    const bool ok = quay_den([&] {
      const HinhCuaSo h = hinh(thanh.cua_so_thanh());
      if (h.w != thanh.W() || h.x != (RONG_MAN - h.w) / 2 || h.y != CAO_MAN - 94) return false;
      const unsigned long w = thanh.cua_so_thanh();
      return diem(w, h.w / 2, 0) == mau(ThanhNoi::MEP) && diem(w, h.w / 2, 1) == mau(ThanhNoi::VIEN) &&
             diem(w, 0, 0) == DUOI;
    });
    if (!ok) {
      const HinhCuaSo h = hinh(thanh.cua_so_thanh());
      const unsigned long w = thanh.cua_so_thanh();
      ADD_FAILURE() << "bar at " << h.x << "," << h.y << " " << h.w << "x" << h.h << " W " << thanh.W() << std::hex
                    << " top " << diem(w, h.w / 2, 0) << " fill " << diem(w, h.w / 2, 1) << " corner "
                    << diem(w, 0, 0);
    }
    return ok;
  }
  int do_chu(Tcl_Interp* interp, const std::string& chu) {
    Tcl_Obj* lenh[] = {Tcl_NewStringObj("font", -1), Tcl_NewStringObj("measure", -1),
                       Tcl_NewStringObj("kivo_thanh_nhan", -1), Tcl_NewStringObj(chu.c_str(), -1)};
    for (Tcl_Obj* o : lenh) Tcl_IncrRefCount(o);
    EXPECT_EQ(Tcl_EvalObjv(interp, 4, lenh, 0), TCL_OK);
    for (Tcl_Obj* o : lenh) Tcl_DecrRefCount(o);
    return std::atoi(Tcl_GetStringResult(interp));
  }

  static test::XSession* session;
  Display* x = nullptr;
};
test::XSession* ThanhNoiX11::session = nullptr;

TEST_F(ThanhNoiX11, EachStateDrawsThePillAtTheBottomCentreWithItsCornersCutAway) {
  VongLapTk loop;
  double bay_gio = 1000.0;  // sin(3t) and the level bars' phases follow from it
  ThanhNoi thanh(loop.interp(), [&] { return bay_gio; });
  dat_nen_do(loop.interp());
  Tcl_Interp* interp = loop.interp();
  const unsigned long w = thanh.cua_so_thanh();

  auto khung = [&](const char* ten) {
    SCOPED_TRACE(ten);
    ASSERT_TRUE(cho_vien(thanh));
    const HinhCuaSo h = hinh(w);
    EXPECT_EQ(h.x, (RONG_MAN - thanh.W()) / 2);
    EXPECT_EQ(h.h, 30);
    for (auto [dx, dy] : {std::pair{0, 0}, {h.w - 1, 0}, {0, 29}, {h.w - 1, 29}, {2, 2}, {h.w - 3, 27}})
      EXPECT_EQ(diem(w, dx, dy), DUOI) << dx << "," << dy;
    EXPECT_EQ(diem(w, h.w / 2, 29), mau(ThanhNoi::MEP));
    EXPECT_EQ(diem(w, 0, 15), mau(ThanhNoi::MEP));
    EXPECT_EQ(diem(w, h.w - 1, 15), mau(ThanhNoi::MEP));

    EXPECT_EQ(diem(w, 3, 15), mau(ThanhNoi::VIEN));
    EXPECT_EQ(diem(w, h.w / 2, 28), mau(ThanhNoi::VIEN));
    luu_anh(x, std::string("thanh-") + ten, h.x - 20, h.y - 15, h.w + 40, h.h + 30);
  };

  // Hidden at first: off the screen, never withdrawn.
  EXPECT_TRUE(quay_den([&] { return hinh(w).y == -500 && hinh(w).w == 112; }));

  // Listening at level 0.05: each bar 3 + 13 k px high around the middle.
  const double muc = 0.05;
  thanh.ve(TrangThai::nghe, muc);
  khung("nghe");
  const int m = do_chu(interp, thanh.t_ui("overlay.listening"));
  const double x_s = 26 + m + 8;
  EXPECT_EQ(thanh.W(), std::max(112, int(std::floor(x_s + 7 * 7.5 + 10))));
  const double p = 0.65 + 0.35 * std::abs(std::sin(3 * bay_gio));
  EXPECT_EQ(diem(w, 14, 15), mau(ThanhNoi::XANH_NGHE[p > 0.8 ? 0 : 1]));
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const double k = 0.55 + 0.45 * std::sin(1.9 * i + 11 * bay_gio);
    const double cao = 3 + std::min(14.0, muc * 260 * k);
    const int bx = int(std::lround(x_s + 4 + 7.5 * i));
    EXPECT_EQ(diem(w, bx, 15), 0xffffffUL);
    // Inside the bar a pixel short of its end (round caps add 1.5 px), and clear of it two past.
    EXPECT_EQ(diem(w, bx, int(std::ceil(15 - cao / 2))), 0xffffffUL);
    EXPECT_EQ(diem(w, bx, int(std::floor(15 - cao / 2 - 2.5))), mau(ThanhNoi::VIEN));
  }

  // Processing, short: three centred dots in the base width.
  thanh.ve(TrangThai::xu_ly);
  khung("xu_ly-ngan");
  EXPECT_EQ(thanh.W(), 112);
  for (int i = 0; i < 3; ++i) {
    const double k = 0.5 + 0.5 * std::sin(7 * bay_gio - 0.9 * i);
    EXPECT_EQ(diem(w, 56 - 14 + 14 * i, 15), mau(k > 0.6 ? ThanhNoi::NHAN : "#8a9a3a")) << i;
  }
  // Still processing 0.78 s on: no label yet; at 0.81 s the dots move left and the label shows.
  bay_gio += 0.78;
  thanh.ve(TrangThai::xu_ly);
  EXPECT_EQ(thanh.W(), 112);
  bay_gio += 0.03;
  thanh.ve(TrangThai::xu_ly);
  const int mv = do_chu(interp, thanh.t_ui("overlay.writing"));
  EXPECT_EQ(thanh.W(), std::max(112, 64 + mv + 16));
  khung("xu_ly-dang-viet");
  const double k0 = 0.5 + 0.5 * std::sin(7 * bay_gio);
  EXPECT_EQ(diem(w, 18, 15), mau(k0 > 0.6 ? ThanhNoi::NHAN : "#8a9a3a"));

  // A notice.
  const std::string chu = "Đã chép vào bộ nhớ tạm";
  thanh.doi_rong(thanh.rong_bao(chu));
  thanh.ve(TrangThai::bao, 0.0, chu);
  khung("bao");
  EXPECT_EQ(thanh.W(), 7 * 22 + 36);

  // Idle: hidden again at the base width.
  thanh.ve(TrangThai::nghi);
  ASSERT_TRUE(quay_den([&] { return hinh(w).y == -500; }));
  EXPECT_EQ(hinh(w).w, 112);
}

// 7 px a character (not a byte) and 36 more, between 112 and the screen width less 40.
TEST_F(ThanhNoiX11, NoticeWidthsFollowTheirLength) {
  VongLapTk loop;
  ThanhNoi thanh(loop.interp());
  struct Ca {
    std::string chu;
    int rong;
  };
  std::string dai;
  for (int i = 0; i < 1000; ++i) dai += "ô";
  for (const Ca& ca : {Ca{"0123456789", 112}, Ca{std::string(50, 'a'), 386}, Ca{dai, RONG_MAN - 40},
                       Ca{"ngắn", 112}, Ca{"", 112}}) {
    SCOPED_TRACE(ca.rong);
    thanh.doi_rong(thanh.rong_bao(ca.chu));
    thanh.ve(TrangThai::bao, 0.0, ca.chu);
    // Size and place, at the bottom centre.
    ASSERT_TRUE(quay_den([&] {
      const HinhCuaSo h = hinh(thanh.cua_so_thanh());
      return h.w == ca.rong && h.x == (RONG_MAN - ca.rong) / 2 && h.y == CAO_MAN - 94;
    }));
    // The pill spans the whole width: its edge at both ends and in the middle.
    const unsigned long w = thanh.cua_so_thanh();
    EXPECT_TRUE(quay_den([&] {
      return diem(w, 0, 15) == mau(ThanhNoi::MEP) && diem(w, ca.rong - 1, 15) == mau(ThanhNoi::MEP) &&
             diem(w, ca.rong / 2, 0) == mau(ThanhNoi::MEP);
    }));
    luu_anh(x, "thanh-bao-" + std::to_string(length_cp(ca.chu)) + "-ky-tu", (RONG_MAN - ca.rong) / 2 - 20,
            CAO_MAN - 94 - 15, ca.rong + 40, 60);
  }
}

// The live text: over 260 characters only "…" and the newest words; the box sits 8 px
// above the bar; clicks pass through it (its input region is empty); `nghi` hides it.
TEST_F(ThanhNoiX11, LiveTextShowsTheNewestWholeWordsAboveTheBar) {
  VongLapTk loop;
  ThanhNoi thanh(loop.interp());
  std::string chu;
  for (int i = 0; length_cp(chu) < 300; ++i) chu += "từ" + std::to_string(i) + " ";
  chu.pop_back();
  thanh.hien_chu(chu);
  ASSERT_EQ(Tcl_Eval(loop.interp(), ".chu.l cget -text"), TCL_OK);
  const std::string hien = Tcl_GetStringResult(loop.interp());
  const std::u32string u = to_u32(chu);
  std::u32string cuoi = u.substr(u.size() - 260);
  cuoi.erase(0, cuoi.find(U' ') + 1);
  EXPECT_EQ(hien, "…" + to_utf8(cuoi));
  EXPECT_TRUE(chu.ends_with(hien.substr(std::string("…").size())));
  EXPECT_EQ(chu[chu.size() - (hien.size() - std::string("…").size()) - 1], ' ');

  const unsigned long b = thanh.cua_so_chu();
  ASSERT_TRUE(quay_den([&] { return hinh(b).y > 0; }));
  const HinhCuaSo h = hinh(b);
  EXPECT_EQ(h.y + h.h, CAO_MAN - 94 - 8);
  EXPECT_EQ(h.x, (RONG_MAN - h.w) / 2);
  int so = -1, thu_tu = 0;
  XRectangle* o = XShapeGetRectangles(x, b, ShapeInput, &so, &thu_tu);
  EXPECT_EQ(so, 0);
  if (o) XFree(o);

  thanh.ve(TrangThai::nghi);
  EXPECT_EQ(thanh.chu_chay(), "");
  ASSERT_TRUE(quay_den([&] { return hinh(b).y == -500; }));
}

// The focused application keeps the keyboard focus while the bar and the text box show
// and hide: a key typed afterwards still lands in its field.
TEST_F(ThanhNoiX11, TheFocusedFieldKeepsTheFocus) {
  test::TextField truong;
  Window truoc = 0;
  int cach = 0;
  XGetInputFocus(x, &truoc, &cach);
  ASSERT_NE(truoc, Window(None));
  VongLapTk loop;
  ThanhNoi thanh(loop.interp());
  test::UserKeys phim;
  std::string mong;
  for (auto [ten, buoc] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"nghe", [&] { thanh.ve(TrangThai::nghe, 0.02); }},
           {"chu", [&] { thanh.hien_chu("một hai ba"); }},
           {"xu_ly", [&] { thanh.ve(TrangThai::xu_ly); }},
           {"bao", [&] { thanh.ve(TrangThai::bao, 0, "xong"); }},
           {"nghi", [&] { thanh.ve(TrangThai::nghi); }}}) {
    SCOPED_TRACE(ten);
    buoc();
    quay_den([&] { return hinh(thanh.cua_so_thanh()).y == (thanh.trang_thai() == TrangThai::nghi ? -500 : 706); });
    Window bay_gio = 0;
    XGetInputFocus(x, &bay_gio, &cach);
    EXPECT_EQ(bay_gio, truoc);
    // The field keeps its caret where it was, and its toolkit still sees the focus.
    EXPECT_EQ(truong.caret(), "1." + std::to_string(mong.size()) + " focus");
    phim.tap("a");
    mong += "a";
    EXPECT_EQ(truong.wait_for(mong), mong);
  }
}

// With two monitors the bar and its notice width follow the one holding the pointer,
// chosen when the bar appears.
TEST_F(ThanhNoiX11, TheBarShowsOnTheMonitorThatHoldsThePointer) {
  const Window goc = DefaultRootWindow(x);
  const Atom trai = XInternAtom(x, "KIVO-TRAI", False), phai = XInternAtom(x, "KIVO-PHAI", False);
  XRRMonitorInfo m{};
  m.name = trai, m.x = 0, m.y = 0, m.width = 800, m.height = CAO_MAN, m.noutput = 0;
  XRRSetMonitor(x, goc, &m);
  m.name = phai, m.x = 800, m.width = RONG_MAN - 800, m.height = 600;
  XRRSetMonitor(x, goc, &m);
  XWarpPointer(x, None, goc, 0, 0, 0, 0, 1000, 300);
  XSync(x, False);
  {
    VongLapTk loop;
    ThanhNoi thanh(loop.interp());
    const std::string chu(200, 'a');
    thanh.doi_rong(thanh.rong_bao(chu));
    EXPECT_EQ(thanh.W(), RONG_MAN - 800 - 40);
    thanh.ve(TrangThai::bao, 0.0, chu);
    EXPECT_TRUE(quay_den([&] {
      const HinhCuaSo h = hinh(thanh.cua_so_thanh());
      return h.x == 800 + (RONG_MAN - 800 - thanh.W()) / 2 && h.y == 600 - 94;
    }));
    thanh.ve(TrangThai::nghi);
    XWarpPointer(x, None, goc, 0, 0, 0, 0, 100, 300);
    XSync(x, False);
    thanh.ve(TrangThai::xu_ly);
    EXPECT_TRUE(quay_den([&] {
      const HinhCuaSo h = hinh(thanh.cua_so_thanh());
      return h.x == (800 - 112) / 2 && h.y == CAO_MAN - 94;
    }));
  }
  XRRDeleteMonitor(x, goc, trai);
  XRRDeleteMonitor(x, goc, phai);
  XSync(x, False);
}

// The controller on the real loop, for its notices and redraw loop. The same suite as
// the bar's: Tk keeps its display connection for the life of the process, so the X
// server stays the same for every test of this program.
struct KiVoTk {
  KiVoTk() {
    std::filesystem::create_directories(thu_muc.data);
    noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}, {"toi_da_giay_moi_lan", 2}});
    nen.nen = &fake;
    kivo = std::make_unique<KiVo>(nen);
  }
  test::ThuMucTam thu_muc;
  platform::FakePlatform fake;
  NenKiVo nen;
  std::unique_ptr<KiVo> kivo;
};

// The listener's Tk windows (dialogs, fallback windows) carry the program's icon, every
// size the program folder holds, as the window manager reads it (_NET_WM_ICON: width,
// height, then the pixels of each size in turn).
TEST_F(ThanhNoiX11, TheListenersWindowsCarryTheProgramsIcon) {
  test::ThuMucTam thu_muc;
  const std::filesystem::path hicolor = std::filesystem::path(KIVO_BINARY_DIR) / "program" / "icons" / "hicolor";
  std::filesystem::create_directories(thu_muc.goc / "icons" / "hicolor");
  std::filesystem::copy(hicolor, thu_muc.goc / "icons" / "hicolor", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(thu_muc.data);
  noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}});
  platform::FakePlatform fake;
  NenKiVo nen;
  nen.nen = &fake;
  KiVo kivo(nen);
  auto* tk = dynamic_cast<VongLapTk*>(kivo.root.get());
  ASSERT_NE(tk, nullptr);
  // The property sits on Tk's wrapper, the parent of the toplevel's own window.
  ASSERT_EQ(Tcl_Eval(tk->interp(), "toplevel .hop; update; winfo id .hop"), TCL_OK);
  Window w = std::strtoul(Tcl_GetStringResult(tk->interp()), nullptr, 16);
  {
    Window goc = 0, cha = 0, *cac_con = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(x, w, &goc, &cha, &cac_con, &n));
    if (cac_con) XFree(cac_con);
    w = cha;
  }
  Atom kieu = 0;
  int dang = 0;
  unsigned long so = 0, con = 0;
  unsigned char* du_lieu = nullptr;
  ASSERT_EQ(XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 20, False, AnyPropertyType,
                               &kieu, &dang, &so, &con, &du_lieu),
            Success);
  std::vector<std::pair<long, long>> co;
  const long* p = reinterpret_cast<const long*>(du_lieu);  // format 32: C longs
  for (unsigned long i = 0; i + 2 <= so; i += 2 + std::size_t(p[i] * p[i + 1])) co.push_back({p[i], p[i + 1]});
  if (du_lieu) XFree(du_lieu);
  const std::vector<std::pair<long, long>> mong = {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  EXPECT_EQ(co, mong);
  Tcl_Eval(tk->interp(), "destroy .hop");
}

// An earlier notice's expiry ends a later notice still showing; an expiry after the bar
// has moved on to another state changes nothing.
TEST_F(ThanhNoiX11, ANoticeEndsAtTheFirstExpiryThatFindsANotice) {
  KiVoTk tk;
  auto& kivo = tk.kivo;
  ASSERT_TRUE(kivo->thanh);
  ThanhNoi& thanh = *kivo->thanh;
  bool hai_da_hien = false;
  kivo->bao("một", 1.0);
  kivo->root->post_after(500ms, [&] {
    kivo->bao("hai", 30.0);
    hai_da_hien = true;
  });
  ASSERT_TRUE(quay_den([&] { return hai_da_hien; }));
  EXPECT_EQ(thanh.trang_thai(), TrangThai::bao);
  EXPECT_EQ(thanh.W(), 112);
  ASSERT_TRUE(quay_den([&] { return thanh.trang_thai() == TrangThai::nghi; }));  // long before 30 s
  EXPECT_EQ(kivo->thong_bao()->chu, "hai");

  bool xem = false;
  kivo->bao("ba", 0.2);
  kivo->ve_thanh(TrangThai::xu_ly);
  kivo->root->post_after(400ms, [&] { xem = true; });  // due after the expiry
  ASSERT_TRUE(quay_den([&] { return xem; }));
  EXPECT_EQ(thanh.trang_thai(), TrangThai::xu_ly);
  EXPECT_TRUE(kivo->dang_ve());
  kivo->ve_thanh(TrangThai::nghi);
  // With nothing to animate the redraw loop stops: an idle listener draws nothing, tick
  // after tick of what would have been the loop.
  ASSERT_TRUE(quay_den([&] { return !kivo->dang_ve(); }));
  EXPECT_EQ(hinh(thanh.cua_so_thanh()).y, -500);
  const long lan_ve = thanh.so_lan_ve();
  bool da_qua = false;
  kivo->root->post_after(500ms, [&] { da_qua = true; });
  ASSERT_TRUE(quay_den([&] { return da_qua; }));
  EXPECT_EQ(thanh.so_lan_ve(), lan_ve);
  EXPECT_FALSE(kivo->dang_ve());
}

// While a take records the listening state replaces a notice within one tick, and a take
// longer than toi_da_giay_moi_lan is ended once; then the loop stops.
TEST_F(ThanhNoiX11, RecordingRedrawsListeningAndEndsATakeThatRunsTooLong) {
  KiVoTk tk;
  auto& kivo = tk.kivo;
  ThanhNoi& thanh = *kivo->thanh;
  int da_dung = 0;
  kivo->dung_qua_dai = [&] {
    ++da_dung;
    kivo->dang_ghi = false;
  };
  const auto bay_gio = [] {  // the controller's own clock for takes
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  kivo->t_bat_dau = bay_gio();
  kivo->dang_ghi = true;
  kivo->muc = 0.03f;
  kivo->ve_thanh(TrangThai::nghe);
  ASSERT_TRUE(quay_den([&] { return thanh.trang_thai() == TrangThai::nghe && kivo->dang_ve(); }));
  bool xem = false;
  kivo->bao("không thấy", 5.0);
  EXPECT_EQ(thanh.trang_thai(), TrangThai::bao);
  kivo->root->post_after(55ms, [&] { xem = true; });
  ASSERT_TRUE(quay_den([&] { return xem; }));
  EXPECT_EQ(thanh.trang_thai(), TrangThai::nghe);
  EXPECT_EQ(da_dung, 0);

  kivo->t_bat_dau = bay_gio() - 2.5;
  ASSERT_TRUE(quay_den([&] { return da_dung > 0 && !kivo->dang_ve(); }));
  EXPECT_EQ(da_dung, 1);
}

}  // namespace
}  // namespace kivo::ki_vo
