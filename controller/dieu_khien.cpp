// The controller's construction, start-up, settings, windows and quitting.
#include "controller/dieu_khien.hpp"

#include <cstdlib>
#include <exception>

#include "common/log.hpp"
#include "common/os.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "controller/khay.hpp"
#include "controller/ki_vo.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

// Room in `khung` for the longest take the settings allow, and some seconds more: the
// bar ends a take at that length, checking every 50 ms.
std::size_t so_khoi_toi_da(const json::Json& ch) {
  const double giay = std::max(noi_luu::toi_da_giay_moi_lan(ch), 360.0) + 10.0;
  return std::size_t(giay * platform::MIC_RATE / platform::MIC_BLOCK) + 1;
}

}  // namespace

// The configuration is read before anything else so that an unreadable file stops the
// listener before any window or thread exists; the display language is set from it
// before the block list is sized from it and the root is made.
KiVo::KiVo(NenKiVo nen)
    : nen_(std::move(nen)),
      ch_(std::make_shared<const json::Json>(noi_luu::doc_cau_hinh())),
      khung((ngon_ngu::dat(*ch_), so_khoi_toi_da(*ch_))) {
  root = nen_.tao_vong_lap ? nen_.tao_vong_lap() : std::make_unique<VongLapTk>();
  if (auto* tk = dynamic_cast<VongLapTk*>(root.get())) {
    thanh = std::make_unique<ThanhNoi>(tk->interp());
    dat_bieu_tuong_tk(tk->interp(), _goc());
  }
  cham_ = std::make_shared<bo_cham_cau::BoChamCau>(*ch_);
  dung_qua_dai = [this] { dung(); };  // as if the key had been released
}

KiVo::~KiVo() {
  _dung_tray();  // its menu calls into this object
  std::vector<std::thread> luong;
  {
    std::lock_guard lock(khoa_luong_);
    dang_dung_ = true;
    dung_.notify_all();
    luong.swap(luong_);
  }
  for (std::thread& t : luong) t.join();
  {
    std::unique_lock lock(khoa_luong_);
    dung_.wait(lock, [this] { return viec_ngan_ == 0; });
  }
  if (bao_loi_) bao_loi_->cho_gui_xong();
  bao_loi_.reset();
  cua_so_.reset();
  thanh.reset();  // its windows go before the root that owns them
  root.reset();
  std::lock_guard lock(khoa_mic);
  stream.reset();
}

platform::Platform& KiVo::nen() { return nen_.nen ? *nen_.nen : platform::current(); }

void KiVo::_bat_luong(std::string ten, std::function<void()> than) {
  std::lock_guard lock(khoa_luong_);
  if (dang_dung_) return;
  luong_.push_back(thread::start(std::move(ten), std::move(than)));
}

void KiVo::_bat_viec_ngan(std::string ten, std::function<void()> than) {
  {
    std::lock_guard lock(khoa_luong_);
    if (dang_dung_) return;
    ++viec_ngan_;
  }
  thread::start_detached(std::move(ten), [this, than = std::move(than)] {
    // Counted down however the task ends; nothing of the controller is touched after.
    struct Xong {
      KiVo* kivo;
      ~Xong() {
        std::lock_guard lock(kivo->khoa_luong_);
        --kivo->viec_ngan_;
        kivo->dung_.notify_all();
      }
    } xong{this};
    than();
  });
}

bool KiVo::_ngu(std::chrono::milliseconds span) {
  std::unique_lock lock(khoa_luong_);
  return !dung_.wait_for(lock, span, [this] { return dang_dung_; });
}

void KiVo::chay() {
  // 1. No stream yet; khoa_mic exists from construction.
  {
    std::lock_guard lock(khoa_mic);
    stream.reset();
  }
  // 2. Volumes a previous run left turned down come back.
  if (nen_.phuc_hoi_am_luong) {
    try {
      nen_.phuc_hoi_am_luong();
    } catch (const std::exception&) {
    }
  }
  // 3.
  log::info(lich_su::tt_bat_dau(PHIEN_BAN));
  // 4. Without a microphone the watch below keeps trying.
  try {
    _mo_mic();
  } catch (const std::exception& e) {
    loi_mic_ = e.what();
    log::warning(lich_su::tt_loi_micro(loi_mic_));
    // Said once on the bar; the watch's retries say nothing more until one succeeds.
    post_notice(*root, *this, ngon_ngu::t("toast.mic"), 5);
  }
  // 5.
  _bat_luong("canh-mic", [this] { _canh_mic(); });
  _bat_luong("dong-bo", [this] { _dong_bo_dinh_ky(); });
  _bat_luong("hoc-tra-loi", [this] { _hoc_tra_loi_dinh_ky(); });
  _bat_luong("canh-cau-hinh", [this] { _canh_cau_hinh(); });
  // 6. On a thread of the tray's own.
  _cai_tray();
  // 7. Without a keyboard watch there is no talk key; the rest still runs.
  try {
    _cai_phim();
  } catch (const std::exception& e) {
    log::warning(std::string("Không gán được phím nói: ") + e.what());
  }
  // 8.
  try {
    bao_loi_ = bao_loi::cai(*this, std::string(PHIEN_BAN), noi_luu::NHA());
    if (noi_luu::dia_chi_bao_loi(ch())) {
      // The question posts its box to the main loop and waits for the answer, so it must
      // not run there itself: the loop only starts the thread that asks.
      root->post_after(std::chrono::milliseconds(2500), [this] {
        _bat_viec_ngan("hoi-dong-y", [this] { bao_loi::hoi_dong_y(*this); });
      });
    }
    cap_nhat::chay_dinh_ky(*this, std::string(PHIEN_BAN), nen_.lich_cap_nhat, nen_.goc);
  } catch (const std::exception& e) {
    log::warning(std::string("Không bật được cập nhật/báo lỗi: ") + e.what());
  }
  // 9.
  _bat_luong("xu-ly", [this] { _tho(); });
  _bat_luong("nap-mo-hinh", [this] { _nap_mo_hinh(); });
  // 10. The welcome steps on the first run.
  if (!noi_luu::da_chao(ch())) root->post_after(std::chrono::milliseconds(1500), [this] { mo_chao(); });
  // 11. One tick of the redraw loop, which goes on while there is something to draw.
  _danh_thuc_ve();
  root->chay();
  // 12. At once, waiting for no thread.
  if (nen_.ket_thuc) nen_.ket_thuc(0);
  else std::_Exit(0);
}

void KiVo::thoat() {
  try {
    nen().keyboard().remove_all();
  } catch (const std::exception&) {
  }
  _dung_tray();
  root->dong();
}

json::Json KiVo::ch() const {
  std::lock_guard lock(khoa_ch_);
  return *ch_;
}

void KiVo::_dat_ch(std::shared_ptr<const json::Json> ch) {
  std::lock_guard lock(khoa_ch_);
  ch_ = std::move(ch);
}

std::shared_ptr<bo_nghe::BoNghe> KiVo::bo_nghe() const {
  std::lock_guard lock(khoa_ch_);
  return bo_nghe_;
}

std::shared_ptr<bo_cham_cau::BoChamCau> KiVo::cham() const {
  std::lock_guard lock(khoa_ch_);
  return cham_;
}

std::optional<cap_nhat::CapNhat> KiVo::co_cap_nhat() const {
  std::lock_guard lock(khoa_ch_);
  return co_cap_nhat_;
}

void KiVo::dat_co_cap_nhat(cap_nhat::CapNhat cap_nhat) {
  std::lock_guard lock(khoa_ch_);
  co_cap_nhat_ = std::move(cap_nhat);
}

void KiVo::dat_ch(json::Json ch) {
  auto moi = std::make_shared<const json::Json>(std::move(ch));
  if (auto c = cham()) c->dat_ch(*moi);
  _dat_ch(std::move(moi));
}

std::string KiVo::thiet_bi() const {
  auto bo = bo_nghe();
  return bo ? bo->thiet_bi() : "?";
}

bool KiVo::hoi_co_khong(const std::string& tieu_de, const std::string& chu) {
  return nen().dialogs().ask_yes_no(tieu_de, chu);
}

void KiVo::ap_dung_cai_dat() {
  // 1. A file that cannot be read or parsed changes nothing.
  json::Json moi;
  try {
    moi = noi_luu::doc_cau_hinh();
  } catch (const std::exception& e) {
    log::warning(std::string("Không đọc được cấu hình: ") + e.what());
    return;
  }
  auto ch = std::make_shared<const json::Json>(std::move(moi));
  _dat_ch(ch);
  // 2.
  ngon_ngu::dat(*ch);
  // 3. A new editor reads the API key anew.
  {
    auto cham = std::make_shared<bo_cham_cau::BoChamCau>(*ch);
    std::lock_guard lock(khoa_ch_);
    cham_ = std::move(cham);
  }
  // 4. The loaded model stays until the next start.
  if (auto bo = bo_nghe()) {
    bo->dat_ch(*ch);
  }
  // 5.
  try {
    _cai_phim();
  } catch (const std::exception& e) {
    log::warning(std::string("Không gán được phím nói: ") + e.what());
  }
  // 6. A changed `micro` takes effect without waiting for a take to end.
  _bat_viec_ngan("mo-lai-mic", [this] { _mo_mic(true); });
}

void KiVo::_mo_cua_so(const std::string& trang) {
  try {
    if (nen_.mo_tien_trinh) {
      nen_.mo_tien_trinh(trang);
    } else {
      const std::filesystem::path exe = os::program_file();
      if (exe.empty()) throw std::runtime_error("the program's own executable is not known");
      process::start_detached({exe.string(), "--cua-so", trang}, noi_luu::GOC());
    }
  } catch (const std::exception& e) {
    log::warning(std::string("Không mở được cửa sổ mới (") + e.what() + "), dùng cửa sổ cũ");
    _mo_cua_so_cu(trang);
  }
}

void KiVo::_cap_nhat_ngay() {
  const auto co = co_cap_nhat();
  if (!co) return;
  _dung_tray();
  cap_nhat::cai_dat(co->file, co->tin.value("sha256", std::string()));
}

}  // namespace kivo::ki_vo
