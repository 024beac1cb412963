// The tray icon for real: the controller's menu on the StatusNotifierItem back end, read
// over a private D-Bus session as a desktop's tray reads it. The test stands in for the
// desktop with an org.kde.StatusNotifierWatcher of its own (no light tray host exists to
// run here), takes the item's registration and reads its title and its menu
// (com.canonical.dbusmenu) back, and clicks the menu through the same interface.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/dieu_khien.hpp"
#include "controller/khay.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/gtk_tray.hpp"
#include "storage/noi_luu.hpp"
#include "tests/controller/dong_co_rong.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/x_session.hpp"
#include "ui/ngon_ngu.hpp"

// GTK, fontconfig and GLib keep some allocations for the life of the process on purpose
// (caches made once); a sanitizer build is not to count them as this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n";
}

namespace kivo::ki_vo {
namespace {

using json::Json;
using namespace std::chrono_literals;

const char* const WATCHER_XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// A dbusmenu label as a tray host shows it: "__" is an underscore, a lone "_" marks the
// access key and is not shown.
std::string nhan_hien(std::string_view nhan) {
  std::string hien;
  for (std::size_t i = 0; i < nhan.size(); ++i) {
    if (nhan[i] == '_') {
      if (i + 1 < nhan.size() && nhan[i + 1] == '_') hien += '_', ++i;
      continue;
    }
    hien += nhan[i];
  }
  return hien;
}

// The desktop's side: the watcher on its own connection and its own GLib context (the
// tray's GTK thread owns the default one), and calls to the item from the test.
class MayCanh {
 public:
  MayCanh() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [this] { return co_ten_ || !loi_.empty(); }))
      throw std::runtime_error("the watcher did not get its name");
    if (!loi_.empty()) throw std::runtime_error(loi_);
  }
  ~MayCanh() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The item's bus name and object path, once it has registered.
  std::optional<std::pair<std::string, std::string>> cho_muc() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [this] { return muc_.has_value(); })) return std::nullopt;
    return muc_;
  }

  // One method call to the item; null with the error's text in `loi` when it fails.
  GVariant* goi(const std::string& path, const char* iface, const char* method, GVariant* args, const char* kieu,
                std::string* loi = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, muc_->first.c_str(), path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(kieu), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
      if (loi) *loi = err->message;
      else ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  std::optional<std::string> chuoi(const char* ten) {
    GVariant* r = goi(muc_->second, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", ten), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return s;
  }

  // One entry of the exported menu.
  struct Muc {
    int id = 0;
    std::string label, loai, kieu_dau;  // label, "separator" or "", toggle type
    bool hien = true;
    int dau = -1;                        // toggle state; -1 without one
  };
  std::vector<Muc> menu() {
    std::vector<Muc> ds;
    const auto duong = chuoi("Menu");
    if (!duong) return ds;
    GVariant* r = goi(*duong, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return ds;
    guint rev = 0;
    GVariant* goc = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &goc);
    GVariant* con = g_variant_get_child_value(goc, 2);
    for (gsize i = 0; i < g_variant_n_children(con); ++i) {
      GVariant* bao = g_variant_get_child_value(con, i);
      GVariant* m = g_variant_get_variant(bao);
      Muc muc;
      GVariant* props = nullptr;
      GVariant* chau = nullptr;
      gint32 id = 0;
      g_variant_get(m, "(i@a{sv}@av)", &id, &props, &chau);
      muc.id = id;
      const char* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) muc.label = nhan_hien(s);
      if (g_variant_lookup(props, "type", "&s", &s)) muc.loai = s;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) muc.kieu_dau = s;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "visible", "b", &b)) muc.hien = b;
      gint32 dau = 0;
      if (g_variant_lookup(props, "toggle-state", "i", &dau)) muc.dau = dau;
      ds.push_back(muc);
      g_variant_unref(props);
      g_variant_unref(chau);
      g_variant_unref(m);
      g_variant_unref(bao);
    }
    g_variant_unref(con);
    g_variant_unref(goc);
    g_variant_unref(r);
    return ds;
  }
  // A click on an entry, as a tray host sends it.
  void bam(int id) {
    const auto duong = chuoi("Menu");
    ASSERT_TRUE(duong);
    GVariant* r = goi(*duong, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (r) g_variant_unref(r);
  }

 private:
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn_ ? g_dbus_node_info_new_for_xml(WATCHER_XML, &err) : nullptr;
    if (!node) {
      std::lock_guard lock(mutex_);
      loi_ = err ? err->message : "no bus";
      changed_.notify_all();
      return;
    }
    static const GDBusInterfaceVTable vtable = {&MayCanh::method, &MayCanh::property, nullptr, {}};
    const guint obj = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                        this, nullptr, nullptr);
    const guint ten = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* m = static_cast<MayCanh*>(self);
          std::lock_guard lock(m->mutex_);
          m->co_ten_ = true;
          m->changed_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(ten);
    g_dbus_connection_unregister_object(conn_, obj);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* args, GDBusMethodInvocation* inv, gpointer self) {
    auto* m = static_cast<MayCanh*>(self);
    if (std::string(name) == "RegisterStatusNotifierItem") {
      const char* s = nullptr;
      g_variant_get(args, "(&s)", &s);
      // The item gives its object path (its bus name being the sender) or its bus name.
      const std::string arg = s;
      std::pair<std::string, std::string> muc =
          arg.starts_with("/") ? std::pair{std::string(sender), arg} : std::pair{arg, std::string("/StatusNotifierItem")};
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (muc.first + muc.second).c_str()), nullptr);
      std::lock_guard lock(m->mutex_);
      m->muc_ = muc;
      m->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    auto* m = static_cast<MayCanh*>(self);
    const std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(m->mutex_);
    std::vector<const char*> ds;
    std::string mot;
    if (m->muc_) {
      mot = m->muc_->first + m->muc_->second;
      ds.push_back(mot.c_str());
    }
    return g_variant_new_strv(ds.data(), gssize(ds.size()));
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool co_ten_ = false;
  std::string loi_;
  std::optional<std::pair<std::string, std::string>> muc_;
};

// The fakes of the platform, but the tray of the desktop.
class NenKhay : public platform::FakePlatform {
 public:
  explicit NenKhay(const std::string& display) : khay(platform::gtk::make_tray(display)) {}
  platform::Tray& tray() override { return *khay; }
  std::unique_ptr<platform::Tray> khay;
};

std::string t(const char* key, const ngon_ngu::GiaTri& v = {}) { return ngon_ngu::t(key, v); }

// One desktop for the tests of this program (GTK opens its display once a process): an X
// server whose window manager has an XEmbed tray, and a session bus.
class KhayX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(test::XSession::Options{true, true, true}); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  static test::XSession* session;
};
test::XSession* KhayX11::session = nullptr;

// Without a watcher on the bus the icon goes into the window manager's XEmbed tray, and
// shows the program's icon there; stopped, it leaves.
TEST_F(KhayX11, WithoutAWatcherTheIconSitsInTheXEmbedTray) {
  Display* x = XOpenDisplay(session->display().c_str());
  ASSERT_NE(x, nullptr);
  const Atom khay_x = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(cho_den([&] { return XGetSelectionOwner(x, khay_x) != None; }));
  const Atom xembed = XInternAtom(x, "_XEMBED_INFO", False);
  // The embedded icon: a mapped window with XEmbed information that is not a top-level.
  // The server is held while the tree is walked, so no window goes away meanwhile.
  const auto tim = [&] {
    XGrabServer(x);
    std::vector<Window> cho_xem{DefaultRootWindow(x)};
    Window thay = 0;
    while (!cho_xem.empty() && !thay) {
      const Window w = cho_xem.back();
      cho_xem.pop_back();
      Window goc = 0, cha = 0, *con = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x, w, &goc, &cha, &con, &n)) continue;
      for (unsigned i = 0; i < n; ++i) cho_xem.push_back(con[i]);
      if (con) XFree(con);
      if (cha == goc || cha == 0) continue;
      Atom kieu = 0;
      int dang = 0;
      unsigned long so = 0, con_lai = 0;
      unsigned char* du_lieu = nullptr;
      XWindowAttributes a{};
      if (XGetWindowProperty(x, w, xembed, 0, 2, False, AnyPropertyType, &kieu, &dang, &so, &con_lai, &du_lieu) ==
              Success &&
          kieu != None && XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable)
        thay = w;
      if (du_lieu) XFree(du_lieu);
    }
    XUngrabServer(x);
    XSync(x, False);
    return thay;
  };
  // Some pixel of it is the mark's lime.
  const auto co_mau_nhan = [&](Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(x, w, &a);
    int gx = 0, gy = 0;
    Window con;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &gx, &gy, &con);
    XImage* anh = XGetImage(x, DefaultRootWindow(x), gx, gy, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    bool co = false;
    for (int j = 0; anh && j < a.height && !co; ++j)
      for (int i = 0; i < a.width && !co; ++i) {
        const unsigned long p = XGetPixel(anh, i, j);
        co = ((p >> 8) & 0xff) > 200 && ((p >> 16) & 0xff) > 150 && (p & 0xff) < 120;
      }
    if (anh) XDestroyImage(anh);
    return co;
  };
  ASSERT_EQ(tim(), Window(0));

  auto khay = platform::gtk::make_tray(session->display());
  platform::TrayIcon icon;
  icon.id = "KiVo";
  icon.image = hinh_khay(std::filesystem::path(KIVO_BINARY_DIR) / "program");
  icon.title = "KiVo";
  icon.menu.push_back({[] { return std::string("Quit"); }, [] {}, true, {}, {}, false});
  khay->show(icon);
  Window w = 0;
  EXPECT_TRUE(cho_den([&] { return (w = tim()) && co_mau_nhan(w); }));
  khay->stop();
  EXPECT_TRUE(cho_den([&] { return tim() == 0; }));
  XCloseDisplay(x);
}

TEST_F(KhayX11, TheItemShowsTheTitleTheMenuAndItsMarksAndItsSwitchWritesTheSetting) {
  test::ThuMucTam thu_muc;
  ::unsetenv("ANTHROPIC_API_KEY");
  thu_muc.nha_co(noi_luu::F_KHOA_API, "sk-thu\n");
  std::filesystem::create_directories(thu_muc.data);
  noi_luu::ghi_cau_hinh(Json{{"da_chao", true}});
  MayCanh canh;

  NenKhay nen_khay(session->display());
  DongCoRong dong_co;
  NenKiVo nen;
  nen.nen = &nen_khay;
  nen.tao_vong_lap = [] { return std::make_unique<VongLapThu>(); };
  auto kivo = std::make_unique<KiVo>(nen);
  kivo->_cai_tray();
  ASSERT_NE(kivo->tray.load(), nullptr);

  const auto muc = canh.cho_muc();
  ASSERT_TRUE(muc);
  EXPECT_EQ(canh.chuoi("Id"), "KiVo");
  EXPECT_EQ(canh.chuoi("Title"), t("tray.loading"));
  // The picture is the program's icon drawn into a file of the item's own.
  const auto hinh = canh.chuoi("IconName");
  ASSERT_TRUE(hinh);
  EXPECT_TRUE(std::filesystem::is_regular_file(*hinh)) << *hinh;

  // Entries in order; the update and the GPU pack hidden; the AI switch marked (a key).
  const auto hien = [&] {
    std::vector<std::string> ds;
    for (const auto& m : canh.menu())
      if (m.hien) ds.push_back(m.loai == "separator" ? "-" : m.label + (m.kieu_dau == "checkmark" ? (m.dau == 1 ? " [x]" : " [ ]") : ""));
    return ds;
  };
  const std::vector<std::string> thuong = {t("tray.open"),          t("tray.fix_last"), t("tray.ai_long") + " [x]",
                                           t("tray.reload_key"),    t("tray.history"),  t("tray.welcome"),
                                           "-",                     t("tray.quit")};
  EXPECT_EQ(hien(), thuong);
  EXPECT_EQ(canh.menu().size(), thuong.size() + 2);

  // The models are ready and an update was found: the title and the menu follow.
  kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
  kivo->dat_co_cap_nhat({Json{{"phien_ban", "1.4.0"}}, thu_muc.root / "cai-dat.exe"});
  kivo->cap_nhat_tray();
  std::vector<std::string> co_cap_nhat = thuong;
  co_cap_nhat.insert(co_cap_nhat.begin() + 2, t("tray.update", {{"v", "1.4.0"}}));
  EXPECT_TRUE(cho_den([&] { return canh.chuoi("Title") == t("tray.ready") && hien() == co_cap_nhat; }))
      << *canh.chuoi("Title");
  EXPECT_EQ(hien(), co_cap_nhat);

  // A click on the AI switch writes the setting; the mark follows the editor's readiness.
  int id_ai = -1;
  for (const auto& m : canh.menu())
    if (m.label == t("tray.ai_long")) id_ai = m.id;
  ASSERT_GE(id_ai, 0);
  canh.bam(id_ai);
  const auto trong_tep = [] {
    const Json ch = noi_luu::doc_cau_hinh();
    return ch.contains("cham_cau_bang_ai") ? ch["cham_cau_bang_ai"].dump() : "absent";
  };
  EXPECT_TRUE(cho_den([&] { return trong_tep() == "false"; }));
  std::vector<std::string> tat = co_cap_nhat;
  tat[3] = t("tray.ai_long") + " [ ]";
  EXPECT_TRUE(cho_den([&] { return hien() == tat; }));
  EXPECT_EQ(hien(), tat);
  canh.bam(id_ai);
  EXPECT_TRUE(cho_den([&] { return trong_tep() == "true" && hien() == co_cap_nhat; }));
  EXPECT_TRUE(noi_luu::doc_cau_hinh().value("da_chao", false));

  // Stopped, the item leaves the bus and its picture file goes.
  kivo.reset();
  std::string loi;
  GVariant* r = canh.goi(muc->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)", &loi);
  EXPECT_EQ(r, nullptr);
  if (r) g_variant_unref(r);
  EXPECT_FALSE(std::filesystem::exists(*hinh));
}

}  // namespace
}  // namespace kivo::ki_vo
