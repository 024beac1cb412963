// The settings window's host on a fake web view: the page's messages, the calls on worker
// threads and their answers, the single instance, the window it asks for, and the
// missing web view.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/fake/fake_platform.hpp"
#include "platform/named_lock.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "ui/giao_dien.hpp"

namespace kivo::giao_dien {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Waits (boundedly) until the view has evaluated `n` scripts.
std::vector<std::string> cho_kich_ban(platform::FakeWebView& v, std::size_t n) {
  // The deadline only stops a hang: when it passes, the scripts gathered so far are returned, so
  // callers must check the size before indexing.
  const auto het = std::chrono::steady_clock::now() + 20s;
  while (v.evaluated().size() < n && std::chrono::steady_clock::now() < het) std::this_thread::sleep_for(2ms);
  return v.evaluated();
}

// Of the five names only `tu_dien` and `them_tu` survive, in the order given. A leading
// underscore, a space, or quotes and brackets that would end a script string each drop the name.
TEST(GiaoDien, TheStartScriptOffersPlainPublicNamesOnly) {
  const std::string s = kich_ban_dau({"tu_dien", "_ch", "a b", "x');alert(1)//", "them_tu"});
  EXPECT_NE(s.find(R"(["tu_dien","them_tu"])"), std::string::npos) << s;
  EXPECT_EQ(s.find("_ch"), std::string::npos);
  EXPECT_EQ(s.find("alert"), std::string::npos);
  EXPECT_NE(s.find("window.webkit.messageHandlers.kivo"), std::string::npos);
}

TEST(GiaoDien, CallsAreAnsweredAndFailuresRejectedWithTheirText) {
  platform::FakeWebView view;
  // The bridge function fills this on worker threads while the test thread runs on, so each access
  // takes `m`.
  std::vector<std::pair<std::string, Json>> goi;
  std::mutex m;
  CauNoi cau{[&](std::string_view ten, const Json& d) -> Json {
               std::lock_guard lock(m);
               goi.emplace_back(std::string(ten), d);
               // What is thrown here must come back as the rejection text of call 2.
               if (ten == "xoa_tu") throw std::runtime_error("cannot write tu-khoa.txt");
               return {{"tu", Json::array({{{"tu", "Đà Nẵng </script>"}}})}};
             },
             {"tu_dien", "xoa_tu", "_ch"}, {}};
  // `run` blocks until `close`, so the view gets a thread of its own; messages are sent only once
  // `wait_running` has returned.
  std::thread chay([&] { view.run({}, "kivo", [](std::string) {}); });
  view.wait_running();
  {
    // The inner scope ends the host before `goi` is read and the view is closed.
    Chu chu(view, cau);
    chu.nhan(R"({"id": 1, "ten": "tu_dien", "doi_so": []})");
    chu.nhan(R"({"id": 2, "ten": "xoa_tu", "doi_so": ["Đà"]})");
    chu.nhan(R"({"id": 3, "ten": "_ch", "doi_so": []})");
    chu.nhan(R"({"id": 4, "ten": "khong_co", "doi_so": []})");
    chu.nhan(R"({"id": 5, "ten": "tu_dien", "doi_so": "x"})");
    chu.nhan(R"({"ten": "tu_dien"})");  // no id: nobody to answer
    chu.nhan("not json");
    // Seven messages give five answers: the one without an id and the one that is not JSON get
    // none.
    std::vector<std::string> s = cho_kich_ban(view, 5);
    ASSERT_EQ(s.size(), 5u);
    // Workers finish in any order. The scripts share their text up to the id, so sorting them as
    // strings puts ids 1 to 5 in order; that holds only while the ids have one digit.
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s[0], R"(window.__kivo_tra && window.__kivo_tra(1, true, {"tu":[{"tu":"\u0110\u00e0 N\u1eb5ng </script>"}]});)");
    EXPECT_EQ(s[1], R"(window.__kivo_tra && window.__kivo_tra(2, false, "cannot write tu-khoa.txt");)");
    // `_ch` is on the bridge's own list and is still refused, with the same text as a name the
    // bridge lacks.
    EXPECT_EQ(s[2], R"(window.__kivo_tra && window.__kivo_tra(3, false, "no such operation: _ch");)");
    EXPECT_EQ(s[3], R"(window.__kivo_tra && window.__kivo_tra(4, false, "no such operation: khong_co");)");
    EXPECT_EQ(s[4], R"(window.__kivo_tra && window.__kivo_tra(5, false, "the arguments of tu_dien are not a list");)");
  }
  std::lock_guard lock(m);
  ASSERT_EQ(goi.size(), 2u);  // the refused ones never reached the bridge
  // Pairs sort by name first, so `tu_dien` is at 0 and `xoa_tu` at 1 whichever worker came first.
  std::sort(goi.begin(), goi.end());
  EXPECT_EQ(goi[0].first, "tu_dien");
  EXPECT_EQ(goi[1].second, Json::array({"Đà"}));
  // Closing makes `run` return; a join before it would wait forever.
  view.close();
  chay.join();
}

// The microphone test is polled while a slow call runs: one call never holds another up.
TEST(GiaoDien, ASlowCallDoesNotHoldUpTheOthers) {
  platform::FakeWebView view;
  std::promise<void> tha;
  std::shared_future<void> duoc_di = tha.get_future().share();
  CauNoi cau{[&](std::string_view ten, const Json&) -> Json {
               // Holds only call 1, until `tha` is set; both `muc_mic` calls go straight through.
               if (ten == "chon_thu_muc_dong_bo") duoc_di.wait();
               return ten == "muc_mic" ? Json(0.25) : Json("/x");
             },
             {"chon_thu_muc_dong_bo", "muc_mic"}, {}};
  std::thread chay([&] { view.run({}, "kivo", [](std::string) {}); });
  view.wait_running();
  {
    Chu chu(view, cau);
    chu.nhan(R"({"id": 1, "ten": "chon_thu_muc_dong_bo", "doi_so": []})");
    chu.nhan(R"({"id": 2, "ten": "muc_mic", "doi_so": []})");
    chu.nhan(R"({"id": 3, "ten": "muc_mic", "doi_so": []})");
    // With call 1 held, the two answers can only be those of calls 2 and 3. Their order is open,
    // so the checks ask only that the first is not call 1 and carries 0.25.
    const std::vector<std::string> s = cho_kich_ban(view, 2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].find("(1,"), std::string::npos);
    EXPECT_NE(s[0].find("true, 0.25)"), std::string::npos) << s[0];
    tha.set_value();
    // `at(2)` throws if the released call never answers, rather than reading past the end.
    EXPECT_NE(cho_kich_ban(view, 3).at(2).find("(1, true, \"/x\")"), std::string::npos);
  }
  view.close();
  chay.join();
}

// Gives each test its own runtime folder and a fake platform, and puts both back afterwards. The
// environment and the platform are process-wide, so a test must join its window thread before the
// fixture goes.
class MoCuaSo : public ::testing::Test {
 protected:
  MoCuaSo() {
    fs::create_directories(tm.root / "run");
    // The XDG base directory rules want the runtime folder open to its owner alone.
    fs::permissions(tm.root / "run", fs::perms::owner_all);
    const char* co = std::getenv("XDG_RUNTIME_DIR");
    // Copied, since a later `setenv` may invalidate the pointer from `getenv`. An unset variable
    // leaves `cu` empty, and the destructor then unsets it again.
    if (co) cu = co;
    ::setenv("XDG_RUNTIME_DIR", (tm.root / "run").c_str(), 1);
    platform::use(&fake);
  }
  ~MoCuaSo() override {
    platform::use(nullptr);
    cu ? ::setenv("XDG_RUNTIME_DIR", cu->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }
  TuyChon tuy_chon(std::function<std::unique_ptr<platform::WebView>()> tao) {
    return {tm.goc, tm.data, std::move(tao)};
  }
  test::ThuMucTam tm;
  std::optional<std::string> cu;
  platform::FakePlatform fake;
};

// `mo` returns only when its window closes, so it runs on a thread and hands its exit code over
// through a promise.
TEST_F(MoCuaSo, TheWindowShowsThePageWithItsBridgeAndClosesTheBridgeAfter) {
  platform::FakeWebView* view = nullptr;
  std::atomic<bool> dong = false;
  std::promise<int> ma;
  std::thread chay([&] {
    ma.set_value(mo("chao",
                    [&](CuaSo&) {
                      return CauNoi{[](std::string_view, const Json&) { return Json(true); }, {"xong_chao"},
                                    [&] { dong = true; }};
                    },
                    tuy_chon([&] {
                      auto v = std::make_unique<platform::FakeWebView>();
                      // `mo` takes ownership of the view, so this raw pointer is good only until
                      // that call ends.
                      view = v.get();
                      return v;
                    })));
  });
  const auto het = std::chrono::steady_clock::now() + 20s;
  while (!view && std::chrono::steady_clock::now() < het) std::this_thread::sleep_for(2ms);
  ASSERT_NE(view, nullptr);
  view->wait_running();
  // While it is open, a second window process only shows this one.
  EXPECT_EQ(mo("trang-chu", [](CuaSo&) -> CauNoi { ADD_FAILURE() << "a second bridge"; return {}; },
               tuy_chon([]() -> std::unique_ptr<platform::WebView> { throw std::logic_error("a second view"); })),
            0);
  // A copy taken while the window is open; the view itself goes with `mo`.
  const platform::WebWindow w = *view->window;
  EXPECT_EQ(w.title, "KiVo");
  EXPECT_EQ(w.page, tm.goc / "ui" / "index.html");
  EXPECT_EQ(w.fragment, "chao");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1080, 720, 900, 600));
  EXPECT_EQ(w.background, "#FFFFFF");
  EXPECT_EQ(w.storage, tm.data / "webview");
  EXPECT_TRUE(fs::is_directory(w.storage));
  EXPECT_TRUE(w.icon.empty());  // no icon file in this program folder
  EXPECT_NE(w.start_script.find(R"(["xong_chao"])"), std::string::npos);
  EXPECT_EQ(view->handler, "kivo");
  // The bridge's close function must not run before the window closes; after the join it must have
  // run.
  EXPECT_FALSE(dong);
  view->close();
  EXPECT_EQ(ma.get_future().get(), 0);
  chay.join();
  EXPECT_TRUE(dong);
  EXPECT_FALSE(platform::named_lock_held(KHOA_CUA_SO));
}

TEST_F(MoCuaSo, APageNameThatIsNoPlainNameOpensTheMainPage) {
  // Each has something a plain name may not: `#`, path characters, no text at all, a capital, a
  // space.
  for (const char* trang : {"a#b", "../x", "", "Chao", "x y"}) {
    platform::FakeWebView* view = nullptr;
    std::thread chay([&] {
      mo(trang, [](CuaSo&) { return CauNoi{}; }, tuy_chon([&] {
           auto v = std::make_unique<platform::FakeWebView>();
           view = v.get();
           return v;
         }));
    });
    const auto het = std::chrono::steady_clock::now() + 20s;
    while (!view && std::chrono::steady_clock::now() < het) std::this_thread::sleep_for(2ms);
    ASSERT_NE(view, nullptr);
    view->wait_running();
    EXPECT_EQ(view->window->fragment, "trang-chu") << trang;
    view->close();
    // The next round needs this window gone: a second `mo` beside an open one returns 0 without
    // making a view.
    chay.join();
  }
}

TEST_F(MoCuaSo, AMissingWebViewIsToldInABoxAndGivesThree) {
  auto khong_bao_gio = [](CuaSo&) -> CauNoi { return {}; };
  // The real loader, in a program folder without the module.
  EXPECT_EQ(mo("trang-chu", khong_bao_gio, {tm.goc, tm.data, {}}), 3);
  ASSERT_EQ(fake.boxes.shown.size(), 1u);
  EXPECT_EQ(fake.boxes.shown[0].caption, "KiVo");
  EXPECT_NE(fake.boxes.shown[0].text.find("WebKitGTK"), std::string::npos) << fake.boxes.shown[0].text;
  // Another failure: not the box, another code.
  EXPECT_EQ(mo("trang-chu", khong_bao_gio,
               tuy_chon([]() -> std::unique_ptr<platform::WebView> { throw std::runtime_error("disk full"); })),
            1);
  // Still the one box from the first failure.
  EXPECT_EQ(fake.boxes.shown.size(), 1u);
  // Both failed starts must leave the lock free, or the next start would take a window to be open.
  EXPECT_FALSE(platform::named_lock_held(KHOA_CUA_SO));
}

// The type `ThieuWebView` counts whatever its text, while a plain `runtime_error` is judged by its
// message. "cannot open" alone is not enough: the WebKitGTK library's name makes the difference
// between the third case and the fourth.
TEST(GiaoDien, WhatCountsAsAMissingWebView) {
  EXPECT_TRUE(_la_loi_web_view(ThieuWebView("x")));
  EXPECT_FALSE(_la_loi_web_view(platform::PlatformUnavailable("no display")));
  EXPECT_TRUE(_la_loi_web_view(std::runtime_error("libwebkit2gtk-4.1.so.0: cannot open shared object file")));
  EXPECT_FALSE(_la_loi_web_view(std::runtime_error("cannot open the display (:7)")));
  EXPECT_FALSE(_la_loi_web_view(std::runtime_error("cannot read cau-hinh.json")));
  EXPECT_FALSE(_la_loi_web_view(std::invalid_argument("bad page")));
}

}  // namespace
}  // namespace kivo::giao_dien
