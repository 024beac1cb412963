// TEST PROGRAM. The settings window on the stand-in bridge, with a hook for tests on its
// standard input and output (pipes of the test process that started it; nothing listens
// anywhere else). One command a line, one answer a line:
//   eval HEX   runs the script (hex of its UTF-8) as an async function body in the page:
//              "ok HEX(json of the result)" or "err HEX(message)"
//   hong NAME / lanh NAME   makes the bridge's NAME fail / work again: "ok"
//   shot FILE  writes the window as it is on the screen to FILE (PNG): "ok" or "err HEX"
//   quit       closes the window (the program then ends with the host's code)
// Usage: giao_dien_cua_so_thu PROGRAM_FOLDER USER_FOLDER [PAGE [that]]
//   "that": the program's own bridge on USER_FOLDER in place of the stand-in
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "storage/noi_luu.hpp"
#include "tests/support/x_session.hpp"
#include "tests/ui/cau_thu.hpp"
#include "platform/platform.hpp"
#include "ui/api.hpp"
#include "ui/giao_dien.hpp"

namespace {

namespace fs = std::filesystem;

void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, std::uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// The window titled KiVo as the screen shows it, as an RGB PNG.
std::string shot(const std::string& file) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  const Window root = DefaultRootWindow(d);
  Window found = 0;
  // The client windows sit under the manager's frames: two levels are enough for jwm.
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    if (found) return;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      if (std::string(name) == kivo::giao_dien::TEN_CUA_SO) found = w;
      XFree(name);
    }
    if (found || depth > 3) return;
    Window rr, pp, *cc = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, w, &rr, &pp, &cc, &m)) {
      for (unsigned int i = 0; i < m; ++i) walk(cc[i], depth + 1);
      if (cc) XFree(cc);
    }
  };
  walk(root, 0);
  if (!found) {
    XCloseDisplay(d);
    return "no window titled KiVo";
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, found, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, found, root, 0, 0, &x, &y, &child);
  XImage* img = XGetImage(d, root, x, y, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    return "cannot read the screen";
  }
  std::string raw;
  raw.reserve(std::size_t(a.height) * (std::size_t(a.width) * 3 + 1));
  for (int j = 0; j < a.height; ++j) {
    raw += '\0';
    for (int i = 0; i < a.width; ++i) {
      const unsigned long px = XGetPixel(img, i, j);
      raw += char((px >> 16) & 0xff);
      raw += char((px >> 8) & 0xff);
      raw += char(px & 0xff);
    }
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
  z.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, std::uint32_t(a.width));
  put32(ihdr, std::uint32_t(a.height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  std::ofstream(file, std::ios::binary) << png;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM_FOLDER USER_FOLDER [PAGE]\n", argv[0]);
    return 2;
  }
  const fs::path goc = argv[1], nha = argv[2];
  kivo::noi_luu::dat_thu_muc({goc, nha, nha / "data"});
  const std::string trang = argc > 3 ? argv[3] : "trang-chu";
  const bool that = argc > 4 && std::string(argv[4]) == "that";
  if (that) kivo::noi_luu::chuan_bi();  // the defaults copied in, as the window role does

  kivo::test::CauThu cau;
  std::promise<kivo::platform::WebView*> co_view;
  std::shared_future<kivo::platform::WebView*> view = co_view.get_future().share();
  std::mutex ra;  // one answer line at a time

  kivo::giao_dien::TuyChon tc{goc, nha / "data", [&] {
                                auto v = kivo::giao_dien::nap_web_view(goc);
                                co_view.set_value(v.get());
                                return v;
                              }};
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto sp = line.find(' ');
      const std::string lenh = line.substr(0, sp), doi = sp == std::string::npos ? "" : line.substr(sp + 1);
      auto tra = [&](const std::string& s) {
        std::lock_guard lock(ra);
        std::cout << s << std::endl;
      };
      if (lenh == "eval") {
        std::promise<std::string> xong;
        view.get()->evaluate_for(kivo::test::unhex(doi), [&](bool ok, std::string r) {
          xong.set_value((ok ? "ok " : "err ") + kivo::test::hex(r));
        });
        tra(xong.get_future().get());
      } else if (lenh == "hong") {
        cau.hong(doi);
        tra("ok");
      } else if (lenh == "lanh") {
        cau.lanh(doi);
        tra("ok");
      } else if (lenh == "shot") {
        const std::string loi = shot(doi);
        tra(loi.empty() ? "ok" : "err " + kivo::test::hex(loi));
      } else if (lenh == "quit") {
        view.get()->close();
      }
    }
  }).detach();

  const int ma = kivo::giao_dien::mo(
      trang,
      [&](kivo::giao_dien::CuaSo&) {
        if (that) {
          auto api = std::make_shared<kivo::giao_dien::Api>(kivo::giao_dien::PhuTro{&kivo::platform::current()});
          return kivo::giao_dien::CauNoi{
              [api](std::string_view ten, const kivo::json::Json& d) { return api->goi(ten, d); },
              kivo::giao_dien::Api::ten_cac_thao_tac(), {}};
        }
        return kivo::giao_dien::CauNoi{[&](std::string_view ten, const kivo::json::Json& d) { return cau.goi(ten, d); },
                                       kivo::test::CauThu::ten_cac_thao_tac(), {}};
      },
      tc);
  // Only standard output is flushed: the hook's thread may sit in a read of standard
  // input, holding that stream, and the process ends under it.
  std::cout << "ma " << ma << std::endl;
  std::fflush(stdout);
  std::_Exit(ma);
}
