/*
 * Checks how audio files become 16 kHz mono samples and how one file becomes one JSON result line.
 * The first tests cover resampling, then reading real files written into a temporary folder,
 * including those that must be refused with an exact reason. The later tests put a fake engine in
 * place of the speech model, so that the known text it returns can be followed through loading,
 * transcription and cleaning to the result and the progress lines. That path needs the
 * configuration and the model markers on disk before the call. The last test fixes the text of the
 * self-test line.
 */
#include "controller/thu_am_thanh.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/os.hpp"
#include "tests/launcher/am_thanh.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::ki_vo {
namespace {

TEST(DoiTanSo, LinearWithBothEndsKept) {
  // A ramp stays a ramp, its ends exactly where they were.
  std::vector<float> ramp(44100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  const std::vector<float> r = doi_tan_so(ramp, 44100);
  // One second at 44100 Hz gives 44100 * 16000 / 44100 = 16000 samples.
  ASSERT_EQ(r.size(), 16000u);
  EXPECT_EQ(r.front(), 0.0f);
  EXPECT_EQ(r.back(), 44099.0f);
  // With both ends kept, 15999 output steps span 44099 input steps, so sample 8000 falls at about
  // 22050.88. A plain ratio of 44100 / 16000 would give 22050 and fail here.
  EXPECT_NEAR(r[8000], 8000.0 * 44099.0 / 15999.0, 1e-2);

  // Three samples at 8000 Hz become six, so the step is 2 / 5 = 0.4 of an input sample.
  EXPECT_EQ(doi_tan_so(std::vector<float>{1, 2, 3}, 8000), (std::vector<float>{1, 1.4f, 1.8f, 2.2f, 2.6f, 3}));
  // 2 * 16000 / 22050 is about 1.45, which leaves one sample. There is then no last step to divide
  // by, so this length is a case of its own.
  EXPECT_EQ(doi_tan_so(std::vector<float>{5, 7}, 22050), (std::vector<float>{5}));  // one sample: the first
  // A third of a sample comes to none, so input that is not empty can still give an empty result.
  EXPECT_EQ(doi_tan_so(std::vector<float>{5}, 48000), std::vector<float>{});
  EXPECT_EQ(doi_tan_so(std::vector<float>{}, 8000), std::vector<float>{});
}

class ThuAmThanhTest : public ::testing::Test {
 protected:
  test::ThuMucTam tm;
};

TEST_F(ThuAmThanhTest, ReadsChannelsAveragedAt16k) {
  const fs::path a = tm.root / "a.WAV";
  test::ghi_am_thanh(a, test::sin_song(1.0, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::vector<float> am = doc_am_thanh(a);
  ASSERT_EQ(am.size(), 16000u);
  const std::vector<float> goc = test::sin_song(1.0, 44100, 2);
  EXPECT_NEAR(am[0], 0.0f, 1e-6);
  // Channels are interleaved, so the last frame, 44099, holds samples 88198 and 88199. The file
  // stores floats, which is why so tight a tolerance holds.
  EXPECT_NEAR(am[15999], (goc[2 * 44099] + goc[2 * 44099 + 1]) / 2, 1e-6);

  const fs::path b = tm.root / "b.flac";
  test::ghi_am_thanh(b, std::vector<float>(16000 * 2, 0.5f), 1, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::vector<float> flac = doc_am_thanh(b);
  ASSERT_EQ(flac.size(), 32000u);
  // 16-bit samples move in steps of 1/32768, about 0.00003, well within this tolerance.
  EXPECT_NEAR(flac[100], 0.5f, 1e-4);

  const fs::path c = tm.root / "c.ogg";
  test::ghi_am_thanh(c, test::sin_song(0.5, 16000, 1), 1, 16000, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  // Only the length is compared, because Vorbis is lossy and does not return the exact samples.
  EXPECT_EQ(doc_am_thanh(c).size(), 8000u);

}

// A file that cannot be read says why, in the words that point at the fix.
TEST_F(ThuAmThanhTest, AFileThatCannotBeReadSaysWhy) {
  write_file_atomic(tm.root / "notes.wav", "these are my notes, not audio");
  write_file_atomic(tm.root / "trong.wav", "");
  const std::string wav = [&] {
    test::ghi_am_thanh(tm.root / "a.wav", std::vector<float>(1600, 0.25f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    return read_file(tm.root / "a.wav");
  }();
  // Twenty bytes keep the 12-byte RIFF header and the 8-byte head of the next chunk but none of
  // its contents, so the file starts as a WAV and then breaks off.
  write_file_atomic(tm.root / "dau-cut.wav", wav.substr(0, 20));
  write_file_atomic(tm.root / "cam.wav", wav);
  fs::permissions(tm.root / "cam.wav", fs::perms::none);
  const struct {
    const char* ten;
    const char* words;
  } cases[] = {
      {"notes.wav", "not readable as audio: Format not recognised"},
      {"trong.wav", "not readable as audio: the file is empty"},
      {"dau-cut.wav", "not readable as audio: "},
      {"missing.wav", "cannot be opened: No such file or directory"},
      {"cam.wav", "cannot be opened: Permission denied"},
  };
  for (const auto& c : cases) {
    // The superuser reads a file whatever its mode: there is nothing to refuse then.
    if (std::string_view(c.ten) == "cam.wav" && os::open_file(tm.root / c.ten, {})) continue;
    try {
      doc_am_thanh(tm.root / c.ten);
      // Reached only when nothing was thrown; without it a file wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.ten;
    } catch (const std::runtime_error& e) {
      // The message must begin with these words; what follows them is left open, as for the cut
      // header, whose detail is not fixed here.
      EXPECT_EQ(std::string(e.what()).rfind(c.words, 0), 0u) << c.ten << ": " << e.what();
    }
  }
}

// A header never sizes what is read, and a rate no microphone records is refused by name.
TEST_F(ThuAmThanhTest, HostileHeadersAreRefusedOrReadForWhatTheyHold) {
  const fs::path flac = tm.root / "khong-lo.flac";
  test::ghi_flac_khong_lo(flac);
  // The header claims 12000000000 frames in a 44-byte file. As floats they would take 48 GB even
  // for one channel, so memory must follow the frames really read.
  ASSERT_EQ(fs::file_size(flac), 44u);
  try {
    doc_am_thanh(flac);
    ADD_FAILURE() << "a FLAC without frames read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not readable as audio: none of the 12000000000 frames"), std::string::npos)
        << e.what();
  }
  // An empty file that claims nothing is still audio: silence of no length.
  test::ghi_am_thanh(tm.root / "trong.wav", {}, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_TRUE(doc_am_thanh(tm.root / "trong.wav").empty());

  const struct {
    int rate;
    const char* words;
  } rates[] = {{1, "a sample rate of 1 Hz is outside"}, {7999, "7999 Hz"}, {400000, "400000 Hz"}};
  for (const auto& r : rates) {
    const fs::path f = tm.root / ("r" + std::to_string(r.rate) + ".wav");
    test::ghi_am_thanh(f, std::vector<float>(10000, 0.25f), 1, r.rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    try {
      doc_am_thanh(f);
      ADD_FAILURE() << r.rate;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.words), std::string::npos) << e.what();
    }
  }
  // The ends of the range are kept.
  for (const int rate : {TAN_SO_THAP_NHAT, TAN_SO_CAO_NHAT}) {
    const fs::path f = tm.root / ("ok" + std::to_string(rate) + ".wav");
    test::ghi_am_thanh(f, std::vector<float>(std::size_t(rate), 0.25f), 1, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // One second at either limit must still come out as 16000 samples. Since 7999 Hz is refused
    // above and the 8000 Hz recordings below are read, the lower limit is 8000.
    EXPECT_EQ(doc_am_thanh(f).size(), 16000u) << rate;
  }
}

// The engine stands in with a fixed transcript, to follow the text through the cleaning.
struct DongCoChu : bo_nghe::DongCo {
  struct M : bo_nghe::MoHinh {
    std::string chu;
    std::vector<double> ket_thuc;  // one segment of `chu` ending at each (else one segment)
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(std::span<const float>,
                                                                            const engine::TranscribeOptions& o) override {
      std::vector<engine::Segment> segments;
      // Without end times there is still one segment, ending at 0, so the text is always returned
      // at least once.
      for (double end : ket_thuc.empty() ? std::vector<double>{0.0} : ket_thuc) {
        engine::Segment s;
        s.text = chu;
        s.end = end;
        segments.push_back(s);
      }
      engine::TranscriptionInfo info;
      // Echoes the language asked for, which lets a test see from the result whether its choice
      // reached the engine.
      info.language = o.language.value_or("vi");
      return {segments, info};
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {{"vi", 1.0f}}; }
    int so_luong() const override { return 1; }
  };
  std::string chu;
  std::vector<double> ket_thuc;
  // No CUDA device is reported, so the result must name the CPU and the CPU model and beam
  // settings apply.
  int so_cuda() override { return 0; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    auto m = std::make_shared<M>();
    // The text and end times are copied at load time. A change to the engine's fields shows only
    // in a model loaded afterwards.
    m->chu = chu;
    m->ket_thuc = ket_thuc;
    return m;
  }
};

TEST_F(ThuAmThanhTest, ResultLineOfOneFile) {
  ::unsetenv("ANTHROPIC_API_KEY");
  tm.nha_co("cau-hinh.json", R"({"ngon_ngu_noi": ["vi", "en"], "mo_hinh_cpu": "thu", "beam_cpu": 2})");
  tm.nha_co("sua-tu.txt", "ki vo => KiVo\r\n");
  const fs::path a = tm.root / "giong.wav";
  test::ghi_am_thanh(a, test::sin_song(1.5, 22050, 1), 1, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  DongCoChu dc;
  dc.chu = " ờ ki vo chạy rồi ";
  // The models count as prepared.
  for (const char* ten : {"thu", "tiny"}) {
    fs::create_directories(tm.nha / "mo-hinh" / ten);
    write_file_atomic(tm.nha / "mo-hinh" / ten / "xong.json", "{}");
  }
  const json::Json j = thu_am_thanh_mot(a, std::nullopt, dc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the members is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "giay_am", "giay_nghe", "giay_nap", "thiet_bi", "mo_hinh", "beam",
                                            "ngon_ngu", "tho", "cuoi"}));
  EXPECT_EQ(j["file"], "giong.wav");
  EXPECT_EQ(j["giay_am"], 1.5);
  EXPECT_EQ(j["thiet_bi"], "CPU");
  EXPECT_EQ(j["mo_hinh"], "thu");
  EXPECT_EQ(j["beam"], 2);
  EXPECT_EQ(j["ngon_ngu"], "vi");
  EXPECT_EQ(j["tho"], "ờ ki vo chạy rồi");
  // The cleaning drops the filler word, applies the replacement from sua-tu.txt and adds the full
  // stop, while "tho" above is only trimmed.
  EXPECT_EQ(j["cuoi"], "KiVo chạy rồi.");

  dc.chu = "  ";
  const json::Json trong = thu_am_thanh_mot(a, "en", dc);
  EXPECT_EQ(trong["ngon_ngu"], "en");
  EXPECT_EQ(trong["tho"], "");
  // Blank speech must stay empty, without a lone full stop.
  EXPECT_EQ(trong["cuoi"], "");
}

// A recording of several minutes tells each minute heard on standard error; a short one
// tells nothing.
TEST_F(ThuAmThanhTest, ALongFileTellsEachMinuteHeard) {
  ::unsetenv("ANTHROPIC_API_KEY");
  tm.nha_co("cau-hinh.json", R"({"ngon_ngu_noi": ["vi"], "mo_hinh_cpu": "thu"})");
  for (const char* ten : {"thu", "tiny"}) {
    fs::create_directories(tm.nha / "mo-hinh" / ten);
    write_file_atomic(tm.nha / "mo-hinh" / ten / "xong.json", "{}");
  }
  EXPECT_EQ(dong_tien_do("a.wav", 61.7, 170.0), "a.wav: 1:01 of 2:50 heard");
  // The time heard is capped at the file's length, so 62:05 shows as 60:00, and minutes are not
  // carried into hours.
  EXPECT_EQ(dong_tien_do("a.wav", 3725.0, 3600.0), "a.wav: 60:00 of 60:00 heard");

  DongCoChu dc;
  dc.chu = "một hai ba";
  // Only 61.5 and 125 enter a new minute. 20 and 59 lie in minute 0, 70 is still in minute 1 and
  // 170 in minute 2, so two lines are expected.
  dc.ket_thuc = {20.0, 59.0, 61.5, 70.0, 125.0, 170.0};
  const fs::path dai = tm.root / "dai.wav";
  // The fake engine ignores the samples, so silence will do; only the length of 170 seconds
  // matters.
  test::ghi_am_thanh(dai, std::vector<float>(std::size_t(8000 * 170), 0.0f), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // (No event log is open here, so its records come to standard error too.)
  const auto dong_kivo = [](const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& dong : split_lines(err))
      if (dong.starts_with("kivo: ")) out.push_back(dong);
    return out;
  };
  testing::internal::CaptureStderr();
  const json::Json j = thu_am_thanh_mot(dai, std::nullopt, dc);
  EXPECT_EQ(dong_kivo(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"kivo: dai.wav: 1:01 of 2:50 heard", "kivo: dai.wav: 2:05 of 2:50 heard"}));
  EXPECT_EQ(j["giay_am"], 170.0);

  const fs::path ngan = tm.root / "ngan.wav";
  // Both ends fall before the first full minute, so no progress line is due.
  dc.ket_thuc = {30.0, 59.0};
  test::ghi_am_thanh(ngan, std::vector<float>(std::size_t(8000 * 59), 0.0f), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  testing::internal::CaptureStderr();
  thu_am_thanh_mot(ngan, std::nullopt, dc);
  EXPECT_TRUE(dong_kivo(testing::internal::GetCapturedStderr()).empty());
}

TEST(DongKiemTra, Layout) {
  EXPECT_EQ(dong_kiem_tra(false, "CPU", {"", "vi"}),
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'vi')");
  // Quotes, backslashes and line breaks in the text are escaped, which keeps the result on one
  // line.
  EXPECT_EQ(dong_kiem_tra(true, "GPU", {"it's a \\ test\n", "en"}),
            "OK nvidia_thieu_thu_vien=True thiet_bi=GPU phien_ban=1.3.0 ket_qua=('it\\'s a \\\\ test\\n', 'en')");
}

}  // namespace
}  // namespace kivo::ki_vo
