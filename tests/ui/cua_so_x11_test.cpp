// The fallback windows on a private X server. Widgets are read back through the Tcl
// interpreter they live in; each step and page is also saved as a screenshot under the
// build tree (screenshots/cua_so/), and one of them is checked for the module's colours.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "storage/noi_luu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/x_session.hpp"
#include "ui/cua_so.hpp"

namespace kivo::cua_so {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

// A local time as the windows' clock gives it.
Clock::time_point luc(int nam, int thang, int ngay, int gio, int phut) {
  // tm counts years from 1900 and months from 0, so luc(2026, 3, 10, 10, 59) fills in 126 and 2.
  // mktime reads the fields as local time, which is what the greeting and the dates in the tables
  // are checked against.
  std::tm tm{};
  tm.tm_year = nam - 1900;
  tm.tm_mon = thang - 1;
  tm.tm_mday = ngay;
  tm.tm_hour = gio;
  tm.tm_min = phut;
  // A negative value lets the C library decide whether summer time applies on that date; 0 would
  // give a time one hour off in zones where it does.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// Gives each test its own interpreter, temporary directory and callbacks, while the X session is
// shared by the whole suite. A test writes its files, calls tao(), drives the widgets through
// tcl(), and then reads widgets, files and the recording fields below.
class CuaSoX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new test::XSession(test::XSession::Options{false, false});
    // Sets up the Tcl library itself, so it has to run before the first Tcl_CreateInterp in SetUp.
    Tcl_FindExecutable(nullptr);
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  static test::XSession* session;

  // Everything a CuaSo is built from is prepared here, but the CuaSo itself is not, so that a test
  // can still write its configuration and files before calling tao().
  void SetUp() override {
    interp = Tcl_CreateInterp();
    ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    ASSERT_EQ(Tk_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    // Tk_Init creates the main window "."; it is hidden so that it neither covers the windows
    // under test nor shows in a screenshot.
    tcl("wm withdraw .");
    fs::create_directories(tam.nha);
    cau_hinh({});
    nn.bao = [this](const std::string& chu, double) { bao.push_back(chu); };
    nn.ap_dung_cai_dat = [this] { ++ap_dung; };
    // This callback, like those for the device and the clock, reads its field when it is called. A
    // test can therefore change muc, thiet_bi or bay_gio after the window exists and see the new
    // value at the next tick or page build.
    nn.muc_nen = [this] { return muc.load(); };
    nn.ds_micro = [] { return std::vector<std::string>{"USB Mic", "Webcam"}; };
    nn.thiet_bi = [this] { return thiet_bi; };
    nn.co_khoa = [] { return false; };
    nn.mo_file = [this](const std::string& p) { da_mo.push_back(p); };
    nn.tu_bat = &tu_bat;
    nn.bay_gio = [this] { return bay_gio; };
    nn.phien_ban = "1.3.0";
  }
  void TearDown() override {
    // The order matters: the CuaSo works on interp and has to go first, then the widgets, then the
    // interpreter. Left to the fixture's destructor, cs would outlive the interpreter it was
    // given.
    cs.reset();
    Tcl_Eval(interp, "destroy .");
    Tcl_DeleteInterp(interp);
  }

  // The reference stays good until the next tao() or TearDown, since cs owns the object.
  CuaSo& tao() {
    cs = std::make_unique<CuaSo>(interp, nn);
    return *cs;
  }
  // Test-written scripts only; the windows' own texts never pass through here. The
  // result comes back from Tcl's own form of UTF-8 (characters beyond the BMP included).
  std::string tcl(const std::string& script) {
    // A script error is reported but does not stop the test; the error text is then returned as if
    // it were the result. Global evaluation lets scripts reach arrays such as kivo_chao and
    // kivo_cs by their plain names.
    if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK)
      ADD_FAILURE() << script << ": " << Tcl_GetStringResult(interp);
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString ds;
    Tcl_UtfToExternalDString(utf8, Tcl_GetStringResult(interp), -1, &ds);
    std::string ra(Tcl_DStringValue(&ds), std::size_t(Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    Tcl_FreeEncoding(utf8);
    return ra;
  }
  // Sets an array element through the C API instead of a script, so brackets, braces and spaces in
  // the value need no quoting and are never evaluated. Write traces on the variable still fire, as
  // they do when a user types in a bound entry.
  void dat(const char* mang, const char* ten, const std::string& gia_tri) {
    Tcl_SetVar2(interp, mang, ten, gia_tri.c_str(), TCL_GLOBAL_ONLY);
  }
  std::string chu(const std::string& w) { return tcl(w + " cget -text"); }
  // A table's rows, cells joined by " | ", rows by new lines.
  std::string hang(const std::string& t) {
    // An empty table gives an empty string, and an empty cell leaves its separators in place, so a
    // row with only a middle cell reads " | text | ".
    return tcl("join [lmap i [" + t + " children {}] {join [" + t + " item $i -values] { | }}] \"\\n\"");
  }
  // A null value is written as an empty object, so the file's top level is an object even when a
  // test has no settings to give.
  void cau_hinh(const Json& ch) { noi_luu::ghi_cau_hinh(ch.is_null() ? Json::object() : ch); }
  Json ch() { return noi_luu::doc_cau_hinh(); }
  std::string file(std::string_view ten) { return read_file_or_empty(noi_luu::f(ten)); }
  void ghi(std::string_view ten, std::string_view bytes) { tam.nha_co(ten, bytes); }
  // Replaces the whole history with one JSON object per line, in the order given; an empty vector
  // leaves an empty file. The tests list their records oldest first.
  void lich_su(const std::vector<Json>& muc) {
    std::string s;
    for (const Json& m : muc) s += m.dump() + "\r\n";
    fs::create_directories(tam.data);
    write_file_atomic(tam.data / "lich-su.jsonl", s);
  }
  std::string trang_p() { return std::string(CuaSo::W_CHINH) + ".trang"; }

  // Saves what `w` shows now as screenshots/cua_so/<ten>.png; returns the photo's name.
  std::string chup(const std::string& w, const std::string& ten) {
    // The picture is read from the root window, so anything lying over the window would be in it;
    // hence the raise.
    tcl("raise " + w);
    Display* d = Tk_Display(Tk_MainWindow(interp));
    // Waits at most 50 × 20 ms, about one second, for the window to be mapped. The update call is
    // what lets Tk handle the events that map it.
    for (int i = 0; i < 50 && tcl("winfo ismapped " + w) != "1"; ++i) {
      tcl("update");
      std::this_thread::sleep_for(20ms);
    }
    // XSync makes the server finish the requests sent so far, and update then handles the events
    // they caused and redraws. One redraw can cause another, so this is repeated before the pixels
    // are read.
    for (int i = 0; i < 5; ++i) {
      XSync(d, False);
      tcl("update");
    }
    const int x = std::stoi(tcl("winfo rootx " + w)), y = std::stoi(tcl("winfo rooty " + w));
    const int rong = std::stoi(tcl("winfo width " + w)), cao = std::stoi(tcl("winfo height " + w));
    // The rectangle is in root coordinates and must lie wholly on the screen, otherwise XGetImage
    // fails with an X error.
    XImage* anh = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(rong), unsigned(cao), AllPlanes, ZPixmap);
    if (!anh) {
      ADD_FAILURE() << "no image of " << w;
      return {};
    }
    std::vector<unsigned char> px(std::size_t(rong) * std::size_t(cao) * 4);
    for (int j = 0; j < cao; ++j)
      for (int i = 0; i < rong; ++i) {
        // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A pixel of
        // 0xd4ff3a becomes 212, 255, 58, the triple the wizard test looks for.
        const unsigned long p = XGetPixel(anh, i, j);
        unsigned char* o = &px[(std::size_t(j) * std::size_t(rong) + std::size_t(i)) * 4];
        o[0] = (p >> 16) & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = p & 0xff;
        // The alpha byte is set to opaque by hand, because the screen's pixel value is not a
        // source of transparency.
        o[3] = 0xff;
      }
    XDestroyImage(anh);
    const std::string photo = "anh_" + ten;
    // A photo left by an earlier call with the same name is dropped first; catch covers the usual
    // case where there is none. The name goes into the script unquoted, so `ten` has to be a plain
    // word.
    tcl("catch {image delete " + photo + "}; image create photo " + photo);
    Tk_PhotoHandle ph = Tk_FindPhoto(interp, photo.c_str());
    // The fields are the pixels, width, height, bytes per row, bytes per pixel and the offsets of
    // red, green, blue and alpha. Tk copies the block into the photo, so px may be released when
    // the function returns.
    Tk_PhotoImageBlock block{px.data(), rong, cao, rong * 4, 4, {0, 1, 2, 3}};
    Tk_PhotoPutBlock(interp, ph, &block, 0, 0, rong, cao, TK_PHOTO_COMPOSITE_SET);
    const fs::path thu_muc = fs::path(KIVO_BINARY_DIR) / "screenshots" / "cua_so";
    fs::create_directories(thu_muc);
    // The path is passed in a Tcl variable, so a build directory with spaces or brackets in its
    // name does not change the script.
    Tcl_SetVar2(interp, "thu_anh", nullptr, (thu_muc / (ten + ".png")).c_str(), TCL_GLOBAL_ONLY);
    tcl(photo + " write $thu_anh -format png");
    return photo;
  }

  // Declared first and so destroyed last, after the members that may refer to files in it.
  test::ThuMucTam tam;
  Tcl_Interp* interp = nullptr;
  NguoiNghe nn;
  std::unique_ptr<CuaSo> cs;
  // What the windows reported and which files they asked to open, in order of the calls; tests
  // usually look at the last message.
  std::vector<std::string> bao, da_mo;
  // Counts how often the windows asked for the settings to be applied, which tells a choice
  // written at once from one that waits for the save.
  int ap_dung = 0;
  std::atomic<float> muc{0};
  std::string thiet_bi = "CPU";
  platform::FakeAutostart tu_bat;
  // The fixed clock starts at 10:59, the last minute that is still greeted as morning; the home
  // page test moves it on.
  Clock::time_point bay_gio = luc(2026, 3, 10, 10, 59);
};
test::XSession* CuaSoX11::session = nullptr;

// The whole wizard: every step's content, the meter on its own timer, the choices that
// are written at once, and what finishing writes. A name that looks like Tcl stays text.
TEST_F(CuaSoX11, WizardWalksItsSixStepsAndFinishing) {
  // The key cua_ai_khac is one the wizard does not know; it is here to check that saving keeps it.
  // The keyword file already holds two words so that step 4 can repeat them in another case.
  cau_hinh({{"phim_tat", "ctrl+shift+space"}, {"am_bao", false}, {"cua_ai_khac", 1}});
  ghi("tu-khoa.txt", "Figma\r\nkubernetes\r\n");
  CuaSo& c = tao();
  c.chao();
  const std::string w = CuaSo::W_CHAO, t = w + ".than", day = w + ".day";
  EXPECT_EQ(tcl("wm title " + w), "Chào mừng đến Ki Vo");
  EXPECT_EQ(tcl("wm resizable " + w), "0 0");
  // Tk works out a window's size only when it handles pending events; before that, winfo width
  // would report 1.
  tcl("update");
  EXPECT_EQ(tcl("winfo width " + w) + "x" + tcl("winfo height " + w), "620x520");
  // Reads the background of the six step bars as one string, with a space after each, so a single
  // comparison shows how far the wizard has come.
  auto vach = [&] {
    std::string s;
    for (int i = 0; i < 6; ++i) s += tcl(w + ".buoc.b" + std::to_string(i) + " cget -background") + " ";
    return s;
  };

  // 0: the welcome.
  EXPECT_EQ(vach(), "#111111 #e2e4dc #e2e4dc #e2e4dc #e2e4dc #e2e4dc ");
  EXPECT_EQ(chu(t + ".logo"), "Ki Vo");
  EXPECT_EQ(chu(t + ".tag"), " nói thay gõ ");
  EXPECT_EQ(chu(t + ".dau"), "Nói thay gõ, ở mọi ô chữ.");
  EXPECT_EQ(chu(t + ".y2.chu"), "Nhanh gấp 3–4 lần gõ tay");
  EXPECT_EQ(tcl("winfo exists " + day + ".lui"), "0");
  EXPECT_EQ(chu(day + ".tiep"), "Bắt đầu");
  EXPECT_EQ(tcl(day + ".tiep cget -style"), "KiVoNhan.TButton");
  const std::string anh = chup(w, "chao-0-chao-mung");
  // The one look at pixels: the accent tag and the dark first step bar are on screen.
  int nhan = 0, dam = 0;
  const int rong = std::stoi(tcl("image width " + anh)), cao = std::stoi(tcl("image height " + anh));
  // Every second pixel in both directions is looked at, a quarter of the picture, because each one
  // costs a Tcl call. The limit of 50 hits below thus stands for roughly 200 pixels on screen.
  for (int y = 0; y < cao; y += 2)
    for (int x = 0; x < rong; x += 2) {
      const std::string p = tcl(anh + " get " + std::to_string(x) + " " + std::to_string(y));
      // 212 255 58 is #d4ff3a and 17 17 17 is #111111.
      nhan += p == "212 255 58";
      dam += p == "17 17 17";
    }
  EXPECT_GT(nhan, 50);
  EXPECT_GT(dam, 50);

  // 1: the name, in the field that has the focus.
  tcl(day + ".tiep invoke");
  EXPECT_EQ(c.buoc(), 1);
  EXPECT_EQ(vach(), "#111111 #111111 #e2e4dc #e2e4dc #e2e4dc #e2e4dc ");
  EXPECT_EQ(chu(t + ".dau"), "Tên của bạn");
  EXPECT_EQ(chu(t + ".nhan"), "Tên gọi (ví dụ: anh Tavin)");
  tcl("update");
  // Asks which widget has the focus within this toplevel, so the answer does not depend on the X
  // server having given the window the input focus.
  EXPECT_EQ(tcl("focus -lastfor " + w), t + ".ten");
  EXPECT_EQ(chu(day + ".lui"), "Quay lại");
  EXPECT_EQ(chu(day + ".tiep"), "Tiếp tục");
  EXPECT_EQ(tcl(day + ".tiep cget -style"), "KiVoChinh.TButton");
  // The value has outer spaces, a command in brackets and an unmatched brace. If any step
  // evaluated it as a script, the file bi-chay would appear; the end of the test checks that it
  // does not.
  const std::string ten = "  [exec touch " + (tam.root / "bi-chay").string() + "] {  ";
  dat("kivo_chao", "ten", ten);
  chup(w, "chao-1-ten");

  // Enter goes on like the next button, but not inside the dictation box of step 3.
  tcl("event generate " + t + ".ten <Return>");
  EXPECT_EQ(c.buoc(), 2);

  // 2: the microphone list and the meter, which runs by itself every 60 ms.
  EXPECT_EQ(chu(t + ".dau"), "Chọn micro và nói thử");
  EXPECT_EQ(tcl(t + ".micro cget -values"), "{Mặc định của Windows} {USB Mic} Webcam");
  EXPECT_EQ(tcl(t + ".micro get"), "Mặc định của Windows");
  EXPECT_EQ(tcl("set kivo_chao(nghe)"), "Đang nghe…");
  muc = 0.05f;
  // The meter's timer runs only inside update, so the loop keeps pumping events until the text
  // changes. The 20 seconds are just an upper limit for a slow machine.
  const auto het = std::chrono::steady_clock::now() + 20s;
  while (tcl("set kivo_chao(nghe)") != "Micro nghe tốt" && std::chrono::steady_clock::now() < het) {
    tcl("update");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tcl("set kivo_chao(nghe)"), "Micro nghe tốt");
  const std::string vach_muc = t + ".muc find withtag vach";
  EXPECT_EQ(tcl("llength [" + vach_muc + "]"), "60");
  // New levels enter at the end of the list: the last bar is already dark, while the first still
  // shows the silence from before.
  EXPECT_EQ(tcl(t + ".muc itemcget [lindex [" + vach_muc + "] end] -fill"), "#111111");
  EXPECT_EQ(tcl(t + ".muc itemcget [lindex [" + vach_muc + "] 0] -fill"), "#e2e4dc");
  // Bar height: level × 900 between 2 and 60, centred on 35.
  auto doc = [&](const char* vi_tri) {
    return tcl("lmap i {1 3} {format %.1f [lindex [" + t + ".muc coords [lindex [" + vach_muc + "] " + vi_tri +
               "]] $i]}");
  };
  // 0.05 × 900 = 45, so the bar reaches 22.5 to either side of 35. The oldest bar has level 0 and
  // is raised to the minimum height of 2, giving 34 to 36.
  EXPECT_EQ(doc("end"), "12.5 57.5");
  EXPECT_EQ(doc("0"), "34.0 36.0");
  chup(w, "chao-2-micro");
  muc = 0.001f;
  // Calls the tick directly instead of waiting for the timer; 20 ticks of 60 ms stand for 1.2
  // seconds of near silence, enough for the text to go back to its prompt.
  for (int i = 0; i < 20; ++i) c.do_muc();
  EXPECT_EQ(tcl("set kivo_chao(nghe)"), "Nói thử vài câu…");
  // Setting a combobox from a script does not send <<ComboboxSelected>>, so the event is generated
  // by hand as a user's choice would do.
  tcl(t + ".micro set {USB Mic}; event generate " + t + ".micro <<ComboboxSelected>>");
  EXPECT_EQ(ch()["micro"], "USB Mic");
  EXPECT_EQ(ap_dung, 1);

  // 3: the hotkey as key caps, and a new one written at once.
  tcl(day + ".tiep invoke");
  EXPECT_EQ(chu(t + ".dau"), "Giữ phím, nói, thả ra");
  // Collects the key caps and the plus signs between them, skipping those that do not exist, so a
  // single key gives just "F8 " and leftovers of a longer combination would show up.
  auto nap = [&] {
    std::string s;
    for (const char* k : {".k0", ".cong1", ".k1", ".cong2", ".k2"})
      if (tcl("winfo exists " + t + ".phim" + k) == "1") s += chu(t + ".phim" + k) + " ";
    return s;
  };
  EXPECT_EQ(nap(), "Ctrl + Shift + Space ");
  EXPECT_EQ(tcl(t + ".thu cget -height"), "5");
  tcl("update");
  EXPECT_EQ(tcl("focus -lastfor " + w), t + ".thu");
  EXPECT_EQ(chu(t + ".doi.nhan"), "Đổi phím:");
  EXPECT_EQ(chu(t + ".ghi_chu"), "Nhấn nhanh một lần = nói rảnh tay, nhấn lần nữa để dừng.");
  chup(w, "chao-3-phim");
  tcl(t + ".doi.ds set F8; event generate " + t + ".doi.ds <<ComboboxSelected>>");
  EXPECT_EQ(ch()["phim_tat"], "f8");
  EXPECT_EQ(ap_dung, 2);
  EXPECT_EQ(nap(), "F8 ");
  tcl("update; event generate " + t + ".thu <Return>");
  EXPECT_EQ(c.buoc(), 3);

  // 4: keywords and the AI mode; without a key the AI part says it stays off.
  tcl(day + ".tiep invoke");
  EXPECT_EQ(chu(t + ".dau"), "Để Ki Vo nghe đúng ngay từ đầu");
  EXPECT_EQ(chu(t + ".nhan"), "Từ hay dùng");
  EXPECT_EQ(tcl("set kivo_chao(che_do)"), "cau_dai");
  EXPECT_EQ(chu(t + ".ai0") + "|" + chu(t + ".ai1") + "|" + chu(t + ".ai2"), "Tắt|Chỉ câu dài (từ 15 giây)|Mọi câu");
  EXPECT_EQ(tcl("winfo exists " + t + ".khoa"), "1");
  // Mixes commas and a semicolon, repeats a word in another case and names two words already in
  // the file, to test splitting and duplicates together.
  dat("kivo_chao", "tu_khoa", "Docker, docker; Kubernetes, figma");
  tcl(t + ".ai2 invoke");
  chup(w, "chao-4-tu-khoa");

  // 5: ready; back and forth keeps what was entered.
  tcl(day + ".tiep invoke");
  EXPECT_EQ(chu(t + ".dau"), "Ki Vo đã sẵn sàng");
  EXPECT_EQ(chu(day + ".tiep"), "Mở trang chủ");
  EXPECT_EQ(tcl(day + ".tiep cget -style"), "KiVoNhan.TButton");
  EXPECT_EQ(chu(t + ".tu_bat"), "Tự bật Ki Vo khi mở máy");
  EXPECT_EQ(tcl("set kivo_chao(am_bao)"), "0");
  // Switches the sound on. It causes no apply call of its own: the total of 3 at the end is the
  // microphone, the hotkey and the finish.
  tcl(t + ".am_bao invoke");
  tcl(day + ".lui invoke");
  EXPECT_EQ(c.buoc(), 4);
  EXPECT_EQ(tcl("set kivo_chao(tu_khoa)"), "Docker, docker; Kubernetes, figma");
  tcl(day + ".tiep invoke");
  chup(w, "chao-5-san-sang");

  // Finishing.
  tcl(day + ".tiep invoke");
  const Json sau = ch();
  // Only the outer spaces are gone; the brackets and the brace are stored as typed.
  EXPECT_EQ(sau["ten_nguoi_dung"], "[exec touch " + (tam.root / "bi-chay").string() + "] {");
  EXPECT_EQ(sau["khi_nao_dung_ai"], "luon");
  EXPECT_EQ(sau["cham_cau_bang_ai"], true);
  EXPECT_EQ(sau["am_bao"], true);
  EXPECT_EQ(sau["da_chao"], true);
  EXPECT_EQ(sau["cua_ai_khac"], 1);
  // Of the four words typed only Docker is new: docker repeats it, and Kubernetes and figma match
  // existing lines when case is ignored. The old lines keep their order and spelling.
  EXPECT_EQ(file("tu-khoa.txt"), "Figma\r\nkubernetes\r\nDocker\r\n");
  // This has to be an ASSERT because the next line dereferences the entry. The start-up box was
  // never clicked, so the wizard offers it switched on.
  ASSERT_TRUE(tu_bat.entry);
  EXPECT_EQ(tu_bat.entry->arguments, std::vector<std::string>{"--nen"});
  EXPECT_EQ(ap_dung, 3);
  EXPECT_EQ(tcl("winfo exists " + w), "0");
  EXPECT_EQ(c.trang(), "trang_chu");
  EXPECT_EQ(chu(trang_p() + ".tieu_de"), "Chào buổi sáng, [exec touch " + (tam.root / "bi-chay").string() + "] {");
  EXPECT_FALSE(fs::exists(tam.root / "bi-chay"));
}

TEST_F(CuaSoX11, ClosingTheWizardSavesNothingAndOpeningTwiceRaisesIt) {
  cau_hinh({{"ten_nguoi_dung", "Lan"}});
  // The raw bytes are kept, so the later comparison would notice even a rewrite with the same
  // content.
  const std::string truoc = file("cau-hinh.json");
  CuaSo& c = tao();
  c.chao();
  c.tiep();
  dat("kivo_chao", "ten", "Hoa");
  c.chao();
  EXPECT_EQ(c.buoc(), 1);  // the same wizard, raised
  EXPECT_EQ(tcl("llength [lsearch -all [winfo children .] .kivo_chao]"), "1");
  // Runs the handler that a window manager would call for the close button.
  tcl("eval [wm protocol .kivo_chao WM_DELETE_WINDOW]");
  EXPECT_EQ(tcl("winfo exists .kivo_chao"), "0");
  EXPECT_EQ(file("cau-hinh.json"), truoc);
  EXPECT_EQ(ap_dung, 0);
  c.chao();  // a new one starts from the configuration again
  EXPECT_EQ(c.buoc(), 0);
  // The name typed into the closed wizard is gone, and the field shows the saved one.
  EXPECT_EQ(tcl("set kivo_chao(ten)"), "Lan");
}

// The greeting follows the local clock; the week's figures count the last seven days,
// the recent table lists texts newest first.
TEST_F(CuaSoX11, HomePageGreetingWeekFiguresAndRecentTakes) {
  // Builds a text of exactly n words with single spaces, so the expected word count can be worked
  // out by hand.
  auto tu = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " từ" : "từ";
    return s;
  };
  // The record without text still counts its 10 seconds of speech, making 60 + 30 + 10 = 100 in
  // the week, though it gets no table row. The oldest record is the reverse: outside the week's
  // figures but still listed.
  lich_su({
      {{"luc", "2026-03-02T09:00:00"}, {"app", "code"}, {"giay_noi", 20.0}, {"cuoi", tu(50) + " 😀"}},  // 8 days ago
      {{"luc", "2026-03-05T09:00:00"}, {"app", "Zalo.exe"}, {"giay_noi", 60.0}, {"cuoi", tu(1000)}},
      {{"luc", "2026-03-10T08:05:00"}, {"app", "firefox"}, {"giay_noi", 30.0}, {"cuoi", tu(228) + "\nhai\r\nba"}},
      {{"luc", "2026-03-10T09:00:00"}, {"app", "firefox"}, {"giay_noi", 10.0}, {"cuoi", ""}},
      {{"luc", "2026-03-10T10:30:00"}, {"app", "Zalo"}, {"go_tat", true}, {"giay_noi", 0.0}, {"cuoi", "Số 1\nHà Nội"}},
  });
  ghi("sua-tu.txt", "# chú thích\r\ngi pi ti => GPT\r\nhugging phase => Hugging Face\r\n");
  ghi("tu-khoa.txt", "Docker\r\n# không tính\r\nFigma\r\nZalo\r\n");
  ghi("tu-khoa-tu-dong.txt", "# Tự sinh\r\nnotion\r\nslack\r\n");
  CuaSo& c = tao();
  // The three times sit on the edges: 10:59 is still morning, while 11:00 and 18:00 already belong
  // to the next greeting.
  const std::string p = trang_p();
  const std::pair<Clock::time_point, const char*> gio[] = {{luc(2026, 3, 10, 10, 59), "Chào buổi sáng, bạn"},
                                                          {luc(2026, 3, 10, 11, 0), "Chào buổi chiều, bạn"},
                                                          {luc(2026, 3, 10, 18, 0), "Chào buổi tối, bạn"}};
  for (auto [khi, chao] : gio) {
    bay_gio = khi;
    c.mo();
    EXPECT_EQ(chu(p + ".tieu_de"), chao);
  }
  EXPECT_EQ(tcl("wm title .kivo_cua_so"), "Ki Vo");
  EXPECT_EQ(tcl("wm minsize .kivo_cua_so"), "760 520");
  EXPECT_EQ(chu(p + ".phu"), "Giữ Ctrl + Win để nói. Bấm đúp một dòng bên dưới để sửa — Ki Vo nhớ cách sửa đó.");
  // 1,000 + 230 + 4 words; 1,234 / 35 − 100 s / 60 = 33.6 minutes; 2 pairs + 3 + 2 words.
  EXPECT_EQ(chu(p + ".the.o0.so"), "1.234");
  EXPECT_EQ(chu(p + ".the.o0.chu"), "chữ đã nói 7 ngày qua");
  // The 33.6 minutes are cut to 33, not rounded up.
  EXPECT_EQ(chu(p + ".the.o1.so"), "0 giờ 33 phút");
  EXPECT_EQ(chu(p + ".the.o2.so"), "7");
  EXPECT_EQ(chu(p + ".the.o2.chu"), "từ Ki Vo đã nhớ");
  EXPECT_EQ(tcl(p + ".bang heading chu -text") + "|" + tcl(p + ".bang column chu -width"), "Đã viết|460");
  // Today's rows show the time and older ones day/month without leading zeros. Each line-break
  // character becomes one space, so "\n" gives one and "\r\n" two, and "Zalo.exe" is shown as
  // Zalo.
  EXPECT_EQ(hang(p + ".bang"), "10:30 | Số 1 Hà Nội | Zalo\n08:05 | " + tu(228) + " hai  ba | firefox\n5/3 | " +
                                   tu(1000) + " | Zalo\n2/3 | " + tu(50) + " 😀 | code");
  chup(".kivo_cua_so", "chinh-1-trang-chu");

  cau_hinh({{"ten_nguoi_dung", "Lan"}, {"phim_tat", "f8"}});
  // The clock is still at 18:00 from the loop above, so the next greeting is the evening one, now
  // with the configured name.
  lich_su({});
  c.mo();
  EXPECT_EQ(chu(p + ".tieu_de"), "Chào buổi tối, Lan");
  EXPECT_TRUE(chu(p + ".phu").starts_with("Giữ F8 để nói.")) << chu(p + ".phu");
  EXPECT_EQ(hang(p + ".bang"), " | Chưa có lần nói nào. Giữ phím và nói thử một câu. | ");
  EXPECT_EQ(chu(p + ".the.o0.so"), "0");
  tcl(p + ".nut.sua invoke");  // nothing to edit
  EXPECT_EQ(tcl("winfo exists .kivo_sua"), "0");
}

TEST_F(CuaSoX11, OpeningTwiceShowsOneWindowSwitchedToThePage) {
  CuaSo& c = tao();
  c.mo("trang_chu");
  // An iconified window checks that mo() also brings the window back, and does not just switch the
  // page inside it.
  tcl("wm iconify .kivo_cua_so");
  c.mo("tu_dien");
  EXPECT_EQ(tcl("llength [lsearch -all [winfo children .] .kivo_cua_so]"), "1");
  EXPECT_EQ(tcl("wm state .kivo_cua_so"), "normal");
  EXPECT_EQ(c.trang(), "tu_dien");
  EXPECT_EQ(chu(trang_p() + ".tieu_de"), "Từ điển");
  const std::string m = ".kivo_cua_so.menu.";
  // The current page's menu entry is the accent colour on dark; the entry just left has to return
  // to the plain colours.
  EXPECT_EQ(tcl(m + "tu_dien cget -background") + tcl(m + "tu_dien cget -foreground"), "#111111#d4ff3a");
  EXPECT_EQ(tcl(m + "trang_chu cget -background") + tcl(m + "trang_chu cget -foreground"), "#f3f4ef#111111");
  EXPECT_EQ(chu(m + "phien_ban"), "Phiên bản 1.3.0");
  // A click on the menu switches the page too.
  tcl("update; event generate " + m + "go_tat <Button-1>");
  EXPECT_EQ(c.trang(), "go_tat");
  c.mo("khong_co");  // an unknown page is the home page
  EXPECT_EQ(c.trang(), "trang_chu");
}

TEST_F(CuaSoX11, DictionaryPageSearchesAddsRemovesAndSavesKeywords) {
  ghi("sua-tu.txt", "# chú thích\r\ngi pi ti => GPT\r\nrác không có mũi tên\r\nhugging phase => Hugging Face\r\n");
  ghi("tu-khoa.txt", "Docker\r\n");
  ghi("tu-khoa-tu-dong.txt", "# Tự sinh\r\nnotion\r\nslack\r\n");
  CuaSo& c = tao();
  c.mo("tu_dien");
  const std::string p = trang_p();
  EXPECT_EQ(chu(p + ".phu"),
            "Bên trái là chữ máy nghe nhầm, bên phải là chữ đúng. Bạn sửa chữ ở đâu, Ki Vo tự thêm vào đây.");
  EXPECT_EQ(tcl(p + ".cap heading sai -text") + "|" + tcl(p + ".cap heading dung -text"), "Nghe sai|Sửa thành");
  // The table runs from the last pair in the file to the first, and the line without an arrow is
  // not listed.
  EXPECT_EQ(hang(p + ".cap"), "hugging phase | Hugging Face\ngi pi ti | GPT");
  // The search ignores case and outer spaces and looks in both columns: "face" is found on the
  // right side, "  PI " on the left. An empty query brings every pair back.
  const std::pair<const char*, const char*> tim[] = {
      {"face", "hugging phase | Hugging Face"}, {"  PI ", "gi pi ti | GPT"}, {"xyz", ""},
      {"", "hugging phase | Hugging Face\ngi pi ti | GPT"}};
  for (auto [q, ra] : tim) {
    // Setting the variable is enough to filter the table; no update or key event is needed before
    // it is read.
    dat("kivo_cs", "tim", q);
    EXPECT_EQ(hang(p + ".cap"), ra) << q;
  }
  EXPECT_EQ(chu(p + ".tk.chu"),
            "Tên riêng, từ tiếng Anh bạn hay nói, mỗi dòng một từ. Ki Vo tự học thêm 2 từ từ lịch sử làm việc mỗi ngày.");
  // end-1c leaves out the newline that a Tk text widget always keeps at its end; the one that
  // remains comes from the file, with CRLF turned into a single newline.
  EXPECT_EQ(tcl(p + ".tk.o get 1.0 end-1c"), "Docker\n");
  chup(".kivo_cua_so", "chinh-2-tu-dien");

  dat("kivo_cs", "sai", " cờ lốt ");
  dat("kivo_cs", "dung", "Claude");
  tcl(p + ".them.nut invoke");
  EXPECT_EQ(tcl("set kivo_cs(sai)") + tcl("set kivo_cs(dung)"), "");
  EXPECT_EQ(hang(p + ".cap").substr(0, hang(p + ".cap").find('\n')), "cờ lốt | Claude");
  // The pair writer also took the English-looking right word as a keyword, and the box,
  // untouched by the user, shows it.
  EXPECT_NE(tcl(p + ".tk.o get 1.0 end-1c").find("Claude"), std::string::npos);

  tcl(p + ".cap selection set [lindex [" + p + ".cap children {}] end]");  // gi pi ti
  tcl(p + ".them.xoa invoke");
  // The # line survives the rewriting and the pairs stay in file order, but the line without an
  // arrow is no longer there.
  EXPECT_EQ(file("sua-tu.txt"), "# chú thích\r\nhugging phase => Hugging Face\r\ncờ lốt => Claude\r\n");
  EXPECT_EQ(hang(p + ".cap"), "cờ lốt | Claude\nhugging phase | Hugging Face");

  tcl(p + ".tk.o delete 1.0 end; " + p + ".tk.o insert 1.0 \"Docker\\nKubernetes  \\n\\n\"");
  tcl(p + ".tk.luu invoke");
  // The box stands for the whole file: Claude, learned a moment ago, is gone because the new text
  // lacks it. Trailing spaces and blank lines are dropped and lines end in CRLF.
  EXPECT_EQ(file("tu-khoa.txt"), "Docker\r\nKubernetes\r\n");
  EXPECT_EQ(bao.back(), "Đã lưu từ khoá");
}

TEST_F(CuaSoX11, ShortcutsPageSavesTheWholeFile) {
  ghi("go-tat.txt", "# gõ tắt\r\nchữ ký => Trân trọng,\\nLan\r\n");
  CuaSo& c = tao();
  c.mo("go_tat");
  const std::string p = trang_p();
  EXPECT_EQ(chu(p + ".tieu_de"), "Gõ tắt");
  EXPECT_TRUE(chu(p + ".phu").starts_with(
      "Nói đúng câu bên trái là Ki Vo dán nội dung bên phải. Mỗi dòng:  câu nói => nội dung. "));
  // The backslash and n inside a shortcut are two ordinary characters in the file and stay so in
  // the box; only real line ends are converted.
  EXPECT_EQ(tcl(p + ".o get 1.0 end-1c"), "# gõ tắt\nchữ ký => Trân trọng,\\nLan\n");
  chup(".kivo_cua_so", "chinh-3-go-tat");
  // Here Tcl turns the \n inside the quotes into real line breaks, so this adds two lines, the
  // second with trailing spaces, and not one shortcut with a break in it.
  tcl(p + ".o insert end \"địa chỉ => Số 1\\nmore  \\n\"");
  tcl(p + ".luu invoke");
  EXPECT_EQ(file("go-tat.txt"), "# gõ tắt\r\nchữ ký => Trân trọng,\\nLan\r\nđịa chỉ => Số 1\r\nmore\r\n");
  EXPECT_EQ(bao.back(), "Đã lưu gõ tắt");
}

// The applications of the history come first, then known chat and formal ones up to 14;
// saving keeps only overrides of shown applications that differ from their default.
TEST_F(CuaSoX11, StylePageSavesOverridesOfTheShownApplicationsOnly) {
  // firefox was used last, then Zalo, then Code, and the page lists them in that order. Names are
  // lowercased, the repeated one appears once and the empty one is left out.
  lich_su({{{"luc", "2026-03-01T09:00:00"}, {"app", "firefox"}},
           {{"luc", "2026-03-01T09:01:00"}, {"app", "Code"}},
           {{"luc", "2026-03-01T09:02:00"}, {"app", "Zalo"}},
           {{"luc", "2026-03-01T09:03:00"}, {"app", ""}},
           {{"luc", "2026-03-01T09:04:00"}, {"app", "firefox"}}});
  cau_hinh({{"van_phong", {{"zalo", "thuong"}, {"khong-hien", "chat"}}}});
  CuaSo& c = tao();
  c.mo("van_phong");
  const std::string l = trang_p() + ".luoi";
  EXPECT_EQ(chu(trang_p() + ".tieu_de"), "Văn phong theo app");
  std::vector<std::string> ten;
  for (int i = 0; tcl("winfo exists " + l + ".ten" + std::to_string(i)) == "1"; ++i)
    ten.push_back(chu(l + ".ten" + std::to_string(i)));
  // Stops the test here if the list is short, since the checks below take iterators three places
  // in.
  ASSERT_EQ(ten.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(ten.begin(), ten.begin() + 3),
            (std::vector<std::string>{"firefox", "zalo", "code"}));
  EXPECT_TRUE(std::is_sorted(ten.begin() + 3, ten.end()));
  // The two numbers are joined, so "20" means column 2, row 0: of the 14 names the eighth starts
  // the second half at the top.
  EXPECT_EQ(tcl("dict get [grid info " + l + ".ten7] -column") + tcl("dict get [grid info " + l + ".ten7] -row"), "20");
  EXPECT_EQ(tcl(l + ".kieu1 get"), "Còn lại");           // zalo, its override
  EXPECT_EQ(tcl(l + ".kieu2 get"), "Trợ lý AI · code");  // code, its default
  EXPECT_EQ(tcl(l + ".kieu0 cget -values"), "{Nhắn tin} {Email · văn bản} {Trợ lý AI · code} {Còn lại}");
  EXPECT_EQ(chu(trang_p() + ".goi_y.n0"), "Nhắn tin: Thân mật, câu ngắn, bỏ dấu chấm cuối câu đơn");
  chup(".kivo_cua_so", "chinh-4-van-phong");
  tcl(l + ".kieu0 set {Nhắn tin}");
  tcl(trang_p() + ".luu invoke");
  // firefox now differs from its default and is added, zalo keeps its override, code stays at its
  // default and is not written, and khong-hien is dropped because the page does not show it.
  EXPECT_EQ(ch()["van_phong"], (Json{{"firefox", "chat"}, {"zalo", "thuong"}}));
  EXPECT_EQ(ap_dung, 1);
  EXPECT_EQ(bao.back(), "Đã lưu văn phong");
}

TEST_F(CuaSoX11, SettingsPageShowsAndSavesEverySetting) {
  // The settings contradict each other on purpose: the AI is off while a mode is still stored, and
  // the page has to show "Tắt". The microphone "Cũ" is not among the connected ones.
  cau_hinh({{"phim_tat", "f8"}, {"cham_cau_bang_ai", false}, {"khi_nao_dung_ai", "luon"}, {"micro", "Cũ"},
            {"mo_hinh", "large-v3"}, {"am_bao", false}});
  thiet_bi = "GPU";
  CuaSo& c = tao();
  c.mo("cai_dat");
  const std::string p = trang_p(), l = p + ".luoi";
  EXPECT_EQ(tcl(l + ".phim get") + "|" + tcl(l + ".ai get") + "|" + tcl(l + ".micro get"), "F8|Tắt|Cũ");
  // A configured microphone that is not connected is added at the end of the list, so saving the
  // page does not silently change it.
  EXPECT_EQ(tcl(l + ".micro cget -values"), "{Mặc định của Windows} {USB Mic} Webcam Cũ");
  EXPECT_EQ(chu(l + ".gai"), "Thêm dấu câu, xuống dòng, bỏ tiếng ừm à. Câu ngắn luôn sửa ngay trên máy cho nhanh.");
  EXPECT_EQ(chu(p + ".cuoi"), "Phiên bản 1.3.0 · nghe bằng GPU · mô hình large-v3");
  // Sound is off as configured, chu_chay has no entry and comes up switched on, and tu_bat is off
  // because no start-up entry exists yet.
  EXPECT_EQ(tcl("set kivo_hop(am_bao)") + tcl("set kivo_hop(chu_chay)") + tcl("set kivo_hop(tu_bat)"), "010");
  chup(".kivo_cua_so", "chinh-5-cai-dat");

  tcl(l + ".ai set {Mọi câu}; " + l + ".micro set {Mặc định của Windows}; set kivo_cs(dong_bo) {  /dong bo  }");
  tcl(p + ".h_tu_bat invoke; " + p + ".h_luu_am_thanh invoke");
  tcl(p + ".nut.luu invoke");
  const Json sau = ch();
  EXPECT_EQ(sau["phim_tat"], "f8");
  // The entry for the system's default microphone is stored as an empty string, not as its label.
  EXPECT_EQ(sau["micro"], "");
  EXPECT_EQ(sau["cham_cau_bang_ai"], true);
  EXPECT_EQ(sau["khi_nao_dung_ai"], "luon");
  // Outer spaces are trimmed, but the one inside the path stays.
  EXPECT_EQ(sau["thu_muc_dong_bo"], "/dong bo");
  EXPECT_EQ(sau["luu_am_thanh"], true);
  EXPECT_EQ(sau["am_bao"], false);
  EXPECT_EQ(sau["dong_y_bao_loi"], false);
  EXPECT_EQ(sau["mo_hinh"], "large-v3");
  EXPECT_TRUE(tu_bat.entry);
  EXPECT_EQ(ap_dung, 1);
  EXPECT_EQ(bao.back(), "Đã lưu cài đặt");

  // Turning the AI off keeps the mode that was chosen.
  tcl(l + ".ai set Tắt; " + p + ".nut.luu invoke");
  EXPECT_EQ(ch()["cham_cau_bang_ai"], false);
  EXPECT_EQ(ch()["khi_nao_dung_ai"], "luon");
  EXPECT_EQ(tcl(l + ".ai get"), "Tắt");

  // A start-up entry that cannot be written says why, in its first 30 characters.
  tu_bat.entry.reset();
  tu_bat.fail = true;
  thiet_bi = "";
  // Opening the page again rebuilds it, so the start-up box is off once more and the invoke below
  // switches it on. The empty device name is shown as "đang nạp".
  c.mo("cai_dat");
  EXPECT_EQ(chu(p + ".cuoi"), "Phiên bản 1.3.0 · nghe bằng đang nạp · mô hình large-v3");
  tcl(p + ".h_tu_bat invoke; " + p + ".nut.luu invoke");
  EXPECT_EQ(bao.back(), "Chưa đổi được tự bật: fake log-on entry cannot be wr");
  tcl(p + ".nut.nhat_ky invoke");
  EXPECT_EQ(da_mo, std::vector<std::string>{(tam.data / "nhat-ky.log").string()});
  tcl(p + ".nut.chao invoke");
  EXPECT_EQ(tcl("winfo exists .kivo_chao"), "1");
}

TEST_F(CuaSoX11, EditDialogTeachesThePairAndCopyPutsTheTextOnTheClipboard) {
  lich_su({{{"luc", "2026-03-10T10:00:00"}, {"app", "code"}, {"cuoi", "mở cờ lốt ra 😀"}}});
  CuaSo& c = tao();
  c.mo();
  const std::string p = trang_p();
  // r0 is the item name of the table's first row.
  tcl(p + ".bang selection set r0");
  tcl(p + ".nut.chep invoke");
  EXPECT_EQ(tcl("clipboard get"), "mở cờ lốt ra 😀");
  EXPECT_EQ(bao.back(), "Đã chép");

  tcl(p + ".nut.sua invoke");
  const std::string w = CuaSo::W_SUA;
  EXPECT_EQ(tcl("wm title " + w), "Sửa và dạy Ki Vo");
  EXPECT_EQ(chu(w + ".f.chu"), "Sửa cho đúng rồi bấm Lưu. Ki Vo sẽ nhớ chữ đã sửa cho lần sau.");
  EXPECT_EQ(tcl(w + ".f.o get 1.0 end-1c"), "mở cờ lốt ra 😀");
  EXPECT_EQ(tcl(w + ".f.o cget -height"), "8");
  chup(w, "sua-hop-sua");
  tcl(w + ".f.o delete 1.0 end; " + w + ".f.o insert 1.0 {  mở Claude ra 😀 }");
  tcl(w + ".f.luu invoke");
  EXPECT_EQ(tcl("winfo exists " + w), "0");
  // Only the words that differ between the old and the new text become a pair, not the whole
  // sentence; the outer spaces of the edited text play no part.
  EXPECT_NE(file("sua-tu.txt").find("cờ lốt => Claude\r\n"), std::string::npos);
  EXPECT_EQ(bao.back(), "Đã nhớ: Claude");
  EXPECT_EQ(chu(p + ".the.o2.so"), "2");  // the page was rebuilt: the pair and its keyword

  // Saved unchanged: nothing learned, nothing said.
  const std::size_t so_bao = bao.size();
  c._hop_sua("giữ nguyên", nullptr);
  tcl(w + ".f.luu invoke");
  EXPECT_EQ(bao.size(), so_bao);
}

// Damaged files and settings of the wrong type: every page shows what can be read and
// says what could not, and nothing is rewritten from a damaged read.
TEST_F(CuaSoX11, BadFilesAndWrongTypesShowWhatCanBeReadWithANotice) {
  test::LogCapture nhat_ky;
  // The byte 0xff never occurs in UTF-8. The content is kept in a variable so that the file can
  // later be compared byte for byte.
  const std::string cap_hong = "ab\xff => x\r\nok => OK\r\n";
  ghi("sua-tu.txt", cap_hong);
  ghi("tu-khoa.txt", "Docker\r\nK\xc3\r\n");
  cau_hinh({{"am_bao", "có"}, {"van_phong", 3}, {"phim_tat", 5}, {"ten_nguoi_dung", "Lan"}});
  // The first record has a number as its text and gives no row; the second has a bad time and
  // duration but a readable text, which is still shown. A line that is not JSON is appended after
  // them.
  lich_su({{{"luc", 5}, {"app", 7}, {"cuoi", 9}},
           {{"luc", 5}, {"cuoi", "giờ sai kiểu"}, {"giay_noi", "x"}},
           {{"luc", "2026-03-10T10:00:00"}, {"cuoi", "được"}}});
  write_file_atomic(tam.data / "lich-su.jsonl", read_file(tam.data / "lich-su.jsonl") + "{hỏng\r\n");
  CuaSo& c = tao();
  const std::string p = trang_p();
  for (const char* trang : {"trang_chu", "tu_dien", "go_tat", "van_phong", "cai_dat"}) {
    c.mo(trang);
    EXPECT_EQ(c.trang(), trang);
    EXPECT_EQ(tcl("winfo exists " + p + ".tieu_de"), "1") << trang;
    if (std::string(trang) != "go_tat" && std::string(trang) != "tu_dien")
      EXPECT_NE(chu(p + ".canh_bao").find("sai kiểu"), std::string::npos) << trang << ": " << chu(p + ".canh_bao");
  }
  c.mo("tu_dien");
  EXPECT_NE(chu(p + ".canh_bao").find("sua-tu.txt có chỗ không phải UTF-8"), std::string::npos);
  EXPECT_NE(chu(p + ".canh_bao").find("tu-khoa.txt"), std::string::npos);
  // The bad byte is shown as U+FFFD, written here as its three UTF-8 bytes.
  EXPECT_EQ(hang(p + ".cap"), "ok | OK\nab\xEF\xBF\xBD | x");
  // Selects every row and asks for removal. Writing back from this read would put the replacement
  // character in place of the original byte, so the file must stay untouched.
  tcl(p + ".cap selection set [" + p + ".cap children {}]");
  tcl(p + ".them.xoa invoke");
  EXPECT_EQ(file("sua-tu.txt"), cap_hong);
  c.mo("cai_dat");
  // A hotkey and a sound setting of the wrong type fall back to their defaults one by one; the
  // name, which has the right type, is still used in the greeting below.
  EXPECT_EQ(tcl(trang_p() + ".luoi.phim get"), "Ctrl + Win");
  EXPECT_EQ(tcl("set kivo_hop(am_bao)"), "1");
  c.mo("trang_chu");
  EXPECT_EQ(chu(p + ".tieu_de"), "Chào buổi sáng, Lan");
  // Newest first: the record without an app has an empty last cell, the one with a bad time an
  // empty first cell.
  EXPECT_EQ(hang(p + ".bang"), "10:00 | được | \n | giờ sai kiểu | ");

  // A configuration that is not JSON at all.
  ghi("cau-hinh.json", "{hỏng");
  c.mo("cai_dat");
  EXPECT_NE(chu(p + ".canh_bao").find("Không đọc được cấu hình"), std::string::npos);
  tcl(p + ".nut.luu invoke");  // reads afresh, fails, says so
  EXPECT_TRUE(bao.back().starts_with("Chưa làm được: ")) << bao.back();
  // The failed save must leave the damaged file as it is, so that it can still be repaired by
  // hand.
  EXPECT_EQ(file("cau-hinh.json"), "{hỏng");
  c.chao();
  EXPECT_EQ(tcl("winfo exists .kivo_chao"), "1");

  // Finishing the wizard over the damaged keyword file still adds the typed words,
  // after the damaged line, which stays as it was.
  cau_hinh({});
  dat("kivo_chao", "tu_khoa", "Docker, Grab");
  // Five calls go from step 0 to step 5 and the sixth finishes. Docker is already in the file, so
  // only Grab is added.
  for (int i = 0; i < 6; ++i) c.tiep();
  EXPECT_EQ(file("tu-khoa.txt"), "Docker\r\nK\xc3\r\nGrab\r\n");
  EXPECT_EQ(ch()["da_chao"], true);
}

}  // namespace
}  // namespace kivo::cua_so
