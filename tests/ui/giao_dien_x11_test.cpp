// The settings window for real: the WebKitGTK host on a private X server with a window
// manager, on the stand-in bridge of the tests, its page driven through the test
// program's hook (scripts evaluated in the page, over the program's own pipes). A
// screenshot of each page is left in tests/ui/anh-cua-so of the build folder.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tests/support/x_session.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Strings inside a script: JSON text is a JavaScript literal.
std::string js(const std::string& s) { return Json(s).dump(); }

// The window program is gone: not a page still loading, so no wait retries past it.
struct DaHet : std::exception {
  explicit DaHet(std::string why) : why_(std::move(why)) {}
  const char* what() const noexcept override { return why_.c_str(); }
  std::string why_;
};

class CuaSoThu {
 public:
  // `that`: the program's own bridge on the user folder `nha`, not the stand-in.
  CuaSoThu(const fs::path& nha, const std::string& trang = "trang-chu", bool that = false)
      : p_({KIVO_CUA_SO_THU, std::string(KIVO_BINARY_DIR) + "/program", nha.string(), trang, that ? "that" : "-"}) {}

  // The script's result (the body of an async function); throws with the page's error.
  Json eval(const std::string& body) {
    gui("eval " + test::hex(body));
    const std::optional<std::string> line = p_.read_line(60s);
    if (!line) {
      het_chua("while running " + body);
      throw std::runtime_error("the window did not answer: " + body);
    }
    if (line->rfind("ok ", 0) == 0) return json::parse(test::unhex(line->substr(3)), "eval");
    throw std::runtime_error("script failed: " + test::unhex(line->substr(line->find(' ') + 1)) + " in " + body);
  }
  // Waits (boundedly) until `condition` is true in the page.
  void cho(const std::string& condition, std::chrono::seconds toi_da = 60s) {
    const auto het = std::chrono::steady_clock::now() + toi_da;
    for (;;) {
      try {
        if (eval("return !!(" + condition + ");") == Json(true)) return;
      } catch (const std::runtime_error&) {
        // the page may still be loading
      }
      if (std::chrono::steady_clock::now() > het) throw std::runtime_error("never true: " + condition);
      std::this_thread::sleep_for(50ms);
    }
  }
  void lenh(const std::string& line) {
    gui(line);
    const std::optional<std::string> tra = p_.read_line(60s);
    if (!tra) het_chua("after " + line);
    EXPECT_EQ(tra.value_or("(nothing)"), "ok") << line;
  }
  void shot(const std::string& ten) {
    const fs::path dir = fs::path(KIVO_BINARY_DIR) / "tests" / "ui" / "anh-cua-so";
    fs::create_directories(dir);
    // Two frames after the last change, the screen shows it.
    eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    lenh("shot " + (dir / (ten + ".png")).string());
  }
  // The page, shown and with its data.
  void mo_trang(const std::string& trang, const std::string& co_chu) {
    eval("location.hash = " + js("#" + trang) + ";");
    cho("location.hash === " + js("#" + trang) + " && document.getElementById('tieu-de') && document.body.innerText.includes(" +
        js(co_chu) + ")");
  }
  // The exit code, once it ended by itself.
  int cho_het() {
    std::optional<std::string> line;
    while ((line = p_.read_line(60s)))
      if (line->rfind("ma ", 0) == 0) break;
    p_.wait(60s);
    return line ? std::stoi(line->substr(3)) : -1;
  }
  void dong() {
    gui("quit");
    EXPECT_EQ(cho_het(), 0);
  }

 private:
  // Throws DaHet with how the program ended, when it has (after a failed read or write,
  // a moment for it to be reaped).
  void het_chua(const std::string& luc, bool sau_loi = true) {
    for (int i = 0; sau_loi && i < 100 && !p_.ended(); ++i) std::this_thread::sleep_for(10ms);
    if (const auto how = p_.ended()) throw DaHet("the window program ended (" + *how + ") " + luc);
  }
  void gui(const std::string& line) {
    het_chua("before " + line.substr(0, 60), false);
    try {
      p_.write_line(line);
    } catch (const std::runtime_error&) {
      het_chua("before " + line.substr(0, 60));
      throw;
    }
  }
  test::Process p_;
};

class GiaoDienX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without compositing, the screen holds what the page drew at once (screenshots).
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  GiaoDienX11() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-cua-so-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "nha");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
  }
  ~GiaoDienX11() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  test::XSession x;
};

TEST_F(GiaoDienX11, EveryPageShowsTheBridgesData) {
  CuaSoThu w(root / "nha");
  w.cho("window.kivoVeXong > 0 && document.body.innerText.includes('Chào Lan')");
  EXPECT_NE(w.eval("return document.body.innerText;").get<std::string>().find("1.284"), std::string::npos);
  EXPECT_EQ(w.eval("return document.documentElement.lang;"), "vi");
  w.shot("trang-chu");
  const std::vector<std::pair<std::string, std::string>> trang = {
      {"lich-su", "Mai mình đi Đà Nẵng bằng chuyến bay sớm."},
      {"tu-dien", "Nghe thành: cu be net"},
      {"go-tat", "Gõ tắt bằng giọng"},
      {"van-phong", "telegram-desktop"},
      {"cai-dat", "Ngôn ngữ giao diện"},
      {"chao", "Chào mừng đến với KiVo"},
  };
  for (const auto& [t, chu] : trang) {
    w.mo_trang(t, chu);
    w.shot(t);
  }
  // The shortcuts come as field values, the AI card with the balance left after the
  // calls since it was entered (5 − 0.81).
  w.mo_trang("go-tat", "Gõ tắt bằng giọng");
  EXPECT_EQ(w.eval("return [...document.querySelectorAll('#ds-go-tat .ra')].map(e => e.value);"),
            Json::array({"12 Lê Lợi, Quận 1, TP. Hồ Chí Minh", "Trân trọng,\nNguyễn Thị Lan\nKỹ sư phần mềm"}));
  w.mo_trang("cai-dat", "$4.19");
  EXPECT_EQ(w.eval("return [...document.querySelectorAll('#micro option')].map(o => o.textContent);"),
            Json::array({"Mặc định của hệ thống", "Built-in Audio Analog Stereo", "USB Microphone (Blue Yeti)"}));
  w.eval("document.getElementById('chi-phi').scrollIntoView({block: 'center'});");
  w.shot("cai-dat-chi-phi");
  // The welcome's model step follows the download as it is polled, up to done.
  w.mo_trang("chao", "Chào mừng đến với KiVo");
  for (int i = 0; i < 3; ++i) w.eval("document.getElementById('nut-tiep').click();");
  w.cho("document.body.innerText.includes('MB')");
  w.shot("chao-tai-mo-hinh");
  w.cho("document.body.innerText.includes('Mô hình giọng nói đã sẵn sàng.')", 60s);

  // In English, from the settings page's language picker.
  w.mo_trang("cai-dat", "Ngôn ngữ giao diện");
  w.eval("const s = document.getElementById('ngon-ngu-giao-dien'); s.value = 'en'; s.dispatchEvent(new Event('change'));");
  w.cho("document.documentElement.lang === 'en' && document.body.innerText.includes('Interface language')");
  w.mo_trang("trang-chu", "Hello, Lan");
  EXPECT_NE(w.eval("return document.body.innerText;").get<std::string>().find("Words dictated"), std::string::npos);
  w.shot("trang-chu-en");
  w.dong();
}

// The welcome from its first step to its end: the name and the languages ticked reach the
// bridge, and the window goes on to the main page.
TEST_F(GiaoDienX11, TheWelcomeEndsWithTheChoicesStored) {
  CuaSoThu w(root / "nha", "chao");
  w.cho("document.getElementById('ten-nguoi-dung')");
  auto tiep = [&] { w.eval("document.getElementById('nut-tiep').click();"); };
  w.eval("document.getElementById('ten-nguoi-dung').value = 'Minh';");
  tiep();
  w.cho("document.querySelector('.luoi-tieng input[value=en]')");
  w.eval("document.querySelector('.luoi-tieng input[value=en]').click();");
  tiep();
  w.cho("document.querySelector('.muc-mic')");
  w.shot("chao-micro");
  tiep();
  w.cho("document.querySelector('.tien-do')");
  tiep();
  w.cho("document.querySelector('.phim-lon')");
  w.shot("chao-xong");
  tiep();
  w.cho("location.hash === '#trang-chu' && document.body.innerText.includes('Chào Minh')");
  EXPECT_EQ(w.eval("const t = await Api.thong_tin(); return [t.ten, t.ngon_ngu_noi, t.da_chao];"),
            Json::array({"Minh", Json::array({"vi"}), true}));
  w.dong();
}

TEST_F(GiaoDienX11, AWordAddedAndRemovedGoesThroughTheBridge) {
  CuaSoThu w(root / "nha", "tu-dien");
  w.cho("document.getElementById('them-tu')");
  const std::string tu = "Nguyễn Văn Toàn";
  auto trong_cau = [&] {
    return w.eval("return (await Api.tu_dien()).tu.some(w => w.tu === " + js(tu) + ");") == Json(true);
  };
  w.eval("document.getElementById('them-tu').value = " + js(tu) + "; document.querySelector('.form-them button').click();");
  w.cho("[...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === " + js(tu) + ")");
  EXPECT_TRUE(trong_cau());
  EXPECT_EQ(w.eval("return document.getElementById('them-tu').value;"), "");
  // A pair typed with an arrow adds its right side, with the wrong form shown under it.
  w.eval("document.getElementById('them-tu').value = 'ten sơ phlô => TensorFlow'; document.querySelector('.form-them button').click();");
  w.cho("document.body.innerText.includes('Nghe thành: ten sơ phlô')");
  w.eval("document.querySelector('[aria-label=" + js("Xoá " + tu) + "]').click();");
  w.cho("![...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === " + js(tu) + ")");
  EXPECT_FALSE(trong_cau());
  w.dong();
}

// The page on the program's own bridge: what the user's files hold shows, and a word
// added on the page is in the keyword file.
TEST_F(GiaoDienX11, TheProgramsBridgeShowsAndWritesTheUsersFiles) {
  write_file_atomic(root / "nha" / "tu-khoa.txt", "Kubernetes\r\n");
  CuaSoThu w(root / "nha", "tu-dien", true);
  w.cho("[...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === 'Kubernetes')");
  w.eval("document.getElementById('them-tu').value = 'Docker'; document.querySelector('.form-them button').click();");
  w.cho("[...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === 'Docker')");
  EXPECT_EQ(read_file(root / "nha" / "tu-khoa.txt"), "Kubernetes\r\nDocker\r\n");
  w.mo_trang("trang-chu", "Ctrl + Win");
  w.cho("document.body.innerText.includes('v1.3.0')");
  w.dong();
}

TEST_F(GiaoDienX11, AHostileWordShowsAsText) {
  CuaSoThu w(root / "nha", "tu-dien");
  w.cho("document.getElementById('them-tu')");
  const std::string doc = "<img src=x onerror=\"window.bi_chiem=1\"><b>đậm</b>";
  w.eval("document.getElementById('them-tu').value = " + js(doc) + "; document.querySelector('.form-them button').click();");
  w.cho("[...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === " + js(doc) + ")");
  w.eval("await new Promise(r => setTimeout(r, 300));");  // an image that failed would have fired by now
  EXPECT_EQ(w.eval("return [document.querySelectorAll('#ds-tu img, #ds-tu b').length, window.bi_chiem === undefined];"),
            Json::array({0, true}));
  w.shot("tu-dien-chu-la");
  w.dong();
}

TEST_F(GiaoDienX11, AFailedCallShowsItsErrorAndThePageGoesOn) {
  CuaSoThu w(root / "nha", "tu-dien");
  w.cho("document.getElementById('them-tu')");
  w.lenh("hong them_tu");
  w.eval("document.getElementById('them-tu').value = 'Hội An'; document.querySelector('.form-them button').click();");
  w.cho("document.querySelector('.the-bao.loi') && document.querySelector('.the-bao.loi').textContent.includes('Permission denied')");
  w.shot("tu-dien-loi");
  // The page stays: the typed word is still there, a call straight to the bridge is
  // rejected with the text, and once the bridge works again the same button adds it.
  EXPECT_EQ(w.eval("return document.getElementById('them-tu').value;"), "Hội An");
  EXPECT_EQ(w.eval("try { await Api.them_tu('x'); return 'resolved'; } catch (e) { return e.message; }"),
            "them_tu: cannot write tu-khoa.txt: Permission denied");
  EXPECT_EQ(w.eval("try { await Api.lich_su(42); return 'resolved'; } catch (e) { return e.message; }"),
            "lich_su: argument 1 must be a text");
  w.lenh("lanh them_tu");
  w.eval("document.querySelector('.form-them button').click();");
  w.cho("[...document.querySelectorAll('.ds-tu .tu')].some(e => e.textContent === 'Hội An')");
  // Underscore names and names the bridge lacks are not offered at all.
  EXPECT_EQ(w.eval("return [typeof Api._ch, typeof Api.tu_dien, Object.isFrozen(Api)];"),
            Json::array({"undefined", "function", true}));
  w.mo_trang("lich-su", "Mai mình đi Đà Nẵng");
  w.dong();
}

// History: a search narrows the list through the bridge, and a corrected text is taught.
// Settings: a switch and a list go through `dat`.
TEST_F(GiaoDienX11, HistoryAndSettingsGoThroughTheBridge) {
  CuaSoThu w(root / "nha", "lich-su");
  w.cho("document.querySelectorAll('.muc-lich-su').length === 5");
  w.eval("const o = document.getElementById('tim-lich-su'); o.value = 'chuyến bay'; o.dispatchEvent(new Event('input'));");
  w.cho("document.querySelectorAll('.muc-lich-su').length === 1");
  w.eval("[...document.querySelectorAll('.muc-lich-su button')].find(b => b.textContent === 'Sửa').click();");
  w.cho("document.querySelector('.sua-lich-su')");
  w.eval("const v = document.querySelector('.sua-lich-su'); v.value = v.value.replace('sớm.', 'muộn.');"
         "[...document.querySelectorAll('.muc-lich-su button')].find(b => b.textContent === 'Lưu và học').click();");
  w.cho("document.querySelector('.the-bao') && document.querySelector('.the-bao').textContent === 'Đã học: sớm. → muộn.'");
  EXPECT_EQ(w.eval("return document.querySelector('.chu-lich-su').textContent;"), "Mai mình đi Đà Nẵng bằng chuyến bay muộn.");
  EXPECT_EQ(w.eval("return (await Api.tu_dien()).tu.filter(x => x.tu === 'muộn.').map(x => [x.nguon, x.sua]);"),
            Json::array({Json::array({"hoc", Json::array({"sớm."})})}));

  w.mo_trang("cai-dat", "Ngôn ngữ giao diện");
  w.eval("document.getElementById('am_bao').click();");
  w.cho("(await Api.cai_dat()).am_bao === false");
  w.eval("const s = document.getElementById('phim-tat'); s.value = 'f8'; s.dispatchEvent(new Event('change'));");
  w.cho("(await Api.thong_tin()).phim === 'F8'");
  // A fourth spoken language is refused on the page itself, and nothing is stored.
  w.eval("document.querySelector('.ds-tieng input[value=ja]').click(); document.querySelector('.ds-tieng input[value=fr]').click();");
  w.cho("document.querySelector('.the-bao.loi')");
  EXPECT_EQ(w.eval("return (await Api.cai_dat()).ngon_ngu_noi;"), Json::array({"vi", "en", "ja"}));
  EXPECT_EQ(w.eval("return document.querySelector('.ds-tieng input[value=fr]').checked;"), false);
  // The microphone check polls the level while it is shown and closes the stream after.
  w.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Thử micro').click();");
  w.cho("document.querySelector('.chu-mic').textContent === 'Micro nghe thấy bạn.' && "
        "parseFloat(document.querySelector('.vach-mic').style.width) > 0");
  w.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Dừng thử').click();");
  w.cho("document.querySelector('.vach-mic').style.width === '0%'");

  // Shortcuts: one added on the page and saved, a line break kept.
  w.mo_trang("go-tat", "Gõ tắt bằng giọng");
  w.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Thêm gõ tắt').click();"
         "const h = [...document.querySelectorAll('.muc-go-tat')].pop();"
         "h.querySelector('.noi').value = 'số tài khoản'; h.querySelector('.ra').value = 'Vietcombank\\n0071 000 123';"
         "document.getElementById('luu-go-tat').click();");
  w.cho("document.querySelector('.the-bao') && document.querySelector('.the-bao').textContent === 'Đã lưu gõ tắt'");
  EXPECT_EQ(w.eval("return (await Api.go_tat()).map(m => m.noi);"),
            Json::array({"địa chỉ nhà", "chữ ký email", "số tài khoản"}));
  EXPECT_EQ(w.eval("return (await Api.go_tat())[2].ra;"), "Vietcombank\n0071 000 123");
  w.dong();
}

// Every control can be reached and named without a mouse: links, buttons, fields and
// switches are focusable and say what they are.
TEST_F(GiaoDienX11, EveryControlIsFocusableAndNamed) {
  CuaSoThu w(root / "nha");
  w.cho("window.kivoVeXong > 0");
  const std::string khong_ten =
      "return [...document.querySelectorAll('a, button, input, select, textarea')].filter(e => !e.closest('[hidden], dialog'))"
      ".filter(e => e.tabIndex < 0 || !((e.labels && e.labels.length && e.labels[0].textContent.trim()) || "
      "e.getAttribute('aria-label') || e.textContent.trim() || e.placeholder)).map(e => e.outerHTML.slice(0, 80));";
  for (const auto& [t, chu] : std::vector<std::pair<std::string, std::string>>{
           {"trang-chu", "Chào Lan"}, {"lich-su", "Đà Nẵng"}, {"tu-dien", "Kubernetes"}, {"go-tat", "Gõ tắt bằng giọng"},
           {"van-phong", "telegram-desktop"}, {"cai-dat", "Ngôn ngữ giao diện"}, {"chao", "Chào mừng"}}) {
    w.mo_trang(t, chu);
    EXPECT_EQ(w.eval(khong_ten), Json::array()) << t;
  }
  w.dong();
}

Window cua_so_ten(Display* d, const std::string& ten, int* so = nullptr);

// Ctrl+plus `lan` times on the keyboard, into the window titled KiVo.
void phong_to(const std::string& display, int lan) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window w = cua_so_ten(d, "KiVo");
  ASSERT_NE(w, 0u);
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), bang = XKeysymToKeycode(d, XK_equal);
  for (int i = 0; i < lan; ++i) {
    XTestFakeKeyEvent(d, ctrl, True, 0);
    XTestFakeKeyEvent(d, bang, True, 0);
    XTestFakeKeyEvent(d, bang, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

// Keys `lan` times into the window titled KiVo (with Shift when asked).
void phim(const std::string& display, KeySym k, int lan, bool shift = false) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const KeyCode ma = XKeysymToKeycode(d, k), sh = XKeysymToKeycode(d, XK_Shift_L);
  for (int i = 0; i < lan; ++i) {
    if (shift) XTestFakeKeyEvent(d, sh, True, 0);
    XTestFakeKeyEvent(d, ma, True, 0);
    XTestFakeKeyEvent(d, ma, False, 0);
    if (shift) XTestFakeKeyEvent(d, sh, False, 0);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

// With the keyboard alone: Tab reaches the side bar's links in order, Return opens one,
// and the page's heading takes the focus.
TEST_F(GiaoDienX11, TheKeyboardAloneMovesThroughThePages) {
  CuaSoThu w(root / "nha");
  w.cho("window.kivoVeXong > 0");
  phong_to(x.display(), 0);  // gives the window the focus
  w.cho("document.hasFocus()");
  for (const char* den : {"#trang-chu", "#lich-su", "#tu-dien"}) {
    phim(x.display(), XK_Tab, 1);
    w.cho("document.activeElement.getAttribute('href') === " + js(den));
  }
  phim(x.display(), XK_Return, 1);
  w.cho("location.hash === '#tu-dien' && document.activeElement.id === 'tieu-de'");
  phim(x.display(), XK_Tab, 1);
  w.cho("document.activeElement.id === 'them-tu'");
  w.dong();
}

// Page zoom as the window's Ctrl+plus gives it: at 125 % and 200 % no page needs a
// sideways scroll, and the side bar folds into a top bar at 200 %.
TEST_F(GiaoDienX11, PagesFitAt125And200PercentZoom) {
  CuaSoThu w(root / "nha");
  w.cho("window.kivoVeXong > 0");
  // 1.0 → 1.1 → 1.25, then → 1.5 → 1.75 → 2.0.
  for (const auto& [zoom, ten, lan] : std::vector<std::tuple<std::string, std::string, int>>{{"1.25", "125", 2}, {"2", "200", 3}}) {
    phong_to(x.display(), lan);
    w.cho("Math.abs(window.innerWidth * " + zoom + " - 1080) < 40");
    for (const auto& [t, chu] : std::vector<std::pair<std::string, std::string>>{
             {"trang-chu", "Chào Lan"}, {"lich-su", "Đà Nẵng"}, {"tu-dien", "Kubernetes"},
             {"go-tat", "Gõ tắt bằng giọng"}, {"van-phong", "telegram-desktop"}, {"cai-dat", "Ngôn ngữ giao diện"},
             {"chao", "Chào mừng"}}) {
      w.mo_trang(t, chu);
      EXPECT_LE(w.eval("return document.documentElement.scrollWidth - window.innerWidth;").get<int>(), 0)
          << t << " at " << ten << " %";
    }
    w.mo_trang("cai-dat", "Ngôn ngữ giao diện");
    w.shot("cai-dat-" + ten);
  }
  EXPECT_EQ(w.eval("return getComputedStyle(document.getElementById('thanh-ben')).flexDirection;"), "row");
  w.dong();
}

// ---- the second start ----

Window cua_so_ten(Display* d, const std::string& ten, int* so) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window thay = 0;
  int dem = 0;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                     &type, &format, &n, &after, &data);
  for (unsigned long i = 0; data && i < n; ++i) {
    const Window c = reinterpret_cast<unsigned long*>(data)[i];
    char* name = nullptr;
    if (XFetchName(d, c, &name) && name) {
      if (ten == name) {
        ++dem;
        thay = c;
      }
      XFree(name);
    }
  }
  if (data) XFree(data);
  if (so) *so = dem;
  return thay;
}

Window cua_so_dang_dung(Display* d) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                     &type, &format, &n, &after, &data);
  const Window w = data && n ? reinterpret_cast<unsigned long*>(data)[0] : 0;
  if (data) XFree(data);
  return w;
}

bool hien(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

TEST_F(GiaoDienX11, ASecondStartRaisesTheOneWindow) {
  CuaSoThu w(root / "nha");
  w.cho("window.kivoVeXong > 0");
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window kivo = cua_so_ten(d, "KiVo");
  ASSERT_NE(kivo, 0u);
  // The user minimised it.
  XIconifyWindow(d, kivo, DefaultScreen(d));
  XSync(d, False);
  const auto het = std::chrono::steady_clock::now() + 30s;
  while (hien(d, kivo) && std::chrono::steady_clock::now() < het) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(hien(d, kivo));

  CuaSoThu lan_hai(root / "nha", "cai-dat");
  EXPECT_EQ(lan_hai.cho_het(), 0);
  const auto het2 = std::chrono::steady_clock::now() + 30s;
  while (!(hien(d, kivo) && cua_so_dang_dung(d) == kivo) && std::chrono::steady_clock::now() < het2)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hien(d, kivo));
  EXPECT_EQ(cua_so_dang_dung(d), kivo);
  int so = 0;
  cua_so_ten(d, "KiVo", &so);
  EXPECT_EQ(so, 1);
  // The first window is untouched: still on its own page.
  EXPECT_EQ(w.eval("return location.hash;"), "#trang-chu");
  XCloseDisplay(d);
  w.dong();
}

}  // namespace
}  // namespace kivo
