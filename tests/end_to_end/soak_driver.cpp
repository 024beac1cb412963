// The soak: one listener, built as `kivo --chay` builds it on this machine's own parts
// (the X keyboard watch, clipboard and key sending, the PulseAudio microphone and cues,
// the volume ducking, the Tk bar, the demonstration model, the user's files), takes
// many short takes in a row, and must not grow: its threads (/proc/self/task), its file
// descriptors (/proc/self/fd) and its memory (resident set after a warm-up).
//
// One part is not the program's: the take's clock runs five times as fast as the wall
// clock, so that a take held for 70 ms counts as 0.35 s. The rules on a take's length
// (the tap, the shortest take) then apply to holds short enough for many takes to fit in
// a test; the audio, the keys and the delivery stay real time.
//
// The talk key is F8 and the microphone hears speech all along (the script plays it).
// The takes go round four kinds: a push-to-talk take that is recognised and pasted, one
// cancelled with Esc, one too short that is dropped, and a tap that starts a hands-free
// take which the next press ends. It prints what it measured and ends with 0 when
// nothing grew.
//   soak_driver TAKES
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "controller/dieu_khien.hpp"
#include "services/am_luong.hpp"
#include "storage/noi_luu.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double NHANH = 5.0;  // the take's clock against the wall clock

struct Measure {
  long threads = 0, fds = 0, rss_kb = 0;
};

long entries(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

Measure measure() {
  Measure m;
  m.threads = entries("/proc/self/task");
  m.fds = entries("/proc/self/fd");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
  return m;
}

class Hands {
 public:
  Hands() : d_(XOpenDisplay(nullptr)) {
    if (d_) {
      f8_ = XKeysymToKeycode(d_, XK_F8);
      esc_ = XKeysymToKeycode(d_, XK_Escape);
    }
  }
  ~Hands() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ && f8_ && esc_; }
  void talk(bool down) { key(f8_, down); }
  void tap_talk() {
    talk(true);
    std::this_thread::sleep_for(20ms);
    talk(false);
  }
  void escape() {
    key(esc_, true);
    key(esc_, false);
  }

 private:
  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
    XFlush(d_);
  }
  Display* d_;
  KeyCode f8_ = 0, esc_ = 0;
};

// True once `ok` has held for `steady` in a row, false after `limit`.
template <class F>
bool wait_steady(F ok, std::chrono::milliseconds steady, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  auto since = Clock::now();
  while (Clock::now() < until) {
    if (!ok()) since = Clock::now();
    else if (Clock::now() - since >= steady) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Nothing records, the bar's redraw has stopped (it ticks while a take is processed),
// and neither the history nor the event log has grown for a while: the queue is empty.
bool idle(kivo::ki_vo::KiVo& kivo) {
  const fs::path history = kivo::noi_luu::DATA() / "lich-su.jsonl", log = kivo::noi_luu::DATA() / "nhat-ky.log";
  std::uintmax_t seen = 0;
  return wait_steady(
      [&] {
        const std::uintmax_t now = size_of(history) + size_of(log);
        const bool same = now == seen;
        seen = now;
        return same && !kivo.dang_ghi.load() && !kivo.dang_ve();
      },
      1500ms, 60s);
}

// One take of the kind `n` % 4 (see the top of this file).
void take(kivo::ki_vo::KiVo& kivo, Hands& hands, int n) {
  switch (n % 4) {
    case 0:  // push-to-talk, 2 s on the take's clock
      hands.talk(true);
      std::this_thread::sleep_for(400ms);
      hands.talk(false);
      break;
    case 1:  // cancelled with Esc
      hands.talk(true);
      std::this_thread::sleep_for(60ms);
      hands.escape();
      hands.talk(false);
      break;
    case 2:  // 0.35 s: no tap, too short to keep
      hands.talk(true);
      std::this_thread::sleep_for(70ms);
      hands.talk(false);
      break;
    case 3:  // a tap, then the press that ends the hands-free take
      hands.tap_talk();
      std::this_thread::sleep_for(300ms);
      hands.tap_talk();
      break;
  }
  // A hold the hook measured as a tap leaves a hands-free take recording: the next
  // press ends it, as the user's would.
  if (!wait_steady([&] { return !kivo.dang_ghi.load(); }, 20ms, 2s)) hands.tap_talk();
}

int drive(kivo::ki_vo::KiVo& kivo, int takes) {
  const auto until = Clock::now() + 120s;
  while (!kivo.bo_nghe()) {
    if (Clock::now() > until) {
      std::printf("the model never loaded\n");
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  Hands hands;
  if (!hands.ok()) {
    std::printf("no X display to press keys on\n");
    return 1;
  }
  // The warm-up lasts until a tenth of the takes are done and two were delivered: the
  // first paste makes what every later one uses (the clipboard's server, say).
  const fs::path history = kivo::noi_luu::DATA() / "lich-su.jsonl";
  auto delivered = [&history] {
    std::ifstream in(history);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  int warm = takes, half = takes;
  Measure before, middle;
  const auto t0 = Clock::now();
  for (int n = 0; n < takes; ++n) {
    if (warm == takes && n >= takes / 10 && delivered() >= 2) {
      warm = n;
      half = (warm + takes) / 2;
      if (!idle(kivo)) {
        std::printf("the listener never became idle after the warm-up\n");
        return 1;
      }
      before = measure();
    }
    if (n == half && n != takes) {
      if (!idle(kivo)) {
        std::printf("the listener never became idle half-way\n");
        return 1;
      }
      middle = measure();
    }
    take(kivo, hands, n);
  }
  if (warm == takes) {
    std::printf("fewer than two takes were delivered\n");
    return 1;
  }
  if (!idle(kivo)) {
    std::printf("the listener never became idle after the takes\n");
    return 1;
  }
  // Threads and descriptors of the last take's short tasks may take a moment to go.
  Measure after = measure();
  for (int i = 0; i < 50 && (after.threads > before.threads || after.fds > before.fds); ++i) {
    std::this_thread::sleep_for(100ms);
    after = measure();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d takes in %.1f s\n", takes, seconds);
  std::printf("after %d takes: %ld threads, %ld descriptors, %ld kB resident\n", warm, before.threads, before.fds,
              before.rss_kb);
  std::printf("after %d takes: %ld threads, %ld descriptors, %ld kB resident\n", half, middle.threads, middle.fds,
              middle.rss_kb);
  std::printf("after %d takes: %ld threads, %ld descriptors, %ld kB resident\n", takes, after.threads, after.fds,
              after.rss_kb);
  int status = 0;
  if (after.threads > before.threads) {
    std::printf("FAIL: the threads grew\n");
    status = 1;
  }
  if (after.fds > before.fds) {
    std::printf("FAIL: the file descriptors grew\n");
    status = 1;
  }
  // The allocator's own settling moves the resident set by up to 2 MB here; a leak of
  // 50 kB a take (a take's audio and its copies, say) passes the bounds.
  if (after.rss_kb - before.rss_kb > 8 * 1024 || after.rss_kb - middle.rss_kb > 4 * 1024) {
    std::printf("FAIL: the resident memory grew\n");
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: soak_driver TAKES\n");
    return 2;
  }
  static const int takes_wanted = std::atoi(argv[1]);
  kivo::noi_luu::chuan_bi();
  const auto start = Clock::now();
  kivo::ki_vo::NenKiVo nen;
  nen.dong_ho = [start] { return NHANH * std::chrono::duration<double>(Clock::now() - start).count(); };
  nen.phuc_hoi_am_luong = [] { kivo::am_luong::phuc_hoi_khi_mo(); };
  // As the program does, the process ends as soon as the main loop returns, without
  // waiting for the background jobs; here with the soak's verdict.
  static std::atomic<int> status{1};
  nen.ket_thuc = [](int) {
    std::fflush(stdout);
    std::_Exit(status.load());
  };
  kivo::ki_vo::KiVo kivo(std::move(nen));
  std::thread driver([&kivo] {
    status = drive(kivo, takes_wanted);
    std::fflush(stdout);
    kivo.root->post([&kivo] { kivo.thoat(); });
  });
  driver.detach();
  kivo.chay();
  return status.load();
}
