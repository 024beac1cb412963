// Error reports: with the user's consent, every ERROR record of the event log is sent as a
// short report to the address `dia_chi_bao_loi`. A report holds the version, the error's
// type, its message and trace with user folders and key-shaped strings removed, the
// system's version, the recogniser's device and a random machine id; never a take's
// text, audio, clipboard, keys or dictionaries. Reports that cannot be sent wait in
// data/bao-loi-cho.jsonl and go out with the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "controller/main_loop.hpp"

namespace kivo::bao_loi {

inline constexpr std::string_view F_CHO = "bao-loi-cho.jsonl";
inline constexpr std::string_view USER_AGENT = "KiVo-loi";
inline constexpr int TOI_DA_MOI_GIO = 20;
inline constexpr int TOI_DA_HANG_CHO = 50;
inline constexpr std::size_t TOI_DA_THONG_DIEP = 300;  // characters, after scrubbing
inline constexpr std::size_t TOI_DA_CHU = 6000;        // characters of each scrubbed text
inline constexpr std::chrono::seconds THOI_HAN{10};

// What error reporting needs of the listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // Where the consent question is shown and the new settings are put in force.
  virtual ki_vo::MainLoop& main_loop() = 0;
  // The settings in force, read afresh at every use: on the thread that logs an error,
  // on the send threads and on the consent question's thread.
  virtual json::Json ch() const = 0;
  // Makes `ch` the settings in force after the consent question wrote it; on the main
  // loop, where the listener replaces its settings.
  virtual void dat_ch(json::Json ch) = 0;
  // The recogniser's device, "GPU" or "CPU", or "?" while there is no recogniser; on the
  // thread that logs an error.
  virtual std::string thiet_bi() const = 0;
  // A yes/no question in a message box; closing the box is "no". On the main loop: the
  // consent question posts it there and waits on its own thread for the answer.
  virtual bool hoi_co_khong(const std::string& tieu_de, const std::string& chu) = 0;
};

// The reporting handler, attached to the event log's ERROR records while it lives. The
// listener must outlive it and its sends.
class BaoLoi : public std::enable_shared_from_this<BaoLoi> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates a handler attached to the event log. `file_cho` is the queue file; `dong_ho`
  // the clock of the hourly limit (tests move it; empty: the steady clock).
  static std::shared_ptr<BaoLoi> tao(Listener& listener, std::string phien_ban, std::filesystem::path file_cho,
                                     Clock dong_ho = {});
  BaoLoi(Listener& listener, std::string phien_ban, std::filesystem::path file_cho, Clock dong_ho);
  // Detaches from the log; sends in flight keep what they need alive.
  ~BaoLoi();
  BaoLoi(const BaoLoi&) = delete;
  BaoLoi& operator=(const BaoLoi&) = delete;

  // Enabled only while `dong_y_bao_loi` is exactly true and `dia_chi_bao_loi` is set.
  bool bat() const;
  // Handles one ERROR record: when enabled, builds its report and sends it on a thread
  // of its own; returns at once.
  void nhan(const std::string& thong_diep, const std::string& dau_vet);
  // The report of one record (`dau_vet` is the describe_exception text, or empty).
  json::Json bao_cao(const std::string& thong_diep, const std::string& dau_vet) const;
  // Sends one report, on the calling thread: the hourly limit, then the queued reports
  // (the last 50) before it; whatever fails is queued.
  void _gui(const json::Json& bao_cao);
  // Waits until no send is in flight.
  void cho_gui_xong();
  const std::string& ma_may() const { return ma_may_; }

 private:
  Listener& listener_;
  const std::string phien_ban_;
  const std::filesystem::path file_cho_;
  const Clock dong_ho_;
  std::string ma_may_;
  int observer_ = 0;

  std::mutex khoa_;  // the send times and the queue file
  std::deque<std::chrono::steady_clock::time_point> lan_gui_;

  std::mutex khoa_dang_gui_;
  std::condition_variable het_gui_;
  int dang_gui_ = 0;
};

// Creates the handler with its queue in the data folder of `nha`, attaches it to the
// event log, and has every exception that escapes a background thread logged as ERROR
// "Lỗi trong luồng nền" with the exception.
std::shared_ptr<BaoLoi> cai(Listener& listener, std::string phien_ban, const std::filesystem::path& nha);

// The one-time consent question: asked only while `dia_chi_bao_loi` is set and
// `dong_y_bao_loi` was never answered. The answer (and a machine id when there is none)
// is written to the configuration read afresh, which becomes the listener's. Failures
// are one warning line. Runs on a thread other than the main loop's (the listener starts
// one for it 2.5 seconds after start-up): the question box is posted to the main loop
// and this thread waits for the answer, then posts the new settings there.
void hoi_dong_y(Listener& listener);

// Removes what could name the user or let someone in: user folder components of
// "X:\Users\<name>" and "/home/<name>" paths, the user's home and user folder wherever
// they are, and "/root", become "<nguoi-dung>"; key-shaped runs (see scrub::keys) become
// "<khoa>". The result is cut to 6,000 characters.
std::string _xoa_rieng_tu(std::string_view chu);

// 16 lower-case hexadecimal digits: the first 16 of a random version-4 UUID.
std::string ma_may_moi();
// The operating system's version text (the kernel release on this platform).
std::string phien_ban_he_dieu_hanh();

}  // namespace kivo::bao_loi
