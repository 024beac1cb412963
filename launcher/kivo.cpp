#include "launcher/kivo.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/process.hpp"
#include "controller/ki_vo.hpp"
#include "controller/thu_am_thanh.hpp"
#include "launcher/vai_tro_dai.hpp"
#include "platform/named_lock.hpp"
#include "recognition/bo_nghe.hpp"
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

// The options of the command line, roles and their values' options alike.
bool la_tuy_chon(std::string_view a) {
  for (std::string_view t : {"--mo", "--kiem-tra", "--tai-tang-toc", "--thu-am-thanh", "--ngon-ngu", "--ra",
                             "--cua-so", "--chay", "--nen", "--help", "-h", "--version"})
    if (a == t) return true;
  return false;
}

// The value of an option: the argument after it. Another option there means the value
// was left out ("--ra --ngon-ngu vi" would write the results to a file named --ngon-ngu).
std::optional<std::size_t> vi_tri_gia_tri(const std::vector<std::string>& args, const char* tuy_chon) {
  const auto it = std::find(args.begin(), args.end(), tuy_chon);
  if (it == args.end()) return std::nullopt;
  const std::size_t i = std::size_t(it - args.begin()) + 1;
  if (i >= args.size() || la_tuy_chon(args[i])) throw LoiLenh(std::string(tuy_chon) + " needs a value");
  return i;
}

constexpr const char* CACH_DUNG =
    "Usage: kivo [role] [options]\n"
    "Push-to-talk dictation: hold the talk key in any application, speak, release.\n"
    "\n"
    "Roles (the first present decides):\n"
    "  --mo                       start the background program if it is not running, open the window\n"
    "  --kiem-tra [--tai-tang-toc]  self-test of the speech models (writes kiem-tra.txt)\n"
    "  --thu-am-thanh FILE...     transcribe audio files (.wav, .flac, .ogg) into JSON lines\n"
    "      --ngon-ngu CODE        the spoken language (vi, en, ...) instead of detecting it\n"
    "      --ra FILE              also append each line to FILE\n"
    "  --cua-so [PAGE]            the settings window\n"
    "  --chay                     the background program itself\n"
    "  --nen                      keep the background program running, restarting it\n"
    "  (none)                     as --mo\n"
    "  --help, -h                 this text\n"
    "  --version                  the version\n"
    "\n"
    "Your data lives in $KIVO_NHA when set, else KiVo in $APPDATA, else KiVo in\n"
    "$XDG_DATA_HOME, else ~/.local/share/KiVo.\n";

std::vector<std::string> voi(std::vector<std::string> lenh, std::initializer_list<std::string_view> them) {
  for (std::string_view a : them) lenh.emplace_back(a);
  return lenh;
}

// The listener's exit code, or 127 (as a shell reports a program it cannot run) when it
// could not be started: that counts as a failure too.
int chay_va_cho(const std::vector<std::string>& argv, const fs::path& cwd) {
  try {
    return process::start_detached(argv, cwd).wait();
  } catch (const process::ProcessError& e) {
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 127;
  }
}

// The supervisor's own line in the event log: its time has no milliseconds. Nothing may
// stop supervision, so a line that cannot be written is left out.
void ghi_lan_dung(const fs::path& data, Clock::time_point luc, int ma, std::size_t n) {
  try {
    noi_luu::tao_thu_muc(data);
    append_file(data / "nhat-ky.log", format_local("%Y-%m-%d %H:%M:%S", luc) + " WARNING Ki Vo dừng (mã " +
                                          std::to_string(unsigned(ma)) + "), tự bật lại lần " + std::to_string(n) +
                                          "\r\n",
                fs::perms::owner_read | fs::perms::owner_write);  // the user's log is theirs alone
  } catch (const std::exception&) {
  }
}

int chay_mot_lan(const char* viec, Lenh& lenh, const std::function<void()>& than) {
  try {
    khoi_dau_chung(lenh);
  } catch (const std::exception& e) {
    // The event log lives in the user folder: without the folder there is no log, and
    // the one line is all the user needs (not a record with its trace on the terminal).
    std::fprintf(stderr, "kivo: the user folder cannot be prepared: %s\n", e.what());
    return 1;
  }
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

void khoi_dau_chung(Lenh& lenh) {
  // Command-line text is UTF-8 on every system: the names stay UTF-8 made absolute.
  for (std::string& f : lenh.files) f = path_to_utf8(fs::absolute(path_from_utf8(f)));
  if (lenh.ra) lenh.ra = path_to_utf8(fs::absolute(path_from_utf8(*lenh.ra)));
  noi_luu::chuan_bi();  // opens the event log as well
  tang_toc::_them_dll_cuda();
  std::error_code ec;
  fs::current_path(noi_luu::GOC(), ec);
  if (ec) log::warning("Không vào được thư mục chương trình " + path_to_utf8(noi_luu::GOC()));
}

fs::path _lenh_goc() {
  fs::path chinh_no = os::program_file();
  if (chinh_no.empty()) throw process::ProcessError("cannot find the program's own executable");
  return chinh_no;
}

MoiTruong moi_truong_that() {
  const noi_luu::ThuMuc tm = noi_luu::thu_muc_tu_moi_truong();
  MoiTruong mt;
  mt.lenh = {path_to_utf8(_lenh_goc())};
  mt.goc = tm.goc;
  mt.data = tm.data;
  mt.bat_tach_rieng = [](const std::vector<std::string>& argv, const fs::path& cwd) {
    process::start_detached(argv, cwd);  // a waiter of its own collects its end
  };
  mt.bay_gio = [] { return Clock::now(); };
  mt.cho = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return mt;
}

int giu_nhip(const MoiTruong& mt) {
  std::optional<platform::NamedLock> khoa;
  try {
    khoa.emplace(mt.khoa_khoi_dong);
  } catch (const std::exception& e) {
    // Without the lock the supervisor cannot know it is the only one: it does not run.
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 0;
  }
  if (!khoa->held()) return 0;

  const std::vector<std::string> nghe = voi(mt.lenh, {"--chay"});
  std::deque<Clock::time_point> lan_loi;
  for (;;) {
    const int ma = chay_va_cho(nghe, mt.goc);
    if (ma == 0) return 0;
    const Clock::time_point bay_gio = mt.bay_gio();
    std::erase_if(lan_loi, [&](Clock::time_point t) { return bay_gio - t >= std::chrono::seconds(600); });
    lan_loi.push_back(bay_gio);
    ghi_lan_dung(mt.data, bay_gio, ma, lan_loi.size());
    if (lan_loi.size() > 5) return 0;
    mt.cho(std::chrono::seconds(2));
  }
}

void mo_cua_so(std::string_view trang, const MoiTruong& mt) {
  mt.bat_tach_rieng(voi(mt.lenh, {"--cua-so", trang}), mt.goc);
}

void mo_tu_loi_tat(const MoiTruong& mt) {
  if (!platform::named_lock_held(mt.khoa_khoi_dong)) {
    try {
      mt.bat_tach_rieng(voi(mt.lenh, {"--nen"}), mt.goc);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kivo: cannot start the supervisor: %s\n", e.what());
    }
  }
  try {
    mo_cua_so("trang-chu", mt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo: cannot open the window: %s\n", e.what());
  }
}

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
    if (ngon_ngu) {
      lenh.ngon_ngu = args[*ngon_ngu];
      for (char& c : *lenh.ngon_ngu) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ra) lenh.ra = args[*ra];
    const std::size_t dau = std::size_t(std::find(args.begin(), args.end(), "--thu-am-thanh") - args.begin()) + 1;
    for (std::size_t i = dau; i < args.size(); ++i)
      if (i == ngon_ngu || i == ra) continue;
      else if (la_file_am_thanh(args[i])) lenh.files.push_back(args[i]);
      else if (!args[i].starts_with("--")) lenh.bo_qua.push_back(args[i]);
  } else if (co(args, "--cua-so")) {
    lenh.vai_tro = VaiTro::cua_so;
    const std::size_t i = std::size_t(std::find(args.begin(), args.end(), "--cua-so") - args.begin()) + 1;
    if (i < args.size()) lenh.trang = args[i];
  } else if (co(args, "--chay")) {
    lenh.vai_tro = VaiTro::chay;
  } else if (co(args, "--nen")) {
    lenh.vai_tro = VaiTro::nen;
  } else if (co(args, "--help") || co(args, "-h")) {
    lenh.vai_tro = VaiTro::tro_giup;
  } else if (co(args, "--version")) {
    lenh.vai_tro = VaiTro::phien_ban;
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
    case VaiTro::loi_tat:
    case VaiTro::nen:
    case VaiTro::cua_so:
    case VaiTro::chay:
      return chay_vai_tro_dai(lenh);
    case VaiTro::tro_giup:
      std::fputs(CACH_DUNG, stdout);
      if (!GHI_CHU_BAN_NAY.empty()) std::printf("\n%s\n", std::string(GHI_CHU_BAN_NAY).c_str());
      return 0;
    case VaiTro::phien_ban:
      std::printf("KiVo %s\n", std::string(ki_vo::PHIEN_BAN).c_str());
      return 0;
    case VaiTro::kiem_tra:
      return chay_mot_lan("Kiểm tra", lenh, [&] {
        ki_vo::kiem_tra(lenh.tai_tang_toc);
      });
    case VaiTro::thu_am_thanh:
      // A file of another kind is left out, as a typo (.wva) would be: the user is told.
      for (const std::string& f : lenh.bo_qua) {
        std::error_code ec;
        if (fs::is_regular_file(path_from_utf8(f), ec))
          std::fprintf(stderr, "kivo: %s is left out: not a .wav, .flac or .ogg file\n", f.c_str());
      }
      // The language first: a file name taken as its value ("--ngon-ngu a.wav") is then
      // named as what went wrong, rather than the audio file seeming to be missing.
      if (lenh.ngon_ngu && !bo_nghe::la_ma_tieng(*lenh.ngon_ngu)) {
        std::fprintf(stderr, "kivo: --ngon-ngu %s is no language code KiVo knows (vi, en, ja, ...)\n",
                     lenh.ngon_ngu->c_str());
        return 2;
      }
      if (lenh.files.empty()) {
        std::fprintf(stderr, "kivo: --thu-am-thanh names no audio file (.wav, .flac or .ogg)\n");
        return 2;
      }
      return chay_mot_lan("Thu âm thanh", lenh, [&] {
        std::vector<fs::path> files;
        for (const std::string& f : lenh.files) files.push_back(path_from_utf8(f));
        ki_vo::thu_am_thanh(files, lenh.ngon_ngu, lenh.ra ? std::optional(path_from_utf8(*lenh.ra)) : std::nullopt);
      });
  }
  return 0;
}

}  // namespace kivo::kivo
