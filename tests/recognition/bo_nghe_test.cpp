/*
 * Drives BoNghe, the recogniser, through a scripted engine, so the tests can check which model,
 * device and options it asks for without decoding real speech. DongCoGia notes loads and
 * transcription calls, and the MoHinhGia models it hands out read their answers from its fields,
 * which a test may change between calls. The fixture gives a test its own engine, log recorder,
 * temporary folder and half a second of audio. The cloud tests add a local HTTP server and look at
 * the engine's call list to see where recognition took place. One test near the end builds BoNghe
 * without the scripted engine, to try the voice-activity filter on silence.
 */
#include "recognition/bo_nghe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/log.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "tests/engine/test_models.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/http_server.hpp"

namespace kivo::bo_nghe {
namespace {

using engine::Segment;

// ---- A stand-in engine that records what the recogniser asks of it ----

struct Goi {
  // Tells the main model's calls from the detector's, since the models of one engine write to the
  // same list.
  std::string model;  // folder or name it was loaded from
  engine::TranscribeOptions options;
  std::size_t samples = 0;
};

// Declared ahead because the two types need each other: the model holds a reference to the engine,
// and the engine creates models. The model's methods that read the engine are therefore defined
// after the engine is complete.
struct DongCoGia;

// Has no answers of its own: it reads the engine's fields at the time of the call, so a change
// made after loading still takes effect. It keeps a plain reference, so the engine must outlive
// the recogniser that holds the model.
class MoHinhGia : public MoHinh {
 public:
  MoHinhGia(DongCoGia& dc, std::string ten) : dc_(dc), ten_(std::move(ten)) {}
  std::pair<std::vector<Segment>, engine::TranscriptionInfo> chep(std::span<const float> audio,
                                                                  const engine::TranscribeOptions& o) override;
  std::vector<std::pair<std::string, float>> doan(std::span<const float>) override;
  int so_luong() const override { return 1; }
  std::size_t cua_so() const override;

 private:
  DongCoGia& dc_;
  std::string ten_;
};

// One engine serves the main model and the detector, so its lists mix the calls of both. The mutex
// guards the blocking flags and not the other fields; tests change those while no recognition is
// running.
struct DongCoGia : DongCo {
  int cuda = 0;
  std::string loi_nap_cuda;          // the GPU load fails with this text when set
  std::string loi_kiem_cuda;         // the GPU check fails with this text when set
  bool detector_fails = false;
  // Filled before nap decides whether to fail, so a load that throws is listed too.
  std::vector<std::pair<std::string, engine::LoadOptions>> nap_ds;
  std::vector<Goi> chep_ds;
  // The spaces around the text are there to be trimmed: nghe returns "xin chào".
  std::vector<Segment> segments = {seg(" xin chào ", 0.1f, -0.2f)};
  // Differs from the winner in probs ("en" at 0.7), so a result shows whether the detector model
  // or the engine's own detection chose the language.
  std::string detected = "vi";
  std::vector<std::pair<std::string, float>> probs = {{"en", 0.7f}, {"vi", 0.2f}};
  int doan_count = 0;
  bool doan_fails = false;
  std::size_t cua_so = 0;         // the model's window in samples (0: unknown)
  bool numbered = false;          // each call says "part N" (N counts the calls) instead
  std::vector<float> pieces_at;   // where each piece chep was given starts, in seconds
  // While set, chep blocks until it is cleared (to hold the GPU lock).
  std::mutex m;
  // Used in both directions: chep signals that it has stopped, and the test signals that it may go
  // on.
  std::condition_variable cv;
  // The test sets block; chep sets blocked once it has reached the wait. Nothing resets blocked,
  // so holding the same engine a second time would need it cleared first.
  bool block = false, blocked = false;

  static Segment seg(std::string text, float nsp, float alp) {
    Segment s;
    s.text = std::move(text);
    s.no_speech_prob = nsp;
    s.avg_logprob = alp;
    return s;
  }
  int so_cuda() override { return cuda; }
  // Failures depend on what is loaded: the GPU error applies to device "cuda" alone, so the retry
  // on the CPU succeeds. The detector is matched by substring because it may arrive as "tiny" or
  // as a folder such as "/models/tiny".
  std::shared_ptr<MoHinh> nap(const std::string& ten, const engine::LoadOptions& o) override {
    nap_ds.emplace_back(ten, o);
    if (o.device == "cuda" && !loi_nap_cuda.empty()) throw engine::Error(loi_nap_cuda);
    if (detector_fails && ten.find("tiny") != std::string::npos) throw engine::Error("tiny: no such model folder");
    return std::make_shared<MoHinhGia>(*this, ten);
  }
};

// Waits if told to, records the call, then answers. The answer is a numbered part, an error for
// the GPU check, or the scripted segments.
std::pair<std::vector<Segment>, engine::TranscriptionInfo> MoHinhGia::chep(std::span<const float> audio,
                                                                           const engine::TranscribeOptions& o) {
  {
    std::unique_lock<std::mutex> g(dc_.m);
    if (dc_.block) {
      dc_.blocked = true;
      dc_.cv.notify_all();
      // Waiting releases the engine's mutex, which lets the test take it to clear the flag. The
      // recogniser's own GPU lock stays taken meanwhile, which is what the live-text test relies
      // on.
      dc_.cv.wait(g, [&] { return !dc_.block; });
    }
  }
  // Recorded before an error can be thrown, so a failed GPU check counts as a call. A blocked call
  // appears here after its release.
  dc_.chep_ds.push_back({ten_, o, audio.size()});
  if (dc_.numbered) {
    engine::TranscriptionInfo info;
    // Echoes a language the caller fixed and otherwise reports the scripted detection.
    info.language = o.language ? *o.language : dc_.detected;
    // The call is already in the list, so the first text is "part 1.".
    Segment part = DongCoGia::seg("part " + std::to_string(dc_.chep_ds.size()) + ".", 0.1f, -0.2f);
    // The end is counted from the start of the piece: 32000 samples give 2.0 s wherever the piece
    // lies in the recording. The caller has to add the offset.
    part.end = float(audio.size()) / 16000;
    return {{part}, info};
  }
  // The GPU check is recognised by its options, beam 1 without the filter. nghe_nhanh uses the
  // same pair, so a test that sets this error would see it there as well.
  if (!dc_.loi_kiem_cuda.empty() && o.beam_size == 1 && !o.vad_filter) throw engine::Error(dc_.loi_kiem_cuda);
  engine::TranscriptionInfo info;
  info.language = o.language ? *o.language : dc_.detected;
  return {dc_.segments, info};
}

std::size_t MoHinhGia::cua_so() const { return dc_.cua_so; }

std::vector<std::pair<std::string, float>> MoHinhGia::doan(std::span<const float>) {
  // Counted before the failure, so failed detections are included.
  ++dc_.doan_count;
  if (dc_.doan_fails) throw engine::Error("detection failed");
  return dc_.probs;
}

// Records the log lines of one test.
struct NhatKyGhi {
  // The callback captures this object's address, so the recorder must not be moved while
  // registered. The destructor removes the observer before the mutex and the list go away. Lines
  // are stored as level and text, such as "WARNING ...", which lets a test check both in one
  // search.
  NhatKyGhi() {
    id = log::add_observer(log::Level::info, [this](log::Level l, const std::string& m, const std::string&) {
      std::lock_guard<std::mutex> g(mu);
      dong.push_back(std::string(log::level_name(l)) + " " + m);
    });
  }
  ~NhatKyGhi() { log::remove_observer(id); }
  bool co(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& d : dong)
      if (d.find(s) != std::string::npos) return true;
    return false;
  }
  int id;
  std::mutex mu;
  std::vector<std::string> dong;
};

class BoNgheTest : public ::testing::Test {
 protected:
  // Settings from the developer's shell must not leak in. With the other two locale variables
  // cleared, LANG gives English as the default spoken language for tests that configure none.
  void SetUp() override {
    test::set_env("ANTHROPIC_API_KEY", nullptr);
    test::set_env("LANG", "en_US.UTF-8");
    test::set_env("LC_ALL", nullptr);
    test::set_env("LC_MESSAGES", nullptr);
  }
  test::ThuMucTam tm;
  DongCoGia dc;
  NhatKyGhi nk;
  // Half a second at 16 kHz. The level of 0.05 is loud enough that the quiet-audio rule leaves the
  // text alone; SegmentFilters uses 0.001 to trigger that rule.
  std::vector<float> audio = std::vector<float>(8000, 0.05f);
};

// ---- Languages and the machine ----

TEST(TiengNoi, ListAndCodes) {
  ASSERT_EQ(TIENG_NOI.size(), 28u);
  EXPECT_EQ(TIENG_NOI[0].ma, "en");
  EXPECT_EQ(TIENG_NOI[1].ten, "Tiếng Việt");
  EXPECT_EQ(TIENG_NOI[27].ma, "bn");
  EXPECT_EQ(MA_TIENG.size(), 28u);
  EXPECT_TRUE(la_ma_tieng("tl"));
  EXPECT_FALSE(la_ma_tieng("xx"));
  EXPECT_FALSE(la_ma_tieng(""));
}

// In the first case "xx" is unknown, the second "en" is a duplicate and "de" exceeds the limit of
// three, which leaves en, vi, fr. When no valid entry remains, the main language is used, then the
// locale, then English. English is also appended to a single other language, but not to itself.
TEST(NgonNguNoi, Table) {
  test::set_env("LC_ALL", nullptr);
  test::set_env("LC_MESSAGES", nullptr);
  struct Case {
    const char* ch;
    const char* lang;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"ngon_ngu_noi": ["xx", "en", "en", "vi", "fr", "de"]})", "vi_VN", {"en", "vi", "fr"}},
      {R"({"ngon_ngu_noi": ["xx"], "ngon_ngu_chinh": "vi"})", "en_US", {"vi", "en"}},
      {R"({"ngon_ngu_chinh": "en"})", "vi_VN", {"en"}},
      {R"({"ngon_ngu_chinh": "xx"})", "vi_VN.UTF-8", {"vi", "en"}},
      {R"({})", "vi_VN.UTF-8", {"vi", "en"}},
      {R"({})", "en_GB.UTF-8", {"en"}},
      {R"({})", "sw_KE", {"en"}},
      {R"({})", "C", {"en"}},
      {R"({"ngon_ngu_noi": "vi"})", "ja_JP", {"ja", "en"}},  // not an array: absent
  };
  for (const Case& c : cases) {
    test::set_env("LANG", c.lang);
    EXPECT_EQ(ngon_ngu_noi(json::parse(c.ch, "test")), c.want) << c.ch << " " << c.lang;
  }
}

// A tie goes to the language that comes first in the spoken list, not in the probabilities: with
// en and vi both at 0.5 the answer is vi either way round. Languages outside the list are ignored
// however likely, and with no match the first spoken language is taken.
TEST(ChonTrong, HighestFirstOnTie) {
  const std::vector<std::string> vi_en = {"vi", "en"};
  EXPECT_EQ(chon_trong({{"vi", 0.5f}, {"en", 0.5f}}, vi_en), "vi");
  EXPECT_EQ(chon_trong({{"en", 0.5f}, {"vi", 0.5f}}, vi_en), "vi");
  EXPECT_EQ(chon_trong({{"fr", 0.9f}, {"de", 0.1f}}, vi_en), "vi");
  EXPECT_EQ(chon_trong({{"fr", 0.5f}, {"en", 0.3f}, {"vi", 0.2f}}, vi_en), "en");
  EXPECT_EQ(chon_trong({}, {"ja"}), "ja");
}

// Threads follow the core count held between 2 and 8, so 12 cores give 8 and 1 core gives 2. Too
// few cores or too little memory (5.9 GB here) choose "base" over "small" unless a model is named.
// A beam of 0 or 9 goes back to 5 instead of to the nearest limit, and an empty model name counts
// as absent.
TEST(CauHinhCpu, Table) {
  struct Case {
    const char* ch;
    int nhan;
    double ram;
    CauHinhCpu want;
  } cases[] = {
      {"{}", 4, 16.0, {"small", 5, 4}},
      {"{}", 2, 16.0, {"base", 5, 2}},
      {"{}", 12, 16.0, {"small", 5, 8}},
      {"{}", 4, 5.9, {"base", 5, 4}},
      {"{}", 1, 32.0, {"base", 5, 2}},
      {R"({"mo_hinh_cpu": ""})", 8, 16.0, {"small", 5, 8}},
      {R"({"mo_hinh_cpu": "medium", "beam_cpu": 2})", 4, 16.0, {"medium", 2, 4}},
      {R"({"beam_cpu": 0})", 4, 16.0, {"small", 5, 4}},
      {R"({"beam_cpu": 9})", 4, 16.0, {"small", 5, 4}},
  };
  for (const Case& c : cases) {
    const CauHinhCpu got = cau_hinh_cpu(json::parse(c.ch, "test"), c.nhan, c.ram);
    EXPECT_EQ(got.ten, c.want.ten) << c.ch << " " << c.nhan;
    EXPECT_EQ(got.beam, c.want.beam) << c.ch;
    EXPECT_EQ(got.luong, c.want.luong) << c.nhan;
  }
}

TEST(SucMay, MeasuresThisMachine) {
  const SucMay may = suc_may();
  EXPECT_GE(may.nhan, 1);
  EXPECT_GT(may.ram, 0.1);
}

// ---- Building ----

TEST_F(BoNgheTest, NoNvidiaDeviceRunsOnTheCpu) {
  const Json ch = json::parse(R"({"mo_hinh": "large-v3", "mo_hinh_cpu": "base", "beam_cpu": 3,
                                  "nhiet_do_cpu": [0.0, 0.4]})", "test");
  std::vector<std::vector<std::string>> prepared;
  // Receives the names to fetch and returns the folder of each. The engine must then be given
  // those folders, while ten_mo_hinh still reports the short name.
  BoNghe bo(ch, [&](const std::vector<std::string>& ten) {
    prepared.push_back(ten);
    std::map<std::string, std::string> m;
    for (const auto& t : ten) m[t] = "/models/" + t;
    return m;
  }, dc);
  EXPECT_EQ(bo.thiet_bi(), "CPU");
  EXPECT_FALSE(bo.co_nvidia_thieu_thu_vien());
  EXPECT_EQ(bo.ten_mo_hinh(), "base");
  EXPECT_EQ(bo.beam(), 3);
  EXPECT_EQ(bo.nhiet_do(), (std::vector<float>{0.0f, 0.4f}));
  EXPECT_TRUE(bo.co_doan());
  // Both models are asked for in a single call, the main one first.
  EXPECT_EQ(prepared, (std::vector<std::vector<std::string>>{{"base", "tiny"}}));
  ASSERT_EQ(dc.nap_ds.size(), 2u);
  EXPECT_EQ(dc.nap_ds[0].first, "/models/base");
  EXPECT_EQ(dc.nap_ds[0].second.device, "cpu");
  EXPECT_EQ(dc.nap_ds[0].second.compute_type, "int8");
  // Computed from this machine's cores, so the expectation holds wherever the test runs.
  EXPECT_EQ(dc.nap_ds[0].second.threads, std::clamp(suc_may().nhan, 2, 8));
  EXPECT_EQ(dc.nap_ds[0].second.workers, 1);
  EXPECT_EQ(dc.nap_ds[1].first, "/models/tiny");
  EXPECT_EQ(dc.nap_ds[1].second.compute_type, "int8");
  EXPECT_EQ(dc.nap_ds[1].second.threads, 0);  // the engine's default
  // The trial transcription belongs to the GPU path; building for the CPU decodes nothing.
  EXPECT_TRUE(dc.chep_ds.empty());
  EXPECT_TRUE(nk.co("WARNING Không dùng được GPU (không có card NVIDIA), chuyển sang CPU"));
  EXPECT_TRUE(nk.co("nhân thật, "));
  EXPECT_TRUE(nk.co("GB RAM -> base, beam 3, "));
  EXPECT_TRUE(nk.co("INFO Nạp mô hình base trên CPU mất "));
}

TEST_F(BoNgheTest, GpuFailuresChooseTheCpuAndFlagMissingLibraries) {
  // The GPU may fail while loading or at the first transcription, and both must end on the CPU.
  // The flag depends on the message: a library that can't be loaded sets it, while running out of
  // memory does not, since the card's libraries were found.
  struct Case {
    const char* loi_nap;
    const char* loi_kiem;
    bool thieu;
  } cases[] = {
      {"Library cublas64_12.dll is not found or cannot be loaded", "", true},
      {"", "Could not load library cudnn_ops64_9.dll. Error code 126", true},
      {"", "Unable to load any of {libcudnn_cnn.so.9.1.0, libCUDNN_cnn.so.9}", true},
      {"CUDA failed with error out of memory", "", false},
  };
  for (const Case& c : cases) {
    DongCoGia d;
    d.cuda = 1;
    d.loi_nap_cuda = c.loi_nap;
    d.loi_kiem_cuda = c.loi_kiem;
    BoNghe bo(json::parse(R"({"mo_hinh": "large-v3"})", "test"), {}, d);
    EXPECT_EQ(bo.thiet_bi(), "CPU") << c.loi_nap << c.loi_kiem;
    EXPECT_EQ(bo.co_nvidia_thieu_thu_vien(), c.thieu) << c.loi_nap << c.loi_kiem;
  }
  // Without a GPU model there is nothing to try on the card.
  DongCoGia d;
  d.cuda = 1;
  BoNghe bo(json::parse("{}", "test"), {}, d);
  EXPECT_EQ(bo.thiet_bi(), "CPU");
  EXPECT_FALSE(bo.co_nvidia_thieu_thu_vien());
}

TEST_F(BoNgheTest, WorkingGpu) {
  dc.cuda = 1;
  BoNghe bo(json::parse(R"({"mo_hinh": "large-v3", "beam": 7, "ngon_ngu_noi": ["vi", "en"]})", "test"), {}, dc);
  EXPECT_EQ(bo.thiet_bi(), "GPU");
  EXPECT_EQ(bo.ten_mo_hinh(), "large-v3");
  EXPECT_EQ(bo.beam(), 7);  // not clamped on the GPU
  EXPECT_EQ(bo.nhiet_do(), NHIET_DO_MAC_DINH);
  ASSERT_EQ(dc.nap_ds.size(), 2u);
  EXPECT_EQ(dc.nap_ds[0].first, "large-v3");  // no preparation step: the bare name
  EXPECT_EQ(dc.nap_ds[0].second.device, "cuda");
  EXPECT_EQ(dc.nap_ds[0].second.compute_type, "float16");
  EXPECT_EQ(dc.nap_ds[1].first, "tiny");
  EXPECT_EQ(dc.nap_ds[1].second.compute_type, "float16");
  // The check: one second of the test tone, first spoken language, beam 1, no filter, no hints.
  ASSERT_EQ(dc.chep_ds.size(), 1u);
  const engine::TranscribeOptions& k = dc.chep_ds[0].options;
  EXPECT_EQ(dc.chep_ds[0].samples, 16000u);
  EXPECT_EQ(k.language, "vi");
  EXPECT_EQ(k.beam_size, 1);
  EXPECT_FALSE(k.vad_filter);
  EXPECT_EQ(k.hotwords, "");
  EXPECT_TRUE(k.condition_on_previous_text);  // the engine's default

  bo.dat_ch(json::parse(R"({"beam": 2})", "test"));
  EXPECT_EQ(bo.beam(), 2);  // read again on the GPU when settings change
}

TEST_F(BoNgheTest, DownloadErrorsPassOn) {
  dc.cuda = 1;
  // Throws the download error for whatever is requested. It must reach the caller from the GPU
  // path as well, where a load failure would otherwise lead to a quiet switch to the CPU.
  const ChuanBi loi = [](const std::vector<std::string>&) -> std::map<std::string, std::string> {
    throw tai_mo_hinh::LoiTai("mang", std::nullopt, "no connection");
  };
  EXPECT_THROW(BoNghe(json::parse(R"({"mo_hinh": "large-v3"})", "test"), loi, dc), tai_mo_hinh::LoiTai);
  dc.cuda = 0;
  EXPECT_THROW(BoNghe(json::parse("{}", "test"), loi, dc), tai_mo_hinh::LoiTai);
}

// ---- Recognition ----

TEST_F(BoNgheTest, FullCallParametersAndHints) {
  // The lines end in CRLF to show that the carriage return does not reach the hints, which become
  // "KiVo, GitHub".
  tm.nha_co("tu-khoa.txt", "KiVo\r\nGitHub\r\n");
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi"], "beam_cpu": 2, "nhiet_do_cpu": [0.0, 0.5]})", "test"), {}, dc);
  const KetQua kq = bo.nghe(audio);
  EXPECT_EQ(kq, (KetQua{"xin chào", "vi"}));
  ASSERT_EQ(dc.chep_ds.size(), 1u);
  const engine::TranscribeOptions& o = dc.chep_ds[0].options;
  EXPECT_EQ(o.language, "vi");
  EXPECT_EQ(o.beam_size, 2);
  EXPECT_EQ(o.temperatures, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_TRUE(o.vad_filter);
  EXPECT_EQ(o.vad.min_silence_ms, 500);
  EXPECT_EQ(o.hotwords, "KiVo, GitHub");
  EXPECT_FALSE(o.condition_on_previous_text);
  EXPECT_FLOAT_EQ(o.no_speech_threshold, 0.6f);
  EXPECT_FALSE(o.without_timestamps);
  // With a single spoken language there is nothing to decide, so the detector is not asked.
  EXPECT_EQ(dc.doan_count, 0);
}

TEST_F(BoNgheTest, SegmentFilters) {
  using S = Segment;
  auto s = DongCoGia::seg;
  // The numbers after each text are its no-speech probability and its average log-probability. In
  // the second case both must be bad for a segment to go: 0.61 with -0.81 is dropped, 0.61 with
  // -0.5 stays. Short texts are judged more strictly: at 0.46 and -0.61 four words go, while five
  // words with the same numbers stay.
  struct Case {
    std::vector<S> segments;
    std::string want;
  } cases[] = {
      {{s(" một ", 0.1f, -0.2f), s(" hai  ba ", 0.2f, -0.3f)}, "một hai ba"},
      {{s("lặng", 0.61f, -0.81f), s("giữ", 0.61f, -0.5f)}, "giữ"},                  // first rule
      {{s(" Thank you. ", 0.35f, -0.1f), s("thật", 0.1f, -0.1f)}, "thật"},          // invented (no-speech > 0.3)
      {{s("Thank you.", 0.2f, -0.1f)}, "Thank you."},                               // stays
      {{s("Subtitles by the community", 0.0f, 0.0f)}, ""},                          // credit fragment
      {{s("ờ à ừ ừm", 0.46f, -0.61f), s("một hai ba bốn năm", 0.46f, -0.61f)}, "một hai ba bốn năm"},
      {{s("ok", 0.1f, -0.1f), s("ok", 0.1f, -0.1f), s("ok ok", 0.1f, -0.1f)}, "ok"},  // repetitions
      {{s("The report is\xEF\xBF\xBD.", 0.1f, -0.1f), s("\xEF\xBF\xBD", 0.1f, -0.1f)}, "The report is."},  // undecodable
      {{}, ""},
      // A sentence said again in place of the next one (a segment of its own, or the
      // first of the next window) goes, whatever its punctuation and case.
      {{s(" Gửi báo cáo cho anh Nam.", 0.1f, -0.2f), s("gửi báo cáo cho anh Nam", 0.1f, -0.2f),
        s(" Họp lúc ba giờ.", 0.1f, -0.2f)},
       "Gửi báo cáo cho anh Nam. Họp lúc ba giờ."},
      // ... and a segment that says one sentence twice over is said once.
      {{s(" Check the logs on Docker. Check the logs on Docker.", 0.1f, -0.2f)}, "Check the logs on Docker."},
      // Three words said twice could be meant.
      {{s("Fix the bug, fix the bug.", 0.1f, -0.2f)}, "Fix the bug, fix the bug."},
      {{s("Fix the bug.", 0.1f, -0.2f), s("fix the bug", 0.1f, -0.2f)}, "Fix the bug. fix the bug"},
      {{s("Send the report now.", 0.1f, -0.2f), s("Call John.", 0.1f, -0.2f), s("Send the report now.", 0.1f, -0.2f)},
       "Send the report now. Call John. Send the report now."},  // not back to back
      {{s("Send the report now and then call John.", 0.1f, -0.2f)}, "Send the report now and then call John."},
  };
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["en"]})", "test"), {}, dc);
  for (const Case& c : cases) {
    dc.segments = c.segments;
    EXPECT_EQ(bo.nghe(audio).first, c.want);
  }
  // An invented sentence in quiet audio goes, whatever its no-speech probability.
  dc.segments = {s("thank you", 0.0f, 0.0f)};
  // A tenth of a second at level 0.001. The no-speech probability of 0 would keep this sentence in
  // louder audio, so the quietness of the samples is what removes it.
  EXPECT_EQ(bo.nghe(std::vector<float>(1600, 0.001f)).first, "");
}

// Audio longer than the model's window: each stretch of speech between pauses is
// recognised on its own, in order, and the language heard in the first goes for all.
TEST_F(BoNgheTest, AudioLongerThanTheWindowIsRecognisedPauseByPause) {
  std::vector<float> long_audio;
  // A fixed seed gives the same room noise on every run, so the cuts do not shift between runs.
  std::mt19937 rng(3);
  std::normal_distribution<float> room(0, 0.001f);
  const auto add = [&](double seconds, bool voiced) {
    for (std::size_t i = 0, n = std::size_t(seconds * 16000); i < n; ++i) {
      // Time comes from the whole recording's length so far, so the tone's phase follows the
      // recording and not the stretch.
      const double t = double(long_audio.size()) / 16000;
      long_audio.push_back(room(rng) + (voiced ? 0.1f * float(std::sin(2 * M_PI * 180 * t) +
                                                               0.5 * std::sin(2 * M_PI * 360 * t))
                                               : 0.0f));
    }
  };
  add(1.0, false);
  // Together with the opening second this makes 10 s: speech at 1 to 2.5, 4 to 5.5 and 7 to 8.5 s,
  // with 1.5 s pauses after each.
  for (int k = 0; k < 3; ++k) add(1.5, true), add(1.5, false);
  // A window of 3 s, far shorter than the recording but longer than one stretch of speech, so a
  // stretch fits without being cut.
  dc.cua_so = 3 * 16000;
  dc.numbered = true;
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi", "en"]})", "test"), {}, dc);
  std::vector<double> progress;
  bo.dat_tien_do([&](double s) { progress.push_back(s); });
  const KetQua kq = bo.nghe(long_audio);
  ASSERT_EQ(dc.chep_ds.size(), 3u);
  EXPECT_EQ(kq.first, "part 1. part 2. part 3.");
  for (const Goi& g : dc.chep_ds) {
    EXPECT_GE(g.samples, std::size_t(1.5 * 16000));  // the stretch with its padding,
    EXPECT_LE(g.samples, std::size_t(2.5 * 16000));  // and not its neighbours
    EXPECT_EQ(g.options.language, dc.chep_ds[0].options.language);
  }
  // Progress is told in the recording's time, not the piece's.
  ASSERT_EQ(progress.size(), 3u);
  // The last speech ends at 10 - 1.5 = 8.5 s, and the tolerance leaves room for padding. Without
  // the piece's offset the value would be about 2 s.
  EXPECT_NEAR(progress.back(), long_audio.size() / 16000.0 - 1.5, 0.5);
  EXPECT_LT(progress[0], progress[1]);

  // Audio within the window is decoded as one, pauses and all.
  dc.chep_ds.clear();
  // Exactly the recording's length, which tests the boundary: audio equal to the window still
  // counts as fitting.
  dc.cua_so = long_audio.size();
  bo.nghe(long_audio);
  EXPECT_EQ(dc.chep_ds.size(), 1u);
}

TEST_F(BoNgheTest, LanguageChoice) {
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi", "en"]})", "test"), {}, dc);
  // The detector decides among the spoken languages.
  EXPECT_EQ(bo.nghe(audio).second, "en");
  EXPECT_EQ(dc.doan_count, 1);
  EXPECT_EQ(dc.chep_ds.back().options.language, "en");
  // A forced language skips detection.
  EXPECT_EQ(bo.nghe(audio, "vi").second, "vi");
  EXPECT_EQ(dc.doan_count, 1);
  // A failing detection keeps the first language.
  dc.doan_fails = true;
  EXPECT_EQ(bo.nghe(audio).second, "vi");
  EXPECT_TRUE(nk.co("WARNING Đoán ngôn ngữ lỗi: detection failed"));
  // Asking for the language directly has the same fallback as a full recognition: the first spoken
  // language instead of an error.
  EXPECT_EQ(bo.doan_ngon_ngu(audio), "vi");
  dc.doan_fails = false;
  EXPECT_EQ(bo.doan_ngon_ngu(audio), "en");
}

TEST_F(BoNgheTest, WithoutDetectorTheEngineDetects) {
  dc.detector_fails = true;
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi", "en"]})", "test"), {}, dc);
  EXPECT_FALSE(bo.co_doan());
  EXPECT_TRUE(nk.co("WARNING Không nạp được model đoán ngôn ngữ: tiny: no such model folder"));
  // The detector is loaded after the main model's load time is reported.
  ASSERT_GE(nk.dong.size(), 2u);
  EXPECT_EQ(nk.dong.back(), "WARNING Không nạp được model đoán ngôn ngữ: tiny: no such model folder");
  EXPECT_EQ(nk.dong[nk.dong.size() - 2].rfind("INFO Nạp mô hình ", 0), 0u) << nk.dong[nk.dong.size() - 2];
  // Without a detector this call does not turn to the main model; it gives the first spoken
  // language.
  EXPECT_EQ(bo.doan_ngon_ngu(audio), "vi");

  dc.detected = "en";  // one of the spoken languages: one run
  EXPECT_EQ(bo.nghe(audio).second, "en");
  ASSERT_EQ(dc.chep_ds.size(), 1u);
  EXPECT_EQ(dc.chep_ds[0].options.language, std::nullopt);

  dc.chep_ds.clear();
  dc.detected = "ja";  // outside the list: recognised again in the first language
  EXPECT_EQ(bo.nghe(audio).second, "vi");
  ASSERT_EQ(dc.chep_ds.size(), 2u);
  EXPECT_EQ(dc.chep_ds[1].options.language, "vi");
}

TEST_F(BoNgheTest, LiveTextCallsOnTheCpuAreAbsentAtOnce) {
  BoNghe bo(json::parse("{}", "test"), {}, dc);
  EXPECT_EQ(bo.nghe_truoc(audio, "vi"), std::nullopt);
  EXPECT_EQ(bo.nghe_nhanh(audio, "vi"), std::nullopt);
  // The absent result comes without the engine being asked at all.
  EXPECT_TRUE(dc.chep_ds.empty());
}

TEST_F(BoNgheTest, LiveTextOnTheGpuGivesUpWhileTheLockIsTaken) {
  dc.cuda = 1;
  BoNghe bo(json::parse(R"({"mo_hinh": "m", "ngon_ngu_noi": ["vi", "en"]})", "test"), {}, dc);
  // Drops the GPU check's call, so that what follows is about the live calls.
  dc.chep_ds.clear();

  // The second segment is a known invented sentence with a no-speech probability above 0.3, so
  // live text must filter it too.
  dc.segments = {DongCoGia::seg("nhanh", 0.1f, -0.1f), DongCoGia::seg("Thank you", 0.5f, -0.1f)};
  EXPECT_EQ(bo.nghe_nhanh(audio, "en"), "nhanh");
  // A reference into the call list: the next transcription may reallocate it, so these checks must
  // come before nghe_truoc is called.
  const engine::TranscribeOptions& q = dc.chep_ds.back().options;
  EXPECT_EQ(q.language, "en");
  EXPECT_EQ(q.beam_size, 1);
  EXPECT_FALSE(q.vad_filter);
  EXPECT_TRUE(q.without_timestamps);
  EXPECT_FALSE(q.condition_on_previous_text);
  EXPECT_EQ(bo.nghe_truoc(audio, "vi"), "nhanh");
  // This is the difference between the two live calls: nghe_truoc filters for voice, nghe_nhanh
  // does not.
  EXPECT_TRUE(dc.chep_ds.back().options.vad_filter);

  {
    std::lock_guard<std::mutex> g(dc.m);
    dc.block = true;
  }
  auto full = std::async(std::launch::async, [&] { return bo.nghe(audio, "vi"); });
  {
    std::unique_lock<std::mutex> g(dc.m);
    // Without this wait the live calls below could run before the full recognition has taken the
    // GPU lock, and would then succeed.
    dc.cv.wait(g, [&] { return dc.blocked; });
  }
  // These three must return instead of waiting for the lock. The engine is released further down
  // on this same thread, so a call that waited here would hang the test.
  EXPECT_EQ(bo.nghe_truoc(audio, "vi"), std::nullopt);
  EXPECT_EQ(bo.nghe_nhanh(audio, "vi"), std::nullopt);
  EXPECT_EQ(bo.doan_ngon_ngu(audio), std::nullopt);
  {
    std::lock_guard<std::mutex> g(dc.m);
    // Must happen before the result is collected, because the full recognition can't finish while
    // the flag is set.
    dc.block = false;
  }
  dc.cv.notify_all();
  EXPECT_EQ(full.get().second, "vi");
}

// ---- Cloud transcription ----

struct Multipart {
  std::vector<std::pair<std::string, std::string>> parts;  // headers block, content
};

// Splits a form body into header block and content. It reports problems with EXPECT because
// GoogleTest's ASSERT macros need a function that returns void. A malformed body ends the loop
// early, and the caller then notices the wrong number of parts.
Multipart tach_multipart(const std::string& body, const std::string& boundary) {
  Multipart m;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  pos = delim.size() + 2;
  while (true) {
    const std::size_t end_headers = body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and left out of the content.
    const std::size_t next = body.find("\r\n" + delim, end_headers);
    if (end_headers == std::string::npos || next == std::string::npos) break;
    m.parts.emplace_back(body.substr(pos, end_headers - pos), body.substr(end_headers + 4, next - end_headers - 4));
    pos = next + 2 + delim.size();
    // Two dashes after the delimiter mark the end of the form, and nothing may follow them.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size());
      break;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
  return m;
}

TEST_F(BoNgheTest, CloudTranscriptionRequest) {
  // The answer has outer spaces and a word said four times, to show that cloud text is cleaned
  // like local text: it becomes "chào bạn".
  test::HttpServer ai([](const test::HttpRequest&) {
    return test::reply(200, R"({"text": "  chào chào chào chào bạn "})");
  });
  tm.nha_co("tu-khoa.txt", "KiVo\r\n");
  // The line ending must be stripped, or it would end up inside the Authorization header.
  tm.nha_co("khoa-api.txt", "sk-test\r\n");
  // With one spoken language the request names it; with two the language part is left out, so the
  // form has 3 parts instead of 4. Both report "vi", the first in the list.
  for (const char* noi : {R"(["vi"])", R"(["vi", "en"])"}) {
    ai.clear_requests();
    BoNghe bo(json::parse(R"({"dia_chi_ai": ")" + ai.url("/v1") + R"(", "ngon_ngu_noi": )" + noi + "}", "test"), {},
              dc);
    const std::vector<float> a = {0.0f, 0.5f, -0.5f, 1.5f};
    EXPECT_EQ(bo.nghe(a), (KetQua{"chào bạn", "vi"}));
    EXPECT_TRUE(dc.chep_ds.empty());  // nothing decoded on the machine
    ASSERT_EQ(ai.request_count(), 1u);
    const test::HttpRequest r = ai.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio/transcriptions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("User-Agent"), "KiVo/1.0");
    const std::string ct = r.header("Content-Type").value_or("");
    ASSERT_EQ(ct.rfind("multipart/form-data; boundary=----", 0), 0u) << ct;
    const std::string boundary = ct.substr(ct.find('=') + 1);
    // Four dashes, as checked above, and 32 further characters.
    ASSERT_EQ(boundary.size(), 36u);
    EXPECT_EQ(boundary.find_first_not_of("-0123456789abcdef"), std::string::npos);

    const Multipart m = tach_multipart(r.body, boundary);
    const bool mot = std::string(noi) == R"(["vi"])";
    ASSERT_EQ(m.parts.size(), mot ? 4u : 3u);
    EXPECT_EQ(m.parts[0].first, "Content-Disposition: form-data; name=\"model\"");
    EXPECT_EQ(m.parts[0].second, "gpt-transcribe");
    EXPECT_EQ(m.parts[1].first, "Content-Disposition: form-data; name=\"prompt\"");
    EXPECT_EQ(m.parts[1].second, "Keywords: KiVo");
    if (mot) {
      EXPECT_EQ(m.parts[2].first, "Content-Disposition: form-data; name=\"language\"");
      EXPECT_EQ(m.parts[2].second, "vi");
    }
    const auto& file = m.parts.back();
    EXPECT_EQ(file.first, "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav");
    EXPECT_EQ(file.second, wav_16bit(a));
  }
}

TEST_F(BoNgheTest, CloudFailuresFallBackToTheMachine) {
  // Two kinds of failure: an HTTP error, and a success status whose body is not JSON. Both must
  // lead to the local engine.
  test::HttpServer ai([](const test::HttpRequest& r) {
    if (r.target.find("/bad-json/") == 0) return test::reply(200, "<html>");
    return test::reply(500, "{}");
  });
  tm.nha_co("khoa-api.txt", "sk-test");
  for (const char* duong : {"/v1", "/bad-json/v1"}) {
    dc.chep_ds.clear();
    BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi"], "dia_chi_ai": ")" + ai.url(duong) + R"("})", "test"), {}, dc);
    EXPECT_EQ(bo.nghe(audio), (KetQua{"xin chào", "vi"}));
    EXPECT_EQ(dc.chep_ds.size(), 1u);
  }
  EXPECT_TRUE(nk.co("WARNING Nghe qua mạng lỗi, nghe trên máy: "));

  // "may" keeps recognition on the machine; no key does too.
  ai.clear_requests();
  // The key file is still there, so the setting alone has to keep the audio off the network.
  BoNghe may(json::parse(R"({"nghe_bang": "may", "dia_chi_ai": ")" + ai.url("/v1") + R"("})", "test"), {}, dc);
  may.nghe(audio);
  EXPECT_EQ(ai.request_count(), 0u);
}

// A cloud service that sends the audio on to another host: it never gets there, and the
// take is recognised on the machine.
TEST_F(BoNgheTest, CloudRedirectToAnotherHostIsRefused) {
  test::HttpServer elsewhere([](const test::HttpRequest&) { return test::reply(200, R"({"text": "ở nơi khác"})"); });
  // Status 307 asks the client to repeat the same method and body at the new address, so following
  // it would send the recording there.
  test::HttpServer ai([&](const test::HttpRequest& r) {
    return test::redirect(307, "http://localhost:" + std::to_string(elsewhere.port()) + r.target);
  });
  tm.nha_co("khoa-api.txt", "sk-test");
  BoNghe bo(json::parse(R"({"ngon_ngu_noi": ["vi"], "dia_chi_ai": ")" + ai.url("/v1") + R"("})", "test"), {}, dc);
  EXPECT_EQ(bo.nghe(audio), (KetQua{"xin chào", "vi"}));
  EXPECT_EQ(dc.chep_ds.size(), 1u);
  EXPECT_EQ(ai.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(BoNgheTest, DigitalSilenceGivesNothingOnTheMachine) {
  // A random-weight model prints noise for anything it decodes: only the voice-activity
  // filter of the full call keeps it from decoding silence.
  const std::string m = engine_test::test_model("--shape micro --tokenizer");
  test::set_env("HF_HUB_CACHE", (tm.root / "hub").string().c_str());  // not the developer's own cache
  // No engine is passed here, unlike in the other tests, so the recogniser uses its default one.
  BoNghe bo(json::Json{{"mo_hinh_cpu", m}, {"beam_cpu", 1}, {"ngon_ngu_noi", json::Json::array({"vi"})}});
  EXPECT_EQ(bo.ten_mo_hinh(), m);
  EXPECT_FALSE(bo.co_doan());  // no "tiny" on this machine
  EXPECT_EQ(bo.nghe(std::vector<float>(32000, 0.0f)), (KetQua{"", "vi"}));
  // Environment variables belong to the whole process, so the change is undone for the tests that
  // run after this one.
  test::set_env("HF_HUB_CACHE", nullptr);
}

TEST(Wav16bit, HeaderAndClipping) {
  const std::vector<float> a = {0.0f, 0.5f, -1.0f, 2.0f, -3.0f};
  const std::string w = wav_16bit(a);
  // A 44-byte header and five samples of two bytes.
  ASSERT_EQ(w.size(), 44u + 10u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(w.substr(36, 4), "data");
  // WAV numbers are little-endian, so they are put together byte by byte, independent of the
  // host's byte order.
  auto s16 = [&](std::size_t at) { return int16_t(uint8_t(w[at]) | (uint8_t(w[at + 1]) << 8)); };
  auto u32 = [&](std::size_t at) {
    return uint32_t(uint8_t(w[at])) | uint32_t(uint8_t(w[at + 1])) << 8 | uint32_t(uint8_t(w[at + 2])) << 16 |
           uint32_t(uint8_t(w[at + 3])) << 24;
  };
  EXPECT_EQ(s16(20), 1);        // PCM
  EXPECT_EQ(s16(22), 1);        // mono
  EXPECT_EQ(u32(24), 16000u);   // rate
  EXPECT_EQ(s16(34), 16);       // bits
  EXPECT_EQ(u32(40), 10u);      // data bytes
  EXPECT_EQ(s16(44), 0);
  // Scaling by 32767 gives 16383.5 and by 32768 gives 16384; the tolerance accepts either. The
  // checks at the negative end likewise allow -32767 and -32768.
  EXPECT_NEAR(s16(46), 16384, 1);
  EXPECT_LE(s16(48), -32767);
  EXPECT_EQ(s16(50), 32767);    // clipped, not wrapped
  EXPECT_LE(s16(52), -32767);
}

TEST(TiengThu, TheTestTone) {
  const std::vector<float> a = tieng_thu(32000);
  ASSERT_EQ(a.size(), 32000u);
  EXPECT_FLOAT_EQ(a[0], 0.0f);
  // The phase grows by 0.05 radians per sample, so sample 10 is at 0.5, with an amplitude of 0.1.
  EXPECT_FLOAT_EQ(a[10], float(0.1 * std::sin(0.5)));
}

}  // namespace
}  // namespace kivo::bo_nghe
