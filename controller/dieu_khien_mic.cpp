// The controller's microphone: one stream open for the whole life of the listener, the
// level of every block, the take's blocks while it records, the device watch, and the
// two cues that mark a take's start and end.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numbers>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "controller/dieu_khien.hpp"

#include <algorithm>
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

float muc_am(std::span<const float> mau) noexcept {
  if (mau.empty()) return 0.0f;
  double tong = 0;
  for (float x : mau) tong += double(x) * x;
  return float(std::sqrt(tong / double(mau.size())));
}

// Runs on the audio thread, once every 50 ms: one mean square, and while a take records
// one block copied into room made in advance.
void KiVo::_cb(std::span<const float> khoi) noexcept {
  const float m = muc_am(khoi);
  muc_nen.store(m, std::memory_order_relaxed);
  if (dang_ghi.load(std::memory_order_acquire)) {
    if (can_truoc_.exchange(false, std::memory_order_acq_rel)) {
      std::size_t mau = 0;
      for (std::size_t i = 0; i < KHOI_TRUOC; ++i) {
        const std::size_t o = (vong_truoc_ + i) % KHOI_TRUOC;  // the oldest first
        if (dai_truoc_[o] == 0) continue;
        khung.them(std::span<const float>(khoi_truoc_[o].data(), dai_truoc_[o]));
        mau += dai_truoc_[o];
      }
      mau_truoc_.store(mau, std::memory_order_release);
    }
    khung.them(khoi);
    muc.store(m, std::memory_order_relaxed);
  }
  const std::size_t n = std::min(khoi.size(), std::size_t(platform::MIC_BLOCK));
  std::copy_n(khoi.begin(), n, khoi_truoc_[vong_truoc_].begin());
  dai_truoc_[vong_truoc_] = n;
  vong_truoc_ = (vong_truoc_ + 1) % KHOI_TRUOC;
}

void KiVo::_mo_khung() noexcept {
  khung.xoa();
  mau_truoc_.store(0, std::memory_order_release);
  can_truoc_.store(true, std::memory_order_release);
}

void KiVo::_mo_mic(bool lam_moi) {
  std::lock_guard lock(khoa_mic);
  stream.reset();
  platform::Microphone& mic = nen().microphone();
  if (lam_moi) {
    try {
      mic.devices(true);
    } catch (const std::exception&) {
    }
  }
  const std::optional<int> so = chon_micro(noi_luu::micro(ch()));
  stream = mic.open(so, [this](std::span<const float> khoi) { _cb(khoi); });
  log::info(lich_su::TT_MICRO_OK);
  log::info("Mở micro: " + stream->device_name());
}

bool KiVo::co_mic() {
  std::lock_guard lock(khoa_mic);
  return stream && stream->active();
}

std::vector<std::string> KiVo::ds_micro(bool lam_moi) {
  std::vector<std::string> ten;
  try {
    for (const platform::InputDevice& d : nen().microphone().devices(lam_moi))
      if (d.name.find("Sound Mapper") == std::string::npos) ten.push_back(d.name);
  } catch (const std::exception&) {
    return {};
  }
  return ten;
}

// The device list is the platform's own (input devices of the usual audio interface); a
// name that is not in it gives the default device.
std::optional<int> KiVo::chon_micro(const std::string& ten, bool lam_moi) {
  if (ten.empty()) return std::nullopt;
  try {
    for (const platform::InputDevice& d : nen().microphone().devices(lam_moi))
      if (d.name == ten) return d.index;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void KiVo::_canh_mic() {
  platform::Microphone* mic = nullptr;
  try {
    mic = &nen().microphone();
  } catch (const std::exception&) {
    return;  // no way to watch: settings applied are what reopens a broken stream
  }
  std::optional<std::string> moc;
  while (_ngu(nen_.chu_ky_mic)) {
    std::optional<std::string> id;
    try {
      id = mic->default_device();
    } catch (const std::exception&) {
      id = moc;
    }
    if ((moc && id != moc) || !co_mic()) {
      // A take in progress never loses its stream to a device change.
      while (dang_ghi.load())
        if (!_ngu(nen_.cho_het_ghi)) return;
      try {
        _mo_mic(true);
        loi_mic_.clear();
        if (moc) post_notice(*root, *this, ngon_ngu::t("toast.mic_switched"), 2.5);
      } catch (const std::exception& e) {
        if (e.what() != loi_mic_) {
          loi_mic_ = e.what();
          log::warning(lich_su::tt_loi_micro(loi_mic_));
        }
      }
    }
    moc = id;
  }
}

std::string _tao_tieng(double tan_so, int ms, double to) {
  const int n = int(double(platform::MIC_RATE) * ms / 1000);
  const double dai = ms / 1000.0;
  std::string wav(44 + 2 * std::size_t(n), '\0');
  auto ghi = [&wav](std::size_t o, std::uint32_t v, int byte) {
    for (int i = 0; i < byte; ++i) wav[o + i] = char((v >> (8 * i)) & 0xff);
  };
  std::memcpy(wav.data(), "RIFF", 4);
  ghi(4, std::uint32_t(36 + 2 * n), 4);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  ghi(16, 16, 4);                           // format chunk size
  ghi(20, 1, 2);                            // PCM
  ghi(22, 1, 2);                            // one channel
  ghi(24, platform::MIC_RATE, 4);           // frames a second
  ghi(28, platform::MIC_RATE * 2, 4);       // bytes a second
  ghi(32, 2, 2);                            // bytes a frame
  ghi(34, 16, 2);                           // bits a sample
  std::memcpy(wav.data() + 36, "data", 4);
  ghi(40, std::uint32_t(2 * n), 4);
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / platform::MIC_RATE;
    const double e = std::min({1.0, t / 0.008, (dai - t) / 0.03});
    const auto mau = std::int16_t(std::sin(2 * std::numbers::pi * tan_so * t) * e * to * 32767);
    ghi(44 + 2 * std::size_t(i), std::uint16_t(mau), 2);
  }
  return wav;
}

// The take's start and end must not wait for the sound system (its first use connects
// to it), so each cue is handed over on a short thread of its own.
void KiVo::keu(std::string_view loai) {
  platform::Platform* nen_nay = &nen();
  thread::start_detached("keu", [nen_nay, tieng = tieng_, loai = std::string(loai)] {
    platform::SoundCues* am = nullptr;
    {
      std::lock_guard lock(tieng->khoa);
      try {
        am = &nen_nay->sounds();
        if (!tieng->da_nap) {
          am->upload("bat", _tao_tieng(880, 70));
          am->upload("tat", _tao_tieng(620, 70));
          tieng->da_nap = true;
        }
      } catch (const std::exception& e) {
        if (!tieng->loi_da_ghi) log::warning(std::string("Không phát được âm báo: ") + e.what());
        tieng->loi_da_ghi = true;
        return;
      }
    }
    am->play(loai);
  });
}

}  // namespace kivo::ki_vo
