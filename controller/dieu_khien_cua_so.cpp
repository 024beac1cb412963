// The controller's fallback windows: the welcome wizard and the main window, drawn by Tk
// inside the listener when the settings window process cannot start.
#include "controller/dieu_khien.hpp"

#include <filesystem>

#include "common/log.hpp"
#include "controller/ki_vo.hpp"
#include "storage/noi_luu.hpp"
#include "ui/cua_so.hpp"

namespace kivo::ki_vo {

// The fallback windows, inside this process: the welcome steps for "chao", the main
// window on its home page for any other page. Only Tk's loop can show them.
void KiVo::_mo_cua_so_cu(const std::string& trang) {
  auto* tk = dynamic_cast<VongLapTk*>(root.get());
  if (!tk) return;
  try {
    if (!cua_so_) {
      cua_so::NguoiNghe nn;
      nn.bao = [this](const std::string& chu, double giay) { bao(chu, giay); };
      nn.ap_dung_cai_dat = [this] { ap_dung_cai_dat(); };
      nn.muc_nen = [this] { return muc_nen.load(); };
      nn.ds_micro = [this] { return ds_micro(); };
      nn.thiet_bi = [this] {
        auto bo = bo_nghe();
        return bo ? bo->thiet_bi() : std::string();
      };
      nn.co_khoa = [] { return noi_luu::doc_khoa().has_value(); };
      nn.mo_file = [this](const std::string& duong_dan) { nen().shell().open(duong_dan); };
      try {
        nn.tu_bat = &nen().autostart();
      } catch (const std::exception& e) {
        log::warning(std::string("Không có tự bật khi mở máy: ") + e.what());
      }
      nn.phien_ban = std::string(PHIEN_BAN);
      for (const char* ten : {"ki-vo.png", "ki-vo.ico"})
        if (std::filesystem::exists(noi_luu::GOC() / ten)) {
          nn.bieu_tuong = (noi_luu::GOC() / ten).string();
          break;
        }
      cua_so_ = std::make_unique<cua_so::CuaSo>(tk->interp(), std::move(nn));
    }
    if (trang == "chao") cua_so_->chao();
    else cua_so_->mo("trang_chu");
  } catch (const std::exception& e) {
    log::error(std::string("Không mở được cửa sổ cũ: ") + e.what());
  }
}

}  // namespace kivo::ki_vo
