/*
 * Turns each error logged into a scrubbed JSON report and posts it from a detached thread. The log
 * observer calls nhan, which checks consent and builds the report on the logging thread, then
 * leaves the sending to _gui. There the hourly limit is applied, waiting reports are taken from
 * the queue file, and whatever fails is appended to it again. One mutex guards the send times and
 * the queue file, another the count of running sends, and the two are never held together.
 * hoi_dong_y obtains the consent without which nhan does nothing.
 */
#include "services/bao_loi.hpp"

#include <random>
#include <vector>

#include "common/error_trace.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/scrub.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/time.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::bao_loi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NGUOI_DUNG = "<nguoi-dung>";
constexpr std::string_view KHOA = "<khoa>";

// The user's own key, wherever it shows, whatever its shape.
std::string bo_khoa_cua_nguoi_dung(const std::string& chu) {
  // Read again for each text, so a key changed while the program runs is covered too.
  const std::optional<std::string> khoa = noi_luu::doc_khoa();
  return khoa ? scrub::exact(chu, *khoa, KHOA) : chu;
}

// All or nothing: an unreadable file, or a single non-blank line that is not a JSON object, gives
// nullopt, and the caller then leaves the file alone. An empty file gives an empty list instead.
std::optional<std::vector<json::Json>> doc_hang_cho(const fs::path& file) {
  std::string noi_dung;
  try {
    noi_dung = read_file(file);
  } catch (const FileError&) {
    return std::nullopt;
  }
  std::vector<json::Json> bao_cao;
  for (const std::string& dong : split_lines(noi_dung)) {
    if (trim(dong).empty()) continue;
    std::optional<json::Json> mot = json::try_parse(dong);
    if (!mot || !mot->is_object()) return std::nullopt;
    bao_cao.push_back(std::move(*mot));
  }
  return bao_cao;
}

}  // namespace

std::string _xoa_rieng_tu(std::string_view chu) {
  // The user's home and user folder name the user wherever they are, not only under /home.
  std::vector<std::string> thu_muc = {os::home_folder().string(), noi_luu::NHA().string()};
  // Works from the inside out: keys, then folders, then the cut, so that a name or key lying
  // across the limit is replaced whole.
  return first_cp(scrub::user_paths(scrub::keys(chu, KHOA), thu_muc, NGUOI_DUNG), TOI_DA_CHU);
}

std::string ma_may_moi() {
  std::random_device nguon;
  std::uniform_int_distribution<int> so(0, 15);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  // Index 12 is the only fixed digit here. A UUID's variant digit would be at index 16, just past
  // the end.
  for (int i = 0; i < 16; ++i) id += hex[so(nguon)];
  id[12] = '4';  // a version-4 UUID's 13th digit is its version
  return id;
}

std::string phien_ban_he_dieu_hanh() { return os::system_release(); }

std::shared_ptr<BaoLoi> BaoLoi::tao(Listener& listener, std::string phien_ban, fs::path file_cho, Clock dong_ho) {
  auto bl = std::make_shared<BaoLoi>(listener, std::move(phien_ban), std::move(file_cho), std::move(dong_ho));
  // The observer can only be added once a shared_ptr exists, hence here and not in the
  // constructor. Holding it weakly keeps the log from prolonging the handler's life, while lock()
  // keeps it alive for the length of one call.
  std::weak_ptr<BaoLoi> yeu = bl;
  bl->observer_ = log::add_observer(log::Level::error, [yeu](log::Level, const std::string& m, const std::string& t) {
    if (const auto con = yeu.lock()) con->nhan(m, t);
  });
  return bl;
}

BaoLoi::BaoLoi(Listener& listener, std::string phien_ban, fs::path file_cho, Clock dong_ho)
    : listener_(listener),
      phien_ban_(std::move(phien_ban)),
      file_cho_(std::move(file_cho)),
      dong_ho_(dong_ho ? std::move(dong_ho) : Clock([] { return std::chrono::steady_clock::now(); })) {
  std::optional<std::string> ma;
  try {
    ma = noi_luu::ma_may(listener_.ch());
  } catch (...) {
  }
  // A failed read and an empty id both lead to a random one, which is held in this object and not
  // stored from here.
  ma_may_ = ma && !ma->empty() ? *ma : ma_may_moi();
}

BaoLoi::~BaoLoi() {
  if (observer_) log::remove_observer(observer_);
}

bool BaoLoi::bat() const {
  const json::Json ch = listener_.ch();
  // The consent is an optional: a question never answered compares unequal to true, just like a
  // "no".
  return noi_luu::dong_y_bao_loi(ch) == true && noi_luu::dia_chi_bao_loi(ch).has_value();
}

json::Json BaoLoi::bao_cao(const std::string& thong_diep, const std::string& dau_vet) const {
  json::Json r = json::Json::object();
  r["luc"] = iso_time();
  r["phien_ban"] = phien_ban_;
  r["ma_may"] = ma_may_;
  r["loai"] = dau_vet.empty() ? std::string("log") : trace_type_name(dau_vet);
  // Scrubbed before it is cut: a cut through a key would leave its first half behind.
  r["thong_diep"] = first_cp(_xoa_rieng_tu(bo_khoa_cua_nguoi_dung(thong_diep)), TOI_DA_THONG_DIEP);
  r["dau_vet"] = dau_vet.empty() ? std::string() : _xoa_rieng_tu(bo_khoa_cua_nguoi_dung(dau_vet));
  r["windows"] = phien_ban_he_dieu_hanh();
  r["gpu"] = listener_.thiet_bi();
  return r;
}

void BaoLoi::nhan(const std::string& thong_diep, const std::string& dau_vet) {
  json::Json r;
  try {
    if (!bat()) return;
    r = bao_cao(thong_diep, dau_vet);
  } catch (...) {
    return;  // reporting never disturbs the code that logged
  }
  {
    // Counted before the thread starts, so that cho_gui_xong called right after nhan already sees
    // this send.
    std::lock_guard lock(khoa_dang_gui_);
    ++dang_gui_;
  }
  auto xong = [this] {
    std::lock_guard lock(khoa_dang_gui_);
    --dang_gui_;
    het_gui_.notify_all();
  };
  try {
    thread::start_detached("bao-loi", [con = shared_from_this(), r = std::move(r), xong] {
      try {
        con->_gui(r);
      } catch (...) {
      }
      xong();
    });
  } catch (...) {
    // No thread was started, so the count is given back here; otherwise cho_gui_xong would wait
    // forever. The report is dropped.
    xong();
  }
}

void BaoLoi::_gui(const json::Json& bao_cao) {
  std::vector<json::Json> lo;
  {
    std::lock_guard lock(khoa_);
    const auto bay_gio = dong_ho_();
    while (!lan_gui_.empty() && bay_gio - lan_gui_.front() >= std::chrono::seconds(3600)) lan_gui_.pop_front();
    // A sliding hour: after 20 sends from 10:00 on, one at 10:30 is dropped, neither sent nor
    // queued, and at 11:00 the first time expires and frees a place. Each call counts once,
    // however many queued reports it takes along.
    if (lan_gui_.size() >= static_cast<std::size_t>(TOI_DA_MOI_GIO)) return;
    lan_gui_.push_back(bay_gio);

    std::error_code ec;
    if (fs::exists(file_cho_, ec)) {
      // A queue with a line that is not a report is left as it is: this report goes alone.
      if (std::optional<std::vector<json::Json>> cho = doc_hang_cho(file_cho_); cho && fs::remove(file_cho_, ec)) {
        // With 53 reports waiting, bo is 3: the three at the front, the oldest, are dropped. The
        // file was removed first, so no other send thread can pick up the same reports.
        const std::size_t bo = cho->size() > TOI_DA_HANG_CHO ? cho->size() - TOI_DA_HANG_CHO : 0;
        lo.assign(std::make_move_iterator(cho->begin() + static_cast<std::ptrdiff_t>(bo)),
                  std::make_move_iterator(cho->end()));
      }
    }
  }
  lo.push_back(bao_cao);

  // Runs without khoa_, so a slow server does not hold up other threads at the limit check. Each
  // report has its own try: one failure does not stop the rest, and an address gone from the
  // settings sends a report back to the queue like a network error.
  for (const json::Json& r : lo) {
    try {
      const std::optional<std::string> dia_chi = noi_luu::dia_chi_bao_loi(listener_.ch());
      if (!dia_chi) throw std::runtime_error("no address");
      http::Request req;
      req.method = "POST";
      req.url = *dia_chi;
      req.body = json::dump(r, json::one_line_ascii);
      req.headers = {{"Content-Type", "application/json"}};
      req.user_agent = USER_AGENT;
      req.connect_timeout = THOI_HAN;
      req.read_timeout = THOI_HAN;
      http::send(req);
    } catch (...) {
      try {
        std::lock_guard lock(khoa_);
        append_file(file_cho_, json::dump(r, json::one_line) + "\r\n");
      } catch (...) {
        // No room for the queue either: this report is lost, dictation is not.
      }
    }
  }
}

void BaoLoi::cho_gui_xong() {
  std::unique_lock lock(khoa_dang_gui_);
  het_gui_.wait(lock, [this] { return dang_gui_ == 0; });
}

std::shared_ptr<BaoLoi> cai(Listener& listener, std::string phien_ban, const fs::path& nha) {
  auto bl = BaoLoi::tao(listener, std::move(phien_ban), nha / "data" / F_CHO);
  // Logging at error level is what reaches the observer, so an exception that escapes a background
  // thread becomes a report as well.
  thread::set_error_hook([](const std::string&, std::exception_ptr loi) { log::error("Lỗi trong luồng nền", loi); });
  return bl;
}

void hoi_dong_y(Listener& listener) {
  try {
    const json::Json ch = listener.ch();
    if (!noi_luu::dia_chi_bao_loi(ch) || noi_luu::dong_y_bao_loi(ch).has_value()) return;
    const bool dong_y = ki_vo::run_and_wait(listener.main_loop(), [&listener] {
      return listener.hoi_co_khong(std::string(ngon_ngu::APP_NAME), ngon_ngu::t("report.ask"));
    });
    json::Json moi;
    noi_luu::sua_cau_hinh([&](json::Json& c) {
      c["dong_y_bao_loi"] = dong_y;
      if (const auto ma = noi_luu::ma_may(c); !ma || ma->empty()) c["ma_may"] = ma_may_moi();
      // Copied after both changes, so the listener receives exactly what was written, a new
      // machine id included.
      moi = c;
    });
    listener.main_loop().post([&listener, moi = std::move(moi)] { listener.dat_ch(moi); });
  } catch (const std::exception& e) {
    log::warning(std::string("Không lưu được câu trả lời báo lỗi: ") + e.what());
  }
}

}  // namespace kivo::bao_loi
