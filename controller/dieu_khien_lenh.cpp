// The after-the-fact commands on the last take: paste it again, swap it between the AI's
// text and the unedited one, and the fix-last window's save.
//
// A hotkey's action runs on the keyboard thread, so it only queues its command: the
// commands run one after another on a short task of their own. Two quick presses of
// undo-AI must swap one record twice in turn; run side by side, both would type into the
// field from the same record at once.
#include <exception>

#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/sua_lan_truoc.hpp"
#include "delivery/clipboard.hpp"
#include "delivery/typing.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

std::string chu_cua(const json::Json& r, const char* khoa) {
  if (!r.is_object()) return "";
  const auto it = r.find(khoa);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void KiVo::_cai_lenh(platform::KeyboardWatch& ban_phim) {
  const json::Json c = ch();
  const std::pair<std::string, bool> lenh[] = {{noi_luu::phim_dan_lai(c), false},
                                               {noi_luu::phim_hoan_tac_ai(c), true}};
  for (const auto& [phim, hoan_tac] : lenh) {
    if (phim.empty()) continue;
    try {
      ban_phim.add_hotkey(phim, [this, phim, hoan_tac] {
        // The key times as the hook left them for this very key-down: by the time the
        // command runs, later keys may have moved them on.
        const double t_truoc = t_phim_truoc.load();
        if (hoan_tac) _xep_lenh([this, t_truoc, phim] { _hoan_tac_ai(t_truoc, phim); });
        else _xep_lenh([this, phim] { _dan_lai(phim); });
      });
    } catch (const std::exception& e) {
      log::warning("Không gán được phím " + phim + ": " + e.what());
    }
  }
}

void KiVo::_xep_lenh(std::function<void()> lenh) {
  {
    std::lock_guard lock(khoa_lenh_);
    lenh_cho_.push_back(std::move(lenh));
    if (lenh_chay_) return;
    lenh_chay_ = true;
  }
  _bat_viec_ngan("lenh", [this] {
    while (true) {
      std::function<void()> lenh;
      {
        std::lock_guard lock(khoa_lenh_);
        if (lenh_cho_.empty()) {
          lenh_chay_ = false;
          return;
        }
        lenh = std::move(lenh_cho_.front());
        lenh_cho_.pop_front();
      }
      try {
        lenh();
      } catch (const std::exception&) {
        log::warning("Lệnh phím lỗi", std::current_exception());
      }
    }
  });
  // A controller that is ending starts no task: what is queued is dropped with it.
}

void KiVo::dan_lai() {
  _xep_lenh([this, phim = noi_luu::phim_dan_lai(ch())] { _dan_lai(phim); });
}

// Not from a key press: no key-down belongs to the command, so the latest one counts.
void KiVo::hoan_tac_ai() {
  _xep_lenh([this, t = t_phim_that.load(), phim = noi_luu::phim_hoan_tac_ai(ch())] { _hoan_tac_ai(t, phim); });
}

void KiVo::_dat_lan_truoc(json::Json r) {
  std::lock_guard lock(khoa_phien_);
  lan_truoc_ = std::move(r);
  ++so_lan_truoc_;
}

bool KiVo::_doi_lan_truoc(std::uint64_t so, const std::function<void(json::Json&)>& doi) {
  std::lock_guard lock(khoa_phien_);
  if (so != so_lan_truoc_ || !lan_truoc_.is_object()) return false;
  doi(lan_truoc_);
  return true;
}

void KiVo::_dan_lai(const std::string& phim) {
  std::string cuoi;
  {
    std::lock_guard lock(khoa_phien_);
    if (lan_truoc_.is_object()) cuoi = chu_cua(lan_truoc_, "cuoi");
    else {
      _bao_sau(ngon_ngu::t("toast.nothing_yet"), 2.5);
      return;
    }
  }
  _cho_tha_phim(phim);
  delivery::dan_chu(cuoi);  // a failed paste is not reported
}

void KiVo::_hoan_tac_ai(double t_truoc, const std::string& phim) {
  // 1. The record is read once: a take delivered meanwhile is not swapped.
  json::Json r;
  std::uint64_t so;
  {
    std::lock_guard lock(khoa_phien_);
    r = lan_truoc_;
    so = so_lan_truoc_;
  }
  const std::string cuoi = chu_cua(r, "cuoi");
  const std::string goc = r.is_object() && r.contains("goc") ? chu_cua(r, "goc") : cuoi;
  if (!r.is_object() || goc == cuoi) {
    _bao_sau(ngon_ngu::t("toast.no_ai_last"), 2.5);
    return;
  }
  const bool dang_goc = r.contains("dang_goc") && r["dang_goc"].is_boolean() && r["dang_goc"].get<bool>();
  // 2.
  _cho_tha_phim(phim);
  // 3. In place only while the field holds the text as the program left it: same window,
  // nothing typed since, one line, not a terminal (which does not take Backspaces as a
  // field does).
  platform::WindowId truoc = 0;
  try {
    truoc = nen().desktop().foreground_window();
  } catch (const std::exception&) {
  }
  const platform::WindowId hwnd = r.contains("hwnd") && r["hwnd"].is_number() ? r["hwnd"].get<platform::WindowId>() : 0;
  const double t = r.contains("t") && r["t"].is_number() ? r["t"].get<double>() : 0;
  const bool tai_cho = truoc != 0 && truoc == hwnd && t_truoc < t && cuoi.find('\n') == std::string::npos &&
                       !delivery::la_app_lenh(chu_cua(r, "app"));
  // 4. The time of the swap is taken before it types: a key the user presses while it
  // types counts as typed after it.
  const double bay_gio = _bay_gio();
  if (tai_cho) {
    std::lock_guard lock(khoa_go);
    delivery::go_vao_o(cuoi, goc, {}, true);
  } else {
    delivery::dan_chu(goc);
  }
  // 5.
  _doi_lan_truoc(so, [&](json::Json& lan) {
    lan["cuoi"] = goc;
    lan["goc"] = cuoi;
    lan["t"] = bay_gio;
    lan["dang_goc"] = !dang_goc;
  });
  // 6.
  _bao_sau(ngon_ngu::t(dang_goc ? "toast.redo_ai" : "toast.undo_ai"), 2.5);
}

void KiVo::sua_lan_truoc() {
  json::Json r;
  std::uint64_t so;
  {
    std::lock_guard lock(khoa_phien_);
    r = lan_truoc_;
    so = so_lan_truoc_;
  }
  if (!r.is_object()) {
    bao(ngon_ngu::t("toast.nothing_yet"), 2.5);
    return;
  }
  auto* tk = dynamic_cast<VongLapTk*>(root.get());
  if (!tk) {
    log::warning("Không mở được cửa sổ sửa: vòng lặp chính không có Tk");
    return;
  }
  const std::string cu = chu_cua(r, "cuoi");
  mo_cua_so_sua(tk->interp(),
                {ngon_ngu::t("fixwin.title"), ngon_ngu::t("fixwin.hint"), ngon_ngu::t("common.save")}, cu,
                [this, so, cu](const std::string& moi) { _luu_sua(so, cu, moi); });
}

void KiVo::_luu_sua(std::uint64_t so, const std::string& cu, const std::string& moi) {
  std::size_t n = 0;
  try {
    n = hoc::hoc_tu_sua(cu, moi).size();
  } catch (const std::exception&) {
    log::warning("Học từ sửa lỗi", std::current_exception());
  }
  _doi_lan_truoc(so, [&](json::Json& lan) { lan["cuoi"] = moi; });
  delivery::_clip_ghi(moi, false);  // it stays there for the user to paste
  bao(ngon_ngu::t("toast.fix_saved", {{"n", std::to_string(n)}}), 3.5);
}

}  // namespace kivo::ki_vo
