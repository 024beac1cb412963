/*
 * Runs the settings window from start to close and carries the page's calls to C++ code and back.
 * mo takes the named lock, obtains the web view, asks the caller for the dispatcher and runs the
 * window with the script built by kich_ban_dau. A page call arrives in Chu::nhan, waits in hang_
 * under mutex_, is run by a thread in lam, and its outcome returns through tra as a script that
 * settles the Promise with the same id. Chu must end before the web view it refers to, and the
 * closing callback runs after its threads have joined.
 */
#include "ui/giao_dien.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <typeinfo>

#include "common/log.hpp"
#include "platform/linux/webkit/gtk_web_view.hpp"
#include "platform/named_lock.hpp"
#include "platform/platform.hpp"
#include "platform/raise_window.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::giao_dien {

namespace fs = std::filesystem;

namespace {

// Accepts a letter followed by letters, digits or underscores, so "tu_dien" passes while "", "_x"
// and "2a" do not. Both the script builder and nhan apply it, which keeps the names the page sees
// and the names it can call the same. The casts matter: a negative char given to isalpha is
// undefined behaviour.
bool la_ten_mo(std::string_view ten) {
  if (ten.empty() || !std::isalpha(static_cast<unsigned char>(ten[0]))) return false;
  return std::all_of(ten.begin(), ten.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// JSON text that is also a plain JavaScript literal: ASCII only, so no line separator or
// odd byte can end the literal early; bytes that are not UTF-8 become U+FFFD.
std::string js(const json::Json& v) { return v.dump(-1, ' ', true, json::Json::error_handler_t::replace); }

std::string thuong(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class CuaSoWeb : public CuaSo {
 public:
  explicit CuaSoWeb(platform::WebView& view) : view_(view) {}
  fs::path chon_thu_muc(std::string_view tieu_de) override { return view_.choose_folder(tieu_de); }

 private:
  platform::WebView& view_;
};

}  // namespace

// The script keeps a Map from call id to the Promise's two callbacks; __kivo_tra looks the id up,
// removes it and settles it, so a second answer for one id does nothing. Trailing undefined
// arguments are cut because JSON would turn them into null: a call with ('a', undefined) sends
// ["a"]. If the channel is absent, postMessage throws and the Promise is rejected at once.
std::string kich_ban_dau(const std::vector<std::string>& ten) {
  json::Json ds = json::Json::array();
  for (const std::string& t : ten)
    if (la_ten_mo(t)) ds.push_back(t);
  return "(() => {\n"
         "  'use strict';\n"
         "  const kenh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
         std::string(KENH) +
         ";\n"
         "  const cho = new Map();\n"
         "  let so = 0;\n"
         "  const goi = (ten, doi_so) => new Promise((xong, hong) => {\n"
         "    while (doi_so.length && doi_so[doi_so.length - 1] === undefined) doi_so.pop();\n"
         "    const id = ++so;\n"
         "    cho.set(id, { xong, hong });\n"
         "    try {\n"
         "      kenh.postMessage(JSON.stringify({ id, ten, doi_so }));\n"
         "    } catch (e) {\n"
         "      cho.delete(id);\n"
         "      hong(new Error(String(e && e.message || e)));\n"
         "    }\n"
         "  });\n"
         "  const api = {};\n"
         "  for (const ten of " +
         js(ds) +
         ") api[ten] = (...doi_so) => goi(ten, doi_so);\n"
         "  Object.defineProperty(window, 'Api', { value: Object.freeze(api), enumerable: true });\n"
         "  Object.defineProperty(window, '__kivo_tra', { value: (id, ok, gia_tri) => {\n"
         "    const c = cho.get(id);\n"
         "    if (!c) return;\n"
         "    cho.delete(id);\n"
         "    if (ok) c.xong(gia_tri); else c.hong(new Error(gia_tri));\n"
         "  } });\n"
         "})();\n";
}

Chu::Chu(platform::WebView& view, CauNoi cau, std::size_t so_luong) : view_(view), cau_(std::move(cau)) {
  // Zero threads would leave calls queued for good, so a count of 0 becomes 1. The threads start
  // in the body, when the members lam uses have been constructed.
  for (std::size_t i = 0; i < std::max<std::size_t>(so_luong, 1); ++i) tho_.emplace_back([this] { lam(); });
}

Chu::~Chu() {
  {
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up. The lock is released before the joins, since a waking worker needs it to
    // leave.
    std::lock_guard lock(mutex_);
    dung_ = true;
    hang_.clear();
  }
  co_viec_.notify_all();
  for (std::thread& t : tho_) t.join();
}

void Chu::tra(long long id, bool ok, const json::Json& gia_tri) {
  view_.evaluate("window.__kivo_tra && window.__kivo_tra(" + std::to_string(id) + ", " + (ok ? "true" : "false") +
                 ", " + js(gia_tri) + ");");
}

void Chu::nhan(std::string_view tin) {
  const std::optional<json::Json> v = json::try_parse(tin);
  // Without an integer id there is no Promise to settle, so the message is dropped unanswered.
  if (!v || !v->is_object() || !v->contains("id") || !(*v)["id"].is_number_integer()) return;
  const long long id = (*v)["id"].get<long long>();
  const json::Json* ten = v->contains("ten") ? &(*v)["ten"] : nullptr;
  if (!ten || !ten->is_string()) return tra(id, false, "a bridge call names no operation");
  const std::string t = ten->get<std::string>();
  if (std::find(cau_.ten.begin(), cau_.ten.end(), t) == cau_.ten.end() || !la_ten_mo(t))
    return tra(id, false, "no such operation: " + t);
  json::Json doi_so = v->contains("doi_so") ? (*v)["doi_so"] : json::Json::array();
  if (!doi_so.is_array()) return tra(id, false, "the arguments of " + t + " are not a list");
  {
    std::lock_guard lock(mutex_);
    hang_.push_back({id, t, std::move(doi_so)});
  }
  co_viec_.notify_one();
}

void Chu::lam() {
  for (;;) {
    Viec viec;
    {
      std::unique_lock lock(mutex_);
      co_viec_.wait(lock, [&] { return dung_ || !hang_.empty(); });
      if (dung_) return;
      // The call is moved out and the lock released before it runs, so other workers can take
      // calls meanwhile.
      viec = std::move(hang_.front());
      hang_.pop_front();
    }
    // A failing operation is the page's to show; the window and the other calls go on.
    try {
      tra(viec.id, true, cau_.goi(viec.ten, viec.doi_so));
    } catch (const std::exception& e) {
      log::warning("Cửa sổ: " + viec.ten + " lỗi: " + e.what());
      tra(viec.id, false, std::string(e.what()));
    } catch (...) {
      log::warning("Cửa sổ: " + viec.ten + " lỗi");
      tra(viec.id, false, viec.ten + " failed");
    }
  }
}

std::unique_ptr<platform::WebView> nap_web_view(const fs::path& goc) {
  // RTLD_NOW makes an unresolved function symbol fail here, where it becomes ThieuWebView, and not
  // at a later call.
  const fs::path module = goc / KIVO_WEB_VIEW_MODULE;
  // The module stays loaded for the life of the process: GTK cannot be unloaded.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw ThieuWebView("cannot load the web view (WebKitGTK 4.1): " + std::string(why ? why : module.string()));
  }
  auto moi = reinterpret_cast<KivoWebViewMoi>(::dlsym(handle, KIVO_WEB_VIEW_ENTRY));
  if (!moi) throw ThieuWebView("the web view module " + module.string() + " has no entry point");
  return std::unique_ptr<platform::WebView>(moi());
}

bool _la_loi_web_view(const std::exception& e) {
  // A display that cannot be opened is not a missing web view: telling the user to
  // install a package they have would not help them.
  if (dynamic_cast<const ThieuWebView*>(&e)) return true;
  const std::string chu = thuong(std::string(e.what()) + " " + typeid(e).name());
  for (std::string_view dau : {"webkit", "webview", "web view"})
    if (chu.find(dau) != std::string::npos) return true;
  return false;
}

void _bao_thieu_web_view() {
  std::string chu;
  try {
    chu = ngon_ngu::t("webview.missing");
  } catch (...) {
  }
  // t gives back the key itself when no table has it, so that result also selects the fixed text.
  if (chu.empty() || chu == "webview.missing")
    chu = "KiVo needs WebKitGTK 4.1 (the package libwebkit2gtk-4.1-0) to open its settings window. "
          "Install it with your package manager, then open KiVo again.";
  std::fprintf(stderr, "kivo: %s\n", chu.c_str());
  try {
    platform::current().dialogs().inform(ngon_ngu::APP_NAME, chu);
  } catch (...) {
  }
}

int mo(std::string_view trang, const std::function<CauNoi(CuaSo&)>& tao_cau, const TuyChon& tuy_chon) {
  try {
    // Declared first, the lock is released last, after the view is gone. When an exception leaves
    // the block, it is already released by the time the handler shows its box.
    platform::NamedLock khoa(KHOA_CUA_SO);
    if (!khoa.held()) {
      platform::raise_window_titled(TEN_CUA_SO);
      return 0;
    }
    std::unique_ptr<platform::WebView> view =
        tuy_chon.tao_web_view ? tuy_chon.tao_web_view() : nap_web_view(tuy_chon.goc);
    CuaSoWeb cua_so(*view);
    CauNoi cau = tao_cau(cua_so);
    // Copied now because cau is moved into Chu below, while this callback has to run after Chu is
    // gone.
    std::function<void()> khi_dong = cau.khi_dong;

    platform::WebWindow w;
    w.title = std::string(TEN_CUA_SO);
    w.page = tuy_chon.goc / "ui" / "index.html";
    const bool ten_tot = !trang.empty() && std::all_of(trang.begin(), trang.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    w.fragment = std::string(ten_tot ? trang : TRANG_MAC_DINH);
    w.storage = tuy_chon.data / "webview";
    std::error_code ec;
    fs::create_directories(w.storage, ec);
    for (const char* ten : {"ki-vo.png", "ki-vo.ico"})  // GdkPixbuf reads no PNG-compressed .ico
      if (fs::is_regular_file(tuy_chon.goc / ten, ec)) {
        w.icon = tuy_chon.goc / ten;
        break;
      }
    w.start_script = kich_ban_dau(cau.ten);
    {
      // The inner scope ends Chu once run returns: its destructor joins the workers while view
      // still exists and before khi_dong runs.
      Chu chu(*view, std::move(cau));
      view->run(w, KENH, [&chu](std::string tin) { chu.nhan(tin); });
    }
    if (khi_dong) khi_dong();
    return 0;
  } catch (const std::exception& e) {
    if (_la_loi_web_view(e)) {
      log::error(std::string("Cửa sổ: không có web view: ") + e.what());
      _bao_thieu_web_view();
      return 3;
    }
    log::error("Cửa sổ lỗi", std::current_exception());
    std::fprintf(stderr, "kivo: %s\n", e.what());
    return 1;
  }
}

}  // namespace kivo::giao_dien
