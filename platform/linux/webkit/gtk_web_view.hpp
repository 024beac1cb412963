// The web view of the settings window on Linux: WebKitGTK 4.1 in a GTK 3 window.
//
// It is built as a module of its own (libkivo-web-view.so beside the executable) that only
// the window role loads, so that the other roles never need WebKitGTK on the machine and
// a machine without it is told so by the window role instead of every role failing to
// start. The module's one entry point makes the view; its methods follow WebView.
#pragma once

#include "platform/web_view.hpp"

// The name the module is loaded by, and its entry point.
#define KIVO_WEB_VIEW_MODULE "libkivo-web-view.so"
#define KIVO_WEB_VIEW_ENTRY "kivo_web_view_moi"

extern "C" {
// A new web view, owned by the caller (delete it when done). GTK starts at run().
kivo::platform::WebView* kivo_web_view_moi();
using KivoWebViewMoi = kivo::platform::WebView* (*)();
}
