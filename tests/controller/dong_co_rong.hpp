// An engine whose models load at once and hear nothing: a recogniser for tests that need
// one to exist (the tray's "ready" title) but never transcribe.
#pragma once

#include "recognition/bo_nghe.hpp"

namespace kivo::ki_vo {

struct DongCoRong : bo_nghe::DongCo {
  struct MoHinhRong : bo_nghe::MoHinh {
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(std::span<const float>,
                                                                           const engine::TranscribeOptions&) override {
      return {};
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {{"vi", 1.0f}}; }
    int so_luong() const override { return 1; }
  };
  int so_cuda() override { return 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    return std::make_shared<MoHinhRong>();
  }
};

}  // namespace kivo::ki_vo
