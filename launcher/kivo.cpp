#include "launcher/kivo.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <functional>
#include <filesystem>

#include "common/log.hpp"
#include "common/os.hpp"
#include "controller/thu_am_thanh.hpp"
#include "recognition/tang_toc.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::kivo {

namespace fs = std::filesystem;

namespace {

bool co(const std::vector<std::string>& args, const char* tuy_chon) {
  return std::find(args.begin(), args.end(), tuy_chon) != args.end();
}

bool la_file_am_thanh(const std::string& ten) {
  std::string thuong = ten;
  for (char& c : thuong) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view duoi : {".wav", ".flac", ".ogg"})
    if (thuong.size() >= duoi.size() && thuong.compare(thuong.size() - duoi.size(), duoi.size(), duoi) == 0)
      return true;
  return false;
}

// The value of an option: the argument after it.
std::optional<std::size_t> vi_tri_gia_tri(const std::vector<std::string>& args, const char* tuy_chon) {
  const auto it = std::find(args.begin(), args.end(), tuy_chon);
  if (it == args.end()) return std::nullopt;
  const std::size_t i = std::size_t(it - args.begin()) + 1;
  if (i >= args.size()) throw LoiLenh(std::string(tuy_chon) + " needs a value");
  return i;
}

int chua_co(const char* vai_tro) {
  std::fprintf(stderr, "kivo: %s is not part of this build yet\n", vai_tro);
  return 2;
}

// What the listener, file transcription and the self-test begin with. Paths given on the
// command line are made absolute first: the role then works in the program folder.
void khoi_dau_chung(Lenh& lenh) {
  for (std::string& f : lenh.files) f = fs::absolute(f).string();
  if (lenh.ra) lenh.ra = fs::absolute(*lenh.ra).string();
  noi_luu::chuan_bi();  // opens the event log as well
  tang_toc::_them_dll_cuda();
  std::error_code ec;
  fs::current_path(noi_luu::GOC(), ec);
  if (ec) log::warning("Không vào được thư mục chương trình " + noi_luu::GOC().string());
}

int chay_mot_lan(const char* viec, const std::function<void()>& than) {
  try {
    than();
    return 0;
  } catch (const std::exception& e) {
    log::error(std::string(viec) + " lỗi", std::current_exception());
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 1;
  }
}

}  // namespace

Lenh doc_lenh(const std::vector<std::string>& args) {
  Lenh lenh;
  if (co(args, "--mo")) {
    lenh.vai_tro = VaiTro::loi_tat;
  } else if (co(args, "--kiem-tra")) {
    lenh.vai_tro = VaiTro::kiem_tra;
    lenh.tai_tang_toc = co(args, "--tai-tang-toc");
  } else if (co(args, "--thu-am-thanh")) {
    lenh.vai_tro = VaiTro::thu_am_thanh;
    const std::optional<std::size_t> ngon_ngu = vi_tri_gia_tri(args, "--ngon-ngu");
    const std::optional<std::size_t> ra = vi_tri_gia_tri(args, "--ra");
    if (ngon_ngu) lenh.ngon_ngu = args[*ngon_ngu];
    if (ra) lenh.ra = args[*ra];
    const std::size_t dau = std::size_t(std::find(args.begin(), args.end(), "--thu-am-thanh") - args.begin()) + 1;
    for (std::size_t i = dau; i < args.size(); ++i)
      if (i != ngon_ngu && i != ra && la_file_am_thanh(args[i])) lenh.files.push_back(args[i]);
  } else if (co(args, "--cua-so")) {
    lenh.vai_tro = VaiTro::cua_so;
    const std::size_t i = std::size_t(std::find(args.begin(), args.end(), "--cua-so") - args.begin()) + 1;
    if (i < args.size()) lenh.trang = args[i];
  } else if (co(args, "--chay")) {
    lenh.vai_tro = VaiTro::chay;
  } else if (co(args, "--nen")) {
    lenh.vai_tro = VaiTro::nen;
  }
  return lenh;
}

int chay(const std::vector<std::string>& args) {
  // A closed pipe on standard output must not end a role: its writes fail quietly.
  os::ignore_broken_pipes();
  Lenh lenh;
  try {
    lenh = doc_lenh(args);
  } catch (const LoiLenh& e) {
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 2;
  }

  switch (lenh.vai_tro) {
    case VaiTro::loi_tat: return chua_co("the shortcut role (no option, or --mo)");
    case VaiTro::cua_so: return chua_co("the settings window (--cua-so)");
    case VaiTro::chay: return chua_co("the listener (--chay)");
    case VaiTro::nen: return chua_co("the supervisor (--nen)");
    case VaiTro::kiem_tra:
      return chay_mot_lan("Kiểm tra", [&] {
        khoi_dau_chung(lenh);
        ki_vo::kiem_tra(lenh.tai_tang_toc);
      });
    case VaiTro::thu_am_thanh:
      if (lenh.files.empty()) {
        std::fprintf(stderr, "kivo: --thu-am-thanh names no audio file (.wav, .flac or .ogg)\n");
        return 2;
      }
      return chay_mot_lan("Thu âm thanh", [&] {
        khoi_dau_chung(lenh);
        std::vector<fs::path> files(lenh.files.begin(), lenh.files.end());
        ki_vo::thu_am_thanh(files, lenh.ngon_ngu, lenh.ra ? std::optional<fs::path>(*lenh.ra) : std::nullopt);
      });
  }
  return 0;
}

}  // namespace kivo::kivo
