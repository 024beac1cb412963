// A private program folder and user folder for one test, removed afterwards.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/log.hpp"
#include "storage/noi_luu.hpp"
#include "tests/support/temp_folder.hpp"

namespace kivo::test {

class ThuMucTam {
 public:
  ThuMucTam() : root(folder_.path()) {
    goc = root / "goc";
    nha = root / "nha";
    data = nha / "data";
    std::filesystem::create_directories(goc);
    noi_luu::dat_thu_muc({goc, nha, data});
  }
  ~ThuMucTam() {
    log::open({});  // chuan_bi() may have sent the log into the folder that goes now
  }
  ThuMucTam(const ThuMucTam&) = delete;
  ThuMucTam& operator=(const ThuMucTam&) = delete;

  // Writes a file of the user folder (creating the folder).
  void nha_co(std::string_view ten, std::string_view bytes) const {
    std::filesystem::create_directories(nha);
    write_file_atomic(nha / ten, bytes);
  }

 private:
  TempFolder folder_{"kivo-storage-"};  // first: made before the paths below and gone last

 public:
  std::filesystem::path root, goc, nha, data;
};

#ifdef _WIN32
// Why the tests of a write cut short by a full disk do not run there.
inline constexpr const char* kNoFileSizeLimit =
    "Windows has no per-process file size limit to make a write fail half-way";
#else
// While it lives, no file of this process may grow beyond `bytes`: a write past that fails
// half-way, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};
#endif

}  // namespace kivo::test
