// The talk combination and its hook: a take while the combination is held, a hands-free
// take after a tap, Esc or another key to cancel. No key is swallowed: every key also
// reaches the focused application.
//
// The hook runs on the keyboard watch's thread and never waits: it takes no lock held
// across I/O, and bat_dau and dung hand all slow work to other threads.
#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

constexpr double GIAY_TAP = 0.3;

std::string thuong(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return r;
}

std::string_view cat_trang(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::set<std::string> thanh_vien_phim(std::string_view phim_tat) {
  std::set<std::string> ra;
  while (true) {
    const std::size_t cong = phim_tat.find('+');
    std::string ten = thuong(cat_trang(phim_tat.substr(0, cong)));
    if (ten == "win") ten = "windows";
    if (!ten.empty()) ra.insert(ten);
    if (cong == std::string_view::npos) break;
    phim_tat.remove_prefix(cong + 1);
  }
  return ra;
}

std::string nhom(std::string_view ten_goc, const std::set<std::string>& thanh_vien) {
  const std::string ten = thuong(ten_goc);
  auto co = [&ten](std::string_view s) { return ten.find(s) != std::string::npos; };
  if (co("ctrl")) return "ctrl";
  if (co("windows") || ten == "win" || ten == "cmd") return "windows";
  if (ten == "right alt" || ten == "alt gr") return thanh_vien.contains("right alt") ? "right alt" : "alt";
  if (co("alt")) return "alt";
  if (co("shift")) return "shift";
  if (thanh_vien.contains(ten)) return ten;
  return "";
}

std::string ten_phim(const json::Json& ch) {
  static const std::map<std::string, std::string> TEN_PHIM = {
      {"ctrl+windows", "key.ctrl_win"},
      {"right alt", "key.right_alt"},
      {"f8", "key.f8"},
      {"ctrl+shift+space", "key.ctrl_shift_space"},
  };
  const std::string phim = noi_luu::phim_tat(ch);
  const auto it = TEN_PHIM.find(phim);
  return it == TEN_PHIM.end() ? phim : ngon_ngu::t(it->second);
}

bool KiVo::combo() const {
  std::lock_guard lock(khoa_phien_);
  return trang_phim_ && trang_phim_->combo.load();
}

void KiVo::_che_menu_start() {
  try {
    const platform::KeyInput phim[] = {delivery::_phim(delivery::VK_GIA, false), delivery::_phim(delivery::VK_GIA, true)};
    nen().keys().send(phim);
  } catch (const std::exception&) {
  }
}

void KiVo::_cai_phim() {
  platform::KeyboardWatch& ban_phim = nen().keyboard();
  try {
    ban_phim.remove_all();
  } catch (const std::exception&) {
  }
  auto tp = std::make_shared<TrangPhim>();
  const std::string phim_tat = noi_luu::phim_tat(ch());
  tp->thanh_vien = thanh_vien_phim(phim_tat);
  // A combination with a key no keyboard has (a hand-edited setting) could never be
  // completed: dictation would be gone without a word. The default stands in for it.
  const bool hieu = !tp->thanh_vien.empty() && std::all_of(tp->thanh_vien.begin(), tp->thanh_vien.end(),
                                                           [](const std::string& t) { return !platform::keys_named(t).empty(); });
  if (!hieu) {
    log::warning("Không hiểu phím nói \"" + phim_tat + "\", dùng ctrl+windows");
    tp->thanh_vien = thanh_vien_phim("ctrl+windows");
  }
  for (const std::string& ten : tp->thanh_vien) {
    const auto it = delivery::VK_NHA.find(ten);
    if (it != delivery::VK_NHA.end()) tp->vk_nha.insert(tp->vk_nha.end(), it->second.begin(), it->second.end());
  }
  // A push-to-talk take recording across a re-install keeps going only while the
  // combination is still held by the facility's own key state; the release of it that
  // the new hook can no longer see as a release is made here.
  bool tha_ngay = false;
  if (dang_ghi.load() && !ranh_tay.load()) {
    bool du = !tp->thanh_vien.empty();
    for (const std::string& ten : tp->thanh_vien) {
      bool giu = false;
      for (platform::VirtualKey vk : platform::keys_named(ten)) {
        try {
          if (nen().keys().is_down(vk)) {
            giu = true;
            tp->dang_giu[nhom(ten, tp->thanh_vien)].insert(vk);
          }
        } catch (const std::exception&) {
        }
      }
      du = du && giu;
    }
    if (du) tp->combo = true;
    else tha_ngay = true;
  }
  {
    std::lock_guard lock(khoa_phien_);
    trang_phim_ = tp;
  }
  if (tha_ngay) _tha_combo();
  ban_phim.hook([this, tp](const platform::KeyEvent& e) {
    std::shared_ptr<TrangPhim> dang;
    {
      std::lock_guard lock(khoa_phien_);
      dang = trang_phim_;
    }
    if (dang == tp) moc(e);
  });
  try {
    ban_phim.on_press("esc", [this] {
      if (!dang_ghi.load()) return;
      huy = true;
      dung();
    });
  } catch (const std::exception& e) {
    log::warning(std::string("Không gán được phím esc: ") + e.what());
  }
  _cai_lenh(ban_phim);
}

void KiVo::moc(const platform::KeyEvent& e) {
  if (e.scan_code < 0) return;  // the program's own keys
  std::shared_ptr<TrangPhim> tp;
  {
    std::lock_guard lock(khoa_phien_);
    tp = trang_phim_;
  }
  if (!tp) return;
  const std::string g = nhom(e.name, tp->thanh_vien);
  if (g.empty()) {
    if (!e.down) {
      tp->that_giu.erase(e.vk);
      return;
    }
    const bool lap = tp->that_cuoi == e.vk && tp->that_giu.contains(e.vk);
    tp->that_giu.insert(e.vk);
    tp->that_cuoi = e.vk;
    if (!lap) _phim_that_xuong();
    if (tp->combo.load() && dang_ghi.load() && !ranh_tay.load() && e.scan_code != 0 && !e.name.empty() &&
        e.name != "unknown") {
      huy = true;
      dung();
    }
    return;
  }
  if (e.down) {
    // A member that also types (the Space of "ctrl+shift+space") is typing whenever its
    // press does not complete the combination: undo-AI must know the field changed.
    // Whether it did is known only once the press has been handled below, hence the
    // check as the block is left.
    const bool go = g != "ctrl" && g != "windows" && g != "alt" && g != "right alt" && g != "shift" &&
                    !tp->combo.load() && !tp->dang_giu.contains(g);
    struct SauCung {
      KiVo* kivo;
      TrangPhim* tp;
      bool go;
      ~SauCung() {
        if (go && !tp->combo.load()) kivo->_phim_that_xuong();
      }
    } sau_cung{this, tp.get(), go};
    auto& phim = tp->dang_giu[g];
    const bool moi_giu = phim.empty();
    phim.insert(e.vk);
    if (!moi_giu || tp->combo.load()) return;
    for (const std::string& tv : tp->thanh_vien)
      if (!tp->dang_giu.contains(tv) || tp->dang_giu[tv].empty()) return;
    // Every member seems held. A key-up that never came (lost when the focus moved to
    // a window that keeps keys to itself, say) would leave a member held for ever: the
    // other members are checked against the facility's own key state.
    bool that = true;
    for (const std::string& tv : tp->thanh_vien) {
      if (tv == g) continue;
      bool giu = false;
      try {
        for (platform::VirtualKey vk : tp->dang_giu[tv]) giu = giu || nen().keys().is_down(vk);
      } catch (const std::exception&) {
        giu = true;  // no key state to ask: the hook's own count stands
      }
      if (!giu) {
        tp->dang_giu.erase(tv);
        that = false;
      }
    }
    if (!that) return;
    tp->combo = true;
    // Completed again before the tap was decided: the same push-to-talk take goes on.
    const bool lai = tp->cho_tap == t_bat_dau.load() && dang_ghi.load() && !ranh_tay.load();
    tp->cho_tap.reset();
    if (lai) return;
    _bat_combo();
    return;
  }
  // Key-up of a group key: the group is let go only when no key of it is down (left and
  // right Ctrl are one key).
  auto it = tp->dang_giu.find(g);
  if (it != tp->dang_giu.end()) {
    it->second.erase(e.vk);
    if (it->second.empty()) tp->dang_giu.erase(it);
  }
  if (tp->dang_giu.contains(g)) return;
  if (tp->combo.exchange(false)) {
    _che_menu_start();
    if (!dang_ghi.load() || ranh_tay.load()) return;
    if (_bay_gio() - t_bat_dau.load() < GIAY_TAP) {
      tp->cho_tap = t_bat_dau.load();
    } else {
      dung();
      return;
    }
  }
  // The tap is decided on the release of the whole combination.
  if (tp->cho_tap) {
    for (const std::string& tv : tp->thanh_vien)
      if (tp->dang_giu.contains(tv)) return;
    const double t = *tp->cho_tap;
    tp->cho_tap.reset();
    if (dang_ghi.load() && !ranh_tay.load() && t_bat_dau.load() == t) ranh_tay = true;
  }
}

void KiVo::_bat_combo() {
  _che_menu_start();
  if (dang_ghi.load()) {
    if (ranh_tay.load()) dung();
    return;
  }
  bat_dau();
}

// The release as the hook sees it when it cannot tell the keys apart any more (a
// re-install): the tap rule, else the end.
void KiVo::_tha_combo() {
  if (!dang_ghi.load() || ranh_tay.load()) return;
  if (_bay_gio() - t_bat_dau.load() < GIAY_TAP) ranh_tay = true;
  else dung();
}

void KiVo::_phim_that_xuong() {
  t_phim_truoc = t_phim_that.load();
  t_phim_that = _bay_gio();
}

// The paste chord sent while a modifier of the hotkey is still held would reach the
// application as another chord (Win+Ctrl+V): every modifier of it is waited for.
void KiVo::_cho_tha_phim(std::string_view phim) {
  std::set<std::string> nhom_cho = {"alt", "shift", "ctrl"};
  for (const std::string& ten : thanh_vien_phim(phim)) {
    const std::string g = nhom(ten, {});
    if (!g.empty()) nhom_cho.insert(g);
  }
  for (int i = 0; i < 60; ++i) {
    bool giu = false;
    try {
      platform::KeySender& k = nen().keys();
      for (const std::string& g : nhom_cho) giu = giu || k.is_held(g);
    } catch (const std::exception&) {
    }
    if (!giu) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kivo::ki_vo
