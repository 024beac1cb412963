#include "controller/thu_am_thanh.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "controller/ki_vo.hpp"
#include "recognition/bo_nghe.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "recognition/tang_toc.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::ki_vo {

namespace {

using Clock = std::chrono::steady_clock;

// libsndfile's words for a failure, without the line break that the system's own message
// ends in on Windows.
std::string loi_sndfile(SNDFILE* f) { return "not readable as audio: " + std::string(trim_right(sf_strerror(f))); }

double giay_tu(Clock::time_point bat_dau) {
  return std::chrono::duration<double>(Clock::now() - bat_dau).count();
}

// Standard output may be gone (no console, a closed pipe): the result is then only in
// the --ra file.
void in_ra(const std::string& dong) {
  try {
    write_all(os::standard_output, dong + "\n", "standard output");
  } catch (const FileError&) {
  }
}

// A text between single quotes, with the quote, the backslash and line breaks escaped so
// the pair reads back unambiguously.
std::string trich(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::string phut_giay(double giay) {
  const long s = long(std::max(0.0, giay));
  char out[32];
  std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
  return out;
}

}  // namespace

std::string dong_tien_do(std::string_view ten, double giay, double tong) {
  return std::string(ten) + ": " + phut_giay(std::min(giay, tong)) + " of " + phut_giay(tong) + " heard";
}

std::vector<float> doi_tan_so(std::span<const float> a, int tan_so) {
  const std::uint64_t n = a.size();
  const std::uint64_t m = n * 16000ULL / std::uint64_t(tan_so);
  std::vector<float> out(m);
  for (std::uint64_t k = 0; k < m; ++k) {
    const double vi_tri = m == 1 ? 0.0 : double(k) * double(n - 1) / double(m - 1);
    const std::uint64_t i = std::min<std::uint64_t>(std::uint64_t(vi_tri), n - 1);
    if (i + 1 >= n) {
      out[k] = a[n - 1];
    } else {
      const double t = vi_tri - double(i);
      out[k] = float(double(a[i]) + (double(a[i + 1]) - double(a[i])) * t);
    }
  }
  return out;
}

std::vector<float> doc_am_thanh(const fs::path& file) {
  SF_INFO info{};
  // The system's own form of the name: wide characters on Windows, where a narrow name
  // would pass through the code page.
#ifdef _WIN32
  SNDFILE* f = sf_wchar_open(file.c_str(), SFM_READ, &info);
#else
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
#endif
  if (!f) {
    // libsndfile tells a missing or forbidden file as a failure to read audio ("System
    // error : Permission denied"): the system's own reason says what to fix.
    errno = 0;
    if (!os::open_file(file, {})) {
      const int loi = errno;
      throw std::runtime_error("cannot be opened: " +
                               (loi ? std::error_code(loi, std::generic_category()).message() : std::string("unknown error")));
    }
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec)
      throw std::runtime_error("not readable as audio: the file is empty");
    throw std::runtime_error(loi_sndfile(nullptr));
  }
  struct Dong {
    SNDFILE* f;
    ~Dong() { sf_close(f); }
  } dong{f};
  if (info.channels < 1) throw std::runtime_error("not readable as audio: no channels");
  // Resampling makes 16000 / rate samples of each one read: a rate no microphone records
  // (a header saying 1 Hz) would blow a small file up to gigabytes.
  if (info.samplerate < TAN_SO_THAP_NHAT || info.samplerate > TAN_SO_CAO_NHAT)
    throw std::runtime_error("not readable as audio: a sample rate of " + std::to_string(info.samplerate) +
                             " Hz is outside what microphones record (" + std::to_string(TAN_SO_THAP_NHAT) +
                             " to " + std::to_string(TAN_SO_CAO_NHAT) + " Hz)");

  // The samples grow with what is actually decoded, never with the frame count the header
  // claims (a 44-byte file may claim billions).
  const int kenh = info.channels;
  std::vector<float> mono;
  std::vector<float> khoi(std::size_t(4096) * std::size_t(kenh));
  while (true) {
    const sf_count_t doc = sf_readf_float(f, khoi.data(), 4096);
    if (doc <= 0) break;
    for (sf_count_t i = 0; i < doc; ++i) {
      double tong = 0;
      for (int c = 0; c < kenh; ++c) tong += khoi[std::size_t(i) * std::size_t(kenh) + std::size_t(c)];
      mono.push_back(float(tong / kenh));
    }
  }
  if (sf_error(f) != SF_ERR_NO_ERROR)
    throw std::runtime_error(loi_sndfile(f));
  if (mono.empty() && info.frames > 0)
    throw std::runtime_error("not readable as audio: none of the " + std::to_string(info.frames) +
                             " frames the header announces could be decoded");
  if (info.samplerate == bo_nghe::SR) return mono;
  return doi_tan_so(mono, info.samplerate);
}

json::Json thu_am_thanh_mot(const fs::path& file, const std::optional<std::string>& ngon_ngu,
                            bo_nghe::DongCo& dong_co) {
  const json::Json ch = noi_luu::doc_cau_hinh();
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw std::runtime_error("a folder, not an audio file");
  const std::vector<float> am = doc_am_thanh(file);

  tai_mo_hinh::TaiMoHinh tai = tai_mo_hinh::tai_mo_hinh_nguoi_dung(ch);
  const Clock::time_point nap = Clock::now();
  bo_nghe::BoNghe bo(ch, [&tai](const std::vector<std::string>& ten) { return tai.chuan_bi(ten); }, dong_co);
  const double giay_nap = giay_tu(nap);

  bo.lam_nong(ngon_ngu ? *ngon_ngu : bo_nghe::ngon_ngu_noi(ch).front());

  // A recording of several minutes takes a while on the CPU: each minute heard is told on
  // standard error (standard output holds the result lines only).
  const double tong = double(am.size()) / bo_nghe::SR;
  int phut_da_bao = 0;
  if (tong > TIEN_DO_TU_GIAY)
    bo.dat_tien_do([&, ten = path_to_utf8(file.filename())](double giay) {
      const int phut = int(giay / 60);
      if (phut <= phut_da_bao || giay >= tong) return;
      phut_da_bao = phut;
      const std::string dong = "kivo: " + dong_tien_do(ten, giay, tong) + "\n";
      std::fputs(dong.c_str(), stderr);
      std::fflush(stderr);
    });

  const Clock::time_point nghe = Clock::now();
  const auto [tho, lang] = bo.nghe(am, ngon_ngu);
  const double giay_nghe = giay_tu(nghe);

  std::string cuoi;
  if (!tho.empty()) cuoi = cham_cau_co_ban(tu_dien::ap_sua_tu(tho, tu_dien::doc_sua_tu()), lang);

  json::Json j;
  j["file"] = path_to_utf8(file.filename());
  j["giay_am"] = json::round_to(double(am.size()) / bo_nghe::SR, 2);
  j["giay_nghe"] = json::round_to(giay_nghe, 3);
  j["giay_nap"] = json::round_to(giay_nap, 1);
  j["thiet_bi"] = bo.thiet_bi();
  j["mo_hinh"] = bo.ten_mo_hinh();
  j["beam"] = bo.beam();
  j["ngon_ngu"] = lang;
  j["tho"] = tho;
  j["cuoi"] = cuoi;
  return j;
}

void thu_am_thanh(const std::vector<fs::path>& files, const std::optional<std::string>& ngon_ngu,
                  const std::optional<fs::path>& ra) {
  // Found out now, not after the first recognition: an output that cannot be written,
  // and a configuration that cannot be read (which is the configuration's fault, not
  // that of the first audio file).
  if (ra) {
    // The lines would go into the user's recording.
    for (const fs::path& file : files) {
      std::error_code ec;
      if (fs::equivalent(*ra, file, ec))
        throw std::runtime_error("--ra " + path_to_utf8(*ra) + " is one of the audio files: the results would be written into it");
    }
    append_file(*ra, "");
    // A file whose last line has no line break (edited by hand) would have the first
    // result glued to it: the results start on a line of their own.
    const std::string cuoi_file = read_file_tail(*ra, 1);
    if (!cuoi_file.empty() && cuoi_file != "\n" && cuoi_file != "\r") append_file(*ra, "\r\n");
  }
  noi_luu::doc_cau_hinh();
  for (const fs::path& file : files) {
    json::Json j;
    try {
      j = thu_am_thanh_mot(file, ngon_ngu);
    } catch (const std::exception& e) {
      throw std::runtime_error(path_to_utf8(file) + ": " + e.what());
    }
    const std::string dong = json::dump(j, json::one_line);
    try {
      if (ra) append_file(*ra, dong + "\r\n");
    } catch (const FileError&) {
      in_ra(dong);  // the result is not lost with the file
      throw;
    }
    in_ra(dong);
  }
}

std::string dong_kiem_tra(bool thieu_thu_vien, std::string_view thiet_bi,
                          const std::pair<std::string, std::string>& ket_qua) {
  return "OK nvidia_thieu_thu_vien=" + std::string(thieu_thu_vien ? "True" : "False") +
         " thiet_bi=" + std::string(thiet_bi) + " phien_ban=" + std::string(PHIEN_BAN) + " ket_qua=(" +
         trich(ket_qua.first) + ", " + trich(ket_qua.second) + ")";
}

void kiem_tra(bool tai_tang_toc) {
  const fs::path f_ket_qua = noi_luu::GOC() / "kiem-tra.txt";
  std::error_code ec;
  fs::remove(f_ket_qua, ec);  // a result from an earlier run must not pass for this one

  const json::Json ch = noi_luu::doc_cau_hinh();
  auto bo = std::make_unique<bo_nghe::BoNghe>(ch);
  if (tai_tang_toc) {
    tang_toc::tai_goi([](const std::string& chu) { in_ra(chu); }, {noi_luu::dia_chi_pypi(ch)});
    tang_toc::_them_dll_cuda();
    bo = std::make_unique<bo_nghe::BoNghe>(ch);
  }
  const bo_nghe::KetQua kq = bo->nghe(bo_nghe::tieng_thu(32000));
  const std::string dong = dong_kiem_tra(bo->co_nvidia_thieu_thu_vien(), bo->thiet_bi(), kq);
  write_file_atomic(f_ket_qua, dong + "\r\n");
  // Whoever ran it from a terminal sees the result too, not only a file beside the program.
  in_ra(dong);
}

}  // namespace kivo::ki_vo
