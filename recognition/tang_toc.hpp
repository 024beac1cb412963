// The GPU acceleration pack: NVIDIA's cuBLAS 12 and cuDNN 9 libraries, which running
// Whisper on an NVIDIA card needs and the program does not ship. They are fetched as the
// vendor's wheel packages from the package index, each checked against its published
// SHA-256 digest before anything is taken out of it, and their shared libraries are laid
// flat in the pack folder "cuda" beside the executable. Every start registers that folder
// for the loader, so an installed pack counts from the next start of the listener.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tang_toc {

namespace fs = std::filesystem;

struct Goi {
  std::string_view ten;  // package
  std::string_view dau;  // version prefix
};
inline constexpr std::array<Goi, 2> GOI = {{{"nvidia-cublas-cu12", "12."}, {"nvidia-cudnn-cu12", "9."}}};

// The pack folder: "cuda" in the program folder.
fs::path CUDA();
// The pack is installed: the folder holds the cuBLAS library ("libcublas.so.*" here,
// "cublas64_*" on Windows).
bool da_co(const fs::path& thu_muc = CUDA());

struct Wheel {
  std::string phien_ban;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};
// The newest release of `ten` whose version begins with `dau_phien_ban` (no pre-release or
// development versions) that has a wheel for this platform (manylinux x86_64 here,
// win_amd64 on Windows), from the index at `dia_chi`. Throws when there is none.
Wheel tim_wheel(std::string_view ten, std::string_view dau_phien_ban, std::string_view dia_chi);

// The exact cuDNN version the speech engine was built against, when it is known. This
// build's engine computes on the CPU only, so there is none.
std::optional<std::string> ban_cudnn_cua_ctranslate2();

struct NoiTai {
  std::string dia_chi;                   // the package index (the setting dia_chi_pypi)
  fs::path thu_muc = CUDA();             // where the libraries go
  std::optional<std::string> ban_cudnn = ban_cudnn_cua_ctranslate2();
};
// Downloads and installs the pack; `bao` receives progress texts. Throws on any problem;
// packages installed before it stay.
void tai_goi(const std::function<void(const std::string&)>& bao, const NoiTai& noi);

// Registers the pack folder when it exists: recorded for the loader and put at the front
// of PATH and LD_LIBRARY_PATH, which the program's children inherit. Failures are ignored.
void _them_dll_cuda(const fs::path& thu_muc = CUDA());
// The folders registered so far, first registered first: where the loader looks for the
// pack's libraries.
std::vector<fs::path> thu_muc_thu_vien();

}  // namespace kivo::tang_toc
