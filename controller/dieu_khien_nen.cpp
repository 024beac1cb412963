// The controller's background jobs: the configuration watch, the dictionary sync, the
// learning from assistant replies, and model loading.
#include <algorithm>
#include <exception>

#include "common/files.hpp"
#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "learning/hoc_tu_tra_loi.hpp"
#include "services/dong_bo.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

// Same keys with equal values, in any order (the ordered JSON type compares members in
// order, so both sides go through the unordered one).
bool cung_gia_tri(const json::Json& a, const json::Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

// The settings window is another process: its saves reach the listener only through the
// file. Comparing the file's text costs nothing while nothing changes; the parsed values
// are compared with the settings in force, so the listener's own writes made from them
// (and saves that only change spacing or order) apply nothing.
void KiVo::_canh_cau_hinh() {
  const std::filesystem::path file = noi_luu::f(noi_luu::F_CAU_HINH);
  auto cho = [this] {
    return nen_.cho_cau_hinh ? nen_.cho_cau_hinh(nen_.chu_ky_cau_hinh) : _ngu(nen_.chu_ky_cau_hinh);
  };
  std::optional<std::string> moc;
  do {
    std::string chu;
    try {
      chu = read_file(file);
    } catch (const std::exception&) {
      continue;  // this reading is skipped
    }
    if (!moc) {
      moc = std::move(chu);
      continue;
    }
    if (chu == *moc) continue;
    moc = std::move(chu);
    // A window that writes several times in a row is done by then.
    if (!cho()) return;
    json::Json moi;
    try {
      moi = noi_luu::doc_cau_hinh();
    } catch (const std::exception&) {
      continue;  // ignored until the text changes again
    }
    if (cung_gia_tri(moi, ch())) continue;
    log::info("Cấu hình đổi từ cửa sổ, áp dụng lại");
    root->post([this] { ap_dung_cai_dat(); });
  } while (cho());
}

void KiVo::_dong_bo_dinh_ky() {
  do {
    dong_bo::chay_mot_lan(noi_luu::thu_muc_dong_bo(ch()));
  } while (_ngu(nen_.chu_ky_dong_bo));
}

void KiVo::_hoc_tra_loi_dinh_ky() {
  if (!_ngu(nen_.cho_hoc_tra_loi)) return;
  do {
    if (noi_luu::hoc_tu_tra_loi(ch())) {
      try {
        const auto [so, hoc] = hoc_tu_tra_loi::chay(40, true, 48.0);
        if (!hoc.empty()) {
          std::string w;
          for (std::size_t i = 0; i < hoc.size() && i < 3; ++i) w += (i ? ", " : "") + hoc[i].second;
          post_notice(*root, *this, ngon_ngu::t("toast.learned_ai", {{"w", w}}), 3.0);
        }
      } catch (const std::exception& e) {
        log::warning(std::string("Học từ trả lời AI lỗi: ") + e.what());
      }
    }
    // At least a minute between runs: a setting of 0 would start the assistant's command
    // over and over.
  } while (_ngu(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(noi_luu::hoc_tu_tra_loi_phut(ch()), 1.0) * nen_.phut)));
}

void KiVo::_nap_mo_hinh() {
  std::unique_ptr<tai_mo_hinh::TaiMoHinh> tai =
      nen_.tao_tai ? nen_.tao_tai(ch())
                   : std::make_unique<tai_mo_hinh::TaiMoHinh>(tai_mo_hinh::tai_mo_hinh_nguoi_dung(ch()));
  tai_mo_hinh::ViecNap viec(*root, *this);
  viec.ch = [this] { return ch(); };
  // The keyword miner comes with the learning jobs; until then the loader goes without it.
  viec.ten_phim = [this] { return ten_phim(ch()); };
  viec.hien_tang_toc = [this] { can_tang_toc = true; };
  auto dung = nen_.dung_bo_nghe;
  if (!dung)
    dung = [](const json::Json& c, bo_nghe::ChuanBi chuan_bi) {
      return std::make_unique<bo_nghe::BoNghe>(c, std::move(chuan_bi));
    };
  // Whether the models had to be fetched in this start: the ready notice tells them apart.
  viec.dung = [this, dung, &tai](const json::Json& c, bo_nghe::ChuanBi chuan_bi) {
    return dung(c, [this, chuan_bi, &tai](const std::vector<std::string>& ten_ds) {
      bool du_ca = true;
      for (const std::string& ten : ten_ds) du_ca = du_ca && tai->co_san(ten).has_value();
      auto ban_do = chuan_bi(ten_ds);
      if (!du_ca) da_tai_mo_hinh = true;
      return ban_do;
    });
  };
  viec.ngu = [this](std::chrono::milliseconds span) { _ngu(span); };
  viec.dung_lai = [this] {
    std::lock_guard lock(khoa_luong_);
    return dang_dung_;
  };
  std::shared_ptr<bo_nghe::BoNghe> bo = tai_mo_hinh::_nap_mo_hinh(viec, *tai);
  if (!bo) return;
  std::lock_guard lock(khoa_ch_);
  bo_nghe_ = std::move(bo);
}

}  // namespace kivo::ki_vo
