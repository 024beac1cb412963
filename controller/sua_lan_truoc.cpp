#include "controller/sua_lan_truoc.hpp"

#include <tcl.h>

#include <stdexcept>
#include <string_view>

#include "common/log.hpp"

namespace kivo::ki_vo {

namespace {

// Tcl keeps its strings in its own form of UTF-8; these convert ours to it and back.
Tcl_Obj* chu_tcl(std::string_view utf8) {
  Tcl_Encoding ma = Tcl_GetEncoding(nullptr, "utf-8");
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(ma, utf8.data(), int(utf8.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  Tcl_FreeEncoding(ma);
  return obj;
}

std::string utf8_cua(Tcl_Obj* obj) {
  Tcl_Encoding ma = Tcl_GetEncoding(nullptr, "utf-8");
  int dai = 0;
  const char* s = Tcl_GetStringFromObj(obj, &dai);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(ma, s, dai, &ds);
  std::string ra(Tcl_DStringValue(&ds), std::size_t(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  Tcl_FreeEncoding(ma);
  return ra;
}

std::string cat_trang(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1);
}

using KhiLuu = std::function<void(const std::string&)>;

// The save button's command: the box's text is its one argument, passed as a value (a
// command substitution), so no text typed by the user is ever evaluated.
int luu(ClientData du_lieu, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "chu");
    return TCL_ERROR;
  }
  const std::string moi = cat_trang(utf8_cua(objv[1]));
  // The callback goes with the window: a copy keeps it alive while it runs.
  const KhiLuu khi_luu = *static_cast<KhiLuu*>(du_lieu);
  try {
    khi_luu(moi);
  } catch (const std::exception&) {
    log::error("Lưu sửa lần trước lỗi", std::current_exception());
  }
  Tcl_EvalEx(interp, (std::string("destroy ") + CUA_SO_SUA).c_str(), -1, TCL_EVAL_GLOBAL);
  return TCL_OK;
}

void bo_khi_luu(ClientData du_lieu) { delete static_cast<KhiLuu*>(du_lieu); }

// The texts reach the script as variables, never as part of its source.
constexpr const char* MO = R"tcl(
set w .kivo_sua
toplevel $w
wm title $w $::kivo_sua(tieu_de)
wm attributes $w -topmost 1
label $w.goi_y -text $::kivo_sua(goi_y) -font {{Segoe UI} 10} -anchor w -justify left
pack $w.goi_y -side top -fill x -padx 12 -pady {12 4}
text $w.chu -width 70 -height 8 -font {{Segoe UI} 11} -wrap word -undo 1
pack $w.chu -side top -fill both -expand 1 -padx 12 -pady 4
$w.chu insert 1.0 $::kivo_sua(chu)
$w.chu edit reset
button $w.luu -text $::kivo_sua(nut) -width 12 -command {::kivo_sua_luu [.kivo_sua.chu get 1.0 {end -1c}]}
pack $w.luu -side top -pady {4 12}
unset ::kivo_sua
)tcl";

constexpr const char* NANG = R"tcl(
set w .kivo_sua
wm deiconify $w
raise $w
focus -force $w.chu
)tcl";

}  // namespace

void mo_cua_so_sua(Tcl_Interp* interp, const ChuCuaSoSua& chu_cua_so, const std::string& chu, KhiLuu khi_luu) {
  if (Tcl_EvalEx(interp, "winfo exists .kivo_sua", -1, TCL_EVAL_GLOBAL) != TCL_OK)
    throw std::runtime_error(std::string("Tk: ") + Tcl_GetStringResult(interp));
  const bool da_mo = std::string_view(Tcl_GetStringResult(interp)) == "1";
  if (!da_mo) {
    const std::pair<const char*, std::string_view> bien[] = {
        {"tieu_de", chu_cua_so.tieu_de}, {"goi_y", chu_cua_so.goi_y}, {"nut", chu_cua_so.nut_luu}, {"chu", chu}};
    for (const auto& [ten, gia_tri] : bien) Tcl_SetVar2Ex(interp, "::kivo_sua", ten, chu_tcl(gia_tri), TCL_GLOBAL_ONLY);
    Tcl_CreateObjCommand(interp, "::kivo_sua_luu", luu, new KhiLuu(std::move(khi_luu)), bo_khi_luu);
    if (Tcl_EvalEx(interp, MO, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
      const std::string loi = Tcl_GetStringResult(interp);
      Tcl_EvalEx(interp, "catch {destroy .kivo_sua}; catch {unset ::kivo_sua}", -1, TCL_EVAL_GLOBAL);
      throw std::runtime_error("Tk: " + loi);
    }
  }
  if (Tcl_EvalEx(interp, NANG, -1, TCL_EVAL_GLOBAL) != TCL_OK)
    throw std::runtime_error(std::string("Tk: ") + Tcl_GetStringResult(interp));
}

}  // namespace kivo::ki_vo
