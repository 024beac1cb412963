// A take's start and end: the take record, the audio collected while it records, the
// takes dropped for being too short or silent, and the queue to the worker.
#include <exception>

#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "services/am_luong.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

std::vector<std::string> Phien::phan() const {
  std::lock_guard lock(khoa);
  return phan_;
}
std::optional<std::string> Phien::lang() const {
  std::lock_guard lock(khoa);
  return lang_;
}
std::string Phien::da_go() const {
  std::lock_guard lock(khoa);
  return da_go_;
}
void Phien::dat_da_go(std::string chu) {
  std::lock_guard lock(khoa);
  da_go_ = std::move(chu);
}
std::string Phien::lay_da_go() {
  std::lock_guard lock(khoa);
  return std::exchange(da_go_, std::string());
}

double KiVo::_bay_gio() const {
  if (nen_.dong_ho) return nen_.dong_ho();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The keyboard thread must not wait for a reopening microphone: a stream being reopened
// counts as none.
bool KiVo::_co_mic_ngay() {
  std::unique_lock lock(khoa_mic, std::try_to_lock);
  return lock.owns_lock() && stream && stream->active();
}

void KiVo::_bao_sau(std::string chu, double giay) { post_notice(*root, *this, std::move(chu), giay); }

void KiVo::_hien_xu_ly() {
  ve_thanh(TrangThai::xu_ly);
  if (khi_xu_ly) root->post(khi_xu_ly);
}

void KiVo::_hien_nghi() {
  ve_thanh(TrangThai::nghi);
  if (khi_nghi) root->post(khi_nghi);
}

void KiVo::dat_bo_nghe(std::shared_ptr<bo_nghe::BoNghe> bo) {
  std::lock_guard lock(khoa_ch_);
  bo_nghe_ = std::move(bo);
}

std::shared_ptr<Phien> KiVo::phien() const {
  std::lock_guard lock(khoa_phien_);
  return phien_;
}

void KiVo::bat_dau() {
  lan_nay_ranh_tay = false;
  if (dang_ghi.load()) return;
  if (!bo_nghe()) {
    // The preparation text comes from a file: read on the main loop, not here.
    root->post([this] { bao(tai_mo_hinh::_chu_dang_chuan_bi(noi_luu::f(tai_mo_hinh::F_TRANG_THAI)), 3); });
    return;
  }
  if (!_co_mic_ngay()) {
    log::warning(std::string(lich_su::TT_LOI_MICRO_LUC_BAM));
    _bao_sau(ngon_ngu::t("toast.mic"), 5);
    return;
  }
  const json::Json c = ch();
  _mo_khung();
  huy = false;
  auto p = std::make_shared<Phien>();
  // The window, its program and title are asked of the desktop on a short thread: the
  // keyboard thread never waits for the display server.
  auto hua = std::make_shared<std::promise<Phien::Dich>>();
  p->dich = hua->get_future().share();
  {
    std::lock_guard lock(khoa_phien_);
    phien_ = p;
  }
  t_bat_dau = _bay_gio();
  dang_ghi = true;
  ve_thanh(TrangThai::nghe);
  if (noi_luu::am_bao(c)) keu("bat");
  if (noi_luu::giam_nhac(c)) {
    try {
      am_luong::bat(noi_luu::muc_nhac_khi_noi(c));
    } catch (const std::exception&) {
    }
  }
  platform::Platform* may = &nen();
  const auto ghi_de = noi_luu::van_phong(c);
  _bat_viec_ngan("dich", [hua, may, ghi_de] {
    Phien::Dich d;
    try {
      d.app = delivery::app_dang_mo();
      d.tieu_de = delivery::tieu_de_cua_so();
      d.hwnd = may->desktop().foreground_window();
    } catch (const std::exception&) {
    }
    try {
      d.kieu = tinh_nang::phong_cach(d.app, d.tieu_de, ghi_de);
    } catch (const std::exception&) {
      d.kieu = tinh_nang::KIEU_THUONG;
    }
    hua->set_value(std::move(d));
  });
  // 8-9. The pause-by-pause writer, and on the GPU the live-text thread.
  _bat_luong_phien(p, c);
}

void KiVo::dung() {
  // Only one caller ends a take (the hook and the bar's length limit may meet here).
  if (!dang_ghi.exchange(false)) return;
  try {
    am_luong::tat();
  } catch (const std::exception&) {
  }
  lan_nay_ranh_tay = ranh_tay.exchange(false);
  const bool bi_huy = huy.load();
  if (noi_luu::am_bao(ch()) && !bi_huy) keu("tat");
  const double dai = _bay_gio() - t_bat_dau.load();
  std::shared_ptr<Phien> p = phien();
  if (!p) return;
  if (bi_huy || khung.so_khoi() == 0) {
    _xoa_nhap(p);
    _hien_nghi();
    return;
  }
  std::vector<float> am = khung.noi();
  // Silence is judged on the take's own audio, not on the blocks from before the press.
  const std::size_t truoc = std::min(am.size(), mau_truoc_.load(std::memory_order_acquire));
  if (dai < 0.4 || muc_am(std::span<const float>(am).subspan(truoc)) < 0.002f) {
    _xoa_nhap(p);
    if (dai >= 0.4) _bao_sau(ngon_ngu::t("toast.heard_nothing"), 3.5);
    else _hien_nghi();
    return;
  }
  _hien_xu_ly();
  // The application and title come with the record's target; the worker reads them there.
  ViecNghe v{std::move(am), {}, {}, lan_nay_ranh_tay.load(), std::move(p)};
  std::lock_guard lock(khoa_luong_);
  viec_.push_back(std::move(v));
  dung_.notify_all();
}

void KiVo::_xoa_nhap(const std::shared_ptr<Phien>& p) {
  if (!p || p->da_go().empty()) return;
  platform::Platform* may = &nen();
  _bat_viec_ngan("xoa-nhap", [this, p, may] {
    // Backspaces under a Ctrl of the combination still held would delete whole words.
    _cho_tha_phim(noi_luu::phim_tat(ch()));
    std::lock_guard lock(khoa_go);
    const std::string nhap = p->lay_da_go();
    try {
      if (!nhap.empty() && may->desktop().foreground_window() == p->lay_dich().hwnd)
        delivery::go_vao_o(nhap, "", {}, true);
    } catch (const std::exception& e) {
      log::warning(std::string("Không xoá được chữ nháp: ") + e.what());
    }
  });
}

}  // namespace kivo::ki_vo
