// Work done while the user still speaks, so that the text comes soon after the release:
// the pause-by-pause writer cuts a long take at a breathing pause and transcribes each
// piece as it is complete; on a GPU the live-text loop decodes the rest again and again,
// shows it (or types it into the field), keeps the latest full-quality result for the
// worker, and sends the text to the AI editor early when the speaker pauses. After
// delivery the AI correction of text typed in place comes here too.
#include <cstdio>
#include <exception>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/ki_vo.hpp"
#include "delivery/typing.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::ki_vo {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t CAT_KHI = 25 * bo_nghe::SR;           // untranscribed audio that calls for a cut
constexpr std::size_t IT_NHAT_CHU_CHAY = bo_nghe::SR / 2;   // audio before the first live result
constexpr std::size_t MOI_IT_NHAT = bo_nghe::SR / 4;        // new audio before the next one
constexpr std::size_t DOAN_TIENG = 3 * bo_nghe::SR;         // audio the language is told from
constexpr std::size_t TRUOC_TOI_DA = 26 * bo_nghe::SR;      // longest part for a full-quality prediction
constexpr std::size_t NHANH_CUOI = 20 * bo_nghe::SR;        // what the quick pass looks at
constexpr std::size_t NGHI_CUOI = bo_nghe::SR / 2;          // the stretch that tells a pause
constexpr float MUC_NGHI = 0.012f;

// The pieces' texts followed by `them`, empty ones skipped, joined with single spaces.
std::string noi_chu(const std::vector<std::string>& phan, std::string_view them) {
  std::string ra;
  auto cong = [&ra](std::string_view s) {
    s = trim(s);
    if (s.empty()) return;
    if (!ra.empty()) ra += ' ';
    ra += s;
  };
  for (const std::string& s : phan) cong(s);
  cong(them);
  return ra;
}

// Marks the take's thread as ended however it leaves (the worker waits on it).
struct BaoXong {
  std::shared_ptr<std::promise<void>> hua;
  ~BaoXong() { hua->set_value(); }
};

}  // namespace

// ---- The take record's live parts ----

std::optional<Phien::DuDoan> Phien::du_doan() const {
  std::lock_guard lock(khoa);
  return du_doan_;
}
void Phien::dat_du_doan(DuDoan d) {
  std::lock_guard lock(khoa);
  du_doan_ = std::move(d);
}
void Phien::them_phan(std::string chu, std::string lang, std::size_t dai) {
  std::lock_guard lock(khoa);
  phan_.push_back(std::move(chu));
  if (!lang.empty()) lang_ = std::move(lang);
  cat += dai;
}
std::pair<std::size_t, std::vector<std::string>> Phien::cat_va_phan() const {
  std::lock_guard lock(khoa);
  return {cat.load(), phan_};
}
std::optional<std::shared_future<bo_cham_cau::KetQua>> Phien::ai_tr(const std::string& chu) const {
  std::lock_guard lock(khoa);
  const auto it = ai_tr_.find(chu);
  if (it == ai_tr_.end()) return std::nullopt;
  return it->second;
}
bool Phien::them_ai_tr(const std::string& chu, std::shared_future<bo_cham_cau::KetQua> kq) {
  std::lock_guard lock(khoa);
  return ai_tr_.emplace(chu, std::move(kq)).second;
}

// ---- Starting the take's threads ----

void KiVo::_bat_luong_phien(const std::shared_ptr<Phien>& p, const json::Json& c) {
  auto bat = [this, &p](const char* ten, std::shared_future<void>& luong, void (KiVo::*than)(std::shared_ptr<Phien>)) {
    auto hua = std::make_shared<std::promise<void>>();
    luong = hua->get_future().share();
    _bat_viec_ngan(ten, [this, p, hua, than] {
      BaoXong xong{hua};
      (this->*than)(p);
    });
  };
  if (noi_luu::nghe_dan(c)) bat("nghe-dan", p->luong, &KiVo::_nghe_dan);
  const auto bo = bo_nghe();
  if (bo && bo->thiet_bi() == "GPU" && (noi_luu::nghe_truoc(c) || noi_luu::chu_chay(c)))
    bat("chu-chay", p->luong_cc, &KiVo::_chu_chay);
}

// The queued take's notice (dung) wakes the sleepers, so the worker does not wait a
// whole tick for threads that have nothing left to do.
bool KiVo::_ngu_phien(std::chrono::milliseconds span) {
  std::unique_lock lock(khoa_luong_);
  dung_.wait_for(lock, span, [this] { return dang_dung_ || !dang_ghi.load(); });
  return !dang_dung_;
}

std::vector<platform::VirtualKey> KiVo::_phim_dang_giu() const {
  std::lock_guard lock(khoa_phien_);
  if (trang_phim_ && trang_phim_->combo.load()) return trang_phim_->vk_nha;
  return {};
}

// ---- The pause-by-pause writer ----

void KiVo::_nghe_dan(std::shared_ptr<Phien> p) {
  auto con_ghi = [this, &p] { return dang_ghi.load() && phien() == p; };
  while (_ngu_phien(50ms)) {
    if (!con_ghi()) return;
    // 1-2. Most ticks end here, without copying: the blocks cannot hold 25 s more yet.
    const std::size_t cat = p->cat.load();
    if (khung.so_khoi() * platform::MIC_BLOCK < cat + CAT_KHI) continue;
    const std::vector<float> am = khung.noi();
    // A take that ended while its blocks were copied may have left the list to the next.
    if (!con_ghi()) return;
    if (am.size() < cat + CAT_KHI) continue;
    const std::span<const float> chua(am.data() + cat, am.size() - cat);
    // 3.
    std::optional<std::size_t> cho = tim_cho_ngat(chua);
    if (!cho && chua.size() > CAT_KHI) cho = CAT_KHI;
    if (!cho) continue;
    // 4.
    bo_nghe::KetQua kq;
    try {
      const auto bo = bo_nghe();
      if (!bo) throw std::runtime_error("chưa có bộ nhận giọng");
      kq = bo->nghe(chua.first(*cho));
    } catch (const std::exception&) {
      log::error("Lỗi nghe dần", std::current_exception());
      return;  // the worker transcribes everything from `cat` on
    }
    // 5.
    p->them_phan(std::move(kq.first), std::move(kq.second), *cho);
    // One line a piece: where a long take was cut shows in the log.
    char dong[64];
    std::snprintf(dong, sizeof dong, "Nghe dần: chép xong một đoạn %.1fs", double(*cho) / bo_nghe::SR);
    log::info(dong);
  }
}

// ---- Live text ----

void KiVo::_chu_chay(std::shared_ptr<Phien> p) {
  auto con_ghi = [this, &p] { return dang_ghi.load() && phien() == p; };
  // 1.
  std::vector<tu_dien::CapSua> cap;
  try {
    cap = tu_dien::doc_sua_tu();
  } catch (const std::exception& e) {
    log::warning(std::string("Chữ chảy: không đọc được sửa-từ: ") + e.what());
  }
  std::optional<std::string> lang;
  std::size_t mau_cuoi = 0;
  // 2.
  while (_ngu_phien(60ms)) {
    if (!con_ghi()) return;
    const auto bo = bo_nghe();
    if (!bo) return;
    // a-b. The block count bounds the samples from above: most ticks end without a copy.
    const std::size_t tran = khung.so_khoi() * platform::MIC_BLOCK;
    if (tran < IT_NHAT_CHU_CHAY || tran < mau_cuoi + MOI_IT_NHAT) continue;
    const std::vector<float> am = khung.noi();
    if (!con_ghi()) return;
    const std::size_t n = am.size();
    if (n < IT_NHAT_CHU_CHAY || n < mau_cuoi + MOI_IT_NHAT) continue;
    const json::Json c = ch();
    std::optional<std::string> kq;
    // d. The pieces are read with the cut they end at: a piece added meanwhile would
    // otherwise be shown twice, once as a piece and once in the result.
    auto [cat_phien, phan] = p->cat_va_phan();
    const std::size_t cat = std::min(cat_phien, n);
    try {
      // c.
      if (!lang) {
        lang = bo->doan_ngon_ngu(std::span<const float>(am).last(std::min(n, DOAN_TIENG)));
        if (!lang) continue;  // the GPU is busy
      }
      // e.
      const std::span<const float> chua(am.data() + cat, n - cat);
      if (noi_luu::nghe_truoc(c) && chua.size() <= TRUOC_TOI_DA) {
        kq = bo->nghe_truoc(chua, *lang);
        if (kq) {
          p->dat_du_doan({cat, n, *kq, *lang});
          _ai_sua_truoc(p, am, *kq, cap);
        }
      } else {
        kq = bo->nghe_nhanh(chua.last(std::min(chua.size(), NHANH_CUOI)), *lang);
      }
    } catch (const std::exception&) {
      log::error("Lỗi nghe trước", std::current_exception());
      return;
    }
    // f-g.
    if (!kq) continue;
    mau_cuoi = n;
    if (!noi_luu::chu_chay(c)) continue;
    // h.
    const std::string chu = tu_dien::ap_sua_tu(noi_chu(phan, *kq), cap);
    if (!con_ghi() || chu.empty()) continue;
    // i.
    if (_co_the_go(*p, chu)) {
      std::string cham = cham_cau_co_ban(chu, *lang);
      while (!cham.empty() && cham.back() == '.') cham.pop_back();
      std::vector<std::string> tu = split_words(cham);
      const std::vector<std::string> truoc = std::exchange(p->truoc, tu);
      std::size_t giong = 0;
      while (giong < tu.size() && giong < truoc.size() && tu[giong] == truoc[giong]) ++giong;
      const std::string nhap = p->da_go();
      const std::size_t da = split_words(nhap).size();
      if (giong > da) {
        const std::string moi = (nhap.empty() ? "" : " ") + join_words(tu, da, giong);
        const std::vector<platform::VirtualKey> giu = _phim_dang_giu();
        std::lock_guard lock(khoa_go);
        if (con_ghi()) {
          try {
            delivery::go_vao_o("", moi, giu);
            p->dat_da_go(p->da_go() + moi);
          } catch (const std::exception& e) {
            log::warning(std::string("Chữ chảy: không gõ được: ") + e.what());
          }
        }
      }
      continue;
    }
    // j.
    root->post([this, chu] {
      if (thanh) thanh->hien_chu(chu);
      if (khi_chu_chay) khi_chu_chay(chu);
    });
  }
}

bool KiVo::_co_the_go(Phien& p, const std::string& chu) {
  // 1-2.
  if (p.khong_go.load()) return false;
  if (p.da_go().empty() && tinh_nang::co_the_la_lenh(chu)) return false;
  // 3.
  const platform::WindowId hwnd = p.lay_dich().hwnd;
  platform::WindowId truoc = 0;
  try {
    truoc = nen().desktop().foreground_window();
  } catch (const std::exception&) {
  }
  if (truoc != hwnd) {
    log::info("Chữ chảy: cửa sổ tạm đổi, bỏ lượt này");
    return false;
  }
  // 4.
  if (!p.quyen_cao) p.quyen_cao = delivery::cua_so_quyen_cao(hwnd);
  if (*p.quyen_cao) {
    p.khong_go = true;
    return false;
  }
  // 5.
  const bool duoc = noi_luu::chu_chay_vao_o(ch()) && !tinh_nang::la_lenh(chu) && !tinh_nang::go_tat(chu);
  if (duoc) return true;
  // 6.
  p.khong_go = true;
  if (!p.da_go().empty()) {
    const std::vector<platform::VirtualKey> giu = _phim_dang_giu();
    std::lock_guard lock(khoa_go);
    const std::string nhap = p.lay_da_go();
    try {
      if (!nhap.empty() && nen().desktop().foreground_window() == hwnd)
        delivery::go_vao_o(nhap, "", giu, true);
    } catch (const std::exception& e) {
      log::warning(std::string("Không xoá được chữ nháp: ") + e.what());
    }
  }
  return false;
}

// ---- Early AI ----

void KiVo::_gui_ai_som(std::function<void()> viec) {
  {
    std::lock_guard lock(khoa_ai_som_);
    ai_som_.push_back(std::move(viec));
    if (ai_som_chay_ >= 2) return;
    ++ai_som_chay_;
  }
  _bat_viec_ngan("ai-som", [this] {
    while (true) {
      std::function<void()> viec;
      {
        std::lock_guard lock(khoa_ai_som_);
        if (ai_som_.empty()) {
          --ai_som_chay_;
          return;
        }
        viec = std::move(ai_som_.front());
        ai_som_.pop_front();
      }
      viec();
    }
  });
}

void KiVo::_ai_sua_truoc(const std::shared_ptr<Phien>& p, std::span<const float> am, const std::string& chu,
                         const std::vector<tu_dien::CapSua>& cap) {
  try {
    // 1.
    const auto ai = cham();
    if (!ai || !ai->san_sang() || trim(chu).empty()) return;
    const std::string kieu = p->lay_dich().kieu;
    if (kieu == tinh_nang::KIEU_LENH) return;
    // 2.
    const json::Json c = ch();
    const std::string khi_nao = noi_luu::khi_nao_dung_ai(c);
    if (khi_nao == "cau_dai") {
      if (double(am.size()) / bo_nghe::SR < noi_luu::cau_dai_tu_giay(c)) return;
    } else if (khi_nao != "luon") {
      return;
    }
    // 3.
    if (muc_am(am.last(std::min(am.size(), NGHI_CUOI))) >= MUC_NGHI) return;
    // 4. Only while no piece has come after the prediction's cut (its text and the pieces
    // would overlap).
    const auto [cat, phan] = p->cat_va_phan();
    if (const auto dd = p->du_doan(); dd && dd->cat != cat) return;
    const std::string tam = tu_dien::ap_sua_tu(std::string(trim(noi_chu(phan, chu))), cap);
    if (tam.empty() || p->ai_tr(tam)) return;
    auto viec = std::make_shared<std::packaged_task<bo_cham_cau::KetQua()>>(
        [ai, tam, kieu] { return ai->sua(tam, std::nullopt, kieu); });
    if (!p->them_ai_tr(tam, viec->get_future().share())) return;
    _gui_ai_som([viec] { (*viec)(); });
  } catch (const std::exception&) {
    log::error("Lỗi gửi AI trước", std::current_exception());
  }
}

// ---- The AI correction after delivery ----

void KiVo::_ai_sua_sau(std::string tam, std::string cuoi, std::string kieu, std::vector<tu_dien::CapSua> cap,
                       platform::WindowId hwnd, double t_giao) {
  const auto ai = cham();
  if (!ai) return;
  // 1.
  bo_cham_cau::KetQua kq;
  try {
    kq = ai->sua(tam, std::nullopt, kieu);
  } catch (const std::exception& e) {
    log::warning(std::string("AI sửa sau lỗi: ") + e.what());
    return;
  }
  if (!kq.second || kq.first.empty()) return;
  // 2.
  _hoc_tu_ai_sau(tam, kq.first);
  // 3.
  std::string moi = tinh_nang::ap_phong_cach(tu_dien::ap_sua_tu(kq.first, cap), kieu);
  if (moi.find_first_of("\r\n") != std::string::npos) {
    std::string gon;
    std::size_t dau = 0;
    while (dau <= moi.size()) {
      const std::size_t het = std::min(moi.find_first_of("\r\n", dau), moi.size());
      const std::string_view dong = trim(std::string_view(moi).substr(dau, het - dau));
      if (!dong.empty()) gon += (gon.empty() ? "" : " ") + std::string(dong);
      dau = het + 1;
    }
    moi = std::move(gon);
  }
  // 4.
  if (moi == cuoi || dang_ghi.load()) return;
  // 5.
  platform::WindowId truoc = 0;
  try {
    truoc = nen().desktop().foreground_window();
  } catch (const std::exception&) {
  }
  if (truoc != hwnd || t_phim_that.load() > t_giao) {
    log::info("AI sửa sau: bỏ qua (đã đổi cửa sổ hoặc anh đã gõ tiếp)");
    return;
  }
  // 6.
  {
    std::lock_guard lock(khoa_go);
    try {
      delivery::go_vao_o(cuoi, moi, {}, true);
    } catch (const std::exception& e) {
      log::warning(std::string("AI sửa sau lỗi: ") + e.what());
      return;
    }
  }
  // 7.
  {
    std::lock_guard lock(khoa_phien_);
    if (lan_truoc_.is_object() && lan_truoc_.contains("cuoi") && lan_truoc_["cuoi"] == cuoi) {
      lan_truoc_["cuoi"] = moi;
      lan_truoc_["t"] = _bay_gio();
    }
  }
  // 8.
  char giay[32];
  std::snprintf(giay, sizeof giay, "%.1fs: ", _bay_gio() - t_giao);
  log::info("AI sửa sau " + std::string(giay) + first_cp(moi, 80));
}

}  // namespace kivo::ki_vo
