#include "launcher/vai_tro_dai.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/files.hpp"
#include "controller/dieu_khien.hpp"
#include "launcher/mot_ban.hpp"
#include "platform/platform.hpp"
#include "services/am_luong.hpp"
#include "storage/noi_luu.hpp"
#include "ui/api.hpp"
#include "ui/giao_dien.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::kivo {

namespace fs = std::filesystem;

const std::string_view GHI_CHU_BAN_NAY = "";

namespace {

// The listener: the controller KiVo, built on this, the process's first thread, where its
// main loop runs. chay() does not return: when the main loop ends, the process ends at
// once with code 0, without waiting for background threads. An error that escapes
// construction (an unreadable configuration, no display for the windows) reaches the
// caller, which logs it and ends with a non-zero code for the supervisor to restart.
int chay_ki_vo() {
  ki_vo::NenKiVo nen;
  nen.phuc_hoi_am_luong = [] { am_luong::phuc_hoi_khi_mo(); };
  ki_vo::KiVo kivo(std::move(nen));
  kivo.chay();
  return 0;
}

// The bridge the window offers its page: the operations of Api on this session's
// platform, with the window's own folder dialog.
std::function<giao_dien::CauNoi(giao_dien::CuaSo&)> cau_noi_cua_so() {
  return [](giao_dien::CuaSo& cua_so) {
    giao_dien::PhuTro phu_tro;
    phu_tro.nen = &platform::current();
    phu_tro.chon_thu_muc = [&cua_so]() -> std::vector<std::string> {
      const fs::path chon = cua_so.chon_thu_muc(ngon_ngu::APP_NAME);
      if (chon.empty()) return {};
      return {path_to_utf8(chon)};
    };
    auto api = std::make_shared<giao_dien::Api>(std::move(phu_tro));
    return giao_dien::CauNoi{[api](std::string_view ten, const json::Json& d) { return api->goi(ten, d); },
                             giao_dien::Api::ten_cac_thao_tac(), [api] { api->goi("tat_mic", json::Json::array()); }};
  };
}

// The window role (--cua-so page): prepares the data folders, works in the program
// folder, and runs the window until it is closed; 3 when the web view is missing.
int chay_cua_so(const Lenh& lenh) {
  const std::function<giao_dien::CauNoi(giao_dien::CuaSo&)> tao_cau = cau_noi_cua_so();
  try {
    noi_luu::chuan_bi();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 1;
  }
  std::error_code ec;
  fs::current_path(noi_luu::GOC(), ec);
  return giao_dien::mo(lenh.trang, tao_cau, {noi_luu::GOC(), noi_luu::DATA(), {}});
}

}  // namespace

int chay_vai_tro_dai(Lenh& lenh) {
  switch (lenh.vai_tro) {
    case VaiTro::loi_tat:
    case VaiTro::nen:
      // Both end with 0 whatever happens: what went wrong is on standard error.
      try {
        const MoiTruong mt = moi_truong_that();
        if (lenh.vai_tro == VaiTro::nen) return giu_nhip(mt);
        mo_tu_loi_tat(mt);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo: %s\n", e.what());
      }
      return 0;
    case VaiTro::cua_so: {
      // As the listener, the window role ends here and now: the web view's threads are
      // not torn down under the process's static objects.
      const int ma = chay_cua_so(lenh);
      std::fflush(nullptr);
      std::_Exit(ma);
    }
    case VaiTro::chay: {
      const int ma = ki_vo::chay_nguoi_nghe([&] { khoi_dau_chung(lenh); }, chay_ki_vo);
      // The listener ends here and now: its background threads (watches, worker, model
      // loading) are not waited for, and nothing they may still use is torn down under
      // them. Every log record is on disk already (each is written whole when logged).
      std::fflush(nullptr);
      std::_Exit(ma);
    }
    default:
      return 0;
  }
}

}  // namespace kivo::kivo
