// The settings window: a process of its own (`kivo --cua-so [page]`) that shows
// ui/index.html of the program folder in a web view and offers the page's script one
// bridge object, `Api`.
//
// Each operation of the bridge is a method of `Api` in the page that returns a Promise:
// `Api.tu_dien().then(...)`. The call travels as one message to the host, runs on a
// worker thread of the host (never on the window's thread, so a slow file or a blocking
// dialog never freezes the window; several calls may run at once), and its JSON result
// comes back through the window's main loop. A call that fails rejects its Promise with
// an Error whose message is the failure's text; the window goes on.
//
// The host does not know the operations: it is given a dispatcher and the names it
// offers, so that the bridge is built where the program's shared operations are.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/web_view.hpp"

namespace kivo::giao_dien {

// The window's title, by which a second start finds it.
inline constexpr std::string_view TEN_CUA_SO = "KiVo";
// Held by the window process for its life.
inline constexpr std::string_view KHOA_CUA_SO = "KiVo_cua_so";
// The page's name for the bridge's channel (window.webkit.messageHandlers.kivo).
inline constexpr std::string_view KENH = "kivo";
inline constexpr std::string_view TRANG_MAC_DINH = "trang-chu";

// Calls the operation `ten` with positional JSON arguments (an array) and returns its
// result; throws (an std::exception with a clear what()) for an unknown name, bad
// arguments or a failing operation.
using GoiApi = std::function<json::Json(std::string_view ten, const json::Json& doi_so)>;

// The window as the bridge sees it (for the folder dialog of the settings page).
class CuaSo {
 public:
  virtual ~CuaSo() = default;
  // The folder the user chose in a dialog above the window, or empty when cancelled.
  // Called from a bridge call's thread.
  virtual std::filesystem::path chon_thu_muc(std::string_view tieu_de) = 0;
};

// The bridge: the dispatcher, the names the page may call, and what to do once the
// window has closed (close the microphone test, say).
struct CauNoi {
  GoiApi goi;
  std::vector<std::string> ten;
  std::function<void()> khi_dong;
};

// The web view cannot be had: its library is not on the machine, or it cannot start.
struct ThieuWebView : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The script the page gets before its own: the object `Api` with one method per name,
// each returning a Promise, and the hidden function by which results come back. Names
// that are not plain identifiers or begin with "_" are not offered.
std::string kich_ban_dau(const std::vector<std::string>& ten);

// The host side of the bridge on one web view: takes the page's messages, runs each call
// on one of `so_luong` worker threads and hands the outcome back to the page.
class Chu {
 public:
  Chu(platform::WebView& view, CauNoi cau, std::size_t so_luong = 4);
  // Calls not yet begun are dropped; running ones are waited for.
  ~Chu();
  Chu(const Chu&) = delete;
  Chu& operator=(const Chu&) = delete;

  // One message of the page: {"id": n, "ten": name, "doi_so": [...]}. Anything else is
  // ignored (answered as a failure when it carries an id). Returns at once.
  void nhan(std::string_view tin);

 private:
  struct Viec {
    long long id;
    std::string ten;
    json::Json doi_so;
  };
  void tra(long long id, bool ok, const json::Json& gia_tri);
  void lam();

  platform::WebView& view_;
  CauNoi cau_;
  std::mutex mutex_;
  std::condition_variable co_viec_;
  std::deque<Viec> hang_;
  bool dung_ = false;
  std::vector<std::thread> tho_;
};

// The web view module beside the executable (libkivo-web-view.so in `goc`), loaded;
// throws ThieuWebView, with the loader's reason, when it cannot be.
std::unique_ptr<platform::WebView> nap_web_view(const std::filesystem::path& goc);

struct TuyChon {
  std::filesystem::path goc;   // program folder: ui/index.html, the icon, the module
  std::filesystem::path data;  // the user's data folder: the page's storage in data/webview
  // Makes the web view; by default nap_web_view(goc).
  std::function<std::unique_ptr<platform::WebView>()> tao_web_view;
};

// The window role. Takes KHOA_CUA_SO; when another window holds it, brings that window
// to the front and returns 0 (the page asked for here is not passed on). Otherwise makes
// the bridge (`tao_cau`, given the window), opens ui/index.html#trang (a page name other
// than lower-case letters, digits and "-" opens the main page) titled TEN_CUA_SO,
// 1080×720, at least 900×600, and waits until it is closed; then runs the bridge's
// khi_dong and returns 0. A missing web view (see _la_loi_web_view) is shown in a box
// and gives 3; any other failure is logged and gives 1.
int mo(std::string_view trang, const std::function<CauNoi(CuaSo&)>& tao_cau, const TuyChon& tuy_chon);

// Whether a failure of the host means that the web view is missing: a ThieuWebView, or a
// failure whose text and type name, in lower case, speak of the web view or its toolkit.
bool _la_loi_web_view(const std::exception& e);
// Tells the user that the web view is missing: the text `webview.missing`, or a fixed
// one when the texts cannot be had, in a box captioned "KiVo". Failures are ignored.
void _bao_thieu_web_view();

}  // namespace kivo::giao_dien
