/*
 * Checks how GPU library wheels are found, downloaded, verified and unpacked, using a package
 * index served on the local machine. A test publishes wheels into the index's two maps, and the
 * HTTP handler reads those maps on each request, so what is published after the server starts is
 * still seen. tim_wheel is tested alone on choosing a release; tai_goi then runs the whole path
 * from index to installed files, with its temporary folder redirected so that leftovers show. The
 * last tests cover recognising an installed folder and putting it on the library search path.
 */
#include "recognition/tang_toc.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <map>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/http_server.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::tang_toc {
namespace {

using json::Json;

// A wheel (a ZIP archive) holding these members.
std::string wheel(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& tam) {
  const fs::path p = tam / "w.zip";
  fs::remove(p);
  int err = 0;
  zip_t* z = zip_open(path_to_utf8(p).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);  // libzip takes UTF-8 names
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : members) {
    // A trailing slash marks a folder entry, which has no content to add.
    if (name.ends_with("/")) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The members' bytes are read when the archive is closed: `members` outlives that.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // The archive is written out by zip_close, so reading the file any earlier would miss the
  // members.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(p);
}

Json tep(const std::string& filename, const std::string& url, const std::string& sha, long long size) {
  return {{"filename", filename}, {"url", url}, {"digests", {{"md5", "x"}, {"sha256", sha}}}, {"size", size}};
}

// A stand-in package index: /pypi/<name>/json and /files/<file>.
class ChiMucGia {
 public:
  ChiMucGia()
      : server([this](const test::HttpRequest& r) {
          const std::string p = r.path();
          if (p.rfind("/pypi/", 0) == 0) {
            // Cuts off "/pypi/" (6 characters) and "/json" (5): "/pypi/abc/json" has 14, which
            // leaves 3, "abc".
            const std::string ten = p.substr(6, p.size() - 6 - 5);
            const auto it = goi.find(ten);
            // An unknown package gets 404, whereas one present in `goi` without versions gets 200
            // and empty releases.
            if (it == goi.end()) return test::reply(404, "{}");
            return test::reply(200, json::dump({{"info", {{"name", ten}}}, {"releases", it->second}}));
          }
          const auto it = files.find(p);
          return it == files.end() ? test::reply(404) : test::reply(200, it->second);
        }) {}
  // Publishes `bytes` as the wheel `filename` of `ten` `version` with the digest `sha`
  // (its own when empty).
  void dang(const std::string& ten, const std::string& version, const std::string& filename, const std::string& bytes,
            std::string sha = {}, long long size = 1500000) {
    files["/files/" + filename] = bytes;
    if (sha.empty()) sha = sha256_hex(bytes);
    // Publishing a version again appends to its list, so one release can hold wheels for both
    // systems.
    goi[ten][version].push_back(tep(filename, server.url("/files/" + filename), sha, size));
  }
  std::map<std::string, Json> goi;
  std::map<std::string, std::string> files;
  // Declared last, so it is destroyed first: its handler reads the two maps above through `this`.
  test::HttpServer server;
};

// The wheels and libraries of this system (OWN), and of the other one, which are never taken.
#ifdef _WIN32
const char* OWN = "-py3-none-win_amd64.whl";
const char* OTHER = "-py3-none-manylinux2014_x86_64.whl";
const std::string HE = "Windows";
// OTHER_LIB follows the other system's folder and file naming. It is packed into the cuDNN wheel
// below to show that it is left out.
const std::string DIR = "bin", CUBLAS = "cublas64_12.dll", CUBLAS_LT = "cublasLt64_12.dll", CUDNN = "cudnn64_9.dll",
                  CUDNN_OPS = "cudnn_ops64_9.dll", X = "x.dll", OTHER_LIB = "nvidia/cudnn/lib/libcudnn.so.9";
#else
const char* OWN = "-py3-none-manylinux2014_x86_64.whl";
const char* OTHER = "-py3-none-win_amd64.whl";
const std::string HE = "Linux";
const std::string DIR = "lib", CUBLAS = "libcublas.so.12", CUBLAS_LT = "libcublasLt.so.12", CUDNN = "libcudnn.so.9",
                  CUDNN_OPS = "libcudnn_ops.so.9", X = "libx.so.1", OTHER_LIB = "nvidia/cudnn/bin/cudnn64_9.dll";
#endif

TEST(TimWheel, NewestSuitableRelease) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> releases;  // version, platform suffix
    std::string dau;
    std::string want;  // "" when none fits
  } cases[] = {
      {{{"12.9.1.3", OWN}, {"12.10.0.1", OWN}, {"12.11.0.0rc1", OWN}}, "12.", "12.10.0.1"},
      {{{"12.4.5.8", OWN}, {"12.6.1.4", OTHER}}, "12.", "12.4.5.8"},  // newest has no wheel for this system
      {{{"12.1.0.dev3", OWN}, {"12.0.1", OWN}, {"12.2.0.post1", OWN}}, "12.", "12.0.1"},
      {{{"12.3.0+cu12", OWN}, {"12.3.0+local1", OWN}}, "12.", "12.3.0+cu12"},  // letters after "+" count not
      {{{"9.1.0.70", OWN}, {"9.5.1.17", OWN}, {"9.1.0.700", OWN}}, "9.1.0.70", "9.1.0.70"},
      {{{"11.8.0", OWN}, {"12.1.0", OTHER}}, "12.", ""},
      {{}, "12.", ""},
  };
  // Each case gets its own index, so the first recorded request further down belongs to that case.
  for (const Case& c : cases) {
    ChiMucGia chi_muc;
    // Makes the package known even when the case lists no releases; otherwise the index would
    // answer 404 instead of an empty list.
    chi_muc.goi["nvidia-cublas-cu12"] = Json::object();
    // The version string doubles as the wheel's bytes, so the digest alone tells which release was
    // chosen.
    for (const auto& [v, duoi] : c.releases) chi_muc.dang("nvidia-cublas-cu12", v, "nvidia_cublas_cu12-" + v + duoi, v);
    if (c.want.empty()) {
      try {
        tim_wheel("nvidia-cublas-cu12", c.dau, chi_muc.server.url(""));
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "Không thấy bản " + HE + " của nvidia-cublas-cu12");
      }
      continue;
    }
    // The base address ends in a slash here and has none in the call above. The request target
    // checked below must come out without a doubled slash.
    const Wheel w = tim_wheel("nvidia-cublas-cu12", c.dau, chi_muc.server.url("/"));
    EXPECT_EQ(w.phien_ban, c.want);
    EXPECT_EQ(w.url, chi_muc.server.url("/files/nvidia_cublas_cu12-" + c.want + OWN));
    EXPECT_EQ(w.sha256, sha256_hex(c.want));
    EXPECT_EQ(w.size, 1500000);
    const test::HttpRequest r = chi_muc.server.requests().at(0);
    EXPECT_EQ(r.target, "/pypi/nvidia-cublas-cu12/json");
    EXPECT_EQ(r.header("User-Agent"), "KiVo");
  }
}

class TaiGoiTest : public ::testing::Test {
 protected:
  // The wheels are already built when this body runs, since member initialisers come first. The
  // language files are copied and English is selected because the install test compares the
  // progress messages word for word.
  TaiGoiTest() {
    fs::create_directories(tm.goc / "ui");
    fs::copy(fs::path(KIVO_SOURCE_DIR) / "ui" / "lang", tm.goc / "ui" / "lang");
    ngon_ngu::quen_bang();
    ngon_ngu::dat("en");
    fs::create_directories(tam);
    test::set_env(test::kTempFolderVariable, tam.string().c_str());
  }
  // The variable belongs to the whole process and would otherwise point later tests at this
  // fixture's folder.
  ~TaiGoiTest() override { test::set_env(test::kTempFolderVariable, nullptr); }

  std::vector<std::string> trong_goi() const {
    std::vector<std::string> out;
    // A missing folder counts as empty, so a failed install may either not create it or leave
    // nothing in it.
    if (fs::exists(goi))
      for (const auto& e : fs::directory_iterator(goi)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // is_empty throws when the folder is gone, so the download must clear its own files and leave
  // the folder itself.
  bool tam_sach() const { return fs::is_empty(tam); }
  void cai(std::vector<std::string>* bao = nullptr, std::optional<std::string> cudnn = std::nullopt) {
    tai_goi([&](const std::string& chu) { if (bao) bao->push_back(chu); }, {chi_muc.server.url(""), goi, cudnn});
  }

  // Must stay the first member: the paths and wheels below are initialised from it.
  test::ThuMucTam tm;
  fs::path goi = tm.goc / "cuda";
  fs::path tam = tm.root / "tmp";
  ChiMucGia chi_muc;
  // Besides two libraries, this holds files that must not be installed (header, Python file,
  // RECORD) and a library whose path climbs out with "..". That one must land in the target folder
  // under its bare file name.
  std::string cublas = wheel({{"nvidia/cublas/" + DIR + "/", ""},
                              {"nvidia/cublas/" + DIR + "/" + CUBLAS, "cublas"},
                              {"nvidia/cublas/" + DIR + "/" + CUBLAS_LT, "cublasLt"},
                              {"nvidia/cublas/include/cublas_api.h", "header"},
                              {"nvidia/__init__.py", ""},
                              {"../../escape/" + DIR + "/" + X, "x"},
                              {"nvidia_cublas_cu12-12.4.5.8.dist-info/RECORD", "r"}},
                             tm.root);
  // The second member uses backslashes as separators, so the base name has to be found after
  // either kind of slash, on both systems.
  std::string cudnn = wheel({{"nvidia/cudnn/" + DIR + "/" + CUDNN, "cudnn"},
                             {"nvidia\\cudnn\\" + DIR + "\\" + CUDNN_OPS, "ops"},
                             {OTHER_LIB, "other"}},
                            tm.root);
};

TEST_F(TaiGoiTest, InstallsTheLibrariesByBaseName) {
  chi_muc.dang("nvidia-cublas-cu12", "12.4.5.8", std::string("nvidia_cublas_cu12-12.4.5.8") + OWN, cublas);
  // Same version, wrong system: its bytes are no archive, so choosing it would make the install
  // fail.
  chi_muc.dang("nvidia-cublas-cu12", "12.4.5.8", std::string("nvidia_cublas_cu12-12.4.5.8") + OTHER, "other");
  chi_muc.dang("nvidia-cudnn-cu12", "9.1.0.70", std::string("nvidia_cudnn_cu12-9.1.0.70") + OWN, cudnn, {},
               664000000);
  // Both cuDNN releases carry the same archive, so the progress message is what shows which one
  // was taken.
  chi_muc.dang("nvidia-cudnn-cu12", "9.5.0.50", std::string("nvidia_cudnn_cu12-9.5.0.50") + OWN, cudnn, {},
               600000000);
  EXPECT_FALSE(da_co(goi));
  std::vector<std::string> bao;
  cai(&bao);
  EXPECT_EQ(trong_goi(), (std::vector<std::string>{CUBLAS, CUBLAS_LT, CUDNN, CUDNN_OPS, X}));
  EXPECT_EQ(read_file(goi / CUBLAS), "cublas");
  EXPECT_EQ(read_file(goi / CUDNN_OPS), "ops");
  EXPECT_FALSE(fs::exists(tm.root / "escape"));
  EXPECT_TRUE(da_co(goi));
  // Sizes come from the index entry, not from the bytes served, and are in decimal megabytes,
  // rounded: 1500000 is 1.5 and shows as 2, 600000000 shows as 600.
  EXPECT_EQ(bao, (std::vector<std::string>{"Downloading nvidia-cublas-cu12 12.4.5.8 (2 MB)…",
                                           "Downloading nvidia-cudnn-cu12 9.5.0.50 (600 MB)…", "GPU speed-up installed"}));
  EXPECT_TRUE(tam_sach());

  // The cuDNN of the engine's build pins the version; installing again replaces the files.
  write_file_atomic(goi / CUDNN, "old");
  // Emptied so that index 1 below is the cuDNN message of the second run, after the cuBLAS one.
  bao.clear();
  cai(&bao, "9.1.0.70");
  EXPECT_EQ(bao.at(1), "Downloading nvidia-cudnn-cu12 9.1.0.70 (664 MB)…");
  EXPECT_EQ(read_file(goi / CUDNN), "cudnn");
}

TEST_F(TaiGoiTest, BadDownloadsAreNeverExtracted) {
  struct Case {
    const char* ten;
    std::string bytes;
    std::string sha;  // published digest; "" = the bytes' own
    const char* loi;
  } cases[] = {
      {"digest mismatch", cublas, std::string(64, '0'), "nvidia-cublas-cu12: file tải về không khớp mã kiểm tra"},
      {"no digest", cublas, "-", "nvidia-cublas-cu12: file tải về không khớp mã kiểm tra"},
      {"broken archive", "PK\x03\x04 not really a zip", "", "nvidia-cublas-cu12: the downloaded wheel is not a readable archive"},
  };
  for (const Case& c : cases) {
    fs::remove_all(goi);
    // Without this, the same version would gather the wheels of earlier cases as well.
    chi_muc.goi.clear();
    // No cuDNN is published: cuBLAS is handled first, so its error has to end the run before cuDNN
    // is looked up.
    chi_muc.dang("nvidia-cublas-cu12", "12.4.5.8", std::string("nvidia_cublas_cu12-12.4.5.8") + OWN, c.bytes,
                 c.sha == "-" ? "" : c.sha);
    // dang fills in a digest whenever it is given none, so the entry can only be removed
    // afterwards. The md5 one stays and must not be accepted in its place.
    if (c.sha == "-") chi_muc.goi["nvidia-cublas-cu12"]["12.4.5.8"][0]["digests"].erase("sha256");
    try {
      cai();
      ADD_FAILURE() << c.ten;
    } catch (const std::runtime_error& e) {
      // Compares only the start of the message, so further detail may follow it.
      EXPECT_EQ(std::string(e.what()).rfind(c.loi, 0), 0u) << c.ten << ": " << e.what();
    }
    EXPECT_EQ(trong_goi(), std::vector<std::string>{}) << c.ten;
    EXPECT_TRUE(tam_sach()) << c.ten;
  }
}

TEST_F(TaiGoiTest, PackagesInstalledBeforeAFailureStay) {
  chi_muc.dang("nvidia-cublas-cu12", "12.4.5.8", std::string("nvidia_cublas_cu12-12.4.5.8") + OWN, cublas);
  // cuDNN exists for the other system only, so the run fails after cuBLAS has been unpacked.
  chi_muc.dang("nvidia-cudnn-cu12", "9.5.0.50", std::string("nvidia_cudnn_cu12-9.5.0.50") + OTHER, cudnn);
  try {
    cai();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Không thấy bản " + HE + " của nvidia-cudnn-cu12");
  }
  EXPECT_TRUE(da_co(goi));

  EXPECT_THROW(tai_goi({}, {"", goi, std::nullopt}), std::runtime_error);  // no package index set
}

TEST(DaCo, TheCublasLibraryCounts) {
  test::ThuMucTam tm;
  const fs::path goi = tm.goc / "cuda";
  EXPECT_FALSE(da_co(goi));
  fs::create_directories(goi);
  // Empty files are enough, as presence by name is what counts. cuDNN and cublasLt together still
  // do not make an installation.
  write_file_atomic(goi / CUDNN, "");
  write_file_atomic(goi / CUBLAS_LT, "");
  EXPECT_FALSE(da_co(goi));
  write_file_atomic(goi / CUBLAS, "");
  EXPECT_TRUE(da_co(goi));
  EXPECT_EQ(CUDA(), tm.goc / "cuda");
}

TEST(ThemDllCuda, RegistersAnExistingFolderFirst) {
  test::ThuMucTam tm;
  // Windows looks for DLLs along PATH; Linux's loader along LD_LIBRARY_PATH, programs along PATH.
#ifdef _WIN32
  const char* thu_vien = "PATH";
  // Keeps the list separator as its first character: substr(1) is the variable's earlier value,
  // sau[0] the separator, and folder + sau the full value expected afterwards.
  const std::string sau = ";C:\\x";
#else
  const char* thu_vien = "LD_LIBRARY_PATH";
  const std::string sau = ":/usr/lib/x";
#endif
  test::set_env(thu_vien, sau.substr(1).c_str());
  _them_dll_cuda(tm.goc / "cuda");  // none yet: nothing changes
  EXPECT_EQ(std::getenv(thu_vien), sau.substr(1));
  fs::create_directories(tm.goc / "cuda");
  _them_dll_cuda(tm.goc / "cuda");
  _them_dll_cuda(tm.goc / "cuda");
  const std::string cuda = (tm.goc / "cuda").string();
  // On Linux, PATH keeps whatever the test run started with, so only its beginning can be checked.
  EXPECT_EQ(std::string(std::getenv("PATH")).rfind(cuda + sau[0], 0), 0u);
  EXPECT_EQ(std::string(std::getenv(thu_vien)), cuda + sau);  // once, however often called
  const std::vector<fs::path> da = thu_muc_thu_vien();
  EXPECT_EQ(std::count(da.begin(), da.end(), tm.goc / "cuda"), 1);
}

}  // namespace
}  // namespace kivo::tang_toc
