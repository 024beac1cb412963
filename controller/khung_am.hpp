// The current take's audio, one block per input callback. The audio thread appends while
// the take's other threads copy: appending takes no lock and allocates nothing (the room
// for a whole take is made up front), and a copy always sees a prefix of whole blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/microphone.hpp"

namespace kivo::ki_vo {

class KhungAm {
 public:
  // Room for `so_khoi_toi_da` blocks of at most MIC_BLOCK samples each.
  explicit KhungAm(std::size_t so_khoi_toi_da)
      : mau_(so_khoi_toi_da * KHOI), dai_(so_khoi_toi_da) {}

  // The one writer: the audio thread. A block longer than MIC_BLOCK takes several slots;
  // once the room is used up further blocks are dropped (the bar ends a take at the
  // longest recording the settings allow, well before that).
  void them(std::span<const float> khoi) noexcept {
    std::size_t n = so_.load(std::memory_order_relaxed);
    while (!khoi.empty() && n < dai_.size()) {
      const std::size_t dai = std::min(khoi.size(), KHOI);
      std::copy_n(khoi.data(), dai, mau_.data() + n * KHOI);
      dai_[n] = std::uint32_t(dai);
      // The block is whole before the count that shows it to readers moves on.
      so_.store(++n, std::memory_order_release);
      khoi = khoi.subspan(dai);
    }
  }

  // Empties the list. At a take's start, before recording is switched on, while no
  // thread of the previous take copies any more.
  void xoa() noexcept { so_.store(0, std::memory_order_release); }

  std::size_t so_khoi() const noexcept { return so_.load(std::memory_order_acquire); }
  std::size_t suc_chua() const noexcept { return dai_.size(); }

  // The blocks appended so far, each copied whole.
  std::vector<std::vector<float>> chep() const {
    const std::size_t n = so_khoi();
    std::vector<std::vector<float>> ra;
    ra.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      ra.emplace_back(mau_.begin() + std::ptrdiff_t(i * KHOI), mau_.begin() + std::ptrdiff_t(i * KHOI + dai_[i]));
    return ra;
  }

  // The same blocks joined into one stretch of samples.
  std::vector<float> noi() const {
    const std::size_t n = so_khoi();
    std::vector<float> ra;
    ra.reserve(n * KHOI);
    for (std::size_t i = 0; i < n; ++i)
      ra.insert(ra.end(), mau_.begin() + std::ptrdiff_t(i * KHOI), mau_.begin() + std::ptrdiff_t(i * KHOI + dai_[i]));
    return ra;
  }

 private:
  static constexpr std::size_t KHOI = platform::MIC_BLOCK;
  std::vector<float> mau_;           // the samples, slot after slot
  std::vector<std::uint32_t> dai_;   // each slot's length, written before it is counted
  std::atomic<std::size_t> so_{0};   // slots that readers may copy
};

}  // namespace kivo::ki_vo
