/*
 * Builds history records, appends them to a JSON Lines file and reads them back, and derives the
 * listener's state from its log. A caller fills a plain struct, a builder turns it into a JSON
 * object, and ghi_lich_su serialises and appends it. Reading parses each line on its own, so one
 * damaged line costs only itself. The state comes from a lock and the log's tail, so the status
 * texts written and those searched for must stay the same constants.
 */
#include "storage/lich_su.hpp"

#include <stdexcept>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/named_lock.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::lich_su {

namespace fs = std::filesystem;

namespace {

std::string luc_hoac_bay_gio(const std::string& luc) { return luc.empty() ? iso_time() : luc; }

}  // namespace

Json muc_thuong(const MucThuong& m) {
  Json r = Json::object();
  r["luc"] = luc_hoac_bay_gio(m.luc);
  r["app"] = m.app;
  r["ngon_ngu"] = m.ngon_ngu;
  r["giay_noi"] = json::round_to(m.giay_noi, 1);
  r["giay_nghe"] = json::round_to(m.giay_nghe, 2);
  r["giay_tong"] = json::round_to(m.giay_tong, 2);
  r["dung_ai"] = m.dung_ai;
  r["nghe_truoc"] = m.nghe_truoc;
  r["ai_truoc"] = m.ai_truoc;
  r["tho"] = m.tho;
  r["cuoi"] = m.cuoi;
  r["goc"] = m.goc && *m.goc != m.cuoi ? Json(*m.goc) : Json(nullptr);
  return r;
}

Json muc_go_tat(const MucGoTat& m) {
  Json r = Json::object();
  r["luc"] = luc_hoac_bay_gio(m.luc);
  r["app"] = m.app;
  r["go_tat"] = true;
  r["giay_noi"] = json::round_to(m.giay_noi, 1);
  r["giay_nghe"] = json::round_to(m.giay_nghe, 2);
  r["tho"] = m.tho;
  r["cuoi"] = m.cuoi;
  return r;
}

Json muc_lenh(const MucLenh& m) {
  Json r = Json::object();
  r["luc"] = luc_hoac_bay_gio(m.luc);
  r["app"] = m.app;
  r["lenh"] = m.lenh;
  r["giay_tong"] = json::round_to(m.giay_tong, 2);
  // Only the selection is shortened; the result in `cuoi` is kept whole.
  r["tho"] = first_cp(m.tho, TOI_DA_THO_LENH);
  r["cuoi"] = m.cuoi;
  return r;
}

std::string dong_lich_su(const Json& muc) {
  if (!muc.is_object()) throw std::invalid_argument("a history record is a JSON object");
  return json::dump(muc, json::one_line) + "\r\n";
}

void ghi_lich_su(const Json& muc) {
  // Built before the folder is touched, so a value that is not an object throws without leaving
  // anything on disk. The CR LF is cut off again below because them_dong is handed the bare line.
  const std::string dong = dong_lich_su(muc);
  noi_luu::tao_thu_muc(noi_luu::DATA());
  // them_dong starts a fresh line when an earlier append was cut short (a full disk), so
  // a broken line never swallows the next record.
  // Only the user may read it: it holds every word they dictated.
  tu_dien::them_dong(noi_luu::DATA() / F_LICH_SU, std::string_view(dong).substr(0, dong.size() - 2),
                     fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<Json> doc_jsonl(const fs::path& path, std::size_t cuoi) {
  const std::vector<std::string> lines = split_lines(read_file_or_empty(path));
  std::vector<Json> out;
  if (cuoi == 0) {
    for (const std::string& line : lines)
      if (auto v = json::try_parse(line); v && v->is_object()) out.push_back(std::move(*v));
    return out;
  }
  // Only lines that parse to an object count towards `cuoi`. With lines A, B, broken, C and `cuoi`
  // 2, the walk collects C, then B, and the reversal returns B, C.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < cuoi; ++it)
    if (auto v = json::try_parse(*it); v && v->is_object()) out.push_back(std::move(*v));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> doc_lich_su(std::size_t cuoi) { return doc_jsonl(noi_luu::DATA() / F_LICH_SU, cuoi); }

void mo_nhat_ky() {
  noi_luu::tao_thu_muc(noi_luu::DATA());
  log::open(noi_luu::DATA() / F_NHAT_KY);
}

std::string tt_bat_dau(std::string_view phien_ban) {
  return std::string(TT_BAT_DAU) + " " + std::string(phien_ban);
}
std::string tt_loi_micro(std::string_view loi) { return std::string(TT_LOI_MICRO) + ": " + std::string(loi); }
std::string tt_loi_tai(std::string_view loai) { return std::string(TT_LOI_TAI) + " " + std::string(loai); }

std::string trang_thai_tu_van_ban(std::string_view duoi) {
  // The last start wins, so messages of earlier runs still in the tail are ignored.
  const auto bat_dau = duoi.rfind(TT_BAT_DAU);
  if (bat_dau == std::string_view::npos) return "ready";
  const std::string_view tu_do = duoi.substr(bat_dau);
  const auto loi = tu_do.rfind(TT_LOI_MICRO);
  const auto ok = tu_do.rfind(TT_MICRO_OK);
  // The later of the two microphone messages decides: ok at 40 and error at 90 gives "mic", the
  // reverse falls through to the readiness check.
  if (loi != std::string_view::npos && (ok == std::string_view::npos || loi > ok)) return "mic";
  return tu_do.find(TT_SAN_SANG) != std::string_view::npos ? "ready" : "starting";
}

std::string trang_thai_tu(bool co_ban_nghe, const fs::path& nhat_ky) {
  // Checked first, since the log still holds the lines of a listener that has ended.
  if (!co_ban_nghe) return "off";
  std::string duoi;
  try {
    duoi = read_file_tail(nhat_ky, DUOI_NHAT_KY);
  } catch (const std::exception&) {
    return "ready";
  }
  // The tail is cut by bytes and may begin inside a multi-byte character.
  return trang_thai_tu_van_ban(drop_invalid_utf8(duoi));
}

std::string _trang_thai(std::string_view khoa) {
  return trang_thai_tu(platform::named_lock_held(khoa), noi_luu::DATA() / F_NHAT_KY);
}

}  // namespace kivo::lich_su
