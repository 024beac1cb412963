/*
 * Builds the Tk windows: a six-step welcome wizard, a main window showing one of five pages, and a
 * small correction box. Buttons, bindings and a variable trace run one Tcl command with a number,
 * which picks a C++ closure from lenh_; the closure reads fields from Tcl array variables, saves
 * through the storage modules and calls the host back through nn_. Closures are grouped by scope,
 * so tearing down a page or step removes its widgets first and its closures after them. Pages read
 * their files anew at each drawing and collect read errors into one banner.
 */
#include "ui/cua_so.hpp"

#include <fontconfig/fontconfig.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "controller/ki_vo.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "platform/autostart.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::cua_so {

// Label first, stored setting second. The first row is the wizard's fallback for a key that is not
// listed. The wizard also splits the label at " + " to draw one key cap per part, so a new label
// has to keep that exact separator.
const std::vector<Dong> PHIM = {
    {"Ctrl + Win", "ctrl+windows"},
    {"Alt phải", "right alt"},
    {"F8", "f8"},
    {"Ctrl + Shift + Space", "ctrl+shift+space"},
};
// Row order matters: the settings page takes row 0 as "off" and row 1 as the fallback for an
// unknown mode. The code "tat" is also compared as a literal in the save paths, where it turns
// cham_cau_bang_ai off.
const std::vector<Dong> CHE_DO_AI = {
    {"Tắt", "tat"},
    {"Chỉ câu dài (từ 15 giây)", "cau_dai"},
    {"Mọi câu", "luon"},
};
// Code, label, description. The last row stands in for codes that match no row, so it has to stay
// last. Saving maps the chosen label back to its code, so labels must differ from each other.
const std::vector<NhomVp> NHOM_VP = {
    {"chat", "Nhắn tin", "Thân mật, câu ngắn, bỏ dấu chấm cuối câu đơn"},
    {"trang_trong", "Email · văn bản", "Dấu câu đầy đủ, câu rõ ràng"},
    {"lenh", "Trợ lý AI · code", "Giữ nguyên tên file, lệnh, đường dẫn"},
    {"thuong", "Còn lại", "Viết bình thường"},
};

namespace {

using Json = json::Json;

// The Tcl command that scripts call; a button's script reads for example "kivo_cua_so 17", where
// 17 is a key of lenh_.
constexpr const char* TEN_LENH = "kivo_cua_so";
// Steps run from 0 to 5. The switch in ve_buoc names cases 0 to 4 and draws the last step in its
// default branch, so a change here needs a matching change there.
constexpr int SO_BUOC = 6;
// With one reading every 60 ms, 60 levels cover about 3.6 seconds of sound.
constexpr int SO_MUC = 60;       // levels the meter keeps
constexpr int CHU_KY_MUC = 60;   // ms between two meter readings
// Fills the style page's grid exactly: two blocks of seven rows.
constexpr std::size_t SO_APP = 14;

// The fonts: named Tk fonts made once per interpreter.
constexpr const char* F_THUONG = "kivo_cs_thuong";  // 10
constexpr const char* F_MO = "kivo_cs_mo";          // 9
constexpr const char* F_TIEU_DE = "kivo_cs_tieu_de";  // Semibold 18
constexpr const char* F_MUC = "kivo_cs_muc";        // Semibold 12
constexpr const char* F_SO = "kivo_cs_so";          // Semibold 21
constexpr const char* F_DAU = "kivo_cs_dau";        // Semibold 9: table headings
constexpr const char* F_LON = "kivo_cs_lon";        // Semibold 30: the wizard's title
constexpr const char* F_LOGO = "kivo_cs_logo";      // Semibold 16
constexpr const char* F_NHO = "kivo_cs_nho";        // 8: tag, version
constexpr const char* F_MENU = "kivo_cs_menu";      // 11
constexpr const char* F_NUT = "kivo_cs_nut";        // Semibold 10: the accent button
constexpr const char* F_PHIM = "kivo_cs_phim";      // Semibold 12: key caps

// The ttk styles; colours and fonts are the module's constants, never user text.
constexpr const char* kKieu = R"tcl(
ttk::style theme use clam
upvar #0 kivo_cs_mau M
ttk::style configure KiVo.TFrame -background $M(NEN)
ttk::style configure KiVoThe.TFrame -background $M(NEN2)
foreach {ten nen chu font} [list \
    KiVo $M(NEN) $M(DAM) kivo_cs_thuong KiVoMo $M(NEN) $M(MO) kivo_cs_mo \
    KiVoTieuDe $M(NEN) $M(DAM) kivo_cs_tieu_de KiVoMuc $M(NEN) $M(DAM) kivo_cs_muc \
    KiVoLon $M(NEN) $M(DAM) kivo_cs_lon KiVoTag $M(NHAN) $M(DAM) kivo_cs_thuong \
    KiVoTagNho $M(NHAN) $M(DAM) kivo_cs_nho KiVoThe $M(NEN2) $M(DAM) kivo_cs_thuong \
    KiVoTheMo $M(NEN2) $M(MO) kivo_cs_mo KiVoSo $M(NEN2) $M(DAM) kivo_cs_so \
    KiVoPhim $M(NEN2) $M(DAM) kivo_cs_phim KiVoCanhBao $M(NEN2) $M(DAM) kivo_cs_thuong] {
  ttk::style configure $ten.TLabel -background $nen -foreground $chu -font $font
}
ttk::style configure KiVoChinh.TButton -background $M(DAM) -foreground #ffffff -padding {16 7} \
    -font kivo_cs_thuong -bordercolor $M(DAM) -lightcolor $M(DAM) -darkcolor $M(DAM) -focuscolor #ffffff
ttk::style map KiVoChinh.TButton -background {pressed #333333 active #333333} \
    -foreground {pressed #ffffff active #ffffff}
ttk::style configure KiVoNhan.TButton -background $M(NHAN) -foreground $M(DAM) -padding {18 8} \
    -font kivo_cs_nut -bordercolor $M(NHAN) -lightcolor $M(NHAN) -darkcolor $M(NHAN)
ttk::style map KiVoNhan.TButton -background {pressed #c2ee2a active #c2ee2a}
ttk::style configure KiVoPhu.TButton -background $M(NEN2) -foreground $M(DAM) -padding {12 6} \
    -font kivo_cs_thuong -bordercolor $M(VIEN) -lightcolor $M(NEN2) -darkcolor $M(NEN2)
ttk::style map KiVoPhu.TButton -background [list pressed $M(VIEN) active $M(VIEN)]
ttk::style configure Treeview -rowheight 28 -font kivo_cs_thuong -background $M(NEN) \
    -fieldbackground $M(NEN) -foreground $M(DAM) -bordercolor $M(VIEN)
ttk::style map Treeview -background [list selected $M(DAM)] -foreground [list selected #ffffff]
ttk::style configure Treeview.Heading -font kivo_cs_dau -foreground $M(MO) -background $M(NEN2) \
    -bordercolor $M(VIEN)
foreach ten {TCheckbutton TRadiobutton} {
  ttk::style configure $ten -background $M(NEN) -foreground $M(DAM) -font kivo_cs_thuong
  ttk::style map $ten -background [list active $M(NEN)]
}
ttk::style configure TEntry -padding 5 -bordercolor $M(VIEN)
ttk::style configure TCombobox -padding 4 -bordercolor $M(VIEN) -arrowcolor $M(DAM)
ttk::style map TCombobox -fieldbackground [list readonly #ffffff] -background [list readonly $M(NEN2)] \
    -selectbackground [list readonly #ffffff] -selectforeground [list readonly $M(DAM)]
)tcl";

// Used on both sides of a comparison, so that case does not matter in searches and duplicate
// tests.
std::string thuong(std::string_view s) { return to_lower(s); }
// Returns an owning copy, so the result stays valid after the trimmed argument is gone.
std::string cat(std::string_view s) { return std::string(trim(s)); }

// A file of the user's as text: invalid bytes shown as U+FFFD, with a line in `loi`
// naming the file, so a damaged file still shows what can be read. A missing file is empty.
std::string doc_chu(std::string_view ten, std::vector<std::string>& loi, bool* hong = nullptr) {
  // `hong` is set to true on damage and left untouched otherwise, so the caller has to start it at
  // false, as doc_cap does.
  std::string bytes;
  try {
    bytes = read_file_or_empty(noi_luu::f(ten));
  } catch (const std::exception& e) {
    // A failed read becomes a message and empty text instead of an exception, which lets the page
    // draw the rest of its content.
    loi.push_back(std::string("Không đọc được ") + std::string(ten) + ": " + e.what());
    if (hong) *hong = true;
    return {};
  }
  if (is_valid_utf8(bytes)) return bytes;
  loi.push_back(std::string(ten) + " có chỗ không phải UTF-8; chỗ đó hiện thành \xEF\xBF\xBD.");
  if (hong) *hong = true;
  return to_utf8(to_u32(bytes));
}

// Keyword-file lines: trimmed, neither blank nor comments.
std::vector<std::string> dong_tu_khoa(std::string_view text) {
  std::vector<std::string> ra;
  for (const std::string& d : split_lines(text)) {
    const std::string t = cat(d);
    // The "#" test runs on the trimmed text, so an indented comment is skipped too. The lines "  #
    // tools", "" and " Figma " give the single entry "Figma".
    if (!t.empty() && t[0] != '#') ra.push_back(t);
  }
  return ra;
}

// A member that must be a string: "" when it is missing or of another type.
std::string chuoi(const Json& r, const char* khoa) {
  auto it = r.find(khoa);
  // The type is tested before get, because asking a JSON number or object for a string throws.
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A file's text for a text box: one line feed after each line, whatever the file used.
std::string cho_o(std::string_view text) {
  std::string ra;
  for (const std::string& d : split_lines(text)) ra += d + "\n";
  return ra;
}

// The first matching row wins. Passing "" as the fallback turns this into a test for a known code,
// as chao does with the AI mode.
std::string nhan_cua(const std::vector<Dong>& bang, std::string_view ma, std::string_view neu_khong) {
  for (const Dong& d : bang)
    if (d.ma == ma) return d.nhan;
  return std::string(neu_khong);
}
// The reverse of nhan_cua, needed because a combobox hands back the label it shows. It relies on
// labels being unique within the table.
std::string ma_cua(const std::vector<Dong>& bang, std::string_view nhan, std::string_view neu_khong) {
  for (const Dong& d : bang)
    if (d.nhan == nhan) return d.ma;
  return std::string(neu_khong);
}

// The talk key's label: its PHIM row, else the setting as written.
std::string nhan_phim(const Json& ch) {
  // A key outside PHIM is shown as its raw setting, and luu_cai_dat falls back to the same text,
  // so a setting such as "f9" survives a visit to the settings page.
  const std::string ma = noi_luu::phim_tat(ch);
  return nhan_cua(PHIM, ma, ma);
}

// The extension is matched without regard to case: "Zalo.EXE" gives "Zalo", and ".exe" alone gives
// an empty string. The size test comes first because substr would otherwise get a wrapped-around
// start on short names.
std::string bo_exe(std::string s) {
  if (s.size() >= 4 && thuong(s.substr(s.size() - 4)) == ".exe") s.resize(s.size() - 4);
  return s;
}

// Counts the changes from space to non-space, so runs of spaces and spaces at the ends add
// nothing: "  xin   chào " is 2. It walks code points rather than bytes, which keeps accented
// letters whole.
int dem_tu(std::string_view s) {
  int n = 0;
  bool trong = true;
  for (char32_t c : to_u32(s)) {
    if (is_space(c)) {
      trong = true;
    } else if (trong) {
      trong = false;
      ++n;
    }
  }
  return n;
}

// Keys the windows read, with the JSON type each must have; a value of another type
// counts as absent and the page says so.
struct KieuKhoa {
  const char* ten;
  Json::value_t kieu;
};
constexpr KieuKhoa KHOA_DOC[] = {
    {"am_bao", Json::value_t::boolean},          {"cham_cau_bang_ai", Json::value_t::boolean},
    {"chu_chay", Json::value_t::boolean},        {"chu_chay_vao_o", Json::value_t::boolean},
    {"hoc_khi_anh_sua", Json::value_t::boolean}, {"luu_am_thanh", Json::value_t::boolean},
    {"dong_y_bao_loi", Json::value_t::boolean},  {"khi_nao_dung_ai", Json::value_t::string},
    {"micro", Json::value_t::string},            {"phim_tat", Json::value_t::string},
    {"ten_nguoi_dung", Json::value_t::string},   {"thu_muc_dong_bo", Json::value_t::string},
    {"mo_hinh", Json::value_t::string},          {"van_phong", Json::value_t::object},
};

// Converts standard UTF-8 to the form Tcl holds strings in, which differs for some characters such
// as NUL. The object comes back with a reference count of zero, so it must be handed to something
// that takes it, such as tk_obj, a list or a variable.
Tcl_Obj* S(Tcl_Encoding enc, std::string_view utf8) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(enc, utf8.data(), int(utf8.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

// The way back from S. With `len` at -1 the input is read up to its terminating NUL; the result is
// built from its length, so a NUL character inside it is kept.
std::string U(Tcl_Encoding enc, const char* tcl, int len = -1) {
  Tcl_DString ds;
  Tcl_UtfToExternalDString(enc, tcl, len, &ds);
  std::string out(Tcl_DStringValue(&ds), std::size_t(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

// Splits at plain spaces and does not understand Tcl's braces. That is enough for widget paths and
// for row ids such as "r12" or "c3", which hold no spaces; lists of user text must not go through
// here.
std::vector<std::string> tach_ds(std::string_view s) {
  std::vector<std::string> ra;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) ra.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) ra.push_back(cur);
  return ra;
}

}  // namespace

std::string ho_chu_sans(std::string_view du_phong) {
  std::string ten(du_phong);
  // Each failure on the way leaves `ten` at the caller's fallback, so the function returns a
  // usable name even when fontconfig cannot start or finds no match.
  if (!FcInit()) return ten;
  FcPattern* mau = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (!mau) return ten;
  // Fontconfig expects both substitutions before a match: this one applies the desktop's own rules
  // for "sans-serif", the next fills in the values still missing.
  FcConfigSubstitute(nullptr, mau, FcMatchPattern);
  FcDefaultSubstitute(mau);
  FcResult kq;
  if (FcPattern* hop = FcFontMatch(nullptr, mau, &kq)) {
    FcChar8* ho = nullptr;
    // The family string belongs to `hop`, so it is copied into `ten` before the pattern is
    // destroyed.
    if (FcPatternGetString(hop, FC_FAMILY, 0, &ho) == FcResultMatch && ho) ten = reinterpret_cast<const char*>(ho);
    FcPatternDestroy(hop);
  }
  FcPatternDestroy(mau);
  return ten;
}

// ---- Pure pieces ----

std::string loi_chao(int gio) {
  // Takes an hour from 0 to 23. Hours 0 to 10 are morning, 11 to 17 afternoon and 18 onward
  // evening, so midnight gets the morning greeting.
  if (gio < 11) return "Chào buổi sáng";
  if (gio < 18) return "Chào buổi chiều";
  return "Chào buổi tối";
}

std::string nhom_nghin(long long so) {
  const std::string so_chu = std::to_string(so < 0 ? -so : so);
  std::string ra = so < 0 ? "-" : "";
  for (std::size_t i = 0; i < so_chu.size(); ++i) {
    // A dot goes in wherever the number of digits still to come is a multiple of three. For
    // 1234567 that happens at i = 1 (six left) and i = 4 (three left), giving 1.234.567; the i > 0
    // test prevents a leading dot on 123456.
    if (i > 0 && (so_chu.size() - i) % 3 == 0) ra.push_back('.');
    ra.push_back(so_chu[i]);
  }
  return ra;
}

std::string gio_phut(double phut) {
  // Written as `phut > 0` so that negative values and NaN both become 0 before the conversion to
  // an integer. Fractions are dropped: 125.9 gives 2 hours 5 minutes. Hours are not folded into
  // days.
  const long long p = phut > 0 ? static_cast<long long>(std::floor(phut)) : 0;
  return std::to_string(p / 60) + " giờ " + std::to_string(p % 60) + " phút";
}

// Splits the box at commas and semicolons and returns the words not yet known, in the order typed.
// With "Docker" in `co_san`, the input "Figma; figma, docker" gives just "Figma": case is ignored
// and the first spelling is the one kept.
std::vector<std::string> tu_khoa_moi(std::string_view o, const std::vector<std::string>& co_san) {
  std::set<std::string> da_co;
  for (const std::string& t : co_san) da_co.insert(thuong(t));
  std::vector<std::string> ra;
  std::string manh;
  // Ends the current piece: takes it, empties the buffer for the next one, then decides whether
  // the piece counts. Clearing before the early return is what keeps a rejected word from sticking
  // to its successor.
  auto xong = [&] {
    const std::string t = cat(manh);
    manh.clear();
    // insert tests and records in one go, so a word repeated within the same input is caught as
    // well as one from the file.
    if (t.empty() || !da_co.insert(thuong(t)).second) return;
    ra.push_back(t);
  };
  // Going byte by byte is sound here, since the bytes of "," and ";" do not occur inside a longer
  // UTF-8 sequence.
  for (char c : o) {
    if (c == ',' || c == ';') xong();
    else manh.push_back(c);
  }
  // The last word has no separator after it and would be lost without this call.
  xong();
  return ra;
}

std::string van_ban_luu(std::string_view o) {
  // Blank space at the end goes first. cho_o adds a line feed after the last line when it fills a
  // box, and without this trim blank lines could pile up with each load and save. A box holding
  // nothing but blanks saves as an empty file.
  const std::string_view t = trim_right(o);
  if (t.empty()) return {};
  return join_crlf(split_lines(t));
}

// ---- Tcl plumbing ----

struct CuaSo::Lenh {
  // Entry point from Tcl for all registered actions; `cd` is the CuaSo given at registration. It
  // returns TCL_OK even when an action fails, so Tk does not raise its own error dialog on top of
  // the message on the bar.
  static int goi(ClientData cd, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    auto* self = static_cast<CuaSo*>(cd);
    int id = 0;
    // Extra arguments are ignored on purpose: a variable trace appends the variable's name, index
    // and operation to the script. The null interpreter keeps a bad number from leaving an error
    // message behind.
    if (objc < 2 || Tcl_GetIntFromObj(nullptr, objv[1], &id) != TCL_OK) return TCL_OK;
    auto it = self->lenh_.find(id);
    // A script can outlive its action, for example a trace that fires after its page was replaced;
    // such a call does nothing.
    if (it == self->lenh_.end()) return TCL_OK;
    // A copy: the action may rebuild the page and with it drop its own entry.
    const std::function<void()> fn = it->second.fn;
    // The caller is Tcl's C code, which a C++ exception must not unwind through, so it is stopped
    // here.
    try {
      fn();
    } catch (const std::exception& e) {
      // Mostly a file that cannot be read or written: the user is told on the bar, and
      // the window stays as it was.
      log::warning(std::string("Cửa sổ cũ: ") + e.what());
      self->bao(std::string("Chưa làm được: ") + e.what(), 5);
    }
    return TCL_OK;
  }
  // Timer callback of the level meter. A Tcl timer fires once, so its token is spent by now.
  static void muc(ClientData cd) {
    auto* self = static_cast<CuaSo*>(cd);
    // Forgotten before do_muc runs, because do_muc calls dung_muc, which would otherwise be handed
    // a token that no longer stands for a timer.
    self->hen_muc_ = nullptr;
    try {
      self->do_muc();
    } catch (const std::exception& e) {
      // do_muc schedules the next reading as its last step, so an exception before that also ends
      // the metering until the step is drawn again.
      log::error(std::string("Cửa sổ cũ lỗi: ") + e.what());
    }
  }
};

// Runs one Tcl command given as ready-made words and returns its result as standard UTF-8; an
// error becomes a runtime_error. The words are not parsed as a script, so brackets, dollar signs
// or spaces in user text stay plain text.
std::string CuaSo::tk_obj(std::vector<Tcl_Obj*> args) {
  // Fresh objects start with no reference. Holding one on each for the length of the call keeps
  // them alive while Tcl uses them, and the matching decrement frees those that nothing else has
  // taken.
  for (Tcl_Obj* o : args) Tcl_IncrRefCount(o);
  const int kq = Tcl_EvalObjv(interp_, int(args.size()), args.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : args) Tcl_DecrRefCount(o);
  // Read at once, since the next evaluation overwrites the interpreter's result. On failure this
  // same text is the error message.
  std::string ra = U(static_cast<Tcl_Encoding>(ma_hoa_), Tcl_GetStringResult(interp_));
  if (kq != TCL_OK) throw std::runtime_error("Tk: " + ra);
  return ra;
}

// Form of tk_obj for commands whose words are all strings. Each view is copied into a Tcl object
// before the call, so temporaries built in the argument list are fine.
std::string CuaSo::tk(std::initializer_list<std::string_view> args) {
  std::vector<Tcl_Obj*> objs;
  for (std::string_view a : args) objs.push_back(S(static_cast<Tcl_Encoding>(ma_hoa_), a));
  return tk_obj(std::move(objs));
}

Tcl_Obj* CuaSo::chu(std::string_view s) { return S(static_cast<Tcl_Encoding>(ma_hoa_), s); }

// Builds a real Tcl list, so that an element with spaces or braces, such as "Chỉ câu dài (từ 15
// giây)", stays one element. Joining the strings with spaces would break comboboxes and table rows
// apart.
Tcl_Obj* CuaSo::ds(const std::vector<std::string>& v) {
  std::vector<Tcl_Obj*> objs;
  for (const std::string& s : v) objs.push_back(chu(s));
  return Tcl_NewListObj(int(objs.size()), objs.data());
}

// Registers a closure and returns the Tcl script that runs it. Numbers rise and are not handed out
// again, so a leftover script cannot hit an action registered later. `pham_vi` names the group
// that xoa_hanh_dong later drops as a whole.
std::string CuaSo::hanh_dong(const char* pham_vi, std::function<void()> fn) {
  const int id = ++so_lenh_;
  lenh_[id] = {pham_vi, std::move(fn)};
  return std::string(TEN_LENH) + " " + std::to_string(id);
}

// Drops all actions of one scope: "chao" and "buoc" for the wizard, "chinh" and "trang" for the
// main window, "sua" for the correction box. An action may drop its own scope while it runs,
// because Lenh::goi executes a copy.
void CuaSo::xoa_hanh_dong(const char* pham_vi) {
  std::erase_if(lenh_, [&](const auto& kv) { return kv.second.pham_vi == pham_vi; });
}

// Writes one element of a global Tcl array. A widget tied to it through -textvariable or -variable
// shows the new value, and a write trace on the element runs before this returns.
void CuaSo::dat_bien(const char* mang, const std::string& ten, std::string_view gia_tri) {
  Tcl_SetVar2Ex(interp_, mang, ten.c_str(), chu(gia_tri), TCL_GLOBAL_ONLY);
}

// An element that was not set reads as "", so callers do not have to tell unset from empty.
std::string CuaSo::doc_bien(const char* mang, const std::string& ten) {
  const char* v = Tcl_GetVar2(interp_, mang, ten.c_str(), TCL_GLOBAL_ONLY);
  return v ? U(static_cast<Tcl_Encoding>(ma_hoa_), v) : std::string();
}

// Shows a message for `giay` seconds through the host, if the host gave a callback.
void CuaSo::bao(const std::string& chu_bao, double giay) {
  if (nn_.bao) nn_.bao(chu_bao, giay);
}

// Called after the configuration has been saved, so that the host finds the new values when it
// reads them.
void CuaSo::ap_dung() {
  if (nn_.ap_dung_cai_dat) nn_.ap_dung_cai_dat();
}

// The guard before touching a window: the user may have closed it since the caller last ran, and
// most Tk commands fail on a missing path.
bool CuaSo::ton_tai(const std::string& w) { return tk({"winfo", "exists", w}) == "1"; }

// The host may supply its own clock, which makes the greeting and the seven-day limit independent
// of the real time.
Clock::time_point CuaSo::bay_gio() { return nn_.bay_gio ? nn_.bay_gio() : Clock::now(); }

// The list of children is taken in full before the first one is destroyed; deeper descendants go
// with their parents.
void CuaSo::xoa_con(const std::string& w) {
  for (const std::string& con : tach_ds(tk({"winfo", "children", w}))) tk({"destroy", con});
}

// Creates a themed label but does not place it; the caller packs or grids it. `kieu` has to be one
// of the label styles defined in kKieu. `wrap` is a width in pixels, and 0 leaves the text on one
// line.
std::string CuaSo::nhan(const std::string& w, std::string_view text, const char* kieu, int wrap) {
  std::vector<Tcl_Obj*> a = {chu("ttk::label"), chu(w), chu("-text"), chu(text), chu("-style"),
                             chu(std::string(kieu) + ".TLabel")};
  if (wrap > 0) {
    a.push_back(chu("-wraplength"));
    a.push_back(Tcl_NewIntObj(wrap));
    a.push_back(chu("-justify"));
    a.push_back(chu("left"));
  }
  tk_obj(std::move(a));
  return w;
}

// Creates a button and registers its action; placing it is left to the caller. `pham_vi` has to be
// the scope that is cleared together with the widget, or the closure stays in lenh_ after the
// button is gone.
std::string CuaSo::nut(const std::string& w, std::string_view text, const char* kieu, const char* pham_vi,
                       std::function<void()> fn) {
  tk({"ttk::button", w, "-text", text, "-style", std::string(kieu) + ".TButton", "-command",
      hanh_dong(pham_vi, std::move(fn)), "-cursor", "hand2"});
  return w;
}

// For commands whose result is of no interest. Errors still throw, as in tk.
void CuaSo::goi(std::initializer_list<std::string_view> args) { tk(args); }

// A vertical scroll bar for a table, packed at the right of the room the table is about
// to take (everything above and below it is packed already).
void CuaSo::cuon(const std::string& bang) {
  const std::string sb = bang + "_cuon";
  // The two widgets drive each other: dragging the bar scrolls the table through yview, and the
  // table reports its visible range back through set.
  goi({"ttk::scrollbar", sb, "-orient", "vertical", "-command", bang + " yview"});
  goi({bang, "configure", "-yscrollcommand", sb + " set"});
  goi({"pack", sb, "-side", "right", "-fill", "y"});
}

// Reads the configuration for display. A read failure gives an empty object and a message, so a
// broken file does not keep the user out of the settings.
json::Json CuaSo::doc_ch(std::vector<std::string>& loi) {
  Json ch;
  try {
    ch = noi_luu::doc_cau_hinh();
  } catch (const std::exception& e) {
    loi.push_back(std::string("Không đọc được cấu hình, đang hiện mặc định: ") + e.what());
    return Json::object();
  }
  std::string sai;
  for (const KieuKhoa& k : KHOA_DOC) {
    auto it = ch.find(k.ten);
    // A missing key is normal and gets no message.
    if (it == ch.end()) continue;
    if (it->type() == k.kieu) continue;
    // null is accepted for this one key: it is read as an optional value, so "not answered" is a
    // legitimate state and not a wrong type.
    if (k.kieu == Json::value_t::boolean && it->is_null() && std::string_view(k.ten) == "dong_y_bao_loi") continue;
    sai += sai.empty() ? k.ten : std::string(", ") + k.ten;
  }
  // All wrong keys go into one message, for example "micro, am_bao", instead of one line each.
  // This step just names them; `ch` is returned as it was read.
  if (!sai.empty()) loi.push_back("Bỏ qua giá trị sai kiểu trong cau-hinh.json (dùng mặc định): " + sai);
  return ch;
}

// Puts all messages into one label at the current packing position, and into the log. Without
// messages it adds nothing. The child name is fixed, so a parent can take one banner per drawing;
// a page calls it once its reads are done.
void CuaSo::canh_bao(const std::string& p, const std::vector<std::string>& loi) {
  if (loi.empty()) return;
  std::string text;
  for (const std::string& l : loi) text += (text.empty() ? "" : "\n") + l;
  nhan(p + ".canh_bao", text, "KiVoCanhBao", 620);
  tk({p + ".canh_bao", "configure", "-padding", "10 6"});
  goi({"pack", p + ".canh_bao", "-anchor", "w", "-fill", "x", "-pady", "0 10"});
  log::warning("Cửa sổ cũ: " + text);
}

// ---- Construction ----

CuaSo::CuaSo(Tcl_Interp* interp, NguoiNghe nguoi_nghe) : interp_(interp), nn_(std::move(nguoi_nghe)) {
  // Checked before anything is acquired, so a refusal leaves nothing to undo.
  if (!interp_ || !Tk_MainWindow(interp_)) throw std::runtime_error("CuaSo: the interpreter has no Tk root");
  // Needed by each call to tk, tao_kieu included, so it comes before them.
  ma_hoa_ = Tcl_GetEncoding(nullptr, "utf-8");
  // Tcl keeps the raw `this` pointer, so the object must stay at its address until the destructor
  // removes the command.
  ma_lenh_ = Tcl_CreateObjCommand(interp_, TEN_LENH, &Lenh::goi, this, nullptr);
  tao_kieu();
}

CuaSo::~CuaSo() {
  // The timer goes first, since it holds a pointer to this object.
  dung_muc();
  // When the Tk root is already gone, its windows went with it and there is nothing left to
  // destroy.
  if (Tk_MainWindow(interp_)) {
    // Uses a script with catch rather than tk, because tk throws on errors and a destructor must
    // not.
    for (const char* w : {W_SUA, W_CHAO, W_CHINH}) Tcl_VarEval(interp_, "catch {destroy ", w, "}", nullptr);
  }
  // Removed after the windows, so that scripts still attached to them do not find an unknown
  // command while they close.
  Tcl_DeleteCommandFromToken(interp_, static_cast<Tcl_Command>(ma_lenh_));
  Tcl_FreeEncoding(static_cast<Tcl_Encoding>(ma_hoa_));
}

// Chooses the font families, creates the named fonts, publishes the colours and then runs the
// style script. The order is fixed by the script, which uses both the fonts and the colours.
void CuaSo::tao_kieu() {
  // Segoe UI where the desktop has it (its Semibold face for titles), else the desktop's
  // sans-serif family in bold.
  const std::string co = tk({"font", "families"});
  std::string ho = ho_chu_sans("sans-serif"), ho_dam = ho;
  bool dam_rieng = false;
  // The family list comes as Tcl text in which names with spaces stand in braces. Searching with
  // the braces finds the exact name and does not take "{Segoe UI Light}" for it.
  if (co.find("{Segoe UI}") != std::string::npos) {
    ho = ho_dam = "Segoe UI";
    if (co.find("{Segoe UI Semibold}") != std::string::npos) {
      ho_dam = "Segoe UI Semibold";
      // A separate Semibold family already has the heavier strokes, so the title fonts then use
      // normal weight; bold on top would thicken them twice.
      dam_rieng = true;
    }
  }
  struct F {
    const char* ten;
    int co;
    bool dam;
  };
  for (const F& f : {F{F_THUONG, 10, false}, F{F_MO, 9, false}, F{F_TIEU_DE, 18, true}, F{F_MUC, 12, true},
                     F{F_SO, 21, true}, F{F_DAU, 9, true}, F{F_LON, 30, true}, F{F_LOGO, 16, true},
                     F{F_NHO, 8, false}, F{F_MENU, 11, false}, F{F_NUT, 10, true}, F{F_PHIM, 12, true}}) {
    const std::string& h = f.dam ? ho_dam : ho;
    const char* nang = f.dam && !dam_rieng ? "bold" : "normal";
    // Creating a font whose name exists is an error. When an earlier CuaSo has used this
    // interpreter, the existing font is reconfigured instead.
    const std::string lenh = tk({"lsearch", "-exact", tk({"font", "names"}), f.ten}) == "-1" ? "create" : "configure";
    tk({"font", lenh, f.ten, "-family", h, "-size", std::to_string(f.co), "-weight", nang});
  }
  // kKieu reads these elements through its alias M, so they have to be set before the script is
  // evaluated.
  for (auto [ten, mau] : {std::pair{"NEN", NEN}, {"NEN2", NEN2}, {"VIEN", VIEN}, {"DAM", DAM}, {"MO", MO},
                          {"NHAN", NHAN}})
    dat_bien("kivo_cs_mau", ten, mau);
  if (Tcl_EvalEx(interp_, kKieu, -1, TCL_EVAL_GLOBAL) != TCL_OK)
    throw std::runtime_error(std::string("ttk: ") + Tcl_GetStringResult(interp_));
}

void CuaSo::dat_bieu_tuong(const std::string& w) {
  if (nn_.bieu_tuong.empty()) return;
  try {
    // The image is loaded once under a fixed name and then shared by the windows; creating it
    // again for each would read the file each time.
    if (tk({"lsearch", "-exact", tk({"image", "names"}), "kivo_cs_bieu_tuong"}) == "-1")
      tk({"image", "create", "photo", "kivo_cs_bieu_tuong", "-file", nn_.bieu_tuong});
    tk({"wm", "iconphoto", w, "kivo_cs_bieu_tuong"});
  } catch (const std::exception&) {
    // No icon that Tk can read: the window goes without one.
  }
}

// deiconify brings back a minimised window, raise puts it above the others, and the forced focus
// takes the keyboard even when another program has it.
void CuaSo::hien_len(const std::string& w) {
  goi({"wm", "deiconify", w});
  goi({"raise", w});
  tk({"focus", "-force", w});
}

// ---- Welcome ----

void CuaSo::chao() {
  // An open wizard is only brought forward, so calling this again does not wipe the answers
  // entered so far.
  if (ton_tai(W_CHAO)) {
    hien_len(W_CHAO);
    return;
  }
  // Clears what an earlier wizard may have left, in case its window went away without passing
  // through dong_chao.
  xoa_hanh_dong("chao");
  const std::string w = W_CHAO;
  goi({"toplevel", w, "-background", NEN});
  goi({"wm", "title", w, "Chào mừng đến Ki Vo"});
  goi({"wm", "geometry", w, "620x520"});
  goi({"wm", "resizable", w, "0", "0"});
  goi({"wm", "protocol", w, "WM_DELETE_WINDOW", hanh_dong("chao", [this] { dong_chao(); })});
  dat_bieu_tuong(w);
  // Enter goes on, as the next button does, except in the box where the user tries
  // dictation (%W is the widget Tk names, never a text of the user's).
  goi({"bind", w, "<Return>", "if {[winfo class %W] ne \"Text\"} {" + hanh_dong("chao", [this] { tiep(); }) + "}"});

  // The configuration is read once here, but ve_buoc redraws the banner on each step, so the
  // messages are kept in a member.
  loi_chao_.clear();
  const Json ch = doc_ch(loi_chao_);
  // The answers live in the Tcl array kivo_chao and not in the widgets. Steps are destroyed and
  // rebuilt, and this is what lets the user go back without losing input.
  dat_bien("kivo_chao", "ten", noi_luu::ten_nguoi_dung(ch));
  const std::string mic = noi_luu::micro(ch);
  // An empty setting means the default microphone; the list needs a visible entry for it.
  dat_bien("kivo_chao", "micro", mic.empty() ? std::string(MIC_MAC_DINH) : mic);
  // A key outside the table shows the first label here. The setting itself changes only if the
  // user picks a key, since xong_chao does not write it.
  dat_bien("kivo_chao", "phim", nhan_cua(PHIM, noi_luu::phim_tat(ch), PHIM[0].nhan));
  dat_bien("kivo_chao", "tu_khoa", "");
  // A user who turned the AI editor off keeps it off unless he picks a mode here.
  std::string che_do = noi_luu::cham_cau_bang_ai(ch) ? noi_luu::khi_nao_dung_ai(ch) : "tat";
  // An empty label means the stored mode is not in the table; without this no radio button would
  // be marked.
  if (nhan_cua(CHE_DO_AI, che_do, "").empty()) che_do = "cau_dai";
  dat_bien("kivo_chao", "che_do", che_do);
  // Starts ticked whatever the current state of the system is; xong_chao applies the final choice.
  dat_bien("kivo_chao", "tu_bat", "1");
  dat_bien("kivo_chao", "am_bao", noi_luu::am_bao(ch) ? "1" : "0");
  dat_bien("kivo_chao", "nghe", "Đang nghe…");

  // Packing order decides who keeps room: the progress bars take the top, the button row takes the
  // bottom, and the content frame comes last and gets the rest.
  goi({"frame", w + ".buoc", "-background", NEN});
  goi({"pack", w + ".buoc", "-side", "top", "-anchor", "w", "-padx", "32", "-pady", "24 0"});
  goi({"ttk::frame", w + ".day", "-style", "KiVo.TFrame", "-padding", "32 0 32 24"});
  goi({"pack", w + ".day", "-side", "bottom", "-fill", "x"});
  goi({"ttk::frame", w + ".than", "-style", "KiVo.TFrame", "-padding", "32 20 32 8"});
  goi({"pack", w + ".than", "-side", "top", "-fill", "both", "-expand", "1"});
  buoc_ = 0;
  // Needs the variables and the three frames above to exist.
  ve_buoc();
  hien_len(w);
}

// Stops the meter before its canvas goes, then destroys the window, then drops the actions. It can
// be running as one of those actions.
void CuaSo::dong_chao() {
  dung_muc();
  if (ton_tai(W_CHAO)) goi({"destroy", W_CHAO});
  xoa_hanh_dong("buoc");
  xoa_hanh_dong("chao");
}

// Serves both the next button and Enter. Step 4 goes on to 5, and from 5, the last step, it
// finishes the wizard.
void CuaSo::tiep() {
  if (!ton_tai(W_CHAO)) return;
  if (buoc_ + 1 < SO_BUOC) {
    ++buoc_;
    ve_buoc();
  } else {
    xong_chao();
  }
}

void CuaSo::lui() {
  if (!ton_tai(W_CHAO) || buoc_ == 0) return;
  --buoc_;
  ve_buoc();
}

// Redraws the wizard for buoc_. Teardown comes first: the timer, then the widgets, then the "buoc"
// actions. The close and Enter handlers belong to "chao" and survive the step change.
void CuaSo::ve_buoc() {
  const std::string w = W_CHAO;
  const std::string c = w + ".than";
  dung_muc();
  xoa_con(c);
  xoa_con(w + ".buoc");
  xoa_con(w + ".day");
  xoa_hanh_dong("buoc");

  for (int i = 0; i < SO_BUOC; ++i) {
    const std::string b = w + ".buoc.b" + std::to_string(i);
    // Bars up to and including the current step are dark: on step 2, three dark and three light.
    goi({"frame", b, "-width", "80", "-height", "4", "-background", i <= buoc_ ? DAM : VIEN});
    goi({"pack", b, "-side", "left", "-padx", i + 1 < SO_BUOC ? "0 6" : "0"});
  }
  if (buoc_ > 0) {
    nut(w + ".day.lui", "Quay lại", "KiVoPhu", "buoc", [this] { lui(); });
    goi({"pack", w + ".day.lui", "-side", "left"});
  }
  const char* tiep_chu = buoc_ == 0 ? "Bắt đầu" : buoc_ == SO_BUOC - 1 ? "Mở trang chủ" : "Tiếp tục";
  const char* tiep_kieu = buoc_ == 0 || buoc_ == SO_BUOC - 1 ? "KiVoNhan" : "KiVoChinh";
  // Registered under "buoc", so each redraw replaces the action of the previous button instead of
  // adding to it.
  nut(w + ".day.tiep", tiep_chu, tiep_kieu, "buoc", [this] { tiep(); });
  goi({"pack", w + ".day.tiep", "-side", "right"});

  canh_bao(c, loi_chao_);
  auto dau = [&](const std::string& ten, std::string_view text) {
    nhan(c + "." + ten, text, "KiVoTieuDe", 0);
    goi({"pack", c + "." + ten, "-anchor", "w", "-pady", "0 8"});
  };
  auto doan = [&](const std::string& ten, std::string_view text, const char* kieu = "KiVo") {
    // The text width left in the window: 620 pixels minus 32 of padding on either side.
    nhan(c + "." + ten, text, kieu, 556);
    goi({"pack", c + "." + ten, "-anchor", "w", "-pady", "0 12"});
  };
  // A labelled text field on the Tcl variable kivo_chao(`ten`), with the focus in it.
  auto o_nhap = [&](const std::string& ten, std::string_view nhan_chu, const char* pady, const char* rong) {
    // The label's child name is fixed, so a step can hold one such field.
    nhan(c + ".nhan", nhan_chu, "KiVoMo", 0);
    goi({"pack", c + ".nhan", "-anchor", "w", "-pady", pady});
    goi({"ttk::entry", c + "." + ten, "-textvariable", "kivo_chao(" + ten + ")", "-width", rong, "-font", F_THUONG});
    goi({"pack", c + "." + ten, "-anchor", "w", "-fill", "x"});
    goi({"focus", c + "." + ten});
  };

  switch (buoc_) {
    case 0: {
      nhan(c + ".logo", "Ki Vo", "KiVoLon", 0);
      goi({"pack", c + ".logo", "-anchor", "w"});
      nhan(c + ".tag", " nói thay gõ ", "KiVoTag", 0);
      goi({"pack", c + ".tag", "-anchor", "w", "-pady", "0 18"});
      dau("dau", "Nói thay gõ, ở mọi ô chữ.");
      doan("chu",
           "Giữ phím, nói tiếng Việt xen tiếng Anh, thả ra là chữ hiện vào Zalo, email, Claude, Word… Máy có card "
           "NVIDIA thì Ki Vo nghe ngay trên máy, không cần mạng. Càng dùng càng nhớ từ của bạn.");
      const char* y[] = {"Chữ chảy ra ngay trong lúc nói", "Tự học khi bạn sửa chữ", "Nhanh gấp 3–4 lần gõ tay"};
      for (int i = 0; i < 3; ++i) {
        const std::string d = c + ".y" + std::to_string(i);
        goi({"ttk::frame", d, "-style", "KiVo.TFrame"});
        nhan(d + ".cham", "●", "KiVo", 0);
        nhan(d + ".chu", y[i], "KiVo", 0);
        goi({"pack", d + ".cham", "-side", "left", "-padx", "0 8"});
        goi({"pack", d + ".chu", "-side", "left"});
        goi({"pack", d, "-anchor", "w", "-pady", "2"});
      }
      break;
    }
    case 1: {
      dau("dau", "Tên của bạn");
      doan("chu", "Nhập tên để Ki Vo xưng hô đúng.");
      o_nhap("ten", "Tên gọi (ví dụ: anh Tavin)", "4 4", "40");
      break;
    }
    case 2: {
      dau("dau", "Chọn micro và nói thử");
      doan("chu", "Nói vài câu. Thanh bên dưới nhảy theo tiếng là micro đã nghe tốt.");
      std::vector<std::string> mic = {std::string(MIC_MAC_DINH)};
      if (nn_.ds_micro)
        for (std::string& m : nn_.ds_micro()) mic.push_back(std::move(m));
      const std::string dang = doc_bien("kivo_chao", "micro");
      // The saved microphone may be unplugged and absent from the list. Adding it keeps the choice
      // visible and selectable.
      if (std::find(mic.begin(), mic.end(), dang) == mic.end()) mic.push_back(dang);
      tk_obj({chu("ttk::combobox"), chu(c + ".micro"), chu("-state"), chu("readonly"), chu("-textvariable"),
              chu("kivo_chao(micro)"), chu("-values"), ds(mic), chu("-width"), chu("48"), chu("-font"),
              chu(F_THUONG)});
      goi({"pack", c + ".micro", "-anchor", "w", "-pady", "0 14"});
      goi({"bind", c + ".micro", "<<ComboboxSelected>>", hanh_dong("buoc", [this] {
             const std::string m = doc_bien("kivo_chao", "micro");
             // Saved and applied at once, not at the end of the wizard, so that the user can test
             // the microphone just chosen. The default entry is stored as an empty string, not as
             // its label.
             noi_luu::sua_cau_hinh([&](Json& ch) { ch["micro"] = m == MIC_MAC_DINH ? std::string() : m; });
             ap_dung();
           })});
      goi({"canvas", c + ".muc", "-height", "70", "-width", "556", "-background", NEN2, "-highlightthickness",
           "0"});
      goi({"pack", c + ".muc", "-anchor", "w", "-fill", "x"});
      goi({"ttk::label", c + ".nghe", "-textvariable", "kivo_chao(nghe)", "-style", "KiVoMo.TLabel"});
      goi({"pack", c + ".nghe", "-anchor", "w", "-pady", "8 0"});
      dat_bien("kivo_chao", "nghe", "Đang nghe…");
      // Starts with an empty history, so the verdict does not rest on levels from an earlier visit
      // to this step.
      muc_.clear();
      ve_muc();
      // First tick; do_muc schedules the following ones itself. Leaving the step ends the chain
      // through dung_muc in ve_buoc.
      hen_muc_ = Tcl_CreateTimerHandler(CHU_KY_MUC, &Lenh::muc, this);
      break;
    }
    case 3: {
      dau("dau", "Giữ phím, nói, thả ra");
      doan("chu",
           "Bấm vào ô dưới, giữ phím và nói. Chữ chảy thẳng vào ô theo lời bạn, thả phím là Ki Vo chốt lại bản "
           "chuẩn.");
      const std::string k = c + ".phim";
      goi({"ttk::frame", k, "-style", "KiVo.TFrame"});
      std::string nhan_p = doc_bien("kivo_chao", "phim");
      std::vector<std::string> cac;
      // Cuts the label at " + ". In "Ctrl + Shift + Space" the separators are at 4 and 12, so the
      // pieces start at 0, 7 and 15. A label without a separator, such as "F8", gives one piece.
      for (std::size_t i = 0;;) {
        const std::size_t j = nhan_p.find(" + ", i);
        cac.push_back(nhan_p.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 3;
      }
      for (std::size_t i = 0; i < cac.size(); ++i) {
        if (i > 0) {
          nhan(k + ".cong" + std::to_string(i), "+", "KiVoMo", 0);
          goi({"pack", k + ".cong" + std::to_string(i), "-side", "left", "-padx", "8"});
        }
        const std::string p = k + ".k" + std::to_string(i);
        nhan(p, cac[i], "KiVoPhim", 0);
        goi({p, "configure", "-padding", "14 8", "-borderwidth", "1", "-relief", "solid"});
        goi({"pack", p, "-side", "left"});
      }
      goi({"pack", k, "-anchor", "w", "-pady", "0 12"});
      goi({"text", c + ".thu", "-height", "5", "-width", "60", "-font", F_THUONG, "-wrap", "word", "-background",
           NEN, "-foreground", DAM, "-relief", "solid", "-borderwidth", "1", "-highlightthickness", "0",
           "-padx", "8", "-pady", "6"});
      goi({"pack", c + ".thu", "-anchor", "w", "-fill", "x", "-pady", "0 10"});
      // With the focus here, dictated text lands in the box. Its class is Text, so Enter makes a
      // new line instead of going to the next step.
      goi({"focus", c + ".thu"});
      const std::string d = c + ".doi";
      goi({"ttk::frame", d, "-style", "KiVo.TFrame"});
      nhan(d + ".nhan", "Đổi phím:", "KiVo", 0);
      std::vector<std::string> nhan_phim_ds;
      for (const Dong& p : PHIM) nhan_phim_ds.push_back(p.nhan);
      tk_obj({chu("ttk::combobox"), chu(d + ".ds"), chu("-state"), chu("readonly"), chu("-textvariable"),
              chu("kivo_chao(phim)"), chu("-values"), ds(nhan_phim_ds), chu("-width"), chu("24"), chu("-font"),
              chu(F_THUONG)});
      goi({"bind", d + ".ds", "<<ComboboxSelected>>", hanh_dong("buoc", [this] {
             // The list is read-only, so the label comes from the table; the fallback is for
             // safety of the lookup alone.
             const std::string ma = ma_cua(PHIM, doc_bien("kivo_chao", "phim"), PHIM[0].ma);
             noi_luu::sua_cau_hinh([&](Json& ch) { ch["phim_tat"] = ma; });
             ap_dung();
             // Redraws the step so that the key caps show the new key. This destroys the very list
             // that raised the event and starts the trial box empty.
             ve_buoc();
           })});
      goi({"pack", d + ".nhan", "-side", "left", "-padx", "0 8"});
      goi({"pack", d + ".ds", "-side", "left"});
      goi({"pack", d, "-anchor", "w", "-pady", "0 10"});
      doan("ghi_chu", "Nhấn nhanh một lần = nói rảnh tay, nhấn lần nữa để dừng.", "KiVoMo");
      break;
    }
    case 4: {
      dau("dau", "Để Ki Vo nghe đúng ngay từ đầu");
      doan("chu", "Gõ vài tên riêng, tên công cụ, thương hiệu bạn hay nói, cách nhau bằng dấu phẩy.");
      o_nhap("tu_khoa", "Từ hay dùng", "0 4", "60");
      doan("vi_du", "Ví dụ: Shopee, Grab, Figma, Notion, Docker, Kubernetes, chị Lan Phương, anh Tuấn Minh Phát",
           "KiVoMo");
      tk({c + ".vi_du", "configure", "-padding", "0 4 0 0"});
      nhan(c + ".ai", "AI sửa câu (thêm dấu câu, xuống dòng, bỏ tiếng ừm à)", "KiVoMuc", 556);
      goi({"pack", c + ".ai", "-anchor", "w", "-pady", "6 6"});
      for (std::size_t i = 0; i < CHE_DO_AI.size(); ++i) {
        const std::string r = c + ".ai" + std::to_string(i);
        goi({"ttk::radiobutton", r, "-text", CHE_DO_AI[i].nhan, "-value", CHE_DO_AI[i].ma, "-variable",
             "kivo_chao(che_do)"});
        goi({"pack", r, "-anchor", "w", "-pady", "1"});
      }
      // Without a callback the host is taken to have no key, and the note is shown as well.
      if (!(nn_.co_khoa && nn_.co_khoa()))
        doan("khoa", "Chưa có khoá API nên phần AI tạm tắt; có khoá là Ki Vo tự dùng theo lựa chọn trên.", "KiVoMo");
      break;
    }
    default: {
      dau("dau", "Ki Vo đã sẵn sàng");
      doan("chu",
           "Biểu tượng micro nằm ở khay góc phải màn hình. Bấm đúp để mở trang chủ, xem lịch sử, từ điển và cài "
           "đặt.");
      goi({"ttk::checkbutton", c + ".tu_bat", "-text", "Tự bật Ki Vo khi mở máy", "-variable", "kivo_chao(tu_bat)"});
      goi({"ttk::checkbutton", c + ".am_bao", "-text", "Âm báo khi bắt đầu và kết thúc nghe", "-variable",
           "kivo_chao(am_bao)"});
      goi({"pack", c + ".tu_bat", "-anchor", "w", "-pady", "4"});
      goi({"pack", c + ".am_bao", "-anchor", "w", "-pady", "4"});
      break;
    }
  }
}

// May be called at any time, with or without a running timer; clearing the token makes a second
// call do nothing.
void CuaSo::dung_muc() {
  if (hen_muc_) Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(hen_muc_));
  hen_muc_ = nullptr;
}

void CuaSo::do_muc() {
  const std::string canvas = std::string(W_CHAO) + ".than.muc";
  // Returning here without a new timer ends the chain, in case a tick arrives after the step or
  // the window has changed.
  if (buoc_ != 2 || !ton_tai(canvas)) return;
  muc_.push_back(nn_.muc_nen ? nn_.muc_nen() : 0.0f);
  while (muc_.size() > std::size_t(SO_MUC)) muc_.pop_front();
  ve_muc();
  // The verdict needs a second or so of listening; a loud block is enough at once.
  float lon = 0;
  // The verdict looks at the last 20 levels, about 1.2 seconds.
  const std::size_t tu = muc_.size() > 20 ? muc_.size() - 20 : 0;
  for (std::size_t i = tu; i < muc_.size(); ++i) lon = std::max(lon, muc_[i]);
  // A single level above 0.02 is enough for the good verdict, even on the first tick. It stays for
  // as long as that level is among the last 20. With fewer than 20 quiet levels neither branch
  // applies and the text remains "Đang nghe…".
  if (lon > 0.02f) dat_bien("kivo_chao", "nghe", "Micro nghe tốt");
  else if (muc_.size() >= 20) dat_bien("kivo_chao", "nghe", "Nói thử vài câu…");
  // Makes sure that no second timer can be pending before a new one is made.
  dung_muc();
  hen_muc_ = Tcl_CreateTimerHandler(CHU_KY_MUC, &Lenh::muc, this);
}

void CuaSo::ve_muc() {
  const std::string canvas = std::string(W_CHAO) + ".than.muc";
  // The whole picture is drawn anew on each tick, as each bar moves one place to the left.
  goi({canvas, "delete", "all"});
  int rong = std::atoi(tk({"winfo", "width", canvas}).c_str());
  // Tk reports a width of 1 until the canvas has been laid out, which is the case for the first
  // drawing; the configured width serves until then.
  if (rong <= 1) rong = std::atoi(tk({canvas, "cget", "-width"}).c_str());
  // The newest level at the right; bars not heard yet are quiet.
  const std::size_t thieu = SO_MUC - muc_.size();
  for (int i = 0; i < SO_MUC; ++i) {
    // `thieu` counts the places without a level yet. With 10 levels it is 50, so bars 0 to 49 are
    // quiet and bar 50 shows muc_[0]. This needs muc_ to hold at most SO_MUC levels, which do_muc
    // sees to before drawing.
    const float m = std::size_t(i) < thieu ? 0.0f : muc_[std::size_t(i) - thieu];
    // Eight pixels stay free at each side. At a width of 556 the bars are 9 apart, from x = 8 to x
    // = 539.
    const double x = 8 + i * (rong - 16) / double(SO_MUC);
    // A level of 0.02 gives a bar 18 high; from about 0.067 it stays at 60, and silence still
    // shows 2. The bar is centred on y = 35, the middle of the 70-pixel canvas.
    const double cao = std::clamp(double(m) * 900, 2.0, 60.0);
    tk_obj({chu(canvas), chu("create"), chu("line"), Tcl_NewDoubleObj(x), Tcl_NewDoubleObj(35 - cao / 2),
            Tcl_NewDoubleObj(x), Tcl_NewDoubleObj(35 + cao / 2), chu("-width"), chu("4"), chu("-capstyle"),
            chu("round"), chu("-fill"), chu(m > 0.01f ? DAM : VIEN), chu("-tags"), chu("vach")});
  }
}

// Finishes the wizard in a fixed order: configuration, keywords, start at log-on, then apply,
// close and open the main window. Only a failure in the first of these keeps the wizard open; the
// later ones are reported or logged and the rest goes on.
void CuaSo::xong_chao() {
  // The answers are read before anything is saved or closed.
  const std::string ten = cat(doc_bien("kivo_chao", "ten"));
  const std::string che_do = doc_bien("kivo_chao", "che_do");
  const bool am_bao = doc_bien("kivo_chao", "am_bao") == "1";
  const bool tu_bat = doc_bien("kivo_chao", "tu_bat") == "1";
  try {
    noi_luu::sua_cau_hinh([&](Json& ch) {
      // A blank name leaves the stored one as it is.
      if (!ten.empty()) ch["ten_nguoi_dung"] = ten;
      ch["khi_nao_dung_ai"] = che_do;
      // One choice feeds two settings: the mode itself and the switch that says whether the AI
      // edits at all.
      ch["cham_cau_bang_ai"] = che_do != "tat";
      ch["am_bao"] = am_bao;
      // Records that the welcome has been completed; closing the window early does not get this
      // far.
      ch["da_chao"] = true;
    });
  } catch (const std::exception& e) {
    // Nothing is lost: the wizard stays open with what the user entered.
    bao(std::string("Chưa lưu được cấu hình: ") + e.what(), 5);
    return;
  }
  try {
    // Compared with what can be read of the file: appending never touches a damaged
    // line, so the words the user typed are kept even then.
    std::lock_guard khoa(tu_dien::khoa_hoc());
    // The lock covers reading, comparing and appending, so a word learned in the background cannot
    // slip in between and be written twice.
    std::vector<std::string> loi;
    const std::vector<std::string> moi =
        tu_khoa_moi(doc_bien("kivo_chao", "tu_khoa"), dong_tu_khoa(doc_chu(tu_dien::F_TU_KHOA, loi)));
    for (const std::string& t : moi) tu_dien::them_dong(noi_luu::f(tu_dien::F_TU_KHOA), t);
  } catch (const std::exception& e) {
    log::warning(std::string("Không thêm được từ khoá: ") + e.what());
    // The configuration is already saved at this point, so the user is told and the wizard still
    // closes.
    bao(std::string("Chưa thêm được từ khoá: ") + e.what(), 4);
  }
  // The host may run without support for starting at log-on; the tick box then has no effect.
  if (nn_.tu_bat) {
    try {
      ki_vo::dat_tu_bat(*nn_.tu_bat, tu_bat);
    } catch (const std::exception& e) {
      log::warning(std::string("Không đổi được tự bật: ") + e.what());
    }
  }
  // Comes after the saves and before the main window is built, so the host and the home page both
  // work from the new settings.
  ap_dung();
  dong_chao();
  mo("trang_chu");
}

// ---- Main window ----

namespace {
// `trang` is both the page's code, compared in ve_trang, and the last part of its menu label's
// widget path. Tk therefore requires that it hold no dot and not begin with a capital.
struct MucMenu {
  const char* trang;
  const char* nhan;
};
// Shown in the menu in this order. A page added here also needs its own branch in ve_trang, or the
// home page is drawn in its place.
constexpr MucMenu MENU[] = {{"trang_chu", "Trang chủ"},
                            {"tu_dien", "Từ điển"},
                            {"go_tat", "Gõ tắt"},
                            {"van_phong", "Văn phong"},
                            {"cai_dat", "Cài đặt"}};
}  // namespace

// Opens the main window on a page, or switches the page when the window is already there. The
// frame and menu are built once; later calls just recolour the menu and redraw the page.
void CuaSo::mo(const std::string& trang) {
  // An unknown page name ends up on the home page.
  trang_ = "trang_chu";
  for (const MucMenu& m : MENU)
    if (trang == m.trang) trang_ = trang;
  const std::string w = W_CHINH;
  if (!ton_tai(w)) {
    xoa_hanh_dong("chinh");
    goi({"toplevel", w, "-background", NEN});
    goi({"wm", "title", w, "Ki Vo"});
    goi({"wm", "geometry", w, "920x620"});
    goi({"wm", "minsize", w, "760", "520"});
    goi({"wm", "protocol", w, "WM_DELETE_WINDOW", hanh_dong("chinh", [this] {
           // Closing drops both scopes, the page's and the window's, this handler's own entry
           // included.
           if (ton_tai(W_CHINH)) goi({"destroy", W_CHINH});
           xoa_hanh_dong("trang");
           xoa_hanh_dong("chinh");
         })});
    dat_bieu_tuong(w);
    const std::string m = w + ".menu";
    goi({"frame", m, "-width", "200", "-background", NEN2});
    goi({"pack", m, "-side", "left", "-fill", "y"});
    // Stops the menu frame from shrinking to its labels, so it keeps its 200 pixels.
    goi({"pack", "propagate", m, "0"});
    goi({"label", m + ".ten", "-text", "Ki Vo", "-font", F_LOGO, "-background", NEN2, "-foreground", DAM});
    goi({"pack", m + ".ten", "-anchor", "w", "-padx", "20", "-pady", "24 2"});
    goi({"label", m + ".tag", "-text", " nói thay gõ ", "-font", F_NHO, "-background", NHAN, "-foreground", DAM});
    goi({"pack", m + ".tag", "-anchor", "w", "-padx", "20", "-pady", "0 20"});
    for (const MucMenu& muc : MENU) {
      const std::string l = m + "." + muc.trang;
      goi({"label", l, "-text", muc.nhan, "-font", F_MENU, "-background", NEN2, "-foreground", DAM, "-anchor", "w",
           "-padx", "14", "-pady", "8", "-cursor", "hand2"});
      goi({"pack", l, "-fill", "x", "-padx", "10", "-pady", "1"});
      const std::string p = muc.trang;
      // In the window's scope, not the page's: the menu stays when the page changes, and so must
      // its actions.
      goi({"bind", l, "<Button-1>", hanh_dong("chinh", [this, p] { mo(p); })});
    }
    goi({"label", m + ".phien_ban", "-text", "Phiên bản " + nn_.phien_ban, "-font", F_NHO, "-background", NEN2,
         "-foreground", MO});
    goi({"pack", m + ".phien_ban", "-side", "bottom", "-anchor", "w", "-padx", "20", "-pady", "16"});
    goi({"ttk::frame", w + ".trang", "-style", "KiVo.TFrame", "-padding", "28 24"});
    goi({"pack", w + ".trang", "-side", "left", "-fill", "both", "-expand", "1"});
  }
  for (const MucMenu& muc : MENU) {
    const bool chon = trang_ == muc.trang;
    goi({w + ".menu." + muc.trang, "configure", "-background", chon ? DAM : NEN2, "-foreground", chon ? NHAN : DAM});
  }
  ve_trang();
  hien_len(w);
}

// Replaces the page's content with a fresh drawing of trang_. Pages also call it on themselves
// after saving, to show what was stored.
void CuaSo::ve_trang() {
  const std::string p = std::string(W_CHINH) + ".trang";
  // A trace belongs to the variable and not to the entry field, so destroying the page does not
  // remove it. Without this line traces would pile up, one for each visit to the dictionary.
  Tcl_Eval(interp_, "foreach t [trace info variable kivo_cs(tim)] {trace remove variable kivo_cs(tim) {*}$t}");
  xoa_con(p);
  xoa_hanh_dong("trang");
  // What was drawn before a failure stays on screen, and the banner is added below it.
  try {
    if (trang_ == "tu_dien") tu_dien(p);
    else if (trang_ == "go_tat") go_tat(p);
    else if (trang_ == "van_phong") van_phong(p);
    else if (trang_ == "cai_dat") cai_dat(p);
    else trang_chu(p);
  } catch (const std::exception& e) {
    // Whatever went wrong, the window stays and says it.
    log::error(std::string("Cửa sổ cũ không dựng được trang ") + trang_ + ": " + e.what());
    // The banner's widget name can be taken already, if the page failed after showing its own
    // messages; creating it twice would raise an error here, outside the try block.
    if (!ton_tai(p + ".canh_bao")) canh_bao(p, {std::string("Không hiện được trang này: ") + e.what()});
  }
}

void CuaSo::tieu_de(const std::string& p, std::string_view tieu, std::string_view phu) {
  nhan(p + ".tieu_de", tieu, "KiVoTieuDe", 0);
  goi({"pack", p + ".tieu_de", "-anchor", "w"});
  // An empty subtitle adds no label, and with it goes the gap below; cai_dat makes up for that
  // with padding on the title.
  if (!phu.empty()) {
    nhan(p + ".phu", phu, "KiVoMo", 640);
    goi({"pack", p + ".phu", "-anchor", "w", "-pady", "4 16"});
  }
}

void CuaSo::trang_chu(const std::string& p) {
  std::vector<std::string> loi;
  const Json ch = doc_ch(loi);
  // Taken once, so that the greeting, the seven-day limit and the test for today agree even if the
  // page is drawn across midnight.
  const Clock::time_point nay = bay_gio();
  const std::time_t tt = Clock::to_time_t(nay);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::string ten = noi_luu::ten_nguoi_dung(ch);
  tieu_de(p, loi_chao(tm.tm_hour) + ", " + (ten.empty() ? std::string("bạn") : ten),
          "Giữ " + nhan_phim(ch) + " để nói. Bấm đúp một dòng bên dưới để sửa — Ki Vo nhớ cách sửa đó.");

  // The week's figures.
  std::vector<Json> ls;
  try {
    // When the history cannot be read, `ls` stays empty: the page shows zeros and the placeholder
    // row along with the message.
    ls = lich_su::doc_lich_su();
  } catch (const std::exception& e) {
    loi.push_back(std::string("Không đọc được lịch sử: ") + e.what());
  }
  // The limit is turned into the same kind of text as the records' "luc", so the plain string
  // comparison below orders them by time.
  const std::string tu_luc = iso_time(nay - std::chrono::hours(24 * 7));
  long long tu = 0;
  double giay = 0;
  for (const Json& r : ls) {
    const auto luc = r.find("luc");
    // Records without a usable time are left out of the week's figures.
    if (luc == r.end() || !luc->is_string() || luc->get<std::string>() < tu_luc) continue;
    // Count and duration are tested separately, so a record with one of them missing still adds
    // the other.
    if (auto c = r.find("cuoi"); c != r.end() && c->is_string()) tu += dem_tu(c->get<std::string>());
    if (auto g = r.find("giay_noi"); g != r.end() && g->is_number()) giay += g->get<double>();
  }
  // Words divided by 35 give the minutes typing is taken to need, from which the minutes spoken
  // are subtracted. 700 words spoken in 300 seconds give 20 - 5 = 15 minutes. Slow speech could
  // make this negative, hence the floor at zero.
  const double phut = std::max(0.0, double(tu) / 35 - giay / 60);
  const std::size_t nho = tu_dien::phan_tich_sua_tu(doc_chu(tu_dien::F_SUA_TU, loi)).size() +
                          dong_tu_khoa(doc_chu(tu_dien::F_TU_KHOA, loi)).size() +
                          dong_tu_khoa(doc_chu(tu_dien::F_TU_KHOA_TD, loi)).size();
  // After the last read that can add to `loi`, and before the figures are packed, so the banner
  // sits above them.
  canh_bao(p, loi);

  const std::string the = p + ".the";
  goi({"ttk::frame", the, "-style", "KiVo.TFrame"});
  const std::pair<std::string, const char*> so[] = {{nhom_nghin(tu), "chữ đã nói 7 ngày qua"},
                                                   {gio_phut(phut), "thời gian tiết kiệm"},
                                                   {nhom_nghin((long long)nho), "từ Ki Vo đã nhớ"}};
  for (int i = 0; i < 3; ++i) {
    const std::string o = the + ".o" + std::to_string(i);
    goi({"ttk::frame", o, "-style", "KiVoThe.TFrame", "-padding", "16 12"});
    nhan(o + ".so", so[i].first, "KiVoSo", 0);
    nhan(o + ".chu", so[i].second, "KiVoTheMo", 0);
    goi({"pack", o + ".so", "-anchor", "w"});
    goi({"pack", o + ".chu", "-anchor", "w"});
    goi({"grid", o, "-row", "0", "-column", std::to_string(i), "-sticky", "nsew", "-padx", i < 2 ? "0 12" : "0"});
    // Not of one width: the time saved is the widest figure and gets the room it needs.
    goi({"grid", "columnconfigure", the, std::to_string(i), "-weight", "1"});
  }
  goi({"pack", the, "-fill", "x", "-pady", "0 20"});

  nhan(p + ".gan_day", "Gần đây", "KiVoMuc", 0);
  goi({"pack", p + ".gan_day", "-anchor", "w", "-pady", "0 8"});
  const std::string nut_hang = p + ".nut";
  goi({"ttk::frame", nut_hang, "-style", "KiVo.TFrame"});
  // Packed before the table, so that the buttons keep their room at the bottom when the window is
  // small.
  goi({"pack", nut_hang, "-side", "bottom", "-fill", "x", "-pady", "12 0"});
  const std::string b = p + ".bang";
  goi({"ttk::treeview", b, "-columns", "luc chu app", "-show", "headings", "-selectmode", "browse", "-height", "8"});
  goi({b, "heading", "luc", "-text", "Lúc", "-anchor", "w"});
  goi({b, "heading", "chu", "-text", "Đã viết", "-anchor", "w"});
  goi({b, "heading", "app", "-text", "Ở đâu", "-anchor", "w"});
  goi({b, "column", "luc", "-width", "90", "-stretch", "0"});
  goi({b, "column", "chu", "-width", "460", "-stretch", "1"});
  goi({b, "column", "app", "-width", "110", "-stretch", "0"});
  cuon(b);
  goi({"pack", b, "-fill", "both", "-expand", "1"});

  // Holds the full text behind each row. Row ids carry the index into it, so it has to be refilled
  // together with the table.
  chu_dong_.clear();
  const std::string hom_nay = iso_time(nay).substr(0, 10);
  const std::size_t tu_dong = ls.size() > 200 ? ls.size() - 200 : 0;
  // Walks the newest 200 records from last to first: with 250 records, i runs from 249 down to 50.
  // The decrement inside the test lets the loop end at 0 with an unsigned index.
  for (std::size_t i = ls.size(); i-- > tu_dong;) {
    const Json& r = ls[i];
    auto c = r.find("cuoi");
    if (c == r.end() || !c->is_string() || c->get<std::string>().empty()) continue;
    std::string chu_r = c->get<std::string>();
    std::string mot_dong = chu_r;
    // The table shows one line per record. The copy is flattened; chu_dong_ keeps the text with
    // its line breaks for editing and copying.
    for (char& ch_ : mot_dong)
      if (ch_ == '\n' || ch_ == '\r') ch_ = ' ';
    std::string luc = chuoi(r, "luc");
    // Today's records show the time, five characters from position 11. Older ones show day/month,
    // where atoi drops leading zeros: day 07 of month 03 gives 7/3. A text too short for either is
    // shown unchanged.
    if (luc.size() >= 16 && luc.substr(0, 10) == hom_nay) {
      luc = luc.substr(11, 5);
    } else if (luc.size() >= 10) {
      luc = std::to_string(std::atoi(luc.substr(8, 2).c_str())) + "/" + std::to_string(std::atoi(luc.substr(5, 2).c_str()));
    }
    const std::string app = bo_exe(chuoi(r, "app"));
    // The id uses the size before the push below, so row "r5" is chu_dong_[5] even when records
    // without text were skipped in between.
    tk_obj({chu(b), chu("insert"), chu(""), chu("end"), chu("-id"), chu("r" + std::to_string(chu_dong_.size())),
            chu("-values"), ds({luc, mot_dong, app})});
    chu_dong_.push_back(std::move(chu_r));
  }
  if (chu_dong_.empty())
    tk_obj({chu(b), chu("insert"), chu(""), chu("end"), chu("-id"), chu("trong"), chu("-values"),
            ds({"", "Chưa có lần nói nào. Giữ phím và nói thử một câu.", ""})});

  // The full text of the selected row, or nothing. The placeholder row has the id "trong", which
  // fails the test for "r", so it cannot be edited or copied.
  auto chon = [this, b]() -> std::optional<std::string> {
    for (const std::string& id : tach_ds(tk({b, "selection"})))
      if (id.size() > 1 && id[0] == 'r') {
        const std::size_t n = std::size_t(std::atoi(id.c_str() + 1));
        if (n < chu_dong_.size()) return chu_dong_[n];
      }
    return std::nullopt;
  };
  // Shared by the button and the double click. The correction box stays open on its own, so by the
  // time it is saved the user may be on another page; the redraw happens only if the home page is
  // still showing.
  auto sua = [this, chon] {
    const auto t = chon();
    if (!t) {
      bao("Chọn một dòng trước", 2);
      return;
    }
    _hop_sua(*t, [this] {
      if (trang_ == "trang_chu" && ton_tai(W_CHINH)) ve_trang();
    });
  };
  nut(nut_hang + ".sua", "Sửa dòng chọn", "KiVoChinh", "trang", sua);
  nut(nut_hang + ".chep", "Chép", "KiVoPhu", "trang", [this, chon] {
    const auto t = chon();
    if (!t) {
      bao("Chọn một dòng trước", 2);
      return;
    }
    if (nn_.chep) {
      nn_.chep(*t);
    } else {
      // Without a callback from the host, Tk's own clipboard is used. The "--" ends the options,
      // so that a text beginning with a dash is not read as one.
      goi({"clipboard", "clear", "-displayof", W_CHINH});
      goi({"clipboard", "append", "-displayof", W_CHINH, "--", *t});
    }
    bao("Đã chép", 2);
  });
  goi({"pack", nut_hang + ".sua", "-side", "left", "-padx", "0 8"});
  goi({"pack", nut_hang + ".chep", "-side", "left"});
  goi({"bind", b, "<Double-1>", hanh_dong("trang", sua)});
}

// Opens the correction box for `cu` and calls `sau` once the user has pressed save, whether or not
// anything was learned. Closing the box any other way skips the call.
void CuaSo::_hop_sua(const std::string& cu, std::function<void()> sau) {
  const std::string w = W_SUA;
  // One box at a time: opening another discards the first along with any unsaved edits.
  if (ton_tai(w)) goi({"destroy", w});
  xoa_hanh_dong("sua");
  goi({"toplevel", w, "-background", NEN});
  goi({"wm", "title", w, "Sửa và dạy Ki Vo"});
  goi({"wm", "geometry", w, "560x300"});
  // Ties the box to the main window so that it stays above it; this needs the main window to
  // exist.
  if (ton_tai(W_CHINH)) goi({"wm", "transient", w, W_CHINH});
  dat_bieu_tuong(w);
  goi({"wm", "protocol", w, "WM_DELETE_WINDOW", hanh_dong("sua", [this] {
         if (ton_tai(W_SUA)) goi({"destroy", W_SUA});
         xoa_hanh_dong("sua");
       })});
  goi({"ttk::frame", w + ".f", "-style", "KiVo.TFrame", "-padding", "20 16"});
  goi({"pack", w + ".f", "-fill", "both", "-expand", "1"});
  nhan(w + ".f.chu", "Sửa cho đúng rồi bấm Lưu. Ki Vo sẽ nhớ chữ đã sửa cho lần sau.", "KiVo", 510);
  goi({"pack", w + ".f.chu", "-anchor", "w", "-pady", "0 8"});
  const std::string o = w + ".f.o";
  goi({"text", o, "-height", "8", "-width", "60", "-font", F_THUONG, "-wrap", "word", "-background", NEN,
       "-foreground", DAM, "-relief", "solid", "-borderwidth", "1", "-highlightthickness", "0", "-padx", "8",
       "-pady", "6", "-undo", "1"});
  goi({o, "insert", "1.0", cu});
  // The closure takes its own copies of the old text and the callback, since it runs long after
  // this function has returned.
  nut(w + ".f.luu", "Lưu", "KiVoChinh", "sua", [this, o, cu, sau = std::move(sau)] {
    // "end-1c" leaves out the line feed that a text widget adds at its end.
    const std::string moi = cat(tk({o, "get", "1.0", "end-1c"}));
    // Nothing is learned from an emptied box or from a change in the blanks at the ends alone. The
    // box still closes and the callback still runs.
    if (!moi.empty() && moi != cat(cu)) {
      const std::vector<hoc::CapSua> cap = hoc::hoc_tu_sua(cu, moi);
      // An edit can be real and still yield no word pair; the user is then told it was saved
      // rather than that something was remembered.
      if (cap.empty()) {
        bao("Đã lưu", 2);
      } else {
        std::string dung;
        // At most three corrected words are named, to keep the message short.
        for (std::size_t i = 0; i < cap.size() && i < 3; ++i) dung += (i ? ", " : "") + cap[i].second;
        bao("Đã nhớ: " + dung, 3);
      }
    }
    if (ton_tai(W_SUA)) goi({"destroy", W_SUA});
    const std::function<void()> tiep_theo = sau;
    xoa_hanh_dong("sua");  // drops this very action: nothing of it is used below
    if (tiep_theo) tiep_theo();
  });
  // Packed before the text box, so the button stays visible however small the window gets.
  goi({"pack", w + ".f.luu", "-side", "bottom", "-anchor", "e", "-pady", "10 0"});
  goi({"pack", o, "-fill", "both", "-expand", "1"});
  goi({"focus", o});
}

// Fills cap_, dong_chu_thich_ and cap_doc_loi_ from the correction file, replacing what they held.
// Row ids in the table are indexes into cap_, so loc_cap has to follow once the page is up.
void CuaSo::doc_cap(std::vector<std::string>& loi) {
  cap_.clear();
  dong_chu_thich_.clear();
  cap_doc_loi_ = false;
  const std::string text = doc_chu(tu_dien::F_SUA_TU, loi, &cap_doc_loi_);
  for (const std::string& d : split_lines(text)) {
    const std::string t = cat(d);
    if (t.empty()) continue;
    if (t[0] == '#') {
      // Kept as read, indentation included, because xoa_cap writes these lines back.
      dong_chu_thich_.push_back(d);
      continue;
    }
    const std::size_t mui_ten = t.find("=>");
    if (mui_ten == std::string::npos) continue;
    // Split at the first "=>": "a => b => c" gives "a" and "b => c". The + 2 steps over the arrow
    // itself.
    cap_.push_back({cat(t.substr(0, mui_ten)), cat(t.substr(mui_ten + 2))});
  }
}

// Refills the correction table from cap_ with the rows that match the search field. It runs on
// each keystroke through the trace and after each change to cap_.
void CuaSo::loc_cap() {
  const std::string b = std::string(W_CHINH) + ".trang.cap";
  // The callers may run it when another page is showing; there is then no table to fill.
  if (!ton_tai(b)) return;
  // Treeview's delete takes the ids as one list argument, which is the form in which children
  // returns them.
  tk_obj({chu(b), chu("delete"), Tcl_NewStringObj(tk({b, "children", ""}).c_str(), -1)});
  const std::string tim = thuong(cat(doc_bien("kivo_cs", "tim")));
  // From the end of the file upward, so that the pairs added last are at the top.
  for (std::size_t i = cap_.size(); i-- > 0;) {
    const Cap& c = cap_[i];
    // A row stays if either side contains the search text in any case. An empty search keeps all
    // rows.
    if (!tim.empty() && thuong(c.sai).find(tim) == std::string::npos && thuong(c.dung).find(tim) == std::string::npos)
      continue;
    // The id holds the position in cap_, not in the table, so a selection made in a filtered table
    // still points at the right pair.
    tk_obj({chu(b), chu("insert"), chu(""), chu("end"), chu("-id"), chu("c" + std::to_string(i)), chu("-values"),
            ds({c.sai, c.dung})});
  }
}

// Draws the dictionary page: the search field, the table of corrections, the row for adding one,
// and the keyword box. The corrections live in cap_, the keywords in the text box until they are
// saved.
void CuaSo::tu_dien(const std::string& p) {
  tieu_de(p, "Từ điển",
          "Bên trái là chữ máy nghe nhầm, bên phải là chữ đúng. Bạn sửa chữ ở đâu, Ki Vo tự thêm vào đây.");
  std::vector<std::string> loi;
  // Loads cap_ before the table is filled further down.
  doc_cap(loi);
  const std::string tu_khoa = doc_chu(tu_dien::F_TU_KHOA, loi);
  const std::size_t so_td = dong_tu_khoa(doc_chu(tu_dien::F_TU_KHOA_TD, loi)).size();
  canh_bao(p, loi);

  const std::string t = p + ".tim";
  goi({"ttk::frame", t, "-style", "KiVo.TFrame"});
  nhan(t + ".nhan", "Tìm", "KiVo", 0);
  // Emptied while no trace is set, so it does not trigger a search on a table that does not exist
  // yet.
  dat_bien("kivo_cs", "tim", "");
  goi({"ttk::entry", t + ".o", "-textvariable", "kivo_cs(tim)", "-width", "30", "-font", F_THUONG});
  goi({"pack", t + ".nhan", "-side", "left", "-padx", "0 8"});
  goi({"pack", t + ".o", "-side", "left", "-fill", "x", "-expand", "1"});
  goi({"pack", t, "-fill", "x", "-pady", "0 8"});

  // From the bottom up: the keyword section and the add row keep their room, the table
  // takes what is left.
  const std::string k = p + ".tk";
  goi({"ttk::frame", k, "-style", "KiVo.TFrame"});
  goi({"pack", k, "-side", "bottom", "-fill", "x"});
  nhan(k + ".muc", "Từ khoá", "KiVoMuc", 0);
  goi({"pack", k + ".muc", "-anchor", "w", "-pady", "14 4"});
  nhan(k + ".chu",
       "Tên riêng, từ tiếng Anh bạn hay nói, mỗi dòng một từ. Ki Vo tự học thêm " + std::to_string(so_td) +
           " từ từ lịch sử làm việc mỗi ngày.",
       "KiVoMo", 640);
  goi({"pack", k + ".chu", "-anchor", "w", "-pady", "0 6"});
  const std::string o = k + ".o";
  goi({"text", o, "-height", "6", "-width", "60", "-font", F_THUONG, "-wrap", "none", "-background", NEN,
       "-foreground", DAM, "-relief", "solid", "-borderwidth", "1", "-highlightthickness", "0", "-padx", "8",
       "-pady", "6", "-undo", "1"});
  goi({o, "insert", "1.0", cho_o(tu_khoa)});
  // Filling the box marks it as modified. The flag is reset here so that from now on it stands for
  // the user's own unsaved edits, which the add button checks.
  goi({o, "edit", "modified", "0"});
  goi({"pack", o, "-fill", "x"});
  nut(k + ".luu", "Lưu từ khoá", "KiVoChinh", "trang", [this, o] {
    const std::string text = van_ban_luu(tk({o, "get", "1.0", "end-1c"}));
    {
      // The learning code can add to this file as well; the lock keeps its write and this one
      // apart.
      std::lock_guard khoa(tu_dien::khoa_hoc());
      noi_luu::ghi_ca_file(noi_luu::f(tu_dien::F_TU_KHOA), text);
    }
    // Reached only when the write succeeded. After a failure the box still counts as modified and
    // keeps the user's text.
    goi({o, "edit", "modified", "0"});
    bao("Đã lưu từ khoá", 2);
  });
  goi({"pack", k + ".luu", "-anchor", "w", "-pady", "8 0"});

  const std::string th = p + ".them";
  goi({"ttk::frame", th, "-style", "KiVo.TFrame"});
  goi({"pack", th, "-side", "bottom", "-fill", "x", "-pady", "8 0"});
  dat_bien("kivo_cs", "sai", "");
  dat_bien("kivo_cs", "dung", "");
  goi({"ttk::entry", th + ".sai", "-textvariable", "kivo_cs(sai)", "-width", "18", "-font", F_THUONG});
  nhan(th + ".mui_ten", "  →  ", "KiVo", 0);
  goi({"ttk::entry", th + ".dung", "-textvariable", "kivo_cs(dung)", "-width", "18", "-font", F_THUONG});
  nut(th + ".nut", "Thêm", "KiVoChinh", "trang", [this, o] {
    const std::string sai = cat(doc_bien("kivo_cs", "sai")), dung = cat(doc_bien("kivo_cs", "dung"));
    // With one side empty the click is ignored without a message.
    if (sai.empty() || dung.empty()) return;
    // The file keeps one pair per line with "=>" in the middle and "#" for comments, so text
    // containing those marks in the wrong place could not be read back as the same pair.
    if (!hoc::cap_ghi_duoc(sai, dung)) {
      bao("Cặp này không ghi được (có \"=>\", \"#\" đầu dòng hay xuống dòng)", 4);
      return;
    }
    // Saved before the fields are emptied; if this throws, the user's input is still there.
    hoc::luu_cap({{sai, dung}});
    dat_bien("kivo_cs", "sai", "");
    dat_bien("kivo_cs", "dung", "");
    std::vector<std::string> loi_moi;
    // Read back from the file rather than added to cap_ by hand, so the table shows what was
    // really stored.
    doc_cap(loi_moi);
    loc_cap();
    // The writer may have added the right word as a keyword: show it, unless the box
    // holds edits of the user's that are not saved yet.
    if (tk({o, "edit", "modified"}) == "0") {
      // Replaces the text and clears the flag again, since deleting and inserting count as
      // modifications.
      goi({o, "delete", "1.0", "end"});
      goi({o, "insert", "1.0", cho_o(doc_chu(tu_dien::F_TU_KHOA, loi_moi))});
      goi({o, "edit", "modified", "0"});
    }
    bao("Đã thêm", 2);
  });
  nut(th + ".xoa", "Xoá dòng chọn", "KiVoPhu", "trang", [this] { xoa_cap(); });
  goi({"pack", th + ".sai", "-side", "left"});
  goi({"pack", th + ".mui_ten", "-side", "left"});
  goi({"pack", th + ".dung", "-side", "left"});
  goi({"pack", th + ".nut", "-side", "left", "-padx", "8 0"});
  goi({"pack", th + ".xoa", "-side", "right"});

  const std::string b = p + ".cap";
  goi({"ttk::treeview", b, "-columns", "sai dung", "-show", "headings", "-selectmode", "extended", "-height", "6"});
  goi({b, "heading", "sai", "-text", "Nghe sai", "-anchor", "w"});
  goi({b, "heading", "dung", "-text", "Sửa thành", "-anchor", "w"});
  // The scroll bar and the table are packed last; the rows packed at the bottom before them keep
  // their height.
  cuon(b);
  goi({"pack", b, "-fill", "both", "-expand", "1"});
  loc_cap();
  const std::string loc = hanh_dong("trang", [this] { loc_cap(); });
  // Set last, when the table is there and filled. From here on each change to the search field
  // runs loc_cap; ve_trang takes the trace away again.
  tk({"trace", "add", "variable", "kivo_cs(tim)", "write", loc});
}

// Deletes the selected pairs from the correction file. The selection is first turned into pairs of
// text, then the file is read again, filtered and written under the lock.
void CuaSo::xoa_cap() {
  const std::string b = std::string(W_CHINH) + ".trang.cap";
  // Held by value, because indexes could shift when the file is read again. Identical pairs on
  // several lines are therefore all removed.
  std::set<std::pair<std::string, std::string>> bo;
  for (const std::string& id : tach_ds(tk({b, "selection"}))) {
    // Skips the leading "c" of the id; the bound test below drops a number that cap_ does not
    // have.
    const std::size_t n = std::size_t(std::atoi(id.c_str() + 1));
    if (n < cap_.size()) bo.insert({cap_[n].sai, cap_[n].dung});
  }
  if (bo.empty()) {
    bao("Chọn dòng cần xoá trước", 2);
    return;
  }
  {
    // Read again under the learning lock: a pair learned since the page was shown stays.
    std::lock_guard khoa(tu_dien::khoa_hoc());
    std::vector<std::string> loi;
    doc_cap(loi);
    // The text in memory has replacement characters where the file has damaged bytes, and writing
    // it back would make that loss final. Nothing is written, and the table is refreshed because
    // doc_cap has just reloaded cap_.
    if (cap_doc_loi_) {
      bao("Không xoá được: sua-tu.txt có chỗ không phải UTF-8, ghi lại sẽ mất những chỗ đó", 5);
      loc_cap();
      return;
    }
    // The rewritten file begins with the comment lines, followed by the remaining pairs in their
    // old order.
    std::vector<std::string> dong = dong_chu_thich_;
    for (const Cap& c : cap_)
      if (!bo.count({c.sai, c.dung})) dong.push_back(c.sai + " => " + c.dung);
    tu_dien::ghi_dong(noi_luu::f(tu_dien::F_SUA_TU), dong);
  }
  // Loads the file once more, so the table and its row ids match what is now on disk.
  std::vector<std::string> loi;
  doc_cap(loi);
  loc_cap();
  bao("Đã xoá", 2);
}

void CuaSo::go_tat(const std::string& p) {
  tieu_de(p, "Gõ tắt",
          "Nói đúng câu bên trái là Ki Vo dán nội dung bên phải. Mỗi dòng:  câu nói => nội dung. Bôi đen một "
          "đoạn rồi nói \u201cdịch sang tiếng Anh\u201d, \u201cviết gọn\u201d hay \u201ctóm tắt\u201d là Ki Vo "
          "sửa đoạn đó.");
  std::vector<std::string> loi;
  const std::string text = doc_chu(tu_dien::F_GO_TAT, loi);
  canh_bao(p, loi);
  const std::string o = p + ".o";
  // The action names the text box by its path; the box is created further down but exists by the
  // time anyone can click.
  nut(p + ".luu", "Lưu gõ tắt", "KiVoChinh", "trang", [this, o] {
    noi_luu::ghi_ca_file(noi_luu::f(tu_dien::F_GO_TAT), van_ban_luu(tk({o, "get", "1.0", "end-1c"})));
    bao("Đã lưu gõ tắt", 2);
  });
  // Packed ahead of the text box, which then takes the remaining height.
  goi({"pack", p + ".luu", "-side", "bottom", "-anchor", "w", "-pady", "10 0"});
  goi({"text", o, "-height", "14", "-width", "60", "-font", F_THUONG, "-wrap", "none", "-background", NEN,
       "-foreground", DAM, "-relief", "solid", "-borderwidth", "1", "-highlightthickness", "0", "-padx", "8",
       "-pady", "6", "-undo", "1"});
  // The text goes in as a single word of the command, so shortcuts containing brackets or dollar
  // signs arrive unchanged.
  goi({o, "insert", "1.0", cho_o(text)});
  goi({"pack", o, "-fill", "both", "-expand", "1"});
}

// Draws one style list per app. Apps from the history come first, then known ones up to SO_APP.
// app_vp_ and the Tcl array kivo_vp share the same index, which is how the save button links a
// choice to its app.
void CuaSo::van_phong(const std::string& p) {
  tieu_de(p, "Văn phong theo app",
          "Ki Vo viết khác nhau tuỳ nơi bạn đang gõ. Chọn kiểu cho từng app bạn đã dùng.");
  std::vector<std::string> loi;
  const Json ch = doc_ch(loi);
  std::vector<Json> ls;
  try {
    ls = lich_su::doc_lich_su(400);
  } catch (const std::exception& e) {
    loi.push_back(std::string("Không đọc được lịch sử: ") + e.what());
  }
  canh_bao(p, loi);

  std::vector<std::string> app;
  std::set<std::string> da_co;
  // From the newest record backward, so the apps used last come first. Names are lowered before
  // the duplicate test, so "Zalo.exe" and "zalo.exe" are one app.
  for (std::size_t i = ls.size(); i-- > 0;) {
    auto a = ls[i].find("app");
    if (a == ls[i].end() || !a->is_string()) continue;
    const std::string ten = thuong(a->get<std::string>());
    if (!ten.empty() && da_co.insert(ten).second) app.push_back(ten);
  }
  std::vector<std::string> quen(tinh_nang::APP_CHAT.begin(), tinh_nang::APP_CHAT.end());
  quen.insert(quen.end(), tinh_nang::APP_TRANG_TRONG.begin(), tinh_nang::APP_TRANG_TRONG.end());
  std::sort(quen.begin(), quen.end());
  // Known chat and formal apps fill the places left, in alphabetical order. With 10 apps from the
  // history, up to 4 are added.
  for (const std::string& q : quen) {
    if (app.size() >= SO_APP) break;
    if (da_co.insert(q).second) app.push_back(q);
  }
  // The history alone can bring more than 14 apps; the ones used longest ago are cut.
  if (app.size() > SO_APP) app.resize(SO_APP);

  const auto ghi_de = noi_luu::van_phong(ch);
  std::vector<std::string> nhan_kieu;
  for (const NhomVp& n : NHOM_VP) nhan_kieu.push_back(n.nhan);
  auto nhan_cua_kieu = [](const std::string& ma) {
    for (const NhomVp& n : NHOM_VP)
      if (n.ma == ma) return n.nhan;
    return NHOM_VP.back().nhan;  // other values act as `thuong`
  };

  const std::string l = p + ".luoi";
  goi({"ttk::frame", l, "-style", "KiVo.TFrame"});
  app_vp_.clear();
  for (std::size_t i = 0; i < app.size(); ++i) {
    const std::string mac_dinh = tinh_nang::phong_cach(std::string_view(app[i]), "", {});
    auto it = ghi_de.find(app[i]);
    // The user's own choice wins over the default for that app.
    const std::string dang = it != ghi_de.end() ? it->second : mac_dinh;
    // The default is kept beside the app so that saving can tell a real choice from an unchanged
    // one.
    app_vp_.push_back({app[i], mac_dinh});
    const std::string so = std::to_string(i);
    dat_bien("kivo_vp", so, nhan_cua_kieu(dang));
    // Seven apps per block, each block two grid columns wide for name and list: app 9 goes to
    // column 2, row 2.
    const int cot = int(i / 7) * 2, hang = int(i % 7);
    nhan(l + ".ten" + so, bo_exe(app[i]), "KiVo", 0);
    tk_obj({chu("ttk::combobox"), chu(l + ".kieu" + so), chu("-state"), chu("readonly"), chu("-textvariable"),
            chu("kivo_vp(" + so + ")"), chu("-values"), ds(nhan_kieu), chu("-width"), chu("18"), chu("-font"),
            chu(F_THUONG)});
    goi({"grid", l + ".ten" + so, "-row", std::to_string(hang), "-column", std::to_string(cot), "-sticky", "w",
         "-padx", "0 10", "-pady", "3"});
    goi({"grid", l + ".kieu" + so, "-row", std::to_string(hang), "-column", std::to_string(cot + 1), "-sticky", "w",
         "-padx", "0 28", "-pady", "3"});
  }
  goi({"pack", l, "-anchor", "w", "-pady", "0 14"});

  const std::string g = p + ".goi_y";
  goi({"ttk::frame", g, "-style", "KiVoThe.TFrame", "-padding", "14 10"});
  for (std::size_t i = 0; i < NHOM_VP.size(); ++i) {
    nhan(g + ".n" + std::to_string(i), NHOM_VP[i].nhan + ": " + NHOM_VP[i].mo_ta, "KiVoThe", 0);
    goi({"pack", g + ".n" + std::to_string(i), "-anchor", "w", "-pady", "1"});
  }
  goi({"pack", g, "-fill", "x", "-pady", "0 14"});

  nut(p + ".luu", "Lưu văn phong", "KiVoChinh", "trang", [this] {
    Json moi = Json::object();
    for (std::size_t i = 0; i < app_vp_.size(); ++i) {
      const std::string nhan_chon = doc_bien("kivo_vp", std::to_string(i));
      // Starts from the default, which stays if the label matches no row.
      std::string ma = app_vp_[i].second;
      for (const NhomVp& n : NHOM_VP)
        if (n.nhan == nhan_chon) ma = n.ma;
      // Only choices that differ from the default are stored, so choosing the default again
      // removes the entry.
      if (ma != app_vp_[i].second) moi[app_vp_[i].first] = ma;
    }
    noi_luu::sua_cau_hinh([&](Json& ch) { ch["van_phong"] = moi; });
    ap_dung();
    bao("Đã lưu văn phong", 2);
  });
  goi({"pack", p + ".luu", "-anchor", "w"});
}

// Draws the settings page: a grid of lists and one entry, then the tick boxes. The values sit in
// the Tcl arrays kivo_cs and kivo_hop until luu_cai_dat collects them; nothing is saved before
// that.
void CuaSo::cai_dat(const std::string& p) {
  tieu_de(p, "Cài đặt", "");
  std::vector<std::string> loi;
  const Json ch = doc_ch(loi);
  bool tu_bat = false;
  if (nn_.tu_bat) {
    try {
      // Asked from the system and not taken from the configuration, so the box shows the real
      // state. If it cannot be read, the box is unticked and the banner says why.
      tu_bat = ki_vo::co_tu_bat(*nn_.tu_bat);
    } catch (const std::exception& e) {
      loi.push_back(std::string("Không xem được tự bật: ") + e.what());
    }
  }
  canh_bao(p, loi);
  goi({p + ".tieu_de", "configure", "-padding", "0 0 0 14"});

  const std::string l = p + ".luoi";
  goi({"ttk::frame", l, "-style", "KiVo.TFrame"});
  int hang = 0;
  // Places one row of label, control and hint. The control has to exist already under the name
  // `ten`, which is why hop or the entry comes before each call.
  auto dong = [&](const std::string& ten, std::string_view nhan_d, std::string_view goi_y) {
    const std::string h = std::to_string(hang++);
    nhan(l + ".n" + ten, nhan_d, "KiVo", 0);
    goi({"grid", l + ".n" + ten, "-row", h, "-column", "0", "-sticky", "w", "-padx", "0 16", "-pady", "5"});
    goi({"grid", l + "." + ten, "-row", h, "-column", "1", "-sticky", "w", "-pady", "5"});
    if (!goi_y.empty()) {
      nhan(l + ".g" + ten, goi_y, "KiVoMo", 240);
      goi({"grid", l + ".g" + ten, "-row", h, "-column", "2", "-sticky", "w", "-padx", "16 0", "-pady", "5"});
    }
  };
  // Creates a read-only list tied to kivo_cs(`ten`).
  auto hop = [&](const std::string& ten, std::vector<std::string> gia_tri, const std::string& dang) {
    // A current value that is not among the choices, such as an unplugged microphone or a key
    // outside PHIM, is added. Saving the page then keeps it.
    if (std::find(gia_tri.begin(), gia_tri.end(), dang) == gia_tri.end()) gia_tri.push_back(dang);
    dat_bien("kivo_cs", ten, dang);
    tk_obj({chu("ttk::combobox"), chu(l + "." + ten), chu("-state"), chu("readonly"), chu("-textvariable"),
            chu("kivo_cs(" + ten + ")"), chu("-values"), ds(gia_tri), chu("-width"), chu("22"), chu("-font"),
            chu(F_THUONG)});
  };

  std::vector<std::string> nhan_p;
  for (const Dong& d : PHIM) nhan_p.push_back(d.nhan);
  hop("phim", nhan_p, nhan_phim(ch));
  dong("phim", "Phím nói", "Giữ để nói, thả ra là dán. Nhấn nhanh 1 lần = nói rảnh tay.");

  std::vector<std::string> mic = {std::string(MIC_MAC_DINH)};
  if (nn_.ds_micro)
    for (std::string& m : nn_.ds_micro()) mic.push_back(std::move(m));
  const std::string mic_dang = noi_luu::micro(ch);
  hop("micro", mic, mic_dang.empty() ? std::string(MIC_MAC_DINH) : mic_dang);
  dong("micro", "Micro", "");

  std::vector<std::string> nhan_ai;
  for (const Dong& d : CHE_DO_AI) nhan_ai.push_back(d.nhan);
  // Turned off shows row 0; a mode that is not in the table shows row 1.
  hop("ai", nhan_ai,
      noi_luu::cham_cau_bang_ai(ch) ? nhan_cua(CHE_DO_AI, noi_luu::khi_nao_dung_ai(ch), CHE_DO_AI[1].nhan)
                                    : CHE_DO_AI[0].nhan);
  dong("ai", "AI sửa câu",
       "Thêm dấu câu, xuống dòng, bỏ tiếng ừm à. Câu ngắn luôn sửa ngay trên máy cho nhanh.");

  dat_bien("kivo_cs", "dong_bo", noi_luu::thu_muc_dong_bo(ch));
  goi({"ttk::entry", l + ".dong_bo", "-textvariable", "kivo_cs(dong_bo)", "-width", "24", "-font", F_THUONG});
  dong("dong_bo", "Thư mục đồng bộ", "OneDrive / Google Drive: máy nào trỏ cùng thư mục thì từ điển giống nhau.");
  goi({"pack", l, "-anchor", "w", "-pady", "0 10"});

  struct O {
    const char* khoa;
    const char* nhan;
    bool dang;
  };
  // The keys double as names in kivo_hop and, apart from "tu_bat", as keys of the configuration. A
  // new tick box therefore also has to be added to the list in luu_cai_dat, or its state is not
  // saved.
  const O o[] = {
      {"tu_bat", "Tự bật Ki Vo khi mở máy", tu_bat},
      {"chu_chay", "Hiện chữ chảy ngay trong lúc nói", noi_luu::chu_chay(ch)},
      {"chu_chay_vao_o", "Chữ chảy thẳng vào ô đang gõ (tắt = hiện ở ô nổi trên chấm đỏ)", noi_luu::chu_chay_vao_o(ch)},
      {"am_bao", "Âm báo khi bắt đầu và kết thúc", noi_luu::am_bao(ch)},
      {"hoc_khi_anh_sua", "Tự học khi bạn sửa chữ", noi_luu::hoc_khi_anh_sua(ch)},
      {"luu_am_thanh", "Lưu file ghi âm trên máy (để kiểm lỗi nghe)", noi_luu::luu_am_thanh(ch)},
      {"dong_y_bao_loi", "Gửi báo lỗi (không gửi chữ bạn nói)", noi_luu::dong_y_bao_loi(ch).value_or(false)},
  };
  for (const O& x : o) {
    dat_bien("kivo_hop", x.khoa, x.dang ? "1" : "0");
    goi({"ttk::checkbutton", p + ".h_" + x.khoa, "-text", x.nhan, "-variable", std::string("kivo_hop(") + x.khoa + ")"});
    goi({"pack", p + ".h_" + x.khoa, "-anchor", "w", "-pady", "2"});
  }

  const std::string n = p + ".nut";
  goi({"ttk::frame", n, "-style", "KiVo.TFrame"});
  // Passes on the log-on state as it was when the page was drawn, so saving can tell whether the
  // user changed it.
  nut(n + ".luu", "Lưu cài đặt", "KiVoChinh", "trang", [this, tu_bat] { luu_cai_dat(tu_bat); });
  nut(n + ".chao", "Xem lại màn hình chào", "KiVoPhu", "trang", [this] { chao(); });
  nut(n + ".nhat_ky", "Mở nhật ký lỗi", "KiVoPhu", "trang", [this] {
    if (!nn_.mo_file) return;
    try {
      nn_.mo_file((noi_luu::DATA() / lich_su::F_NHAT_KY).string());
    } catch (const std::exception& e) {
      bao(std::string("Không mở được nhật ký: ") + e.what(), 4);
    }
  });
  goi({"pack", n + ".luu", "-side", "left", "-padx", "0 8"});
  goi({"pack", n + ".chao", "-side", "left", "-padx", "0 8"});
  goi({"pack", n + ".nhat_ky", "-side", "left"});
  goi({"pack", n, "-anchor", "w", "-pady", "14 0"});

  std::string thiet_bi = nn_.thiet_bi ? nn_.thiet_bi() : "";
  // Any answer other than the two device names, an empty one included, is shown as still loading.
  if (thiet_bi != "GPU" && thiet_bi != "CPU") thiet_bi = "đang nạp";
  nhan(p + ".cuoi",
       "Phiên bản " + nn_.phien_ban + " · nghe bằng " + thiet_bi + " · mô hình " +
           noi_luu::mo_hinh(ch).value_or("chưa đặt"),
       "KiVoMo", 0);
  goi({"pack", p + ".cuoi", "-side", "bottom", "-anchor", "w"});
}

// Saves the settings page. All configuration keys go through one call to sua_cau_hinh; if that
// throws, the log-on switch is not touched, the page is not redrawn and Lenh::goi reports the
// error.
void CuaSo::luu_cai_dat(bool tu_bat_cu) {
  // A label missing from the table is itself the raw setting, as nhan_phim showed it, so it is
  // stored back unchanged.
  const std::string phim = ma_cua(PHIM, doc_bien("kivo_cs", "phim"), doc_bien("kivo_cs", "phim"));
  const std::string mic = doc_bien("kivo_cs", "micro");
  const std::string che_do = ma_cua(CHE_DO_AI, doc_bien("kivo_cs", "ai"), "cau_dai");
  const std::string dong_bo = cat(doc_bien("kivo_cs", "dong_bo"));
  auto hop = [this](const char* k) { return doc_bien("kivo_hop", k) == "1"; };
  noi_luu::sua_cau_hinh([&](Json& ch) {
    ch["phim_tat"] = phim;
    ch["micro"] = mic == MIC_MAC_DINH ? std::string() : mic;
    ch["cham_cau_bang_ai"] = che_do != "tat";
    // Turning the AI off leaves the earlier mode in place, so the configuration still holds it.
    if (che_do != "tat") ch["khi_nao_dung_ai"] = che_do;
    ch["thu_muc_dong_bo"] = dong_bo;
    // Each of these is written as true or false, so an unanswered "dong_y_bao_loi" becomes a
    // definite answer with the first save.
    for (const char* k : {"chu_chay", "chu_chay_vao_o", "am_bao", "hoc_khi_anh_sua", "luu_am_thanh", "dong_y_bao_loi"})
      ch[k] = hop(k);
  });
  std::string loi_tu_bat;
  const bool tu_bat = hop("tu_bat");
  // The system is touched only when the box has changed since the page was drawn.
  if (nn_.tu_bat && tu_bat != tu_bat_cu) {
    try {
      ki_vo::dat_tu_bat(*nn_.tu_bat, tu_bat);
    } catch (const std::exception& e) {
      // Cut to 30 code points so that the message fits the bar; the log gets the whole text.
      loi_tu_bat = first_cp(e.what(), 30);
      log::warning(std::string("Không đổi được tự bật: ") + e.what());
    }
  }
  ap_dung();
  // A failure to switch starting at log-on is what the user must see; the settings
  // themselves were saved either way.
  if (!loi_tu_bat.empty()) bao("Chưa đổi được tự bật: " + loi_tu_bat, 4);
  else bao("Đã lưu cài đặt", 2);
  // Shows the stored values and reads the log-on state again, which gives the new save button a
  // fresh state to compare with. It also drops the action now running, which goes on as the copy
  // held by Lenh::goi.
  ve_trang();
}

}  // namespace kivo::cua_so
