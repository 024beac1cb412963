#include "services/am_luong.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "platform/platform.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::am_luong {
namespace {

// The program's other processes (the supervisor, the settings window) by their name,
// lower-cased as the sound system lists it.
#ifdef _WIN32
constexpr std::string_view TEN_CHUONG_TRINH = "kivo.exe";
#else
constexpr std::string_view TEN_CHUONG_TRINH = "kivo";
#endif

std::mutex khoa;                // the ducking lock: one pass at a time
std::atomic<bool> muon{false};  // ducking is wanted (a take is on); read without the lock
json::Json cu = json::Json::object();  // pid as decimal text -> level before; under `khoa`

// The passes that bat() and tat() started and that have not ended.
std::mutex khoa_luong;
std::condition_variable het_luong;
int dang_chay = 0;

std::filesystem::path tep() { return noi_luu::DATA() / F_AM_LUONG_CU; }

void ghi_tep() { write_file_atomic(tep(), json::dump(cu)); }

// The streams considered, in the sound system's order: none of no process (the system's
// own sounds), of this process, or of the program's other processes.
std::vector<platform::AppStream> phien() {
  const auto minh = static_cast<std::uint32_t>(process::own_id());
  std::vector<platform::AppStream> ds = platform::current().volume().streams();
  std::erase_if(ds, [&](const platform::AppStream& s) {
    return s.process == 0 || s.process == minh || to_lower(s.process_name) == TEN_CHUONG_TRINH;
  });
  return ds;
}

void chay_nen(const char* ten, void (*than)(double), double muc) {
  {
    std::lock_guard lock(khoa_luong);
    ++dang_chay;
  }
  try {
    thread::start_detached(ten, [than, muc] {
      than(muc);
      std::lock_guard lock(khoa_luong);
      if (--dang_chay == 0) het_luong.notify_all();
    });
  } catch (const std::exception& e) {
    std::lock_guard lock(khoa_luong);
    --dang_chay;
    log::warning(std::string("Không chạy được luồng âm lượng: ") + e.what());
  }
}

// A level read from the file: a number from 0 up, or nothing.
std::optional<double> muc_trong_tep(const json::Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!(d >= 0) || d > 4) return std::nullopt;
  return d;
}

bool la_pid(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void giam(double muc) {
  std::lock_guard lock(khoa);
  bool doi = false;  // something was remembered in this pass
  try {
    auto& am = platform::current().volume();
    for (const platform::AppStream& s : phien()) {
      if (!muon) break;  // the key was released meanwhile
      const std::string pid = std::to_string(s.process);
      if (!s.playing || cu.contains(pid) || s.volume <= 0.01f) continue;
      cu[pid] = static_cast<double>(s.volume);
      doi = true;
      am.set_volume(s.id, std::max(0.0f, static_cast<float>(s.volume * muc)));
    }
  } catch (const std::exception&) {
    // The sound system failed: the pass ends here. What was already turned down is
    // still put on file below, so that a crash now cannot leave it down for good.
    if (!doi) return;
  }
  try {
    ghi_tep();
  } catch (const std::exception& e) {
    log::warning(std::string("Không ghi được ") + std::string(F_AM_LUONG_CU) + ": " + e.what());
  }
}

void tra_lai() {
  std::lock_guard lock(khoa);
  if (cu.empty()) return;
  try {
    auto& am = platform::current().volume();
    for (const platform::AppStream& s : phien()) {
      const auto it = cu.find(std::to_string(s.process));
      if (it == cu.end()) continue;
      const std::optional<double> muc = muc_trong_tep(*it);
      cu.erase(it);
      if (muc) am.set_volume(s.id, static_cast<float>(*muc));
    }
  } catch (const std::exception&) {
    // The sound system failed: what is left cannot be set back now.
  }
  cu = json::Json::object();
  try {
    ghi_tep();
  } catch (const std::exception& e) {
    log::warning(std::string("Không ghi được ") + std::string(F_AM_LUONG_CU) + ": " + e.what());
  }
}

void bat(double muc) {
  muon = true;
  chay_nen("am-luong-giam", giam, muc);
}

void tat() {
  muon = false;
  chay_nen("am-luong-tra", [](double) { tra_lai(); }, 0);
}

void phuc_hoi_khi_mo() {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(tep(), ec)) return;
    const json::Json tu_tep = json::read_file(tep());
    {
      std::lock_guard lock(khoa);
      if (tu_tep.is_object())
        for (const auto& [pid, muc] : tu_tep.items())
          if (la_pid(pid) && muc_trong_tep(muc)) cu[pid] = muc;
      if (cu.empty()) return;
    }
    tra_lai();
  } catch (const std::exception& e) {
    log::warning(std::string("Không trả lại được âm lượng cũ: ") + e.what());
  }
}

void cho_xong() {
  std::unique_lock lock(khoa_luong);
  het_luong.wait(lock, [] { return dang_chay == 0; });
}

}  // namespace kivo::am_luong
