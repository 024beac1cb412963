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
#include "launcher/kivo.hpp"
#include "launcher/mot_ban.hpp"
#include "platform/named_lock.hpp"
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
             {"LANG", "C.UTF-8"}, {"TMPDIR", tm.root.string()}, {"DISPLAY", ""},
             {"XDG_RUNTIME_DIR", chay.string()}};
    return process::run(argv, o);
  }

  test::ThuMucTam tm;
  fs::path goc = tm.goc, nha = tm.nha;
  // The session's runtime folder, where the program's locks live: one of this test's
  // own, so that other runs on the machine (and a KiVo of the user) never meet these.
  fs::path chay = [this] {
    fs::create_directories(tm.root / "run");
    fs::permissions(tm.root / "run", fs::perms::owner_all);
    return tm.root / "run";
  }();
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
  const std::vector<json::Json> mong_doi = test::mau_mong_doi();
  std::vector<std::string> args = {"--thu-am-thanh"};
  for (const json::Json& m : mong_doi)
    args.push_back((fs::path(KIVO_SOURCE_DIR) / "samples" / m["file"].get<std::string>()).string());
  const process::Result r = kivo(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), mong_doi.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json::Json j = json::parse(lines[i], "out");
    EXPECT_EQ(j["file"], mong_doi[i]["file"]);
    EXPECT_EQ(j["mo_hinh"], "demo");
    EXPECT_EQ(j["ngon_ngu"], mong_doi[i]["ngon_ngu"]) << lines[i];
    EXPECT_EQ(j["cuoi"], mong_doi[i]["cuoi"]) << lines[i];
  }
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

// Rough edges of the command line, found before any recognition where they can be.
TEST_F(KivoTest, FileTranscriptionTellsWhatIsWrongWithItsArguments) {
  test::ghi_am_thanh(viec / "a.wav", std::vector<float>(16000, 0.0f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  write_file_atomic(viec / "talk.mp3", "not ours");
  fs::create_directories(viec / "folder.wav");

  // A language code in capitals is the same code.
  const process::Result hoa = kivo({"--thu-am-thanh", "a.wav", "--ngon-ngu", "EN"});
  ASSERT_EQ(hoa.exit_code, 0) << hoa.err;
  EXPECT_EQ(json::parse(split_lines(hoa.out).at(0), "a")["ngon_ngu"], "en");
  // An unknown code is named, not the audio file.
  const process::Result la = kivo({"--thu-am-thanh", "a.wav", "--ngon-ngu", "xx"});
  EXPECT_EQ(la.exit_code, 2);
  EXPECT_NE(la.err.find("--ngon-ngu xx"), std::string::npos) << la.err;
  EXPECT_EQ(la.err.find("a.wav"), std::string::npos) << la.err;
  // A file name taken as the code is named as the code, not as a missing file.
  const process::Result nham = kivo({"--thu-am-thanh", "--ngon-ngu", "a.wav"});
  EXPECT_EQ(nham.exit_code, 2);
  EXPECT_NE(nham.err.find("--ngon-ngu a.wav is no language code"), std::string::npos) << nham.err;
  // A value left out before the next option writes no file of the option's name.
  const process::Result ra_thieu = kivo({"--thu-am-thanh", "a.wav", "--ra", "--ngon-ngu", "vi"});
  EXPECT_EQ(ra_thieu.exit_code, 2);
  EXPECT_NE(ra_thieu.err.find("--ra needs a value"), std::string::npos) << ra_thieu.err;
  EXPECT_FALSE(fs::exists(viec / "--ngon-ngu"));
  // A file of another kind is still left out, but not without a word.
  const process::Result mp3 = kivo({"--thu-am-thanh", "talk.mp3", "a.wav"});
  EXPECT_EQ(mp3.exit_code, 0) << mp3.err;
  EXPECT_NE(mp3.err.find("talk.mp3 is left out"), std::string::npos) << mp3.err;
  EXPECT_EQ(split_lines(mp3.out).size(), 1u);
  // A folder is said to be one.
  const process::Result thu_muc = kivo({"--thu-am-thanh", "folder.wav"});
  EXPECT_EQ(thu_muc.exit_code, 1);
  EXPECT_NE(thu_muc.err.find("folder.wav: a folder, not an audio file"), std::string::npos) << thu_muc.err;
  // An output that cannot be written is found out before recognising, and says where.
  const process::Result ra = kivo({"--thu-am-thanh", "a.wav", "--ra", "no-such-folder/out.jsonl"});
  EXPECT_EQ(ra.exit_code, 1);
  EXPECT_NE(ra.err.find("no-such-folder/out.jsonl"), std::string::npos) << ra.err;
  EXPECT_EQ(ra.out, "");
  // An output whose last line lacks its line break gets one before the results.
  write_file_atomic(viec / "cu.jsonl", "{\"file\": \"old.wav\"}");
  const process::Result noi_tiep = kivo({"--thu-am-thanh", "a.wav", "--ra", "cu.jsonl"});
  ASSERT_EQ(noi_tiep.exit_code, 0) << noi_tiep.err;
  EXPECT_EQ(read_file(viec / "cu.jsonl"), "{\"file\": \"old.wav\"}\r\n" + split_lines(noi_tiep.out).at(0) + "\r\n");
  // An output that is one of the audio files is refused, and the recording stays whole.
  const std::string goc_a = read_file(viec / "a.wav");
  const process::Result vao_chinh_no = kivo({"--thu-am-thanh", "a.wav", "--ra", "./a.wav"});
  EXPECT_EQ(vao_chinh_no.exit_code, 1);
  EXPECT_NE(vao_chinh_no.err.find("is one of the audio files"), std::string::npos) << vao_chinh_no.err;
  EXPECT_EQ(read_file(viec / "a.wav"), goc_a);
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
  EXPECT_EQ(r.err.find("a.wav"), std::string::npos) << r.err;  // the audio file is not at fault
  const process::Result k = kivo({"--kiem-tra"});
  EXPECT_NE(k.exit_code, 0);
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

// A user folder that cannot be made ends the one-shot roles with one line that says so.
TEST_F(KivoTest, AUserFolderThatCannotBeMadeIsOneLine) {
  test::ghi_am_thanh(viec / "a.wav", std::vector<float>(16000, 0.0f), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  write_file_atomic(viec / "tep", "a file where the folder would go");
  nha = viec / "tep" / "KiVo";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--thu-am-thanh", "a.wav"},
                                                std::vector<std::string>{"--kiem-tra"}}) {
    const process::Result r = kivo(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err.rfind("kivo: the user folder cannot be prepared: cannot create folder " + (viec / "tep").string(), 0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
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
  EXPECT_EQ(r.out, "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'vi')\n");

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
            "GPU speed-up installed\n"
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'en')\n");
  EXPECT_EQ(read_file(goc / "cuda" / "libcublas.so.12"), "library");
  EXPECT_TRUE(fs::exists(goc / "cuda" / "libcudnn.so.9"));
  EXPECT_EQ(read_file(goc / "kiem-tra.txt"),
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'en')\r\n");
}

TEST_F(KivoTest, HelpAndVersion) {
  for (const char* ask : {"--help", "-h"}) {
    const process::Result r = kivo({ask});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Usage: kivo", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--thu-am-thanh FILE"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const process::Result v = kivo({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "KiVo 1.3.0\n");
}

// Without a display the settings window cannot open, and says so in one line; it does not
// send the user after a web view that is installed.
TEST_F(KivoTest, TheWindowRoleWithoutADisplayAndAMissingValue) {
  const fs::path module = fs::path(KIVO_BINARY_DIR) / "program" / "libkivo-web-view.so";
  fs::copy_file(module, goc / module.filename());
  const process::Result r = kivo({"--cua-so", "chao"});  // DISPLAY is empty
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WebKitGTK"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Without its web view module the role names what to install and ends with 3.
  fs::remove(goc / module.filename());
  const process::Result thieu_web = kivo({"--cua-so", "chao"});
  EXPECT_EQ(thieu_web.exit_code, 3);
  EXPECT_NE(thieu_web.err.find("WebKitGTK"), std::string::npos) << thieu_web.err;
  const process::Result thieu = kivo({"--thu-am-thanh", "a.wav", "--ra"});
  EXPECT_EQ(thieu.exit_code, 2);
  EXPECT_NE(thieu.err.find("--ra needs a value"), std::string::npos) << thieu.err;
}

// The supervisor and the listener for real, with the real 2 s waits: with no display the
// listener cannot build its windows, so it fails every time and is given up on after the
// sixth failure; and a listener that finds another running ends the supervisor with it.
// (The one test that takes the program's own lock names, so they are in one test; they
// live in the test's own runtime folder, which this process uses too.)
TEST_F(KivoTest, TheSupervisorAndTheListener) {
  const char* co = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> cu = co ? std::optional<std::string>(co) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", chay.c_str(), 1);
  struct TraLai {
    const std::optional<std::string>& cu;
    ~TraLai() { cu ? ::setenv("XDG_RUNTIME_DIR", cu->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }
  } tra_lai{cu};
  std::vector<std::string> khoi_dong, loi, da_chay;
  const auto doc_nhat_ky = [&] {
    khoi_dong.clear(), loi.clear(), da_chay.clear();
    for (const std::string& dong : split_lines(read_file(nha / "data" / "nhat-ky.log"))) {
      if (dong.find(" WARNING Ki Vo dừng (mã") != std::string::npos) khoi_dong.push_back(dong);
      if (dong.find(" ERROR Ki Vo dừng vì lỗi") != std::string::npos) loi.push_back(dong);
      if (dong.find(" WARNING Ki Vo đã chạy rồi") != std::string::npos) da_chay.push_back(dong);
    }
  };
  {
    // No display here, so the running box is a log line instead.
    const platform::NamedLock nguoi_nghe(ki_vo::KHOA_MOT_BAN);
    ASSERT_TRUE(nguoi_nghe.held());
    const process::Result r = kivo({"--nen"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    doc_nhat_ky();
    EXPECT_EQ(da_chay.size(), 1u);
    EXPECT_TRUE(khoi_dong.empty());
  }

  const process::Result r = kivo({"--nen"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  doc_nhat_ky();
  ASSERT_EQ(khoi_dong.size(), 6u);
  for (std::size_t i = 0; i < khoi_dong.size(); ++i)
    EXPECT_TRUE(std::regex_match(khoi_dong[i], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARNING Ki Vo dừng \(mã 1\), tự bật lại lần )" +
                                                          std::to_string(i + 1))))
        << khoi_dong[i];
  EXPECT_EQ(loi.size(), 6u);
  EXPECT_FALSE(platform::named_lock_held(kivo::KHOA_KHOI_DONG));
  EXPECT_FALSE(platform::named_lock_held(ki_vo::KHOA_MOT_BAN));
}

}  // namespace
}  // namespace kivo
