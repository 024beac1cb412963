// Times of delivery against a real X server (its own Xvfb, jwm and a Tk text field):
//   typing 600 characters of Vietnamese with go_vao_o, against sending as many plain key
//   presses (no keymap changes) through the same connection;
//   a snapshot and a restore of a 10 MB clipboard held by another program (INCR both
//   ways), against moving the same bytes through one window property of the same server.
// Prints milliseconds and the ratios; exits non-zero when a result is not exact.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "delivery/clipboard.hpp"
#include "delivery/typing.hpp"
#include "platform/platform.hpp"
#include "tests/platform/x_clients.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string vietnamese(std::size_t length) {
  const std::u32string sample = kivo::to_u32(
      "Hôm nay trời đẹp, chúng tôi đi dạo quanh hồ Hoàn Kiếm và ghé quán cà phê "
      "nhỏ bên đường. Người Việt thường nói: “Ăn quả nhớ kẻ trồng cây”. ");
  std::u32string text;
  while (text.size() < length) text += sample;
  text.resize(length);
  return kivo::to_utf8(text);
}

// Writing and reading the same bytes through a property: what the X server itself costs.
double property_round_trip(const std::string& bytes) {
  Display* d = XOpenDisplay(nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = XInternAtom(d, "BENCH_PROP", False);
  XSync(d, False);
  const auto start = Clock::now();
  XChangeProperty(d, w, prop, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, prop, 0, static_cast<long>(bytes.size() / 4 + 1), True, AnyPropertyType,
                     &type, &format, &n, &after, &data);
  const double took = ms_since(start);
  if (data) XFree(data);
  XCloseDisplay(d);
  return took;
}

}  // namespace

int main() {
  using namespace kivo;
  test::XSession session;
  auto platform = platform::make_platform(session.display().c_str());
  platform::use(platform.get());
  int failures = 0;

  {
    test::TextField field;
    const std::string text = vietnamese(600);
    auto start = Clock::now();
    delivery::go_vao_o("", text);
    const double typing = ms_since(start);
    if (field.wait_for(text) != text) {
      std::printf("typing: the field did not get the text exactly\n");
      ++failures;
    }

    std::vector<platform::KeyInput> plain;
    for (int i = 0; i < 600; ++i) {
      plain.push_back({platform::KeyInput::Kind::key, false, 37, 0});  // Left
      plain.push_back({platform::KeyInput::Kind::key, true, 37, 0});
    }
    start = Clock::now();
    platform::current().keys().send(plain);
    const double baseline = ms_since(start);
    std::printf("typing 600 characters of Vietnamese: %.1f ms (%.2f ms per character)\n", typing,
                typing / 600);
    std::printf("  600 plain key presses:             %.1f ms; ratio %.1f\n", baseline,
                typing / baseline);
  }

  {
    std::string image(10 << 20, '\0');
    std::mt19937 gen(11);
    for (char& c : image) c = static_cast<char>(gen());
    const auto path = session.dir() / "image.png";
    std::ofstream(path, std::ios::binary) << image;
    test::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                         path.string()});
    for (int i = 0; i < 500 && session.clipboard_owner() == 0; ++i) std::this_thread::sleep_for(10ms);

    auto start = Clock::now();
    const auto snapshot = delivery::_clip_chup();
    const double snap = ms_since(start);
    start = Clock::now();
    const bool restored = delivery::_clip_tra(snapshot);
    const double restore = ms_since(start);
    owner.wait(5s);
    // Another program reads it back from this process (INCR pieces from our thread).
    auto reader = platform::make_platform(session.display().c_str());
    auto& clip = reader->clipboard();
    start = Clock::now();
    std::optional<std::string> back;
    if (clip.open(2s)) {
      back = clip.get(clip.register_format("image/png"));
      clip.close();
    }
    const double read_back = ms_since(start);
    const double baseline = property_round_trip(image);
    if (!snapshot || snapshot->size() != 1 || (*snapshot)[0].second != image || !restored ||
        back != image) {
      std::printf("clipboard: the 10 MB did not come back exactly\n");
      ++failures;
    }
    std::printf("10 MB clipboard: snapshot %.1f ms, restore %.1f ms, read back by another client %.1f ms\n",
                snap, restore, read_back);
    std::printf("  10 MB through one property:  %.1f ms; ratios snapshot %.1f, read back %.1f\n",
                baseline, snap / baseline, read_back / baseline);
  }
  platform::use(nullptr);
  return failures == 0 ? 0 : 1;
}
