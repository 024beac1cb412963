#include "learning/hoc_tu_tra_loi.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/scrub.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "learning/claude_code.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "learning/tep_json.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::hoc_tu_tra_loi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view chu_so = "0123456789";

// The first `n` code points.
std::string dau(std::string_view text, std::size_t n) {
  std::size_t cps = 0, i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && cps++ == n) break;
    ++i;
  }
  return std::string(text.substr(0, i));
}

// A record's texts joined by blanks, trimmed; empty for a record of an unexpected shape.
std::string chu_cua(const Json& record) {
  auto parts = hoc::phan_chu(record);
  return parts ? std::string(trim(join_words(*parts, 0, parts->size()))) : std::string();
}

std::string loai(const Json& record) {
  auto type = record.find("type");
  return type != record.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// The records of a transcript, or absent when any line of it is not a JSON object (the
// whole file is then passed over).
std::optional<std::vector<Json>> doc_ban_ghi(const fs::path& path) {
  const auto bytes = hoc::doc_tep(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::vector<Json> records;
  for (const auto& line : split_lines(*bytes)) {
    if (trim(line).empty()) continue;
    auto record = json::try_parse(line);
    if (!record || !record->is_object()) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// An answer's `id` as a whole number: a number with no fraction, or a text of digits.
std::optional<std::size_t> so_nguyen(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  if (value.is_number_integer()) {
    auto v = value.get<long long>();
    if (v >= 0) return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (v >= 0 && v < 1e9 && v == static_cast<double>(static_cast<std::size_t>(v)))
      return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view s = trim(value.get_ref<const std::string&>());
    if (s.empty() || s.size() > 9 || s.find_first_not_of(chu_so) != std::string_view::npos)
      return std::nullopt;
    return static_cast<std::size_t>(std::stoul(std::string(s)));
  }
  return std::nullopt;
}

// An answer's side as text, trimmed of blanks, full stops and commas.
std::string mat(const Json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return {};
  std::string_view s = it->get_ref<const std::string&>();
  auto first = s.find_first_not_of(" .,");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" .,") - first + 1));
}

}  // namespace

const std::string_view LOI_DAN = R"LOI(Bạn là bộ kiểm lỗi nhận dạng giọng nói tiếng Việt xen tiếng Anh.
Mỗi mục gồm: "noi" = câu người dùng ĐỌC bằng phần mềm nhận giọng (có thể nghe sai chữ),
"tra_loi" = câu trả lời của trợ lý AI (cho thấy AI đã hiểu ý thật), "tiep" = câu người dùng nói tiếp (nếu có, có thể là lời đính chính).
Nhiệm vụ: tìm những CHỮ BỊ NGHE SAI trong "noi" mà "tra_loi" hoặc "tiep" cho thấy rõ chữ đúng.
Luật:
- Chỉ lấy khi chắc chắn: chữ đúng xuất hiện (hoặc được ngầm dùng rõ ràng) trong tra_loi/tiep và phát âm gần giống chữ sai.
- "sai" phải là đoạn y nguyên trong "noi" (1–4 từ). "dung" là cách viết đúng (giữ dấu tiếng Việt, tên riêng/tiếng Anh viết đúng chính tả).
- Không lấy thay đổi văn phong, đồng nghĩa, dấu câu, viết hoa đơn thuần.
- Không có thì trả mảng rỗng.
Chỉ trả về JSON thuần, dạng: [{"id": 3, "sai": "lỗ trinh tả", "dung": "lỗi chính tả"}]
)LOI";

std::string che_khoa(std::string_view text) { return scrub::keys(text, "[khoá]"); }

std::string chuan_hoa(std::string_view text) {
  const auto words = split_words(text);
  return to_lower(join_words(words, 0, words.size()));
}

std::set<std::string> cau_da_doc() {
  std::set<std::string> sentences;
  for (auto name : {lich_su::F_LICH_SU, lich_su::F_WISPR}) {
    for (const auto& record : lich_su::doc_jsonl(noi_luu::DATA() / name)) {
      std::string normal = chuan_hoa(hoc::chu_dau_tien(record, {"cuoi", "tho", "text"}));
      if (length_cp(normal) >= 12) sentences.insert(dau(normal, 80));
    }
  }
  return sentences;
}

std::vector<UngVien> tim_cap(const std::set<std::string>& da_xu_ly, std::size_t toi_da,
                             std::optional<double> chi_gan_day_gio) {
  std::vector<UngVien> found;
  const auto dictated = cau_da_doc();
  if (dictated.empty() || toi_da == 0) return found;
  std::vector<hoc::TepClaude> files;
  try {
    files = hoc::tep_claude();
  } catch (const fs::filesystem_error&) {
    return found;
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
  if (chi_gan_day_gio) {
    const double since =
        std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - *chi_gan_day_gio * 3600;
    std::erase_if(files, [since](const auto& f) { return f.mtime < since; });
  }
  for (const auto& file : files) {
    auto records = doc_ban_ghi(file.path);
    if (!records) continue;
    for (std::size_t i = 0; i < records->size(); ++i) {
      const Json& record = (*records)[i];
      if (loai(record) != "user" || hoc::co_dat(record, "isMeta") ||
          hoc::co_dat(record, "isCompactSummary"))
        continue;
      auto uuid = record.find("uuid");
      if (uuid == record.end() || !uuid->is_string() || da_xu_ly.count(uuid->get<std::string>()))
        continue;
      const std::string prompt = chu_cua(record);
      if (prompt.empty() || prompt[0] == '<' || length_cp(prompt) > 2500) continue;
      if (!dictated.count(dau(chuan_hoa(prompt), 80))) continue;

      std::string reply, next;
      for (std::size_t j = i + 1; j < records->size(); ++j) {
        const Json& later = (*records)[j];
        const std::string kind = loai(later);
        if (kind == "assistant") {
          if (length_cp(reply) >= CAT_TRA_LOI) continue;
          std::string text = chu_cua(later);
          if (!text.empty()) reply += " " + text;
        } else if (kind == "user") {
          std::string text = chu_cua(later);
          if (text.empty() || text[0] == '<' || hoc::co_dat(later, "isMeta")) continue;
          next = text;
          break;
        }
      }
      // Masked before it is cut, so a secret on the cut never shows its first half.
      reply = dau(trim(che_khoa(reply)), CAT_TRA_LOI);
      if (reply.empty()) continue;
      found.push_back({uuid->get<std::string>(), dau(prompt, CAT_CAU_NOI), std::move(reply),
                       dau(che_khoa(next), CAT_CAU_TIEP)});
      if (found.size() >= toi_da) return found;
    }
  }
  return found;
}

std::string dau_vao(const std::vector<UngVien>& batch) {
  Json items = Json::array();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Json item = Json::object();
    item["id"] = i;
    item["noi"] = batch[i].noi;
    item["tra_loi"] = batch[i].tra_loi;
    item["tiep"] = batch[i].tiep;
    items.push_back(std::move(item));
  }
  return std::string(LOI_DAN) + "\nDữ liệu:\n" + json::dump(items, json::one_line);
}

std::vector<Json> doc_tra_loi(std::string_view output) {
  std::vector<Json> answers;
  auto open = output.find('[');
  auto close = output.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return answers;
  auto array = json::try_parse(output.substr(open, close - open + 1));
  if (!array || !array->is_array()) return answers;
  for (auto& element : *array)
    if (element.is_object()) answers.push_back(std::move(element));
  return answers;
}

std::vector<Json> hoi_claude(const std::vector<UngVien>& batch, std::chrono::seconds cho) {
  auto command = process::find_executable("claude");
  if (!command) command = process::find_executable("claude.cmd");
  if (!command) throw std::runtime_error("không thấy lệnh claude");
  process::Options options;
  options.input = dau_vao(batch);
  options.timeout = cho;
  options.cwd = hoc::thu_muc_nha_rieng();
  auto result = process::run({command->string(), "-p", "--model", "haiku"}, options);
  if (result.timed_out)
    throw std::runtime_error("lệnh claude không trả lời sau " + std::to_string(cho.count()) + " giây");
  return doc_tra_loi(drop_invalid_utf8(result.out));
}

std::pair<std::size_t, std::vector<CapSua>> chay(std::size_t toi_da, bool log,
                                                 std::optional<double> chi_gan_day_gio) {
  const auto state_path = noi_luu::DATA() / F_HOC_TRA_LOI;
  const Json state = hoc::doc_doi_tuong(state_path);
  std::set<std::string> da_xu_ly;
  if (auto it = state.find("da_xu_ly"); it != state.end() && it->is_array())
    for (const auto& uuid : *it)
      if (uuid.is_string()) da_xu_ly.insert(uuid.get<std::string>());
  Json dem = Json::object();
  if (auto it = state.find("dem"); it != state.end() && it->is_object()) dem = *it;

  const auto candidates = tim_cap(da_xu_ly, toi_da, chi_gan_day_gio);
  if (candidates.empty()) return {0, {}};

  auto known = hoc::sai_da_biet();
  const auto keywords = hoc::tu_khoa_thuong();
  std::vector<CapSua> learned;
  std::size_t examined = 0;
  for (std::size_t start = 0; start < candidates.size(); start += MOI_LUOT) {
    const std::vector<UngVien> batch(
        candidates.begin() + static_cast<std::ptrdiff_t>(start),
        candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), start + MOI_LUOT)));
    std::vector<Json> answers;
    try {
      answers = hoi_claude(batch);
    } catch (const std::exception& e) {
      // This batch and the later ones stay unhandled and come back next time.
      if (log) log::warning(std::string("Học từ trả lời AI lỗi: ") + e.what());
      break;
    }
    examined += batch.size();
    // A pair counts once per prompt, however often the answer repeats it: learning needs
    // two prompts that show it.
    std::set<std::pair<std::size_t, std::string>> sightings;
    for (const auto& answer : answers) {
      auto id = answer.find("id");
      auto position = id == answer.end() ? std::nullopt : so_nguyen(*id);
      if (!position || *position >= batch.size()) continue;
      const std::string sai = mat(answer, "sai");
      const std::string dung = mat(answer, "dung");
      // A side with a line break could write lines of its own into sua-tu.txt.
      if (sai.empty() || !hoc::cap_ghi_duoc(sai, dung)) continue;
      const std::string sai_thuong = to_lower(sai);
      if (to_lower(batch[*position].noi).find(sai_thuong) == std::string::npos) continue;
      if (known.count(sai_thuong) || !hoc::nen_hoc(sai, dung, keywords)) continue;
      const std::string key = sai_thuong + " => " + dung;
      if (!sightings.emplace(*position, key).second) continue;
      const long long seen = hoc::so_lan(dem, key) + 1;
      dem[key] = seen;
      if (seen == 2) {
        learned.emplace_back(sai_thuong, dung);
        known.insert(sai_thuong);
      }
    }
    for (const auto& c : batch) da_xu_ly.insert(c.uuid);
    Json handled = Json::array();
    auto from = da_xu_ly.begin();
    if (da_xu_ly.size() > GIU_DA_XU_LY)
      std::advance(from, static_cast<std::ptrdiff_t>(da_xu_ly.size() - GIU_DA_XU_LY));
    for (auto it = from; it != da_xu_ly.end(); ++it) handled.push_back(*it);
    Json next_state = Json::object();
    next_state["da_xu_ly"] = std::move(handled);
    next_state["dem"] = dem;
    next_state["lan_cuoi"] = format_local("%Y-%m-%d %H:%M");
    hoc::ghi_doi_tuong(state_path, next_state);
  }

  ghi_nhat_ky(examined, learned, dem);
  if (!learned.empty()) {
    {
      std::lock_guard lock(tu_dien::khoa_hoc());
      hoc::them_cap(learned, NHAN_HOC_AI);
    }
    if (log) log::info("Học từ câu trả lời AI: " + hoc::mo_ta(learned));
  }
  return {candidates.size(), learned};
}

std::string dong_nhat_ky(std::size_t so, const std::vector<CapSua>& hoc, const Json& dem) {
  std::string line = "- " + format_local("%d/%m %H:%M") + " · xét " + std::to_string(so) +
                     " câu · học: ";
  if (hoc.empty()) line += "chưa có";
  for (std::size_t i = 0; i < hoc.size(); ++i) {
    if (i) line += ", ";
    line += hoc[i].first + " → " + hoc[i].second;
  }
  std::vector<std::string> waiting;
  for (auto it = dem.begin(); it != dem.end(); ++it)
    if (it->is_number() && it->get<double>() == 1) waiting.push_back(it.key());
  if (!waiting.empty()) {
    line += " · chờ gặp lần 2: ";
    std::size_t from = waiting.size() > 8 ? waiting.size() - 8 : 0;
    for (std::size_t i = from; i < waiting.size(); ++i) {
      if (i > from) line += "; ";
      line += waiting[i];
    }
  }
  return line;
}

void ghi_nhat_ky(std::size_t so, const std::vector<CapSua>& hoc, const Json& dem) {
  if (so == 0 && hoc.empty()) return;
  const std::string line = dong_nhat_ky(so, hoc, dem);
  std::vector<fs::path> logs;
  try {
    std::string notes = noi_luu::thu_muc_bo_nao(noi_luu::doc_cau_hinh());
    if (!notes.empty()) logs.push_back(path_from_utf8(notes) / F_NHAT_KY_BO_NAO);
  } catch (const std::exception&) {
  }
  logs.push_back(hoc::thu_muc_nha_rieng() / ".claude" / F_NHAT_KY_CLAUDE);
  for (const auto& path : logs) {
    try {
      std::error_code ec;
      // Only where the user already has the folder: nothing is created for him.
      if (!fs::is_directory(path.parent_path(), ec)) continue;
      if (fs::exists(path, ec)) {
        tu_dien::them_dong(path, line);
      } else {
        append_file(path, join_crlf({"# Keova — nhật ký học giọng anh Tavin", "",
                                     "Theo dõi các phiên Claude Code, rút chữ Ki Vo nghe sai từ câu "
                                     "trả lời của AI và lời anh đính chính. Gặp 2 lần mới nhớ (nhãn "
                                     "`# học từ AI` trong sua-tu.txt).",
                                     "", line}));
      }
    } catch (const std::exception&) {
    }
  }
}

}  // namespace kivo::hoc_tu_tra_loi
