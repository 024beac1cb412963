#include "services/dong_bo.hpp"

#include <mutex>
#include <unordered_map>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::dong_bo {

namespace fs = std::filesystem;

namespace {

struct Tep {
  std::vector<std::string> dau;   // the comment lines at the very top
  std::vector<std::string> than;  // every other line that is not blank
};

bool la_ghi_chu(std::string_view dong) { return trim_left(dong).starts_with('#'); }

// The text of a copy; one that is not UTF-8 stops the run rather than spread to the
// other side, where every reader of the file would fail on it. `bytes` is the file as read.
std::string van_ban(const fs::path& path, std::string bytes) {
  if (!is_valid_utf8(bytes)) throw FileError(path.string() + ": không phải văn bản UTF-8, không đồng bộ");
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// The user's own copy may be a link the user made (a folder of dotfiles): it is followed.
std::string doc_local(const fs::path& path) { return read_file(path); }
// A copy in the cloud folder is read only as a regular file at that very name: a link
// planted there could point at any file of the user's, whose lines would then be copied
// into the folder that other machines (and perhaps other people) read.
std::string doc_dong_bo(const fs::path& path) { return read_regular_file(path); }

// Whether the sync copy is there to merge with. A link is not: it is replaced by the local
// copy, never read through.
bool co_ban_dong_bo(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return fs::exists(st) && !fs::is_symlink(st);
}

Tep tach(std::string_view text) {
  Tep tep;
  bool trong_dau = true;
  for (std::string& dong : split_lines(text)) {
    const bool trong = trim(dong).empty();
    if (trong_dau && !trong && la_ghi_chu(dong)) {
      tep.dau.push_back(std::move(dong));
      continue;
    }
    trong_dau = false;
    if (!trong) tep.than.push_back(std::move(dong));
  }
  return tep;
}

// An entry's key: the part before the first "=>" of a pair or shortcut, else the whole
// line (keywords, comments, lines without an arrow); trimmed and lower-cased.
std::string khoa(std::string_view ten, std::string_view dong) {
  if (ten != tu_dien::F_TU_KHOA && !la_ghi_chu(dong))
    if (const auto mui_ten = dong.find("=>"); mui_ten != std::string_view::npos)
      return to_lower(trim(dong.substr(0, mui_ten)));
  return to_lower(trim(dong));
}

std::string chuan_dong(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void ghi_local(const fs::path& path, std::string_view bytes) { noi_luu::ghi_ca_file(path, bytes); }
// The sync copy is replaced, never written through: a link planted in the cloud folder
// cannot send the text anywhere else.
void ghi_dong_bo(const fs::path& path, std::string_view bytes) { write_file_atomic(path, bytes); }

void sao_chep(const fs::path& tu, const fs::path& den, std::string (*doc)(const fs::path&),
              void (*ghi)(const fs::path&, std::string_view)) {
  const auto luc = fs::last_write_time(tu);
  std::string bytes = doc(tu);
  van_ban(tu, bytes);  // refuses a copy that is not UTF-8
  ghi(den, bytes);
  fs::last_write_time(den, luc);
}

}  // namespace

int gop(std::string_view ten, const fs::path& thu_muc) {
  const fs::path local = noi_luu::f(ten);
  const fs::path dong_bo = thu_muc / ten;
  // A pair or keyword learnt while the files are merged would be lost by the rewrite.
  std::unique_lock<std::mutex> khoa_hoc;
  if (ten == tu_dien::F_SUA_TU || ten == tu_dien::F_TU_KHOA) khoa_hoc = std::unique_lock(tu_dien::khoa_hoc());

  if (!co_ban_dong_bo(dong_bo)) {
    if (fs::exists(local)) sao_chep(local, dong_bo, doc_local, ghi_dong_bo);
    return 0;
  }
  if (!fs::exists(local)) {
    sao_chep(dong_bo, local, doc_dong_bo, ghi_local);
    return 0;
  }

  const bool local_cu_hon = fs::last_write_time(local) <= fs::last_write_time(dong_bo);
  const std::string chu_local = van_ban(local, doc_local(local));
  const std::string chu_dong_bo = van_ban(dong_bo, doc_dong_bo(dong_bo));
  const Tep cu = tach(local_cu_hon ? chu_local : chu_dong_bo);
  const Tep moi = tach(local_cu_hon ? chu_dong_bo : chu_local);

  std::vector<std::string> dong = moi.dau.empty() ? cu.dau : moi.dau;
  const std::size_t dau_than = dong.size();
  std::unordered_map<std::string, std::size_t> cho_cua;
  for (const Tep* tep : {&cu, &moi})
    for (const std::string& d : tep->than) {
      const auto [it, moi_gap] = cho_cua.try_emplace(khoa(ten, d), dau_than + cho_cua.size());
      if (moi_gap)
        dong.push_back(d);
      else
        dong[it->second] = d;
    }
  const std::string gop_lai = join_crlf(dong);
  const std::string chuan = chuan_dong(gop_lai);

  int viet_lai = 0;
  if (chuan_dong(chu_local) != chuan) {
    ghi_local(local, gop_lai);
    ++viet_lai;
  }
  if (chuan_dong(chu_dong_bo) != chuan) {
    ghi_dong_bo(dong_bo, gop_lai);
    ++viet_lai;
  }
  return viet_lai;
}

std::optional<KetQua> dong_bo(const fs::path& thu_muc) {
  if (thu_muc.empty()) return std::nullopt;
  fs::create_directories(thu_muc);
  if (!fs::is_directory(thu_muc)) throw FileError(thu_muc.string() + ": không phải thư mục");
  KetQua ket_qua;
  for (std::string_view ten : FILE_DONG_BO) ket_qua.emplace_back(std::string(ten), gop(ten, thu_muc));
  return ket_qua;
}

std::string mo_ta(const KetQua& ket_qua) {
  std::string out;
  for (const auto& [ten, so] : ket_qua) out += (out.empty() ? "" : ", ") + ten + ": " + std::to_string(so);
  return out;
}

void chay_mot_lan(const std::string& thu_muc) {
  try {
    const std::optional<KetQua> ket_qua = dong_bo(path_from_utf8(thu_muc));
    if (!ket_qua) return;
    for (const auto& [ten, so] : *ket_qua)
      if (so > 0) {
        log::info("Đồng bộ từ điển: " + mo_ta(*ket_qua));
        return;
      }
  } catch (const std::exception& e) {
    log::warning(std::string("Đồng bộ lỗi: ") + e.what());
  }
}

}  // namespace kivo::dong_bo
