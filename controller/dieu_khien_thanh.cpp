// The controller's side of the floating bar: notices, the bar's states asked for by the
// take, and the redraw loop that animates it and ends a take that runs too long.
#include <chrono>
#include <cmath>

#include "controller/dieu_khien.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::ki_vo {

void KiVo::bao(const std::string& chu, double giay) {
  const auto den = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(giay));
  {
    std::lock_guard lock(khoa_ch_);
    thong_bao_ = ThongBao{chu, den};
  }
  if (!thanh) return;
  thanh->doi_rong(thanh->rong_bao(chu));
  thanh->ve(TrangThai::bao, 0.0, chu);
  const auto ms = std::chrono::milliseconds(static_cast<long long>(std::floor(std::max(giay, 0.0) * 1000)));
  root->post_after(ms, [this] { _het_bao(); });
}

std::optional<ThongBao> KiVo::thong_bao() const {
  std::lock_guard lock(khoa_ch_);
  return thong_bao_;
}

// Which notice shows is not checked: an earlier notice's expiry also ends a later one.
void KiVo::_het_bao() {
  if (thanh && thanh->trang_thai() == TrangThai::bao) thanh->ve(TrangThai::nghi);
}

void KiVo::ve_thanh(TrangThai trang_thai) {
  root->post([this, trang_thai] {
    if (thanh) thanh->ve(trang_thai, trang_thai == TrangThai::nghe ? muc.load(std::memory_order_relaxed) : 0.0);
    _danh_thuc_ve();
  });
}

void KiVo::_danh_thuc_ve() {
  if (!vong_ve_chay_.exchange(true)) root->post([this] { _vong_ve(); });
}

void KiVo::_vong_ve() {
  if (dang_ghi.load()) {
    if (thanh) thanh->ve(TrangThai::nghe, muc.load(std::memory_order_relaxed));
    double gioi_han;
    {
      std::lock_guard lock(khoa_ch_);
      gioi_han = noi_luu::toi_da_giay_moi_lan(*ch_);
    }
    if (_bay_gio() - t_bat_dau.load() > gioi_han && dung_qua_dai) dung_qua_dai();  // the take's own clock
  } else if (thanh && thanh->trang_thai() == TrangThai::xu_ly) {
    thanh->ve(TrangThai::xu_ly);
  } else {
    // Nothing moves on the bar: no tick until a take wakes the loop. A take that began
    // while this tick looked keeps the loop going, whoever gets the flag.
    vong_ve_chay_.store(false);
    if (!dang_ghi.load() || vong_ve_chay_.exchange(true)) return;
  }
  root->post_after(std::chrono::milliseconds(50), [this] { _vong_ve(); });
}

}  // namespace kivo::ki_vo
