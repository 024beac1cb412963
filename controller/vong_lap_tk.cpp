#include "controller/vong_lap_tk.hpp"

#include <tcl.h>
#include <tk.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "common/log.hpp"

namespace kivo::ki_vo {

namespace {

// A Tcl event must begin with Tcl_Event: Tcl frees it with ckfree once handled.
struct SuKien {
  Tcl_Event tcl;
  VongLapTk* loop;
};

}  // namespace

struct CauTcl {
  static int khi_su_kien(Tcl_Event* ev, int) {
    reinterpret_cast<SuKien*>(ev)->loop->_bom();
    return 1;
  }
  static void khi_hen_gio(ClientData loop) {
    auto* l = static_cast<VongLapTk*>(loop);
    l->hen_gio_ = nullptr;
    l->_bom();
  }
  static int la_cua_loop(Tcl_Event* ev, ClientData loop) {
    return ev->proc == khi_su_kien && reinterpret_cast<SuKien*>(ev)->loop == loop;
  }
};

VongLapTk::VongLapTk() {
  static std::once_flag tim_thay;
  std::call_once(tim_thay, [] { Tcl_FindExecutable(nullptr); });
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK ||
      Tcl_Eval(interp_, "wm withdraw .") != TCL_OK) {
    const std::string why = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    throw std::runtime_error("Tk cannot start: " + why);
  }
  thread_ = Tcl_GetCurrentThread();
}

VongLapTk::~VongLapTk() {
  std::map<Khoa, Action> bo;
  {
    std::lock_guard lock(mutex_);
    het_ = true;
    bo.swap(cho_);
  }
  Tcl_DeleteEvents(CauTcl::la_cua_loop, this);
  if (hen_gio_) Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(hen_gio_));
  if (Tk_MainWindow(interp_)) Tcl_Eval(interp_, "destroy .");
  Tcl_DeleteInterp(interp_);
  bo.clear();  // the actions' captures go last, outside the lock
}

void VongLapTk::post_after(std::chrono::milliseconds delay, Action action) {
  std::lock_guard lock(mutex_);
  if (het_) return;
  const auto den = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
  cho_.emplace(Khoa{den, so_++}, std::move(action));
  auto* ev = reinterpret_cast<SuKien*>(ckalloc(sizeof(SuKien)));
  ev->tcl.proc = CauTcl::khi_su_kien;
  ev->tcl.nextPtr = nullptr;
  ev->loop = this;
  Tcl_ThreadQueueEvent(static_cast<Tcl_ThreadId>(thread_), &ev->tcl, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(static_cast<Tcl_ThreadId>(thread_));
}

void VongLapTk::_bom() {
  // Actions run one at a time. A Tk call inside an action (a wait for the window manager,
  // an update) may serve the event queue, and would start the next action inside this
  // one, the root's destruction included: the running loop below takes it up instead.
  if (dang_bom_) return;
  struct Bom {
    bool& co;
    explicit Bom(bool& c) : co(c) { co = true; }
    ~Bom() { co = false; }
  } bom(dang_bom_);
  std::chrono::steady_clock::duration con{};
  for (;;) {
    Action action;
    {
      std::lock_guard lock(mutex_);
      if (het_ || cho_.empty()) return;
      // An action that destroyed the root (quitting) ended the loop: what was due with it
      // is dropped, as it is once the loop has returned, instead of drawing on windows
      // that are gone.
      if (!Tk_MainWindow(interp_)) {
        het_ = true;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      auto dau = cho_.begin();
      if (dau->first.first > now) {
        con = dau->first.first - now;
        break;
      }
      action = std::move(dau->second);
      cho_.erase(dau);
    }
    try {
      action();
    } catch (...) {
      log::error("Việc trên vòng lặp chính lỗi", std::current_exception());
    }
  }
  if (hen_gio_) Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(hen_gio_));
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(con).count();
  hen_gio_ = Tcl_CreateTimerHandler(int(std::max<long long>(ms, 1)), CauTcl::khi_hen_gio, this);
}

void VongLapTk::chay() {
  while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  std::lock_guard lock(mutex_);
  het_ = true;
}

void VongLapTk::dong() {
  post([this] {
    if (Tk_MainWindow(interp_)) Tcl_Eval(interp_, "destroy .");
  });
}

}  // namespace kivo::ki_vo
