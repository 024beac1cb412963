/*
 * Shows one local page in a GTK 3 window through WebKitGTK and carries messages between that page
 * and the program. run() builds the window, blocks in gtk_main and takes everything down when the
 * loop ends; strings the page posts reach the message handler on that same thread. The other calls
 * may come from other threads: they queue their work onto the main loop, where the window and view
 * pointers are null once the window is destroyed, so late work finds nothing to act on. Queued
 * work holds a bare pointer to the object, which must outlive it.
 */
#include "platform/linux/webkit/gtk_web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace kivo::platform {

namespace {

namespace fs = std::filesystem;

// Runs `fn` on the thread of GTK's main loop (at once when called there). Never on the
// caller's thread otherwise: g_main_context_invoke would run it right there whenever
// the loop does not hold its context (before gtk_main starts, say), and GTK, WebKit and
// the X connection then get used from two threads at once (the process aborts, or the
// X server drops the connection).
void on_gtk_thread(std::function<void()> fn) {
  // Inside a callback of the loop this thread owns the context. The work must run at once then: a
  // caller that waits for its result, as choose_folder does, would otherwise block the very loop
  // that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority and would wait behind redraws; this one puts the work
  // level with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The function moves to the heap because GLib carries only a pointer. It runs once, and the
  // destroy callback frees it when the source is removed.
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  // The context took its own reference when the source was attached, so this one can go before the
  // work has run.
  g_source_unref(source);
}

std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// The zoom steps of Ctrl+plus and Ctrl+minus, as browsers offer them.
constexpr double ZOOM[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page, so that a user who needs larger text
// gets it here as in a browser.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* e, gpointer view) {
  // FALSE lets the key go on to the page, TRUE ends its handling here. Shift is not looked at, so
  // a plus typed with Shift counts too.
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  auto* v = WEBKIT_WEB_VIEW(view);
  const double now = webkit_web_view_get_zoom_level(v);
  double next = now;
  switch (e->keyval) {
    // Takes the first step above the present level: 1.0 goes to 1.1, and at 3.0 nothing matches,
    // so the level stays. The 0.001 keeps a rounding difference from counting as a step.
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
      for (double z : ZOOM)
        if (z > now + 0.001) { next = z; break; }
      break;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract:
      // There is no break because the table ascends and the last match is the nearest step below:
      // from 1.0 the loop passes 0.5, 0.67 and 0.8 and ends on 0.9.
      for (double z : ZOOM)
        if (z < now - 0.001) next = z;
      break;
    case GDK_KEY_0: case GDK_KEY_KP_0: next = 1.0; break;
    default: return FALSE;
  }
  webkit_web_view_set_zoom_level(v, next);
  return TRUE;
}

class GtkWebView final : public WebView {
 public:
  void run(const WebWindow& w, std::string_view handler, MessageHandler on_message) override {
    // Unlike gtk_init, which ends the process when there is no display, the check returns and lets
    // the caller get an exception.
    if (!gtk_init_check(nullptr, nullptr))
      throw std::runtime_error("cannot open the display (" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "DISPLAY is not set") + ")");
    on_message_ = std::move(on_message);

    const std::string storage = w.storage.string();
    const std::string cache = (w.storage / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!w.start_script.empty()) {
      // At document start the script runs before the page's own scripts, so they can rely on what
      // it sets up. Frames inside the page do not get it.
      WebKitUserScript* s = webkit_user_script_new(w.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s);
      webkit_user_script_unref(s);
    }
    // The part after "::" limits the signal to this handler's name. It is connected before the
    // name is registered below, so no message can come before its listener.
    const std::string signal = "script-message-received::" + std::string(handler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r,
                                                             gpointer self) {
                       JSCValue* v = webkit_javascript_result_get_js_value(r);
                       // Only strings are passed on; a number or an object posted by the page is
                       // dropped without a reply.
                       if (!jsc_value_is_string(v)) return;
                       char* text = jsc_value_to_string(v);
                       std::string message = text ? text : "";
                       g_free(text);
                       auto* me = static_cast<GtkWebView*>(self);
                       if (me->on_message_) me->on_message_(std::move(message));
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, std::string(handler).c_str());

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    GdkRGBA background;
    // A colour GTK cannot parse leaves the view's own background in place.
    if (gdk_rgba_parse(&background, w.background.c_str())) webkit_web_view_set_background_color(view_, &background);

    // The window shows its one page: a link elsewhere or a new window leads nowhere, so
    // no outside page ever runs with the page's bridge.
    gchar* uri = g_filename_to_uri(fs::absolute(w.page).c_str(), nullptr, nullptr);
    page_uri_ = uri ? uri : "";
    g_free(uri);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       auto* me = static_cast<GtkWebView*>(self);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         WebKitNavigationAction* a =
                             webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                         const char* to = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                         // The fragment is left out of the comparison, so the start address with
                         // its fragment and jumps within the page both pass.
                         if (to && without_fragment(to) == me->page_uri_) return FALSE;  // the default: go
                        webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    // With an error code the check does not throw, so an icon that is missing or unreadable costs
    // only the icon.
    std::error_code ec;
    if (!w.icon.empty() && fs::is_regular_file(w.icon, ec)) gtk_window_set_icon_from_file(window_, w.icon.c_str(), nullptr);
    // The window takes over the view's floating reference. That is why view_ is only set to null
    // later and never unreferenced.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // A handler on the window runs before GTK hands the key to the focused widget, so the zoom
    // keys work wherever the focus is in the page.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_zoom_key), view_);
    // Runs for a close by the user as well as by close(). The pointers are cleared first, so work
    // still queued sees that there is no window; quitting the loop then lets run() return.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* me = static_cast<GtkWebView*>(self);
                       me->window_ = nullptr;
                       me->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    std::string address = page_uri_;
    if (!w.fragment.empty()) address += "#" + w.fragment;
    webkit_web_view_load_uri(view_, address.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Set before the loop starts and cleared after it: choose_folder on another thread watches
    // this to learn that no answer will come.
    running_ = true;
    gtk_main();
    running_ = false;
    // After a usual close the destroy handler has already cleared window_; this is for a loop that
    // ended in another way.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
    on_message_ = nullptr;
    g_object_unref(content);
    g_object_unref(context);
    g_object_unref(data);
  }

  // Nothing comes back from this: the result and any script error are dropped, and so is the
  // script when no window is open.
  void evaluate(std::string script) override {
    on_gtk_thread([this, script = std::move(script)] {
      if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }

  // `body` is the body of a function, so it needs `return` to give a value, and a promise it
  // returns is awaited. `done` runs on the GTK thread, with true and the value as JSON or with
  // false and a reason.
  void evaluate_for(std::string body, std::function<void(bool, std::string)> done) override {
    on_gtk_thread([this, body = std::move(body), done = std::move(done)]() mutable {
      if (!view_) {
        done(false, "no window is open");
        return;
      }
      // The callback goes through C as a bare pointer; the unique_ptr in the completion function
      // takes it back and frees it on both the failure and the success path.
      auto* d = new std::function<void(bool, std::string)>(std::move(done));
      webkit_web_view_call_async_javascript_function(
          view_, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer p) {
            std::unique_ptr<std::function<void(bool, std::string)>> d(
                static_cast<std::function<void(bool, std::string)>*>(p));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!v) {
              (*d)(false, error ? error->message : "the script failed");
              if (error) g_error_free(error);
              return;
            }
            // undefined has no JSON form, so a body that returns nothing is reported as "null".
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            (*d)(true, json ? json : "null");
            g_free(json);
            g_object_unref(v);
          },
          d);
    });
  }

  void close() override {
    on_gtk_thread([this] {
      if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    });
  }

  fs::path choose_folder(std::string_view title) override {
    // Shared, because the caller may give up and return while the queued work still holds the
    // promise and later sets it.
    auto chosen = std::make_shared<std::promise<fs::path>>();
    std::future<fs::path> answer = chosen->get_future();
    on_gtk_thread([this, chosen, title = std::string(title)] {
      fs::path folder;
      if (window_) {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // This runs a loop of its own until the user answers, so other queued work goes on while
        // the dialog is open.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
          if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = f;
            g_free(f);
          }
        }
        gtk_widget_destroy(dialog);
      }
      // Set on every path, with an empty path for a cancelled dialog or a missing window, so the
      // waiting caller is released.
      chosen->set_value(folder);
    });
    // A window closed before the dialog could open answers nothing: give up then.
    while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      if (!running_) return {};
    return answer.get();
  }

 private:
  // Both pointers are used on the GTK thread only, hence no lock; running_ is atomic because
  // choose_folder reads it on its caller's thread.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_uri_;
  MessageHandler on_message_;
  std::atomic<bool> running_{false};
};

}  // namespace

}  // namespace kivo::platform

// C linkage keeps the name unmangled so that it can be looked up as a string, and the attribute
// exports it even when the module hides its symbols by default.
extern "C" __attribute__((visibility("default"))) kivo::platform::WebView* kivo_web_view_moi() {
  return new kivo::platform::GtkWebView();
}
