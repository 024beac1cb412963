// The processing worker: each finished take in turn is recognised, shaped into text and
// delivered into the field it was aimed at; then the last take is recorded, the history
// line written and the last notice shown.
//
// The early results of live text (pieces, prediction, early AI and the AI correction
// after delivery) come from dieu_khien_dan.cpp, the learning started after delivery from
// dieu_khien_hoc.cpp, and the after-the-fact commands that read the last-take record are
// in dieu_khien_lenh.cpp.
#include <cmath>
#include <exception>
#include <sstream>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/ki_vo.hpp"
#include "delivery/clipboard.hpp"
#include "delivery/typing.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

using Dong = std::chrono::steady_clock;

double giay_tu(Dong::time_point t) { return std::chrono::duration<double>(Dong::now() - t).count(); }

std::string cat_trang(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// The first `n` characters (code points) of a UTF-8 text.
std::string dau(const std::string& s, std::size_t n) {
  std::size_t i = 0, dem = 0;
  while (i < s.size() && dem < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++dem;
  }
  return s.substr(0, i);
}

std::size_t so_chu(const std::string& s) {
  std::size_t dem = 0;
  for (unsigned char c : s) dem += (c & 0xC0) != 0x80;
  return dem;
}

}  // namespace

json::Json KiVo::lan_truoc() const {
  std::lock_guard lock(khoa_phien_);
  return lan_truoc_;
}

void KiVo::_tho() {
  while (true) {
    ViecNghe v;
    {
      std::unique_lock lock(khoa_luong_);
      dung_.wait(lock, [this] { return dang_dung_ || !viec_.empty(); });
      if (dang_dung_) return;
      v = std::move(viec_.front());
      viec_.pop_front();
    }
    try {
      _xu_ly(std::move(v));
    } catch (const std::exception& e) {
      log::error("Lỗi xử lý", std::current_exception());
      _bao_sau(ngon_ngu::t("toast.error"), 6);
    }
  }
}

void KiVo::_xu_ly(ViecNghe v) {
  const auto t0 = Dong::now();
  const json::Json c = ch();
  Phien& p = *v.phien;
  const Phien::Dich dich = p.lay_dich();
  v.app = dich.app;
  v.tieu_de = dich.tieu_de;
  // 1.
  if (noi_luu::luu_am_thanh(c)) {
    const std::string ten = format_local("%Y%m%d-%H%M%S") + ".wav";
    write_file_atomic(noi_luu::DATA() / ten, bo_nghe::wav_16bit(v.am));
  }
  // 2. A thread still busy when its wait runs out may add a piece later: the pieces and
  // `cat` are read once, together, and that pair is all this take uses.
  if (p.luong.valid()) p.luong.wait_for(std::chrono::seconds(10));
  if (p.luong_cc.valid()) p.luong_cc.wait_for(std::chrono::seconds(2));
  const auto [cat_phien, phan] = p.cat_va_phan();
  // 3. The tail is all audio after `cat`.
  const std::size_t cat = std::min(cat_phien, v.am.size());
  std::span<const float> duoi(v.am.data() + cat, v.am.size() - cat);
  std::string chu_duoi;
  std::string lang = p.lang().value_or("");
  if (lang.empty()) {
    const auto noi = noi_luu::ngon_ngu_noi(c);
    lang = noi.empty() ? "vi" : noi.front();
  }
  // 4. The early prediction covers the tail when no piece came after it and what was said
  // after it is short, or a short pause.
  p.dung_du_doan = false;
  if (const auto dd = p.du_doan(); dd && dd->cat == cat_phien && dd->dai <= v.am.size()) {
    const std::span<const float> sau(v.am.data() + dd->dai, v.am.size() - dd->dai);
    if (sau.size() < 4000 || (sau.size() < 24000 && muc_am(sau) < 0.012f)) {
      chu_duoi = dd->chu;
      if (!dd->lang.empty()) lang = dd->lang;
      p.dung_du_doan = true;
    }
  }
  // 5.
  if (!p.dung_du_doan && duoi.size() > 4800) {
    auto bo = bo_nghe();
    if (!bo) throw std::runtime_error("chưa có bộ nhận giọng");
    auto [chu, ma] = bo->nghe(duoi);
    chu_duoi = std::move(chu);
    if (!ma.empty()) lang = ma;
  }
  // 6.
  std::string tho;
  for (const std::string& s : phan)
    if (!cat_trang(s).empty()) tho += (tho.empty() ? "" : " ") + cat_trang(s);
  if (!cat_trang(chu_duoi).empty()) tho += (tho.empty() ? "" : " ") + cat_trang(chu_duoi);
  tho = cat_trang(tho);
  const double giay_nghe = giay_tu(t0);
  const double giay_noi = double(v.am.size()) / bo_nghe::SR;
  // 7.
  if (tho.empty()) {
    _xoa_nhap(v.phien);
    _bao_sau(ngon_ngu::t("toast.heard_nothing"), 3.5);
    return;
  }
  const std::optional<std::string> doan_go_tat = tinh_nang::go_tat(tho);
  const std::optional<tinh_nang::KetQuaLenh> lenh = doan_go_tat ? std::nullopt : tinh_nang::la_lenh(tho);
  // 8.
  if ((doan_go_tat || lenh) && !p.da_go().empty()) {
    // Backspaces under a Ctrl still held would delete whole words (see _dua_vao_o).
    _cho_tha_phim(noi_luu::phim_tat(c));
    std::lock_guard lock(khoa_go);
    delivery::go_vao_o(p.lay_da_go(), "", {}, true);
  }
  // 9.
  if (doan_go_tat) {
    delivery::dan_chu(*doan_go_tat);
    lich_su::ghi_lich_su(lich_su::muc_go_tat({"", v.app, giay_noi, giay_nghe, tho, *doan_go_tat}));
    _hien_nghi();
    return;
  }
  std::shared_ptr<bo_cham_cau::BoChamCau> ai = cham();
  // 10.
  if (lenh && ai && ai->khoa() && !delivery::la_app_lenh(v.app)) {
    if (const std::optional<std::string> chon = delivery::lay_doan_boi_den()) {
      std::string chi_dan = lenh->chi_dan;
      if (!lenh->dan_them.empty()) chi_dan += " Anh dặn thêm: " + lenh->dan_them;
      std::string ket_qua;
      try {
        ket_qua = ai->bien_doi(chi_dan, *chon);
      } catch (const std::exception& e) {
        log::warning(std::string("Lệnh giọng nói lỗi: ") + e.what());
        _bao_sau(ngon_ngu::t("toast.cmd_failed"), 2.5);
        return;
      }
      if (!ket_qua.empty()) {
        delivery::dan_chu(ket_qua);
        lich_su::ghi_lich_su(
            lich_su::muc_lenh({"", v.app, tho, giay_tu(t0), dau(*chon, lich_su::TOI_DA_THO_LENH), ket_qua}));
      }
      _hien_nghi();
      return;
    }
  }
  // 11.
  const std::string kieu = tinh_nang::phong_cach(v.app, v.tieu_de, noi_luu::van_phong(c));
  const std::vector<tu_dien::CapSua> cap = tu_dien::doc_sua_tu();
  const std::string tam = tu_dien::ap_sua_tu(tho, cap);
  // 12.
  const std::string khi_nao = noi_luu::khi_nao_dung_ai(c);
  bool dung_ai = ai && ai->san_sang() &&
                 (khi_nao == "luon" ||
                  (khi_nao == "cau_dai" && (v.ranh_tay || giay_noi >= noi_luu::cau_dai_tu_giay(c))));
  if (kieu == tinh_nang::KIEU_LENH && !noi_luu::ai_cho_app_lenh(c)) dung_ai = false;
  // b. Text typed while speaking is delivered plain first; the AI corrects it afterwards.
  const bool ai_sau = dung_ai && !p.da_go().empty();
  if (ai_sau) dung_ai = false;
  // 13.
  bool da_sua = false;
  std::string cuoi;
  bool chua_sua_mang = false;
  if (dung_ai) {
    bo_cham_cau::KetQua kq{tam, false};
    if (const auto som = p.ai_tr(tam)) {
      // An early request for exactly this text: a late or failed one counts as not edited.
      p.ai_truoc_trung = true;
      try {
        if (som->wait_for(std::chrono::duration<double>(noi_luu::cho_ai_toi_da_giay(c))) == std::future_status::ready)
          kq = som->get();
      } catch (const std::exception& e) {
        log::warning(std::string("AI trước lỗi: ") + e.what());
      }
    } else {
      kq = ai->sua(tam, std::nullopt, kieu);
    }
    auto& [chu, sua] = kq;
    da_sua = sua;
    if (da_sua) cuoi = std::move(chu);
    chua_sua_mang = !da_sua && ai->loi_mang();
  }
  if (!da_sua) cuoi = cham_cau_co_ban(tam, lang);
  // 13c, 13d. The AI's corrections are learnt from, before the pairs and the style.
  if (da_sua) _hoc_tu_ai_sau(tam, cuoi);
  // (A correction after delivery asks the editor anyway, and learns from its answer.)
  else if (!ai_sau && ai && ai->khoa()) _hoc_tu_ai_sau(tam, std::nullopt);
  // 14.
  cuoi = tinh_nang::ap_phong_cach(tu_dien::ap_sua_tu(cuoi, cap), kieu);
  // 15.
  const KetQuaDua kq = _dua_vao_o(p, cuoi);
  const auto t2 = Dong::now();
  const double t_giao = _bay_gio();
  // 16.
  if (kq != KetQuaDua::loi && v.tieu_de != ngon_ngu::APP_NAME) _chuc_mung(cuoi, giay_noi);
  // 17.
  const std::string goc =
      da_sua ? tinh_nang::ap_phong_cach(tu_dien::ap_sua_tu(cham_cau_co_ban(tam, lang), cap), kieu) : cuoi;
  // 18.
  {
    platform::WindowId hwnd = 0;
    try {
      hwnd = nen().desktop().foreground_window();
    } catch (const std::exception&) {
    }
    json::Json r = json::Json::object();
    r["tho"] = tho;
    r["cuoi"] = cuoi;
    r["goc"] = goc;
    r["app"] = v.app;
    r["t"] = t_giao;
    r["hwnd"] = hwnd;
    std::lock_guard lock(khoa_phien_);
    lan_truoc_ = std::move(r);
    ++so_lan_truoc_;
  }
  // 19.
  // (Text left on the clipboard for an elevated window was not put in place: there is
  // nothing in the field to correct.)
  if (ai_sau && kq == KetQuaDua::giao) {
    _bat_viec_ngan("ai-sua-sau", [this, tam, cuoi, kieu, cap, hwnd = dich.hwnd, t_giao] {
      _ai_sua_sau(tam, cuoi, kieu, cap, hwnd, t_giao);
    });
  }
  // 20.
  if (kq == KetQuaDua::giao && noi_luu::hoc_khi_anh_sua(c)) _canh_sau_giao(v.app, cuoi);
  // 21.
  const double giay_tong = std::chrono::duration<double>(t2 - t0).count();
  lich_su::ghi_lich_su(lich_su::muc_thuong({"", v.app, lang, giay_noi, giay_nghe, giay_tong, da_sua,
                                            p.dung_du_doan.load(), p.ai_truoc_trung.load(), tho, cuoi, goc}));
  // 22.
  char dong[64];
  std::snprintf(dong, sizeof dong, " | %.1fs nói -> %.2fs | ", giay_noi, giay_tong);
  log::info(v.app + dong + dau(cuoi, 80));
  // 23.
  if (kq == KetQuaDua::quyen_cao) _bao_sau(ngon_ngu::t("toast.admin_window"), 5);
  else if (kq == KetQuaDua::loi) _bao_sau(ngon_ngu::t("toast.copied"), 3.5);
  else if (std::string chuc = [this] {
             std::lock_guard lock(khoa_phien_);
             return std::exchange(chuc_mung_chu_, std::string());
           }();
           !chuc.empty())
    _bao_sau(std::move(chuc), 4);
  else if (chua_sua_mang) _bao_sau(ngon_ngu::t("toast.no_autocorrect"), 3);
  else _hien_nghi();
}

void KiVo::_chuc_mung(const std::string& cuoi, double giay) {
  if (noi_luu::da_chuc_mung(ch())) return;
  json::Json moi;
  try {
    noi_luu::sua_cau_hinh([&moi](json::Json& c) {
      c["da_chuc_mung"] = true;
      moi = c;
    });
  } catch (const std::exception& e) {
    log::warning(std::string("Không lưu được da_chuc_mung: ") + e.what());
    return;  // a later take tries again
  }
  json::Json dang = ch();
  dang["da_chuc_mung"] = true;
  _dat_ch(std::make_shared<const json::Json>(std::move(dang)));
  std::size_t tu = 0;
  std::istringstream doc(cuoi);
  for (std::string w; doc >> w;) ++tu;
  // Halves go to the even neighbour (the default rounding mode).
  const long s = std::max(1L, std::lround(std::nearbyint(giay)));
  std::lock_guard lock(khoa_phien_);
  chuc_mung_chu_ = ngon_ngu::t("toast.congrats", {{"n", std::to_string(tu)}, {"s", std::to_string(s)}});
}

KiVo::KetQuaDua KiVo::_dua_vao_o(Phien& p, const std::string& cuoi) {
  auto dan = [&cuoi] { return delivery::dan_chu(cuoi) ? KetQuaDua::giao : KetQuaDua::loi; };
  platform::WindowId truoc = 0;
  try {
    truoc = nen().desktop().foreground_window();
  } catch (const std::exception&) {
  }
  if (truoc && delivery::cua_so_quyen_cao(truoc)) {
    log::info("Cửa sổ quyền Admin: để chữ trong clipboard");
    delivery::dan_chu(cuoi, false);
    return KetQuaDua::quyen_cao;
  }
  // A take ends as soon as one key of the combination is let go, and with an early
  // prediction the text is ready a moment later, while the user may still hold the other
  // (the Ctrl of ctrl+windows): what is typed or pasted then reaches the application as
  // shortcuts, and the delivered text is lost.
  _cho_tha_phim(noi_luu::phim_tat(ch()));
  if (p.da_go().empty()) return dan();
  std::lock_guard lock(khoa_go);
  const std::string nhap = p.lay_da_go();
  const platform::WindowId hwnd = p.lay_dich().hwnd;
  if (truoc != hwnd) {
    char dong[256];
    std::snprintf(dong, sizeof dong, "Chốt chữ: cửa sổ đã đổi (%llu -> %llu), dán mới, nháp còn lại %zu chữ",
                  static_cast<unsigned long long>(hwnd), static_cast<unsigned long long>(truoc), so_chu(nhap));
    log::warning(dong);
    return dan();
  }
  if (cuoi.find('\n') != std::string::npos || so_chu(cuoi) > 600) {
    delivery::go_vao_o(nhap, "", {}, true);
    return dan();
  }
  delivery::go_vao_o(nhap, cuoi, {}, true);
  return KetQuaDua::giao;
}

}  // namespace kivo::ki_vo
