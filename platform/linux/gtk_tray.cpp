#include "platform/linux/gtk_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/platform.hpp"

namespace kivo::platform {

// The picture a file holds, scaled to width × height (its proportions are not kept: the
// tray's picture is square and so is the program's icon).
TrayImage read_image(const std::filesystem::path& file, int width, int height) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(file.c_str(), width, height, FALSE, &err);
  if (!pb) {
    std::string why = err ? err->message : "unreadable";
    if (err) g_error_free(err);
    throw std::runtime_error(file.string() + ": " + why);
  }
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  TrayImage image;
  image.width = gdk_pixbuf_get_width(pb);
  image.height = gdk_pixbuf_get_height(pb);
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* pixels = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + std::size_t(y) * image.width * 4, pixels + std::size_t(y) * stride,
                std::size_t(image.width) * 4);
  g_object_unref(pb);
  return image;
}

namespace gtk {
namespace {

// Everything the GTK thread works on. Only that thread touches the GTK objects; the
// other threads reach it by attaching idle sources to GLib's default context.
struct State {
  TrayIcon icon;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> widgets;  // one per menu entry, separators included
  GMainLoop* loop = nullptr;
  std::string folder;               // the icon's picture file lives here
  bool updating = false;            // check marks set by us, not by the user
};

// A label in GTK's mnemonic form, which the exported menu carries the same way when it
// is built and when it changes: an underscore of the text is doubled.
std::string mnemonic(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Evaluates every entry's functions again: label, visibility, check mark. A function
// that throws leaves its property as it was.
void apply(State& s) {
  s.updating = true;
  for (std::size_t i = 0; i < s.icon.menu.size(); ++i) {
    const TrayItem& item = s.icon.menu[i];
    GtkWidget* w = s.widgets[i];
    if (item.separator) continue;
    try {
      if (item.label) gtk_menu_item_set_label(GTK_MENU_ITEM(w), mnemonic(item.label()).c_str());
      gtk_widget_set_visible(w, !item.visible || item.visible());
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked());
    } catch (const std::exception& e) {
      log::error(std::string("Khay: không dựng được mục menu: ") + e.what());
    }
  }
  s.updating = false;
}

struct Activation {
  State* state;
  std::size_t index;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  State& s = *a->state;
  if (s.updating) return;
  const TrayItem& item = s.icon.menu[a->index];
  if (item.action) {
    try {
      item.action();
    } catch (const std::exception& e) {
      log::error(std::string("Khay: lệnh menu lỗi: ") + e.what());
    }
  }
  // The check mark shows what the item's function says after the action (a toggle that
  // did not take keeps its old mark), and the other entries may have changed too.
  if (s.indicator) apply(s);
}

void build_menu(State& s) {
  s.menu = gtk_menu_new();
  g_object_ref_sink(s.menu);
  for (std::size_t i = 0; i < s.icon.menu.size(); ++i) {
    const TrayItem& item = s.icon.menu[i];
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = item.checked ? gtk_check_menu_item_new_with_mnemonic("") : gtk_menu_item_new_with_mnemonic("");
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new Activation{&s, i},
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            GConnectFlags(0));
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), w);
    s.widgets.push_back(w);
  }
  apply(s);
}

// The picture as a PNG file in a private folder: the item names its icon by a file.
std::string write_picture(State& s) {
  GError* err = nullptr;
  gchar* folder = g_dir_make_tmp("kivo-khay-XXXXXX", &err);
  if (!folder) {
    std::string why = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("tray icon folder: " + why);
  }
  s.folder = folder;
  g_free(folder);
  const TrayImage& im = s.icon.image;
  if (im.width <= 0 || im.height <= 0 || im.rgba.size() != std::size_t(im.width) * im.height * 4)
    throw std::runtime_error("tray icon: the picture is empty or of the wrong size");
  GBytes* bytes = g_bytes_new(im.rgba.data(), im.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, im.width, im.height, im.width * 4);
  g_bytes_unref(bytes);
  const std::string file = s.folder + "/ki-vo.png";
  const gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string why = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("tray icon: " + why);
  }
  return file;
}

void remove_picture(State& s) {
  if (s.folder.empty()) return;
  g_remove((s.folder + "/ki-vo.png").c_str());
  g_rmdir(s.folder.c_str());
  s.folder.clear();
}

class GtkTray final : public Tray {
 public:
  explicit GtkTray(std::string display) : display_(std::move(display)) {}
  ~GtkTray() override {
    stop();
    if (left_.joinable()) {
      if (left_.get_id() == std::this_thread::get_id()) left_.detach();
      else left_.join();
    }
  }

  void show(TrayIcon icon) override {
    stop();
    std::thread left;
    {
      std::lock_guard lock(mutex_);
      left = std::move(left_);
    }
    if (left.joinable()) {
      if (left.get_id() == std::this_thread::get_id()) left.detach();
      else left.join();
    }
    auto state = std::make_shared<State>();
    state->icon = std::move(icon);
    auto started = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = started->get_future();
    std::thread t = thread::start("khay", [this, state, started] { run(state, *started); });
    const std::string error = result.get();
    if (!error.empty()) {
      t.join();
      throw PlatformUnavailable(error);
    }
    std::lock_guard lock(mutex_);
    state_ = state;
    thread_ = std::move(t);
  }

  void set_title(std::string title) override {
    post([title = std::move(title)](State& s) {
      s.icon.title = title;
      app_indicator_set_title(s.indicator, title.c_str());
    });
  }

  void rebuild() override {
    post([](State& s) { apply(s); });
  }

  // From an action of the icon (its own thread) the loop is told to end and the thread
  // is joined later: it cannot wait for itself.
  void stop() override {
    std::shared_ptr<State> state;
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      state = std::move(state_);
      t = std::move(thread_);
    }
    if (!state) return;
    g_main_loop_quit(state->loop);
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(mutex_);
      if (left_.joinable()) left_.detach();
      left_ = std::move(t);
      return;
    }
    t.join();
  }

 private:
  void post(std::function<void(State&)> fn) {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mutex_);
      state = state_;
    }
    if (!state) return;
    struct Job {
      std::shared_ptr<State> state;
      std::function<void(State&)> fn;
    };
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          if (job->state->indicator) job->fn(*job->state);
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(state), std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

  void run(const std::shared_ptr<State>& state, std::promise<std::string>& started) {
    State& s = *state;
    std::string argv0 = "kivo", opt = "--display", disp = display_;
    char* args[] = {argv0.data(), opt.data(), disp.data(), nullptr};
    char** argv = args;
    int argc = 3;
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
      started.set_value("tray: GTK cannot open the display " + display_);
      return;
    }
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
      started.set_value("tray: GLib's default main context belongs to another thread");
      return;
    }
    try {
      const std::string picture = write_picture(s);
      s.indicator = app_indicator_new(s.icon.id.c_str(), picture.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_title(s.indicator, s.icon.title.c_str());
      build_menu(s);
      app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
      for (std::size_t i = 0; i < s.icon.menu.size(); ++i)
        if (s.icon.menu[i].is_default)
          app_indicator_set_secondary_activate_target(s.indicator, s.widgets[i]);
      app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
      s.loop = g_main_loop_new(context, FALSE);
    } catch (const std::exception& e) {
      teardown(s, context);
      started.set_value(e.what());
      return;
    }
    started.set_value("");
    g_main_loop_run(s.loop);
    teardown(s, context);
  }

  static void teardown(State& s, GMainContext* context) {
    if (s.indicator) {
      app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(s.indicator);
      s.indicator = nullptr;
    }
    if (s.menu) {
      gtk_widget_destroy(s.menu);
      g_object_unref(s.menu);
      s.menu = nullptr;
    }
    s.widgets.clear();
    // What the item and its menu still had to say on the bus (their removal) goes out now.
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    if (s.loop) {
      g_main_loop_unref(s.loop);
      s.loop = nullptr;
    }
    remove_picture(s);
    g_main_context_release(context);
  }

  std::string display_;
  std::mutex mutex_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread left_;  // a thread told to end from its own action, joined later
};

}  // namespace

std::unique_ptr<Tray> make_tray(std::string display) { return std::make_unique<GtkTray>(std::move(display)); }

}  // namespace gtk
}  // namespace kivo::platform
