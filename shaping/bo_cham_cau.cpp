/*
 * Sends dictated text to a chat-completions service and decides whether the answer may replace the
 * original. For a take, sua clears the failure flag, reads the time limit and keywords once, cuts
 * a long text with _cat_doan and lets several threads run sua_mot over the pieces. sua_mot builds
 * the prompt, calls _goi and falls back to its input when the call fails or the answer strays too
 * far. bien_doi shares _goi but passes the answer or the exception straight to its caller.
 * Settings are an immutable snapshot swapped under a mutex, while the key stays fixed for the
 * object's life.
 */
#include "shaping/bo_cham_cau.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/time.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::bo_cham_cau {

// Both placeholders must stay in this text, {cua_ten} before {tu_khoa}: loi_dan cuts the template
// at their positions and does not check that they were found.
const std::string_view LOI_DAN =
    "Bạn là bộ biên tập chính tả cho lời đọc chính tả{cua_ten} (người Việt, hay chèn từ tiếng Anh về AI, "
    "video, marketing).\n"
    "Nhiệm vụ: sửa bản nghe thô thành chữ sạch để dán thẳng vào ô chat.\n"
    "Luật:\n"
    "- Giữ NGUYÊN ý, thứ tự, cách xưng hô và giọng văn. Không thêm ý, không tóm tắt, không trả lời câu hỏi "
    "trong đó, không dịch.\n"
    "- Thêm dấu câu, viết hoa đầu câu và tên riêng. Bỏ tiếng đệm: à, ừm, ờ, ừ, ơ khi chúng chỉ là tiếng ngập "
    "ngừng.\n"
    "- Khi người nói tự sửa (\"à không\", \"nhầm\", \"ý là\"), chỉ giữ ý sau cùng.\n"
    "- Số đếm viết bằng chữ số khi là số lượng, giờ, tỉ lệ.\n"
    "- Khi người nói liệt kê \"một là… hai là…\", \"thứ nhất… thứ hai…\", xuống dòng thành danh sách 1. 2. 3. "
    "(chữ thường, không HTML, không markdown đậm).\n"
    "- Sửa từ nghe nhầm thành đúng từ trong danh sách từ khoá khi phát âm gần giống. Giữ từ tiếng Anh ở dạng "
    "tiếng Anh đúng chính tả.\n"
    "- Chỉ trả về đoạn chữ đã sửa, không lời dẫn, không ngoặc kép.\n"
    "Danh sách từ khoá: {tu_khoa}";

namespace {

constexpr std::string_view CHO_TEN = "{cua_ten}";
constexpr std::string_view CHO_TU_KHOA = "{tu_khoa}";

// Cuts by code points, not bytes, so a Vietnamese letter of several bytes is never split in the
// log.
std::string dau(std::string_view text, std::size_t ky_tu) { return to_utf8(to_u32(text).substr(0, ky_tu)); }

// " của <name>", or nothing for a name that is empty once trimmed.
std::string cua_ten(std::string_view ten) {
  const std::string_view t = trim(ten);
  return t.empty() ? std::string() : " của " + std::string(t);
}

// A count that is missing or not a number gives 0, and a fraction is dropped (12.7 gives 12).
// `usage` must be an object, which dong_chi_phi ensures.
std::int64_t so_nguyen(const Json& usage, const char* ten) {
  const auto it = usage.find(ten);
  if (it == usage.end() || !it->is_number()) return 0;
  // Tested before is_number_integer, which is also true for unsigned values; one above the signed
  // maximum is capped here instead of wrapping to a negative count.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = it->get<double>();
  // Converting NaN, an infinity or an out-of-range double to an integer is undefined, hence this
  // test and the clamp after it.
  if (!std::isfinite(d)) return 0;
  return static_cast<std::int64_t>(std::clamp(d, -9.0e18, 9.0e18));
}

double so_thuc(const Json& usage, const char* ten) {
  const auto it = usage.find(ten);
  return it != usage.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Seconds as the HTTP client's time-outs: never zero (which would mean "no limit" to
// the connection step), never beyond a day.
std::chrono::milliseconds thoi_han(double giay) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values. The result is then 1 ms, as it is for 0.0004 s, which rounds to 0.
  if (!(giay > 0)) giay = 0;
  giay = std::min(giay, 86400.0);
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(giay * 1000)));
}

// The user's keywords; a broken keyword file costs the hints, not the edit.
std::vector<std::string> tu_khoa_nguoi_dung() {
  try {
    return tu_dien::doc_tu_khoa();
  } catch (const std::exception& e) {
    log::warning(std::string("Không đọc được từ khoá cho AI: ") + e.what());
    return {};
  }
}

// The pointer refers into `obj` and is valid only while that document lives. A member whose value
// is JSON null still gives a pointer; only a missing member or a non-object gives nullptr.
const Json* thanh_phan(const Json& obj, const char* ten) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(ten);
  return it == obj.end() ? nullptr : &*it;
}

// The text of the first choice's message; null content is an empty text.
std::string noi_dung_tra_loi(const Json& doc) {
  const Json* choices = thanh_phan(doc, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    throw LoiAi("Câu trả lời của dịch vụ AI không có \"choices\"");
  const Json* message = thanh_phan((*choices)[0], "message");
  if (!message || !message->is_object()) throw LoiAi("Câu trả lời của dịch vụ AI không có \"message\"");
  const Json* content = thanh_phan(*message, "content");
  if (!content) throw LoiAi("Câu trả lời của dịch vụ AI không có \"content\"");
  // sua_mot rejects the empty text without counting it as a service failure, whereas the throws
  // around this line do set loi_mang_ there.
  if (content->is_null()) return {};
  if (!content->is_string()) throw LoiAi("\"content\" trong câu trả lời của dịch vụ AI không phải chuỗi");
  return std::string(trim(content->get_ref<const std::string&>()));
}

}  // namespace

std::string loi_dan(std::string_view ten, const std::vector<std::string>& tu_khoa, std::string_view kieu) {
  std::string ds;
  for (const auto& k : tu_khoa) {
    if (!ds.empty()) ds += ", ";
    ds += k;
  }
  // Filled from the template's own positions, so a name or keyword that happens to hold
  // a placeholder is taken as it is.
  const std::size_t p_ten = LOI_DAN.find(CHO_TEN);
  const std::size_t p_tu = LOI_DAN.find(CHO_TU_KHOA);
  std::string out;
  out.append(LOI_DAN.substr(0, p_ten));
  out += cua_ten(ten);
  out.append(LOI_DAN.substr(p_ten + CHO_TEN.size(), p_tu - p_ten - CHO_TEN.size()));
  out += ds;
  out.append(LOI_DAN.substr(p_tu + CHO_TU_KHOA.size()));
  if (const std::string goi_y = tinh_nang::goi_y_ai(kieu); !goi_y.empty()) out += "\n" + goi_y;
  return out;
}

std::string loi_dan_bien_doi(std::string_view ten, std::string_view chi_dan) {
  return "Bạn là trợ lý viết" + cua_ten(ten) + ". " + std::string(chi_dan) +
         " Chỉ trả về đoạn kết quả, không giải thích, không ngoặc kép, không markdown đậm.";
}

std::string dong_chi_phi(const Json& usage, std::string_view luc) {
  // Stands in for a `usage` that is not an object, so the lookups below need no check of their
  // own; being static, it can be bound by reference without a copy.
  static const Json rong = Json::object();
  const Json& u = usage.is_object() ? usage : rong;
  Json dong = Json::object();
  dong["luc"] = std::string(luc);
  dong["vao"] = so_nguyen(u, "prompt_tokens");
  dong["ra"] = so_nguyen(u, "completion_tokens");
  dong["usd"] = so_thuc(u, "cost");
  return json::dump(dong, json::one_line);
}

void ghi_chi_phi(const Json& usage) {
  // One mutex for the whole process, not one per editor, because the workers of sua finish their
  // calls at the same time and write to the same file.
  static std::mutex khoa;
  try {
    const std::string dong = dong_chi_phi(usage, iso_time()) + "\r\n";
    std::lock_guard lock(khoa);
    append_file(noi_luu::DATA() / F_CHI_PHI, dong);
  } catch (const std::exception& e) {
    // The cost record is bookkeeping: the answer it belongs to is still used.
    log::warning(std::string("Không ghi được chi phí AI: ") + e.what());
  }
}

BoChamCau::BoChamCau(const Json& ch, std::optional<std::string> khoa)
    : ch_(std::make_shared<const Json>(ch)), khoa_(std::move(khoa)) {}

// The returned pointer keeps its settings alive even if dat_ch swaps in others meanwhile. Hold it
// in a variable when a reference into the settings must outlast one expression.
std::shared_ptr<const Json> BoChamCau::ch() const {
  std::lock_guard lock(khoa_ch_);
  return ch_;
}

void BoChamCau::dat_ch(const Json& ch) {
  // The copy is made before the lock is taken, so readers wait only for the pointer swap.
  auto moi = std::make_shared<const Json>(ch);
  std::lock_guard lock(khoa_ch_);
  ch_ = std::move(moi);
}

bool BoChamCau::san_sang() const { return khoa_.has_value() && noi_luu::cham_cau_bang_ai(*ch()); }

std::string BoChamCau::_goi(std::string_view he_thong, std::string_view noi_dung, double cho) {
  if (!khoa_) throw LoiAi("Chưa có khoá API của dịch vụ AI");
  // A line break in the key would end the header and start another one of its own.
  if (std::any_of(khoa_->begin(), khoa_->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    throw LoiAi("Khoá API có ký tự điều khiển (xuống dòng?): không gửi");
  // A single snapshot for the whole request, so the address and the model come from the same
  // settings.
  const auto ch = this->ch();

  // Trailing slashes are dropped so that the path joins with exactly one: an address ending in
  // "/v1//" ends in "/v1/chat/completions".
  std::string dia_chi = noi_luu::dia_chi_ai(*ch);
  while (dia_chi.ends_with('/')) dia_chi.pop_back();
  const std::string url = dia_chi + "/chat/completions";
  if (!http::is_secure_or_loopback(url))
    throw LoiAi("Không gửi khoá API qua địa chỉ không mã hoá " + http::display_url(url) +
                ": dia_chi_ai phải là https");

  Json body = Json::object();
  body["model"] = noi_luu::mo_hinh_ai(*ch);
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(he_thong)}},
                                  Json{{"role", "user"}, {"content", std::string(noi_dung)}}});
  // The answer's limit grows with the input, with a floor of 300 tokens: 50 characters give 300,
  // 220 characters give 660.
  body["max_tokens"] = std::max<std::size_t>(300, 3 * length_cp(noi_dung));
  body["temperature"] = 0;

  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + *khoa_}, {"Content-Type", "application/json"}};
  r.user_agent = std::string(USER_AGENT);
  r.body = json::dump(body, json::one_line);
  // The same limit applies separately to connecting and to reading, so a whole call may last
  // longer than `cho`.
  r.connect_timeout = thoi_han(cho);
  r.read_timeout = thoi_han(cho);
  r.secure_only = true;  // a redirect to plain http is refused too
  r.same_host_only = true;  // and one to another host, which would get the user's words
  const http::Response tra_loi = http::send(r);
  if (tra_loi.status < 200 || tra_loi.status > 299)
    throw LoiAi("Dịch vụ AI trả lời HTTP " + std::to_string(tra_loi.status) + " (" + http::display_url(url) + ")");

  const Json doc = json::parse(tra_loi.body, "câu trả lời của dịch vụ AI");
  const Json* usage = thanh_phan(doc, "usage");
  // Recorded before the text is looked for, so an answer that noi_dung_tra_loi refuses still has
  // its cost counted. Without a usage object the line holds zeros.
  ghi_chi_phi(usage && usage->is_object() ? *usage : Json::object());
  return noi_dung_tra_loi(doc);
}

std::vector<std::string> BoChamCau::_cat_doan(std::string_view text, std::size_t dai) {
  const std::u32string t = to_u32(text);
  // Starts with one empty sentence so that cau.back() is valid from the first character.
  std::vector<std::u32string> cau(1);
  for (std::size_t i = 0; i < t.size();) {
    // A sentence ends only where white space follows the mark, so "3.5" stays whole. The white
    // space itself is dropped, line breaks included.
    if (is_space(t[i]) && i > 0 && (t[i - 1] == U'.' || t[i - 1] == U'?' || t[i - 1] == U'!')) {
      while (i < t.size() && is_space(t[i])) ++i;
      cau.emplace_back();
      continue;
    }
    cau.back().push_back(t[i++]);
  }

  std::vector<std::string> doan;
  std::u32string dang;
  for (const auto& c : cau) {
    // Text that ends in white space after a full stop leaves an empty last sentence.
    if (c.empty()) continue;
    // With `dai` 220, sentences of 100, 100 and 50 characters give pieces of 201 and 50: the third
    // would bring the first piece to 251. An empty `dang` skips the test, so an overlong sentence
    // is taken uncut.
    if (!dang.empty() && dang.size() + c.size() > dai) {
      doan.push_back(to_utf8(dang));
      dang.clear();
    }
    if (!dang.empty()) dang += U' ';
    dang += c;
  }
  if (!dang.empty()) doan.push_back(to_utf8(dang));
  return doan;
}

double BoChamCau::cho_sua(std::optional<double> cho_toi_da) const {
  // Zero, a negative value and NaN all fall through to the setting.
  if (cho_toi_da && *cho_toi_da > 0) return *cho_toi_da;
  return noi_luu::cho_ai_toi_da_giay(*ch());
}

KetQua BoChamCau::sua_mot(std::string_view text, double cho, std::string_view kieu,
                          const std::vector<std::string>& tu_khoa) {
  const std::string vao(text);
  if (length_cp(text) < 2) return {vao, false};
  std::string ra;
  try {
    ra = _goi(loi_dan(noi_luu::ten_nguoi_dung(*ch()), tu_khoa, kieu), text, cho);
  } catch (const std::exception& e) {
    log::warning(std::string("AI lỗi/chậm, dùng bản trên máy: ") + e.what());
    // Only raised here, never cleared, so one failed piece marks the whole take whatever the other
    // workers do.
    loi_mang_ = true;
    return {vao, false};
  }
  // For 100 characters an answer of up to 240 passes; the fixed 40 leaves very short texts room
  // for punctuation. The word check then rejects, for example, 7 unknown words among 50.
  if (ra.empty() || length_cp(ra) > 2 * length_cp(text) + 40 || tinh_nang::ai_them_qua_nhieu(text, ra, tu_khoa)) {
    log::warning("Bỏ bản AI vì thêm/đổi chữ: " + dau(ra, 80));
    return {vao, false};
  }
  return {ra, true};
}

KetQua BoChamCau::_sua_mot(std::string_view text, std::optional<double> cho_toi_da, std::string_view kieu) {
  // Unlike sua, this reads the keyword file on every call and leaves loi_mang_ as an earlier call
  // set it.
  return sua_mot(text, cho_sua(cho_toi_da), kieu, tu_khoa_nguoi_dung());
}

KetQua BoChamCau::sua(std::string_view text, std::optional<double> cho_toi_da, std::string_view kieu) {
  // Cleared ahead of the early return, so a take that is never sent does not report the failure of
  // the one before.
  loi_mang_ = false;
  if (!khoa_ || length_cp(text) < 2) return {std::string(text), false};
  try {
    const double cho = cho_sua(cho_toi_da);
    const std::vector<std::string> tu_khoa = tu_khoa_nguoi_dung();
    const std::vector<std::string> doan = length_cp(text) > DAI_MOT_LAN ? _cat_doan(text) : std::vector<std::string>{};
    // A long take without a sentence break gives a single piece; the original text is sent then,
    // with no threads.
    if (doan.size() <= 1) return sua_mot(text, cho, kieu, tu_khoa);

    std::vector<KetQua> kq;
    // Filled with the originals first, so a failed piece keeps its text. The vector also has its
    // final size before the workers start, so they write to separate elements without a lock.
    for (const auto& d : doan) kq.emplace_back(d, false);
    std::atomic<std::size_t> tiep{0};
    auto lam = [&] {
      // The atomic increment gives each index to one worker only; a worker stops when it draws an
      // index past the end.
      for (std::size_t i; (i = tiep++) < doan.size();) {
        try {
          // An exception that escaped a thread's function would end the program, so it must be
          // caught inside the worker.
          kq[i] = sua_mot(doan[i], cho, kieu, tu_khoa);
        } catch (const std::exception& e) {  // the piece stays as it was
          log::warning(std::string("AI lỗi/chậm, dùng bản trên máy: ") + e.what());
          loi_mang_ = true;
        }
      }
    };
    // This thread is one of the workers, so a thread that cannot be started only slows
    // the edit down.
    std::vector<std::thread> tho;
    // Counting from 1 leaves a place for this thread: 4 pieces start 3 threads, 10 pieces start 5.
    for (std::size_t n = 1; n < std::min(doan.size(), TOI_DA_THO); ++n) {
      try {
        tho.push_back(thread::start("ai-sua-" + std::to_string(n), lam));
      } catch (const std::system_error&) {
        break;
      }
    }
    lam();
    // The workers hold references to the locals above, so all must be joined before `kq` is read
    // or the block is left; destroying a joinable thread would also end the program.
    for (auto& t : tho) t.join();

    // With nothing edited the original is returned rather than the joined pieces, which would have
    // lost the white space between sentences.
    if (std::none_of(kq.begin(), kq.end(), [](const KetQua& k) { return k.second; })) return {std::string(text), false};
    std::string noi;
    // Pieces are joined by position, whatever order the workers finished in, and unedited ones go
    // in as they were.
    for (const auto& [chu, da_sua] : kq) {
      if (!noi.empty()) noi += ' ';
      noi += chu;
    }
    return {noi, true};
  } catch (const std::exception& e) {
    log::warning(std::string("AI lỗi/chậm, dùng bản trên máy: ") + e.what());
    loi_mang_ = true;
    return {std::string(text), false};
  }
}

std::string BoChamCau::bien_doi(std::string_view chi_dan, std::string_view doan, double cho) {
  // Failures here do not touch loi_mang_, and an answer with null content comes back as an empty
  // string, so the caller must handle both.
  return _goi(loi_dan_bien_doi(noi_luu::ten_nguoi_dung(*ch()), chi_dan), doan, cho);
}

}  // namespace kivo::bo_cham_cau
