// The controller's side of the tray icon: its picture, its menu and the menu's actions.
#include "controller/khay.hpp"

#include <tcl.h>

#include <exception>

#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "recognition/tang_toc.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

platform::TrayImage hinh_khay_mac_dinh() {
  platform::TrayImage hinh;
  hinh.width = hinh.height = CO_KHAY;
  hinh.rgba.assign(std::size_t(CO_KHAY) * CO_KHAY * 4, 0);
  // The ellipse of the box (2, 2)–(62, 62), both ends included: centre 32, radius 30.5.
  for (int y = 0; y < CO_KHAY; ++y)
    for (int x = 0; x < CO_KHAY; ++x) {
      const double dx = x - 32, dy = y - 32;
      if (dx * dx + dy * dy > 30.5 * 30.5) continue;
      std::uint8_t* p = &hinh.rgba[(std::size_t(y) * CO_KHAY + x) * 4];
      p[0] = p[1] = p[2] = 17;
      p[3] = 255;
    }
  return hinh;
}

platform::TrayImage hinh_khay(const std::filesystem::path& goc) {
  try {
    return platform::read_image(goc / F_BIEU_TUONG, CO_KHAY, CO_KHAY);
  } catch (const std::exception&) {
    return hinh_khay_mac_dinh();
  }
}

// The Tk windows (dialogs, fallback windows) carry the program's icon: every size of it
// that the program folder holds, so the window manager picks the one it needs.
void dat_bieu_tuong_tk(Tcl_Interp* interp, const std::filesystem::path& goc) {
  Tcl_Obj* lenh = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(lenh);
  for (const char* s : {"wm", "iconphoto", ".", "-default"}) Tcl_ListObjAppendElement(interp, lenh, Tcl_NewStringObj(s, -1));
  int so = 0;
  for (int co : {16, 32, 48, 64, 128, 256}) {
    const std::string n = std::to_string(co);
    const std::filesystem::path f = goc / "icons" / "hicolor" / (n + "x" + n) / "apps" / F_BIEU_TUONG;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(f, ec)) continue;
    Tcl_Obj* tao[] = {Tcl_NewStringObj("image", -1), Tcl_NewStringObj("create", -1), Tcl_NewStringObj("photo", -1),
                      Tcl_NewStringObj(("kivo_bieu_tuong_" + n).c_str(), -1), Tcl_NewStringObj("-file", -1),
                      Tcl_NewStringObj(f.c_str(), -1)};
    for (Tcl_Obj* o : tao) Tcl_IncrRefCount(o);
    const int kq = Tcl_EvalObjv(interp, 6, tao, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : tao) Tcl_DecrRefCount(o);
    if (kq != TCL_OK) continue;
    Tcl_ListObjAppendElement(interp, lenh, Tcl_NewStringObj(("kivo_bieu_tuong_" + n).c_str(), -1));
    ++so;
  }
  if (so) Tcl_EvalObjEx(interp, lenh, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(lenh);
}

std::filesystem::path KiVo::_goc() const { return nen_.goc.empty() ? noi_luu::GOC() : nen_.goc; }

std::vector<platform::TrayItem> KiVo::_menu_khay() {
  using platform::TrayItem;
  const auto nhan = [](const char* key) { return [key] { return ngon_ngu::t(key); }; };
  std::vector<TrayItem> menu;
  // 1. The default item, run by a click on the icon.
  menu.push_back({nhan("tray.open"), [this] { root->post([this] { mo_cai_dat(); }); }, true, {}, {}, false});
  // 2.
  menu.push_back({nhan("tray.fix_last"),
                  [this] {
                    root->post([this] {
                      if (mo_sua_lan_truoc) mo_sua_lan_truoc();
                      else sua_lan_truoc();
                    });
                  },
                  false, {}, {}, false});
  // 3. Only while a downloaded and verified update waits; its label carries the version.
  menu.push_back({[this] {
                    const auto co = co_cap_nhat();
                    if (!co) return std::string();
                    return ngon_ngu::t("tray.update", {{"v", co->tin.value("phien_ban", std::string())}});
                  },
                  [this] { _cap_nhat_ngay(); }, false, {}, [this] { return co_cap_nhat().has_value(); }, false});
  // 4.
  menu.push_back({nhan("tray.speedup"), [this] { _tai_tang_toc(); }, false, {}, [this] { return can_tang_toc.load(); },
                  false});
  // 5. The mark shows readiness (a key and the setting on), not the setting alone.
  menu.push_back({nhan("tray.ai_long"), [this] { bat_tat(); }, false,
                  [this] {
                    auto c = cham();
                    return c && c->san_sang();
                  },
                  {}, false});
  // 6.
  menu.push_back({nhan("tray.reload_key"), [this] { nap_lai_khoa(); }, false, {}, {}, false});
  // 7. Nothing before the first take has written the history.
  menu.push_back({nhan("tray.history"), [this] { _mo(noi_luu::DATA() / lich_su::F_LICH_SU); }, false, {}, {}, false});
  // 8.
  menu.push_back({nhan("tray.welcome"), [this] { root->post([this] { mo_chao(); }); }, false, {}, {}, false});
  menu.push_back({{}, {}, false, {}, {}, true});
  // 9.
  menu.push_back({nhan("tray.quit"), [this] { thoat(); }, false, {}, {}, false});
  return menu;
}

void KiVo::_cai_tray() {
  platform::TrayIcon icon;
  icon.id = TEN_KHAY;
  icon.image = hinh_khay(_goc());
  icon.title = ngon_ngu::t(bo_nghe() ? "tray.ready" : "tray.loading");
  icon.menu = _menu_khay();
  try {
    platform::Tray& t = nen().tray();
    t.show(std::move(icon));
    tray = &t;
  } catch (const std::exception& e) {
    // Dictation needs no tray: the listener goes on without one.
    log::warning(std::string("Không hiện được biểu tượng khay: ") + e.what());
  }
}

void KiVo::cap_nhat_tray() {
  platform::Tray* t = tray.load();
  if (!t) return;
  t->set_title(ngon_ngu::t(bo_nghe() ? "tray.ready" : "tray.loading"));
  t->rebuild();
}

void KiVo::_dung_tray() {
  if (platform::Tray* t = tray.exchange(nullptr)) t->stop();
}

// The file is written before the settings in force change, so a failed write changes
// nothing; the configuration watch then finds the values it holds already and applies
// nothing.
void KiVo::bat_tat() {
  json::Json moi = ch();
  moi["cham_cau_bang_ai"] = !noi_luu::cham_cau_bang_ai(moi);
  noi_luu::ghi_cau_hinh(moi);
  auto ch_moi = std::make_shared<const json::Json>(std::move(moi));
  _dat_ch(ch_moi);
  if (auto c = cham()) c->dat_ch(*ch_moi);
}

void KiVo::nap_lai_khoa() {
  auto moi = std::make_shared<bo_cham_cau::BoChamCau>(ch());
  const bool san_sang = moi->san_sang();
  {
    std::lock_guard lock(khoa_ch_);
    cham_ = std::move(moi);
  }
  post_notice(*root, *this, ngon_ngu::t(san_sang ? "toast.ac_on" : "toast.ac_no_key"), 2.5);
}

void KiVo::_mo(const std::filesystem::path& duong_dan) {
  std::error_code ec;
  if (!std::filesystem::exists(duong_dan, ec)) return;
  nen().shell().open(duong_dan.string());
}

void KiVo::_tai_tang_toc() {
  _bat_viec_ngan("tang-toc", [this] {
    try {
      tang_toc::tai_goi([this](const std::string& chu) { post_notice(*root, *this, chu, 8.0); },
                        {noi_luu::dia_chi_pypi(ch())});
      can_tang_toc = false;
      cap_nhat_tray();
    } catch (const std::exception&) {
      log::error("Tải gói tăng tốc lỗi", std::current_exception());
      post_notice(*root, *this, ngon_ngu::t("speed.failed"), 6.0);
    }
  });
}

}  // namespace kivo::ki_vo
