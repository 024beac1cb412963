// The listener's surroundings for a run on the platform fakes, shared by the take tests
// and the release benchmark: background jobs that never come round, no settings window,
// no exit, the take clock read from `dong_ho`, and a model preparer under `nha` that
// cannot fetch anything (the recogniser is handed over by the caller).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "controller/dieu_khien.hpp"

namespace kivo::ki_vo {

inline NenKiVo nen_kivo_thu(platform::Platform& nen_thu, const std::filesystem::path& nha,
                            std::function<double()> dong_ho) {
  using namespace std::chrono_literals;
  NenKiVo nen;
  nen.nen = &nen_thu;
  nen.chu_ky_mic = 1h;
  nen.chu_ky_dong_bo = 1h;
  nen.cho_hoc_tra_loi = 1h;
  nen.cho_cau_hinh = [](std::chrono::milliseconds) { return false; };
  nen.lich_cap_nhat.cho = [](std::chrono::milliseconds) { return false; };
  nen.mo_tien_trinh = [](const std::string&) {};
  nen.ket_thuc = [](int) {};
  nen.dong_ho = std::move(dong_ho);
  nen.tao_tai = [nha](const json::Json&) {
    return std::make_unique<tai_mo_hinh::TaiMoHinh>(
        nha / "mo-hinh", nha / "data" / "trang-thai.json", nha / "data" / "thu-tai-lai",
        [](const std::string&, std::int64_t, const std::function<void(long)>&,
           const std::function<void(std::string_view)>&) { throw std::runtime_error("mạng đứt"); });
  };
  return nen;
}

}  // namespace kivo::ki_vo
