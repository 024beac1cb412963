// The kivo executable end to end: file transcription and the self-test on a prepared user
// folder, each run in a program folder of its own (a copy of the executable).
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <regex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "tests/launcher/am_thanh.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/http_server.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class KivoTest : public ::testing::Test {
 protected:
  KivoTest() {
    const fs::path program = fs::path(KIVO_BINARY_DIR) / "program";
    fs::copy_file(program / "kivo", goc / "kivo");
    fs::create_directories(goc / "ui");
    fs::copy(program / "ui" / "lang", goc / "ui" / "lang");
    const fs::path m = test::mo_hinh_im();
    test::chuan_bi_mo_hinh(nha, "thu", m);
    test::chuan_bi_mo_hinh(nha, "tiny", m);
    cau_hinh(R"({"mo_hinh": "large-v3-turbo", "mo_hinh_cpu": "thu", "beam_cpu": 1, "ngon_ngu_noi": ["vi", "en"]})");
  }
  void cau_hinh(const std::string& ch) const { write_file_atomic(nha / "cau-hinh.json", ch); }

  // `truoc`: a command that runs the program (prlimit with its limits, say).
  process::Result kivo(const std::vector<std::string>& args, const std::vector<std::string>& truoc = {}) const {
    std::vector<std::string> argv = truoc;
    argv.push_back((goc / "kivo").string());
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options o;
    o.cwd = viec;
    o.timeout = std::chrono::seconds(120);
    o.env = {{"KIVO_NHA", nha.string()}, {"ANTHROPIC_API_KEY", ""}, {"HOME", tm.root.string()},
             {"LANG", "C.UTF-8"}, {"TMPDIR", tm.root.string()}};
    return process::run(argv, o);
  }

  test::ThuMucTam tm;
  fs::path goc = tm.goc, nha = tm.nha;
  fs::path viec = [this] {
    fs::create_directories(tm.root / "viec");
    return tm.root / "viec";
  }();
};

std::vector<std::string> members(const json::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(KivoTest, TranscribesTheAudioFilesNamed) {
  test::ghi_am_thanh(viec / "a.WAV", test::sin_song(1.0, 44100, 2), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  test::ghi_am_thanh(viec / "b.flac", std::vector<float>(24000, 0.0f), 1, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  write_file_atomic(viec / "notes.txt", "not audio");
  const process::Result r = kivo({"--thu-am-thanh", "a.WAV", "notes.txt", "b.flac", "--ra", "out.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string out = read_file(viec / "out.jsonl");
  const std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_EQ(out.find("\n"), out.find("\r\n") + 1);
  EXPECT_EQ(r.out, lines[0] + "\n" + lines[1] + "\n");

  const json::Json a = json::parse(lines[0], "a");
  const json::Json b = json::parse(lines[1], "b");
  const std::vector<std::string> want = {"file", "giay_am", "giay_nghe", "giay_nap", "thiet_bi",
                                         "mo_hinh", "beam", "ngon_ngu", "tho", "cuoi"};
  EXPECT_EQ(members(a), want);
  EXPECT_EQ(a["file"], "a.WAV");
  EXPECT_EQ(a["giay_am"], 1.0);
  EXPECT_NE(lines[0].find("\"giay_am\": 1.0, "), std::string::npos) << lines[0];
  EXPECT_EQ(a["thiet_bi"], "CPU");
  EXPECT_EQ(a["mo_hinh"], "thu");
  EXPECT_EQ(a["beam"], 1);
  EXPECT_EQ(b["file"], "b.flac");
  EXPECT_EQ(b["giay_am"], 1.5);
  EXPECT_EQ(b["tho"], "");
  EXPECT_EQ(b["cuoi"], "");
  // One layout: ", " and ": " between members, nothing escaped that need not be.
  std::regex layout(R"re(^\{"file": "b\.flac", "giay_am": 1\.5, "giay_nghe": [0-9]+\.[0-9]+, "giay_nap": [0-9]+\.[0-9], )re"
                    R"re("thiet_bi": "CPU", "mo_hinh": "thu", "beam": 1, "ngon_ngu": "(vi|en)", "tho": "", "cuoi": ""\}$)re");
  EXPECT_TRUE(std::regex_match(lines[1], layout)) << lines[1];

  const std::string log = read_file(nha / "data" / "nhat-ky.log");
  EXPECT_NE(log.find("WARNING Không dùng được GPU (không có card NVIDIA), chuyển sang CPU"), std::string::npos);
}

// The whole road with speech: the demonstration model as the main model and as the
// language detector, on the README's two samples, with the language left to detection.
TEST_F(KivoTest, HearsTheSamplesWithTheDemonstrationModel) {
  const fs::path demo = fs::path(KIVO_SOURCE_DIR) / "models" / "demo";
  test::chuan_bi_mo_hinh(nha, "demo", demo);
  test::chuan_bi_mo_hinh(nha, "tiny", demo);
  cau_hinh(R"({"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"]})");
  const fs::path samples = fs::path(KIVO_SOURCE_DIR) / "samples";
  const process::Result r = kivo({"--thu-am-thanh", (samples / "vi-en.wav").string(),
                                  (samples / "en.wav").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const json::Json vi = json::parse(lines[0], "vi-en");
  const json::Json en = json::parse(lines[1], "en");
  EXPECT_EQ(vi["mo_hinh"], "demo");
  EXPECT_EQ(vi["ngon_ngu"], "vi");
  EXPECT_EQ(vi["cuoi"], "Anh ơi, Docker bị lỗi rồi, em đang push lên GitHub.");
  EXPECT_EQ(en["ngon_ngu"], "en");
  EXPECT_EQ(en["cuoi"], "I'm using Claude Code to merge the pull request.");
}

TEST_F(KivoTest, AFileThatIsNotAudioEndsTheRole) {
  test::ghi_am_thanh(viec / "a.wav", std::vector<float>(16000, 0.0f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  write_file_atomic(viec / "bad.wav", "these are my notes");
  test::ghi_am_thanh(viec / "c.wav", std::vector<float>(16000, 0.0f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const process::Result r = kivo({"--thu-am-thanh", "a.wav", "bad.wav", "c.wav", "--ra", "out.jsonl"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find((viec / "bad.wav").string() + ": not readable as audio"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(split_lines(read_file(viec / "out.jsonl")).size(), 1u);  // the line of a.wav stays

  const process::Result thieu = kivo({"--thu-am-thanh", "missing.ogg"});
  EXPECT_NE(thieu.exit_code, 0);
  EXPECT_NE(thieu.err.find("missing.ogg"), std::string::npos) << thieu.err;

  const process::Result khong = kivo({"--thu-am-thanh", "notes.txt"});
  EXPECT_EQ(khong.exit_code, 2);
  EXPECT_NE(khong.err.find("names no audio file"), std::string::npos) << khong.err;
}

// Files made to exhaust memory end the role with one line, within an address space of 2 GB.
TEST_F(KivoTest, HostileAudioFilesEndTheRoleInBoundedMemory) {
  test::ghi_flac_khong_lo(viec / "khong-lo.flac");
  test::ghi_wav_1_hz(viec / "mot-hz.wav");
  for (const char* ten : {"khong-lo.flac", "mot-hz.wav"}) {
    const process::Result r = kivo({"--thu-am-thanh", ten}, {"prlimit", "--as=2147483648", "--"});
    EXPECT_EQ(r.exit_code, 1) << ten << ": " << r.err;
    EXPECT_EQ(r.err.rfind("kivo: " + (viec / ten).string() + ": not readable as audio", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KivoTest, ABrokenConfigurationIsFatal) {
  test::ghi_am_thanh(viec / "a.wav", std::vector<float>(16000, 0.0f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  cau_hinh("{\"mo_hinh_cpu\": ");
  const process::Result r = kivo({"--thu-am-thanh", "a.wav"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("cau-hinh.json"), std::string::npos) << r.err;
  const process::Result k = kivo({"--kiem-tra"});
  EXPECT_NE(k.exit_code, 0);
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

TEST_F(KivoTest, SelfTest) {
  write_file_atomic(goc / "kiem-tra.txt", "an old result\r\n");
  fs::create_directories(goc / "thu");  // a folder of the model's name where the self-test works
  cau_hinh(R"({"mo_hinh_cpu": "thu", "ngon_ngu_noi": ["vi"]})");
  const process::Result r = kivo({"--kiem-tra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The self-test hands the bare names to the engine: "thu" and "tiny" resolve to the
  // prepared folders, before any folder of that name in the working folder.
  EXPECT_EQ(read_file(goc / "kiem-tra.txt"),
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'vi')\r\n");

  // A model found nowhere fails, and leaves no result.
  cau_hinh(R"({"mo_hinh_cpu": "khong-co", "ngon_ngu_noi": ["vi"]})");
  const process::Result loi = kivo({"--kiem-tra"});
  EXPECT_NE(loi.exit_code, 0);
  EXPECT_NE(loi.err.find("khong-co"), std::string::npos) << loi.err;
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

std::string wheel(const fs::path& p, const std::string& member) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char content[] = "library";
  zip_file_add(z, member.c_str(), zip_source_buffer(z, content, std::strlen(content), 0), 0);
  zip_close(z);
  return read_file(p);
}

TEST_F(KivoTest, SelfTestInstallsTheGpuPack) {
  const std::string cublas = wheel(tm.root / "cublas.whl", "nvidia/cublas/lib/libcublas.so.12");
  const std::string cudnn = wheel(tm.root / "cudnn.whl", "nvidia/cudnn/lib/libcudnn.so.9");
  test::HttpServer pypi([&](const test::HttpRequest& r) {
    auto release = [&](const std::string& ten, const std::string& v, const std::string& bytes) {
      const std::string file = ten + "-" + v + "-py3-none-manylinux_2_27_x86_64.whl";
      json::Json f = {{"filename", file}, {"url", pypi.url("/f/" + file)}, {"digests", {{"sha256", sha256_hex(bytes)}}},
                      {"size", 3000000}};
      return test::reply(200, json::dump({{"releases", {{v, {f}}}}}));
    };
    if (r.path() == "/pypi/nvidia-cublas-cu12/json") return release("nvidia_cublas_cu12", "12.4.5.8", cublas);
    if (r.path() == "/pypi/nvidia-cudnn-cu12/json") return release("nvidia_cudnn_cu12", "9.1.0.70", cudnn);
    if (r.path().find("cublas") != std::string::npos) return test::reply(200, cublas);
    if (r.path().find("cudnn") != std::string::npos) return test::reply(200, cudnn);
    return test::reply(404);
  });
  cau_hinh(R"({"mo_hinh_cpu": "thu", "ngon_ngu_noi": ["en"], "ngon_ngu_giao_dien": "en", "dia_chi_pypi": ")" +
           pypi.url("") + R"("})");
  const process::Result r = kivo({"--kiem-tra", "--tai-tang-toc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Downloading nvidia-cublas-cu12 12.4.5.8 (3 MB)…\nDownloading nvidia-cudnn-cu12 9.1.0.70 (3 MB)…\n"
            "GPU speed-up installed\n");
  EXPECT_EQ(read_file(goc / "cuda" / "libcublas.so.12"), "library");
  EXPECT_TRUE(fs::exists(goc / "cuda" / "libcudnn.so.9"));
  EXPECT_EQ(read_file(goc / "kiem-tra.txt"),
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'en')\r\n");
}

TEST_F(KivoTest, RolesOfLaterBuildsSayso) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--mo"}, {"--nen"}, {"--chay"}, {"--cua-so", "chao"}}) {
    const process::Result r = kivo(args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("is not part of this build yet"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  const process::Result r = kivo({"--thu-am-thanh", "a.wav", "--ra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--ra needs a value"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kivo
