/*
 * Runs the model downloader and the listener's loading routine against a local HTTP server in
 * place of the real model hub, with a temporary folder tree for disk state. A test registers a
 * repo's files on the hub, may hook in its own replies, builds a downloader on the shared fixture
 * paths and calls chuan_bi. It then compares the folders, the status JSON, the recorded requests
 * and the thrown LoiTai with exact expectations. The hub must be set up before chuan_bi runs,
 * since the listing it serves decides what is fetched. The last tests drive _nap_mo_hinh with a
 * silent engine, a hand-stepped main loop and a notifier that records.
 */
#include "recognition/tai_mo_hinh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/fake_main_loop.hpp"
#include "tests/support/http_server.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::tai_mo_hinh {
namespace {

// ---- A stand-in model hub ----

struct FileGia {
  // The listed size is independent of the content: {"model.bin", "", 2000000000LL} announces 2 GB
  // and holds no bytes, which lets space and time estimates be tested without large data.
  FileGia(std::string ten, std::string noi_dung, std::optional<long long> size = std::nullopt, bool size_null = false,
          bool sha = false, std::string sha_sai = {})
      : ten(std::move(ten)), noi_dung(std::move(noi_dung)), size(size), size_null(size_null), sha(sha),
        sha_sai(std::move(sha_sai)) {}
  std::string ten;
  std::string noi_dung;
  std::optional<long long> size;  // listed size; absent: the content's
  bool size_null;                 // list the size as null
  bool sha;                       // list its digest
  // A non-empty value puts a digest in the listing even when sha is false.
  std::string sha_sai;            // list this digest instead
};

// A path with its %XX escapes decoded.
std::string giai_ma(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Both hex digits must exist before they are read, so a cut escape such as "a%2" is copied as
    // it stands. For "%20" the two digits give 32, a space, and i moves past them. Digits that are
    // not hex make std::stoi throw.
    if (p[i] == '%' && i + 2 < p.size()) {
      out += char(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// A repo name maps to its files, and tra_loi turns that map into the listing and the file replies.
// Tests steer it through them and chen, then read back what was asked from server.
class HubGia {
 public:
  // The handler holds this, so the hub has to stay at one address for as long as the server runs.
  HubGia() : server([this](const test::HttpRequest& r) { return tra_loi(r); }) {}

  // Replaces the repo's whole list, so a test can register the same repo again with other files.
  void them(const std::string& kho, std::vector<FileGia> files) { kho_[kho] = std::move(files); }
  std::string url() const { return server.url(""); }
  // Gives the targets in order of arrival, as sent: query string and %XX escapes are still in
  // them.
  std::vector<std::string> duong_da_hoi() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  // Answers a file request itself when it returns a reply.
  std::function<std::optional<test::HttpReply>(const test::HttpRequest&)> chen;

  test::HttpServer server;

 private:
  test::HttpReply tra_loi(const test::HttpRequest& r) {
    // The hook comes first, so a test can replace the listing as well as a file, even for a repo
    // that was not registered. Returning nullopt falls through to the normal reply.
    if (chen)
      if (auto rep = chen(r)) return *rep;
    const std::string p = r.path();
    const std::string api = "/api/models/";
    if (p.rfind(api, 0) == 0) {
      // The lookup uses the path without its query, so "?blobs=true" on the listing request does
      // not get in the way of the repo name.
      const auto it = kho_.find(p.substr(api.size()));
      if (it == kho_.end()) return test::reply(404, "{}");
      json::Json siblings = json::Json::array();
      for (const FileGia& f : it->second) {
        json::Json e;
        e["rfilename"] = f.ten;
        // size_null wins over size; without either, the content's true length is listed.
        if (f.size_null) e["size"] = nullptr;
        else e["size"] = f.size ? *f.size : (long long)f.noi_dung.size();
        // The wrong digest takes precedence over the computed one. With neither asked for, the
        // entry has no "lfs" member, which is how a file without a known digest looks.
        if (f.sha || !f.sha_sai.empty()) e["lfs"] = {{"sha256", f.sha_sai.empty() ? sha256_hex(f.noi_dung) : f.sha_sai}};
        siblings.push_back(e);
      }
      return test::reply(200, json::dump({{"id", it->first}, {"siblings", siblings}}));
    }
    // The path is decoded before the comparison because names with spaces or '#' arrive escaped.
    // The request goes along to file_reply so that its Range header can be honoured.
    for (const auto& [kho, files] : kho_)
      for (const FileGia& f : files)
        if (giai_ma(p) == "/" + kho + "/resolve/main/" + f.ten) return test::file_reply(r, f.noi_dung);
    return test::reply(404);
  }
  std::map<std::string, std::vector<FileGia>> kho_;
};

// Other exception types pass through and end the test. If nothing is thrown, the failure is
// recorded and an empty LoiTai returned, so the caller's remaining checks still run.
LoiTai bat_loi(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LoiTai& e) {
    return e;
  }
  ADD_FAILURE() << "no LoiTai";
  return LoiTai("", std::nullopt, "");
}

// The bytes repeat only every 251 positions, because 7 and 251 share no factor: offsets 0, 1 and
// 36 add 0, 7 and 1. A resumed file joined at a slightly wrong offset therefore differs from the
// original.
std::string noi_dung(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + char(i * 7 % 251));
  return s;
}

// tm is declared first because the three paths are built from it. Downloaders made by tao share
// these paths, the hub and nhat_ky, so two of them in one test work on the same folder and status
// file.
class TaiMoHinhTest : public ::testing::Test {
 protected:
  // The status file lives in this folder, and a status that cannot be written is skipped without
  // an error, so without the folder the status checks would find nothing to read.
  TaiMoHinhTest() { std::filesystem::create_directories(tm.data); }

  // Unless a test gives its own, free space is reported as 2^40 bytes, so the disk of the machine
  // running the tests plays no part. The log callback holds the fixture, which must outlive the
  // returned object.
  TaiMoHinh tao(ChoTrong cho = {}, HttpMo mo = {}) {
    return TaiMoHinh(mo_hinh, tt, tl, std::move(mo), cho ? std::move(cho) : ChoTrong([](const fs::path&) {
      return std::int64_t(1) << 40;
    }), [this](log::Level, const std::string& d) { nhat_ky.push_back(d); }, hub.url());
  }
  json::Json doc_tt() const { return json::read_file(tt); }
  // An xong.json is enough for a model to count as present; no model.bin is needed beside it.
  void tao_xong(const std::string& ten) const {
    fs::create_directories(mo_hinh / ten);
    write_file_atomic(mo_hinh / ten / "xong.json", "{}");
  }

  test::ThuMucTam tm;
  fs::path mo_hinh = tm.nha / "mo-hinh";
  fs::path tt = tm.data / "trang-thai.json";
  fs::path tl = tm.data / "thu-tai-lai";
  HubGia hub;
  std::vector<std::string> nhat_ky;
};

// Keeps the order of the keys, so comparing with a list checks their order in the file as well as
// their presence.
std::vector<std::string> members(const json::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// ---- Names and folders ----

TEST(TenKho, Table) {
  // Three rules meet here: some short names have a repo of their own ("large" means large-v3),
  // other plain names get the Systran/faster-whisper- prefix even if unknown ("pho"), and a name
  // with a slash is taken as a full repo name.
  EXPECT_EQ(ten_kho("large-v3-turbo"), "mobiuslabsgmbh/faster-whisper-large-v3-turbo");
  EXPECT_EQ(ten_kho("tiny"), "Systran/faster-whisper-tiny");
  EXPECT_EQ(ten_kho("large"), "Systran/faster-whisper-large-v3");
  EXPECT_EQ(ten_kho("distil-large-v3"), "Systran/faster-distil-whisper-large-v3");
  EXPECT_EQ(ten_kho("pho"), "Systran/faster-whisper-pho");
  EXPECT_EQ(ten_kho("me/my-model"), "me/my-model");
}

TEST_F(TaiMoHinhTest, WhereAModelIsFound) {
  tao_xong("a");
  tao_xong("org/b");
  EXPECT_EQ(tim_co_san("a", mo_hinh), mo_hinh / "a");
  EXPECT_EQ(tim_co_san("org/b", mo_hinh), mo_hinh / "org/b");
  // A valid name that is not on disk gives nullopt, meaning it can be downloaded; an unusable name
  // throws instead, as the cases below show.
  EXPECT_EQ(tim_co_san("c", mo_hinh), std::nullopt);

  // A folder given as the name, holding model files.
  const fs::path rieng = tm.root / "rieng";
  fs::create_directories(rieng);
  write_file_atomic(rieng / "config.json", "{}");
  // An absolute path cannot be fetched from the hub, so an incomplete folder is an error and not
  // merely absent.
  EXPECT_THROW(tim_co_san(rieng.string(), mo_hinh), std::invalid_argument);  // no model.bin yet
  write_file_atomic(rieng / "model.bin", "x");
  EXPECT_EQ(tim_co_san(rieng.string(), mo_hinh), rieng);

  // The hub cache an earlier version left.
  const fs::path cache = tm.root / "hub";
  const fs::path snap = cache / "models--Systran--faster-whisper-small" / "snapshots" / "abc123";
  fs::create_directories(snap);
  fs::create_directories(cache / "models--Systran--faster-whisper-small" / "refs");
  // The ref file names the snapshot folder to use. Its trailing newline has to be dropped, or the
  // path would not match "abc123".
  write_file_atomic(cache / "models--Systran--faster-whisper-small" / "refs" / "main", "abc123\n");
  // The variable belongs to the whole process, which is why it is reset before the test ends.
  test::set_env("HF_HUB_CACHE", cache.string().c_str());
  EXPECT_EQ(tim_co_san("small", mo_hinh), std::nullopt);  // the snapshot holds no model
  write_file_atomic(snap / "config.json", "{}");
  write_file_atomic(snap / "model.bin", "x");
  EXPECT_EQ(tim_co_san("small", mo_hinh), snap);
  // The complete snapshot is still there, but it is reached through the ref alone; one that points
  // outside snapshots gives no model, without throwing.
  write_file_atomic(cache / "models--Systran--faster-whisper-small" / "refs" / "main", "../../x");
  EXPECT_EQ(tim_co_san("small", mo_hinh), std::nullopt);
  test::set_env("HF_HUB_CACHE", nullptr);

  // Refused are the empty name, names with a ".." or "." part, an absolute path to nothing, a
  // space and a backslash.
  for (const char* ten : {"", "../x", "a/../b", "/nowhere/model", "a b", "a\\b", "./a"})
    EXPECT_THROW(tim_co_san(ten, mo_hinh), std::invalid_argument) << ten;
}

// ---- Preparing ----

TEST_F(TaiMoHinhTest, AllPresentMakesNoRequestAndWritesNoStatus) {
  tao_xong("small");
  tao_xong("tiny");
  TaiMoHinh tai = tao();
  const auto m = tai.chuan_bi({"small", "tiny"});
  EXPECT_EQ(m.at("small"), (mo_hinh / "small").string());
  EXPECT_EQ(m.at("tiny"), (mo_hinh / "tiny").string());
  // No repo is registered on the hub, so even a listing request would have been answered with 404.
  EXPECT_EQ(hub.server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(tt));
}

TEST_F(TaiMoHinhTest, FetchesWhatIsMissing) {
  const std::string bin = noi_dung(300000, 'a');  // more than one read
  // Listed files that the recogniser does not need are mixed in between the needed ones. Only
  // model.bin carries a digest, so the others must be accepted on their size alone.
  hub.them("Systran/faster-whisper-small",
           {{"config.json", "{\"a\": 1}"},
            {".gitattributes", "*.bin lfs"},
            {"model.bin", bin, std::nullopt, false, true},
            {"vocabulary.json", "[\"x\"]"},
            {"README.md", "# readme"}});
  tao_xong("tiny");
  TaiMoHinh tai = tao();
  const auto m = tai.chuan_bi({"small", "tiny"});
  EXPECT_EQ(m.at("small"), (mo_hinh / "small").string());
  EXPECT_EQ(m.at("tiny"), (mo_hinh / "tiny").string());
  EXPECT_EQ(read_file(mo_hinh / "small" / "model.bin"), bin);
  EXPECT_EQ(read_file(mo_hinh / "small" / "config.json"), "{\"a\": 1}");
  EXPECT_FALSE(fs::exists(mo_hinh / "small" / "README.md"));
  EXPECT_FALSE(fs::exists(mo_hinh / "small" / "model.bin.part"));

  const json::Json xong = json::read_file(mo_hinh / "small" / "xong.json");
  // This marker is what makes the next start treat the model as present.
  EXPECT_EQ(members(xong), (std::vector<std::string>{"kho", "luc"}));
  EXPECT_EQ(xong["kho"], "Systran/faster-whisper-small");
  EXPECT_TRUE(xong["luc"].is_number_float());

  const std::vector<std::string> hoi = hub.duong_da_hoi();
  // The listing comes first, then the wanted files in listing order. Nothing is asked about tiny,
  // and neither .gitattributes nor README.md is requested.
  EXPECT_EQ(hoi, (std::vector<std::string>{"/api/models/Systran/faster-whisper-small?blobs=true",
                                            "/Systran/faster-whisper-small/resolve/main/config.json",
                                            "/Systran/faster-whisper-small/resolve/main/model.bin",
                                            "/Systran/faster-whisper-small/resolve/main/vocabulary.json"}));
  for (const auto& r : hub.server.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "KiVo");
    EXPECT_EQ(r.header("Range"), std::nullopt);
  }
  const json::Json s = doc_tt();
  EXPECT_EQ(members(s), (std::vector<std::string>{"buoc", "da", "tong", "loi", "luc"}));
  EXPECT_EQ(s["buoc"], "xong");
  // The sum counts only what had to be fetched: 300000 for model.bin, 8 for config.json and 5 for
  // vocabulary.json. The skipped files and the model already present add nothing.
  EXPECT_EQ(s["da"], 300000 + 8 + 5);
  EXPECT_EQ(s["tong"], 300000 + 8 + 5);
  EXPECT_TRUE(s["loi"].is_null());

  // The next start finds everything and touches nothing.
  hub.server.clear_requests();
  fs::remove(tt);
  tai.chuan_bi({"small", "tiny"});
  EXPECT_EQ(hub.server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(tt));
}

TEST_F(TaiMoHinhTest, ResumesAPartFileWithRange) {
  const std::string bin = noi_dung(100000, 'b');
  hub.them("Systran/faster-whisper-a", {{"config.json", "{}"}, {"model.bin", bin, std::nullopt, false, true}});
  fs::create_directories(mo_hinh / "a");
  // This file is whole, but without xong.json the folder is still unfinished, so the listing is
  // asked for and each file is judged by itself.
  write_file_atomic(mo_hinh / "a" / "config.json", "{}");
  write_file_atomic(mo_hinh / "a" / "model.bin.part", bin.substr(0, 41943));
  json::Json dau_tien;
  hub.chen = [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
    // Read while the server handles the request, before any body byte is sent, so it shows the
    // progress the downloader starts from.
    if (r.path().ends_with("/model.bin")) dau_tien = doc_tt();
    return std::nullopt;
  };
  TaiMoHinh tai = tao();
  tai.chuan_bi({"a"});
  EXPECT_EQ(read_file(mo_hinh / "a" / "model.bin"), bin);
  EXPECT_EQ(dau_tien["buoc"], "tai");
  // Bytes already on disk count as progress from the start: 2 of config.json plus the 41943 in the
  // part file.
  EXPECT_EQ(dau_tien["da"], 2 + 41943);
  EXPECT_EQ(dau_tien["tong"], 2 + 100000);
  // The minutes estimate, phut, is there while downloading; the finished status checked in the
  // test above has no such member.
  EXPECT_EQ(members(dau_tien), (std::vector<std::string>{"buoc", "da", "tong", "loi", "phut", "luc"}));
  const std::vector<std::string> hoi = hub.duong_da_hoi();
  ASSERT_EQ(hoi.size(), 2u);  // the complete config.json is not fetched again
  EXPECT_EQ(hub.server.requests()[1].header("Range"), "bytes=41943-");
}

TEST_F(TaiMoHinhTest, AServerThatIgnoresTheRangeStartsTheFileAgain) {
  const std::string bin = noi_dung(5000, 'c');
  hub.them("Systran/faster-whisper-a", {{"model.bin", bin, std::nullopt, false, true}, {"config.json", "{}"}});
  hub.chen = [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
    // A plain 200 with the full body, whatever Range was asked for. Appending it to the part file
    // would give 5008 bytes with 8 wrong ones in front.
    if (r.path().ends_with("/model.bin")) return test::reply(200, bin);
    return std::nullopt;
  };
  fs::create_directories(mo_hinh / "a");
  write_file_atomic(mo_hinh / "a" / "model.bin.part", "garbage-");
  std::vector<long long> da_sau_khoi;
  // Wraps the real transfer to look inside it. bat_dau receives the HTTP status before the body,
  // and khoi receives each piece of the body.
  TaiMoHinh tai = tao({}, [&](const std::string& url, std::int64_t dau, const std::function<void(long)>& bat_dau,
                              const std::function<void(std::string_view)>& khoi) {
    if (!url.ends_with("/model.bin")) return _http_mo(url, dau, bat_dau, khoi);
    EXPECT_EQ(dau, 8);
    _http_mo(url, dau, bat_dau, [&](std::string_view k) {
      // The piece is passed on first, so the status read afterwards already includes it.
      khoi(k);
      da_sau_khoi.push_back(doc_tt()["da"].get<long long>());
    });
  });
  tai.chuan_bi({"a"});
  EXPECT_EQ(read_file(mo_hinh / "a" / "model.bin"), bin);
  // The 5000 bytes are expected as a single piece, so there is one reading to check.
  ASSERT_EQ(da_sau_khoi.size(), 1u);
  EXPECT_EQ(da_sau_khoi[0], 5000);  // the 8 old bytes no longer count
}

TEST_F(TaiMoHinhTest, FilesOfUnknownSizeAreTakenAtAnyLength) {
  hub.them("Systran/faster-whisper-a",
           {{"model.bin", "0123456789", std::nullopt, true}, {"vocabulary.txt", "abc", std::nullopt, true},
            {"config.json", "{}"}});
  fs::create_directories(mo_hinh / "a");
  write_file_atomic(mo_hinh / "a" / "model.bin.part", "0123");
  write_file_atomic(mo_hinh / "a" / "vocabulary.txt.part", "abc");  // whole already: the server answers 416
  TaiMoHinh tai = tao();
  tai.chuan_bi({"a"});
  EXPECT_EQ(read_file(mo_hinh / "a" / "model.bin"), "0123456789");
  EXPECT_EQ(read_file(mo_hinh / "a" / "vocabulary.txt"), "abc");
  // Request 0 is the listing. With no listed size, the downloader cannot tell whether a part file
  // is whole, so it asks for the rest from the part's end: offset 4 for "0123" and offset 3 for
  // the complete "abc".
  EXPECT_EQ(hub.server.requests()[1].header("Range"), "bytes=4-");
  EXPECT_EQ(hub.server.requests()[2].header("Range"), "bytes=3-");
}

TEST_F(TaiMoHinhTest, NotEnoughSpaceBeforeStarting) {
  hub.them("Systran/faster-whisper-big", {{"model.bin", "", 2000000000LL}, {"config.json", "{}"}});
  // 2.1 billion bytes would hold the 2 billion listed, yet the download is refused: the space
  // asked for includes a reserve, which brings it to 2.3 GB.
  TaiMoHinh tai = tao([](const fs::path&) { return std::int64_t(2100000000); });
  const LoiTai e = bat_loi([&] { tai.chuan_bi({"big"}); });
  EXPECT_EQ(e.loai, "o_dia");
  EXPECT_EQ(e.can_gb, 2.3);
  json::Json s = doc_tt();
  // luc holds the time of writing, so it is set to a fixed value to let the whole line be
  // compared. Assigning to an existing key leaves its place unchanged.
  s["luc"] = 1.5;
  // da and tong are 0 because the refusal comes before any transfer has begun.
  EXPECT_EQ(json::dump(s, json::one_line_ascii),
            R"({"buoc": "loi", "da": 0, "tong": 0, "loi": "o_dia", "can_gb": 2.3, "luc": 1.5})");
  EXPECT_EQ(hub.server.request_count(), 1u);  // only the list
  ASSERT_EQ(nhat_ky.size(), 1u);
  EXPECT_EQ(nhat_ky[0].rfind("Tải mô hình lỗi (o_dia): ", 0), 0u) << nhat_ky[0];

  // Little to fetch still asks for at least 1 GB.
  hub.them("Systran/faster-whisper-big", {{"model.bin", "", 10}, {"config.json", "{}"}});
  TaiMoHinh chat = tao([](const fs::path&) { return std::int64_t(1000); });
  EXPECT_EQ(bat_loi([&] { chat.chuan_bi({"big"}); }).can_gb, 1.0);
}

TEST_F(TaiMoHinhTest, MinutesEstimate) {
  // 1,500,000,000 bytes in 10 minutes is a pace of 150 million bytes a minute. At that pace
  // 100,000,000 bytes take two thirds of a minute, which has to show as 1 and not 0.
  for (const auto& [tong, phut] : std::vector<std::pair<long long, int>>{{1500000000LL, 10}, {100000000LL, 1}}) {
    hub.them("Systran/faster-whisper-a", {{"model.bin", "", tong}, {"config.json", "", 0LL}});
    json::Json dang_tai;
    hub.chen = [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
      if (!r.path().ends_with("/model.bin")) return std::nullopt;
      // The estimate is caught from the status file at the moment model.bin is requested; the 503
      // then ends the download, so the large listed size never has to be served.
      dang_tai = doc_tt();
      return test::reply(503);
    };
    TaiMoHinh tai = tao();
    const LoiTai e = bat_loi([&] { tai.chuan_bi({"a"}); });
    EXPECT_EQ(e.loai, "mang");
    EXPECT_EQ(e.can_gb, std::nullopt);
    EXPECT_EQ(dang_tai["phut"], phut);
    const json::Json s = doc_tt();
    // A failed status carries can_gb where a running one carries phut. It is null here because the
    // failure has nothing to do with space.
    EXPECT_EQ(members(s), (std::vector<std::string>{"buoc", "da", "tong", "loi", "can_gb", "luc"}));
    // Unlike a refusal for lack of space, a failure during the transfer keeps the total already
    // worked out.
    EXPECT_EQ(s["tong"], tong);
    EXPECT_TRUE(s["can_gb"].is_null());
  }
}

TEST_F(TaiMoHinhTest, DiskFullWhileWriting) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no always-full device (/dev/full) to stand for a full disk";
#endif
  hub.them("Systran/faster-whisper-a", {{"model.bin", noi_dung(4000, 'd')}, {"config.json", "{}"}});
  fs::create_directories(mo_hinh / "a");
  // Writes to /dev/full fail with "no space left", while tao reports plenty of room. The check
  // before the start therefore passes, and the error comes from the write itself.
  fs::create_symlink("/dev/full", mo_hinh / "a" / "model.bin.part");
  TaiMoHinh tai = tao();
  const LoiTai e = bat_loi([&] { tai.chuan_bi({"a"}); });
  EXPECT_EQ(e.loai, "o_dia");
  EXPECT_EQ(e.can_gb, 0.1);  // what is left to fetch, plus 0.1 GB
  EXPECT_EQ(doc_tt()["loi"], "o_dia");
  EXPECT_FALSE(fs::exists(mo_hinh / "a" / "xong.json"));
}

TEST_F(TaiMoHinhTest, BrokenServersGiveNetworkErrors) {
  const std::string bin = noi_dung(3000, 'e');
  // Each case spoils one thing, in the hub's replies or in the listing, and has to end as a "mang"
  // error with a failed status and no finished model.
  struct Case {
    const char* ten;
    std::function<std::optional<test::HttpReply>(const test::HttpRequest&)> chen;
    std::vector<FileGia> files;
    const char* chi_tiet;  // part of the error text
    // Left empty, the part file is not checked. It stays after a short body, since its bytes can
    // be continued, and goes after too many bytes or a wrong digest, since continuing it could not
    // give the right file.
    std::optional<bool> phan_con = std::nullopt;  // whether the part file stays to be resumed
  } cases[] = {
      {"garbage list", [](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         // JSON that stops in the middle, so the parser's own message, with its line number, must
         // reach the error text.
         if (r.path().rfind("/api/", 0) == 0) return test::reply(200, "{\"siblings\": [");
         return std::nullopt;
       }, {{"model.bin", bin}}, "line 1"},
      {"list without the model", {}, {{"config.json", "{}"}, {"vocabulary.json", "[]"}}, "has no model.bin"},
      {"list without siblings", [](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         // Valid JSON of the wrong shape, which gets past the parser and must be caught when
         // siblings is looked up.
         if (r.path().rfind("/api/", 0) == 0) return test::reply(200, "[1, 2]");
         return std::nullopt;
       }, {{"model.bin", bin}}, "siblings"},
      {"redirect loop", [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         // The reply sends the client back to the same address, so the download ends only if the
         // number of redirects followed is limited.
         if (r.path().ends_with("/model.bin")) return test::redirect(302, r.target);
         return std::nullopt;
       }, {{"model.bin", bin}}, ""},
      {"short file", [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         // A well-formed reply of 1000 bytes where 3000 are listed: HTTP sees no error, so the
         // listed size has to reveal the gap.
         if (r.path().ends_with("/model.bin")) return test::reply(200, bin.substr(0, 1000));
         return std::nullopt;
       }, {{"model.bin", bin}}, "file thiếu", true},
      {"connection cut", [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         if (!r.path().ends_with("/model.bin")) return std::nullopt;
         test::HttpReply rep = test::reply(200, bin);
         // Here the connection drops after 1000 bytes, so the transfer itself fails, unlike in the
         // short file case.
         rep.cut_after = 1000;
         return rep;
       }, {{"model.bin", bin}}, ""},
      {"longer than listed", {}, {{"model.bin", bin, 2000LL}}, "more than the listed", false},
      {"digest mismatch", {}, {{"model.bin", bin, std::nullopt, false, false, std::string(64, 'a')}}, "SHA-256",
       false},
      {"bad digest", {}, {{"model.bin", bin, std::nullopt, false, false, "xyz"}}, "digest"},
      {"bad size", {}, {{"model.bin", bin, -5LL}}, "size"},
      {"not found", [](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
         if (r.path().ends_with("/model.bin")) return test::reply(404);
         return std::nullopt;
       }, {{"model.bin", bin}}, "404"},
  };
  for (const Case& c : cases) {
    // Without this, a part file left by one case would be resumed by the next and change what it
    // requests.
    fs::remove_all(mo_hinh);
    std::vector<FileGia> files = c.files;
    // Gives those cases a listing that is otherwise complete, so that the planted fault is what
    // fails. The case whose list lacks model.bin starts with config.json and is left as written.
    if (files[0].ten == "model.bin") files.emplace_back("config.json", "{}");
    hub.them("Systran/faster-whisper-a", files);
    hub.chen = c.chen;
    TaiMoHinh tai = tao();
    const LoiTai e = bat_loi([&] { tai.chuan_bi({"a"}); });
    EXPECT_EQ(e.loai, "mang") << c.ten;
    EXPECT_NE(std::string(e.what()).find(c.chi_tiet), std::string::npos) << c.ten << ": " << e.what();
    EXPECT_EQ(doc_tt()["buoc"], "loi") << c.ten;
    EXPECT_FALSE(fs::exists(mo_hinh / "a" / "model.bin")) << c.ten;
    EXPECT_FALSE(fs::exists(mo_hinh / "a" / "xong.json")) << c.ten;
    if (c.phan_con) {
      EXPECT_EQ(fs::exists(mo_hinh / "a" / "model.bin.part"), *c.phan_con) << c.ten;
    }
  }
}

TEST_F(TaiMoHinhTest, AHostileListingCannotWriteOutsideTheModelFolder) {
  // Names that hold a separator of either kind or ".." are passed over, even the harmless-looking
  // "vocabulary..json". They do not stop the download: the two plain names are still fetched.
  hub.them("Systran/faster-whisper-a", {{"../../../evil.json", "x"},
                                        {"sub/config.json", "x"},
                                        {"..\\vocabulary.json", "x"},
                                        {"..", "x"},
                                        {"vocabulary..json", "x"},
                                        {"config.json", "{}"},
                                        {"model.bin", "m"}});
  TaiMoHinh tai = tao();
  tai.chuan_bi({"a"});
  std::vector<std::string> co;
  // Walks the whole temporary root and not just the model folder, so a file written anywhere in it
  // would show up. The lock file mo-hinh.khoa lies beside the models folder and remains after the
  // run.
  for (const auto& e : fs::recursive_directory_iterator(tm.root))
    if (e.is_regular_file()) co.push_back(fs::relative(e.path(), tm.root).generic_string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(co.begin(), co.end());
  EXPECT_EQ(co, (std::vector<std::string>{"nha/data/trang-thai.json", "nha/mo-hinh.khoa", "nha/mo-hinh/a/config.json",
                                          "nha/mo-hinh/a/model.bin", "nha/mo-hinh/a/xong.json"}));
}

// A listing that names our own resume file, or a name an address must escape: the resume
// file is never taken from the listing, and the name travels escaped.
TEST_F(TaiMoHinhTest, ListedNamesAreEscapedAndNeverOurPartFiles) {
  // Listed ahead of vocabulary.json: if it were fetched, its bytes would be lying ready as that
  // file's part and be taken for the start of it.
  hub.them("Systran/faster-whisper-a", {{"vocabulary.json.part", "[\"x\""},
                                        {"vocabulary.json", "[\"a\"]"},
                                        {"vocabulary.a b#1%.txt", "a b"},
                                        {"config.json", "{}"},
                                        {"model.bin", "m"}});
  TaiMoHinh tai = tao();
  tai.chuan_bi({"a"});
  EXPECT_EQ(read_file(mo_hinh / "a" / "vocabulary.json"), "[\"a\"]");
  EXPECT_EQ(read_file(mo_hinh / "a" / "vocabulary.a b#1%.txt"), "a b");
  EXPECT_FALSE(fs::exists(mo_hinh / "a" / "vocabulary.json.part"));
  const std::vector<std::string> hoi = hub.duong_da_hoi();
  // The space, '#' and '%' travel as %20, %23 and %25. Unescaped, '#' would start a fragment and
  // cut the name short.
  EXPECT_NE(std::find(hoi.begin(), hoi.end(), "/Systran/faster-whisper-a/resolve/main/vocabulary.a%20b%231%25.txt"),
            hoi.end());
  for (const auto& r : hub.server.requests()) {
    EXPECT_EQ(r.target.find(".part"), std::string::npos) << r.target;
    // A Range header would mean that some file had been continued from a part, and here there must
    // be none.
    EXPECT_FALSE(r.header("Range").has_value()) << r.target;
  }
}

// Neither the listing nor a file without a listed size or digest can grow without end,
// and sizes no disk holds ask for more space than there is instead of wrapping around.
TEST_F(TaiMoHinhTest, HostileSizesAndEndlessBodiesAreCut) {
  // A file body without end, its size listed as null.
  hub.them("Systran/faster-whisper-a",
           {{"config.json", "{}"}, {"tokenizer.json", "", std::nullopt, true}, {"model.bin", "m"}});
  std::int64_t gui = 0;
  TaiMoHinh vo_tan = tao({}, [&](const std::string& url, std::int64_t dau, const std::function<void(long)>& bat_dau,
                                 const std::function<void(std::string_view)>& khoi) {
    if (!url.ends_with("/tokenizer.json")) return _http_mo(url, dau, bat_dau, khoi);
    bat_dau(200);
    const std::string manh(KHOI, '{');
    // The loop has no exit of its own; it ends when khoi throws at the limit.
    for (;;) {
      khoi(manh);
      // Counted after khoi returns, so the refused piece is left out. The exact match with
      // TOI_DA_FILE_KHAC below holds because whole pieces of KHOI bytes fill the limit exactly;
      // another KHOI could break it.
      gui += std::int64_t(manh.size());
    }
  });
  LoiTai e = bat_loi([&] { vo_tan.chuan_bi({"a"}); });
  EXPECT_EQ(e.loai, "mang");
  EXPECT_NE(std::string(e.what()).find("tokenizer.json: the server sends more than the largest 33554432 bytes"),
            std::string::npos)
      << e.what();
  EXPECT_EQ(gui, TOI_DA_FILE_KHAC);
  // The part file goes too, so the next start does not resume from an oversized piece.
  for (const char* f : {"tokenizer.json", "tokenizer.json.part", "xong.json"}) EXPECT_FALSE(fs::exists(mo_hinh / "a" / f)) << f;

  // A listing without end.
  hub.chen = [](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
    // The opening 14 characters push the body past the limit, and it is never closed. The error
    // must be about length, so the cut has to come before the parser sees the text.
    if (r.path().rfind("/api/", 0) == 0) return test::reply(200, "{\"siblings\": [" + std::string(TOI_DA_DANH_SACH, ' '));
    return std::nullopt;
  };
  TaiMoHinh tai = tao();
  e = bat_loi([&] { tai.chuan_bi({"b"}); });
  EXPECT_EQ(e.loai, "mang");
  EXPECT_NE(std::string(e.what()).find("is longer than 16777216 bytes"), std::string::npos) << e.what();
  // The hook answers every listing, so it has to go before the next repo's own listing can be
  // served.
  hub.chen = {};

  // Three sizes of 2^62 bytes.
  const long long lon = 1LL << 62;
  hub.them("Systran/faster-whisper-c",
           {{"config.json", "{}", lon}, {"vocabulary.json", "[]", lon}, {"model.bin", "m", lon}});
  hub.server.clear_requests();
  e = bat_loi([&] { tai.chuan_bi({"c"}); });
  EXPECT_EQ(e.loai, "o_dia") << e.what();
  // The largest signed 64-bit count is about 9.22e18 bytes, or 9.22e9 GB, so the amount asked for
  // has to be near that ceiling.
  EXPECT_GT(e.can_gb.value_or(0), 9e9);
  EXPECT_EQ(hub.server.request_count(), 1u);  // the listing: no file was asked for
}

TEST_F(TaiMoHinhTest, TwoPreparersAtOnceFetchEachFileOnce) {
  hub.them("Systran/faster-whisper-a", {{"model.bin", noi_dung(20000, 'f')}, {"config.json", "{}"}});
  hub.chen = [](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
    // The slow listing keeps the first downloader busy long enough for the second to start while
    // nothing is finished yet.
    if (r.path().rfind("/api/", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return std::nullopt;
  };
  // Two separate objects with no members in common, so what keeps them apart has to work through
  // the shared models folder.
  TaiMoHinh mot = tao(), hai = tao();
  auto a = std::async(std::launch::async, [&] { return mot.chuan_bi({"a"}); });
  auto b = std::async(std::launch::async, [&] { return hai.chuan_bi({"a"}); });
  EXPECT_EQ(a.get(), b.get());
  // One listing and two files: the second downloader waits and then finds the model complete,
  // without asking for the listing again.
  EXPECT_EQ(hub.server.request_count(), 3u);
}

TEST_F(TaiMoHinhTest, BadNamesAreRefusedBeforeAnyRequest) {
  TaiMoHinh tai = tao();
  EXPECT_THROW(tai.chuan_bi({"../../etc"}), std::invalid_argument);
  EXPECT_EQ(hub.server.request_count(), 0u);
}

// ---- Status file and retry flag ----

TEST_F(TaiMoHinhTest, StatusFileBytes) {
  TaiMoHinh tai = tao();
  tai.ghi({{"buoc", "tai"}, {"da", 1}, {"tong", 2}, {"loi", nullptr}, {"phut", 3}, {"luc", 1.5}});
  EXPECT_EQ(read_file(tt), R"({"buoc": "tai", "da": 1, "tong": 2, "loi": null, "phut": 3, "luc": 1.5})");
  tai.ghi({{"buoc", "xong"}, {"da", 2}, {"tong", 2}, {"loi", nullptr}, {"luc", 2.25}});
  EXPECT_EQ(read_file(tt), R"({"buoc": "xong", "da": 2, "tong": 2, "loi": null, "luc": 2.25})");
  tai.ghi({{"buoc", "loi"}, {"da", 0}, {"tong", 0}, {"loi", "ổ"}, {"can_gb", nullptr}});
  const std::string s = read_file(tt);
  EXPECT_EQ(s.rfind(R"({"buoc": "loi", "da": 0, "tong": 0, "loi": "\u1ed5", "can_gb": null, "luc": )", 0), 0u) << s;
  EXPECT_FALSE(fs::exists(tt.string() + ".tmp"));

  // A status that cannot be written is skipped quietly.
  TaiMoHinh lac(mo_hinh, tm.root / "khong-co" / "trang-thai.json", tl);
  EXPECT_NO_THROW(lac.ghi({{"buoc", "tai"}}));
}

TEST_F(TaiMoHinhTest, RetryFlag) {
  TaiMoHinh tai = tao();
  int hoi = 0;
  // The flag is the file's existence; it needs no content.
  write_file_atomic(tl, "");
  EXPECT_TRUE(tai.cho_thu_lai([&] { return ++hoi, false; }));
  EXPECT_EQ(hoi, 0);  // the flag ended the wait before anything else
  // The flag is used up by the wait it ends, so one press gives one retry.
  EXPECT_FALSE(fs::exists(tl));
  // With no flag there, the callable is asked, and its true ends the wait with false, meaning do
  // not try again.
  EXPECT_FALSE(tai.cho_thu_lai([&] { return ++hoi, true; }));
  EXPECT_EQ(hoi, 1);
  const auto bat_dau = std::chrono::steady_clock::now();
  // With neither flag nor callable the full time passes, and the answer is true: try again anyway.
  EXPECT_TRUE(tai.cho_thu_lai({}, std::chrono::milliseconds(600)));
  EXPECT_GE(std::chrono::steady_clock::now() - bat_dau, std::chrono::milliseconds(600));
}

TEST_F(TaiMoHinhTest, NoticeBeforeTheRecogniserExists) {
  ngon_ngu::dat("en");
  EXPECT_EQ(_chu_dang_chuan_bi(tt), ngon_ngu::t("toast.starting"));
  // 499 of 1000 is 49.9 percent and has to show as 49: the share is cut, not rounded.
  write_file_atomic(tt, R"({"buoc": "tai", "da": 499, "tong": 1000, "loi": null, "phut": 1, "luc": 1.0})");
  EXPECT_EQ(_chu_dang_chuan_bi(tt), ngon_ngu::t("toast.getting_ready", {{"p", "49"}}));
  // A total of 0 gives no percentage to show, so the plain starting text is used.
  write_file_atomic(tt, R"({"buoc": "tai", "da": 0, "tong": 0})");
  EXPECT_EQ(_chu_dang_chuan_bi(tt), ngon_ngu::t("toast.starting"));
  write_file_atomic(tt, R"({"buoc": "loi", "da": 0, "tong": 0, "loi": "mang", "can_gb": null})");
  EXPECT_EQ(_chu_dang_chuan_bi(tt), ngon_ngu::t("toast.dl_failed"));
  // The closing brace is missing. A status that cannot be parsed gives the starting text, as a
  // missing file does.
  write_file_atomic(tt, R"({"buoc": "xong")");
  EXPECT_EQ(_chu_dang_chuan_bi(tt), ngon_ngu::t("toast.starting"));
}

// ---- The listener's loading thread ----

struct DongCoIm : bo_nghe::DongCo {
  // Stands for a loaded model that hears nothing: its transcripts and guesses are empty.
  struct MoHinhIm : bo_nghe::MoHinh {
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(std::span<const float>,
                                                                            const engine::TranscribeOptions&) override {
      return {};
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {}; }
    int so_luong() const override { return 1; }
  };
  // No graphics card, so the recogniser is built on the CPU with the mo_hinh_cpu model.
  int so_cuda() override { return 0; }
  // The folder name is ignored, so the one-byte model.bin files served by the hub are good enough
  // to load.
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions&) override {
    return std::make_shared<MoHinhIm>();
  }
};

TEST_F(TaiMoHinhTest, LoadingThreadRetriesUntilTheModelsArrive) {
  ngon_ngu::dat("en");
  // Written just now, so the mined keywords count as fresh and the first load must not mine them
  // again.
  tm.nha_co("tu-khoa-tu-dong.txt", "");
  hub.them("Systran/faster-whisper-base", {{"model.bin", "m"}, {"config.json", "{}"}});
  hub.them("Systran/faster-whisper-tiny", {{"model.bin", "t"}, {"config.json", "{}"}});
  int lan = 0;
  hub.chen = [&](const test::HttpRequest& r) -> std::optional<test::HttpReply> {
    // Only the first listing request fails; the counter lets later ones through to the normal
    // reply.
    if (r.path().rfind("/api/", 0) == 0 && lan++ == 0) return test::reply(500);
    return std::nullopt;
  };
  write_file_atomic(tl, "");  // the user pressed retry: no minute's wait
  std::vector<std::string> log_dong;
  // The observer writes to a local vector, so it has to be removed by its id before the vector
  // goes away.
  const int id = log::add_observer(log::Level::info, [&](log::Level l, const std::string& m, const std::string&) {
    log_dong.push_back(std::string(log::level_name(l)) + " " + m);
  });
  DongCoIm dc;
  test::FakeMainLoop loop;
  test::FakeNotifier shown;
  int quet = 0, ngu = 0, lan_dung = 0;
  ViecNap viec(loop, shown);
  viec.ch = [] { return json::parse(R"({"mo_hinh_cpu": "base", "ngon_ngu_noi": ["vi"]})", "test"); };
  viec.quet_tu_khoa = [&] { ++quet; };
  viec.ten_phim = [] { return "Ctrl+Win"; };
  // Checks the length of the pause and returns at once, so the test does not really wait 30
  // seconds.
  viec.ngu = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(30));
    ++ngu;
  };
  viec.dung = [&](const json::Json& ch, bo_nghe::ChuanBi c) {
    // The first call fails before c is passed on, which costs one 30-second pause. The failed
    // download is a separate path: it logs loi-tai and waits for the retry flag instead, so ngu is
    // called once in all.
    if (lan_dung++ == 0) throw std::runtime_error("engine broke");
    return std::make_unique<bo_nghe::BoNghe>(ch, std::move(c), dc);
  };
  TaiMoHinh tai = tao();
  const auto bo = _nap_mo_hinh(viec, tai);
  log::remove_observer(id);

  ASSERT_TRUE(bo);
  EXPECT_EQ(quet, 0);  // the mined keywords are fresh
  EXPECT_EQ(ngu, 1);
  EXPECT_EQ(shown.tray_refreshes(), 1);
  auto co = [&](const std::string& s) {
    return std::any_of(log_dong.begin(), log_dong.end(), [&](const std::string& d) { return d == s; });
  };
  EXPECT_TRUE(co("ERROR Nạp mô hình lỗi, thử lại sau 30 giây"));
  EXPECT_TRUE(co("WARNING [trang-thai] loi-tai mang"));
  EXPECT_TRUE(co("INFO Thử tải lại mô hình"));
  EXPECT_TRUE(co("INFO [trang-thai] san-sang"));
  EXPECT_FALSE(fs::exists(tl));
  // Notices are posted to the main loop, so they appear in shown only after it has been drained.
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(shown.notices(), (std::vector<std::pair<std::string, double>>{
                                 {ngon_ngu::t("toast.dl_ready", {{"keys", "Ctrl+Win"}}), 4.0}}));

  // Everything present now: the plain ready notice, and stale mined keywords are mined.
  fs::last_write_time(tm.nha / "tu-khoa-tu-dong.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
  // Uses the same viec again, whose first-call failures are already spent. A keyword file 25 hours
  // old is too old, so quet goes up to 1.
  _nap_mo_hinh(viec, tai);
  EXPECT_EQ(quet, 1);
  ASSERT_TRUE(loop.drain());
  ASSERT_EQ(shown.notices().size(), 2u);
  EXPECT_EQ(shown.notices()[1], (std::pair<std::string, double>{ngon_ngu::t("toast.ready"), 2.5}));
}

// A card whose libraries are missing: the recogniser runs on the CPU and says why.
struct DongCoThieuCublas : DongCoIm {
  int so_cuda() override { return 1; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string& ten, const engine::LoadOptions& o) override {
    // Loading on the card fails with a message that names the missing library; on another device
    // it goes through to the silent engine, which makes the fall back to the CPU succeed.
    if (o.device == "cuda") throw engine::Error("Library libcublas.so.12 is not found or cannot be loaded");
    return DongCoIm::nap(ten, o);
  }
};

TEST_F(TaiMoHinhTest, LoadingThreadOffersTheGpuPackWhenLibrariesAreMissing) {
  ngon_ngu::dat("en");
  // All the models asked for are present, so the outcome depends on the engine and not on a
  // download.
  tao_xong("base");
  tao_xong("tiny");
  tao_xong("large-v3");
  DongCoThieuCublas dc;
  test::FakeMainLoop loop;
  test::FakeNotifier shown;
  int hien = 0;
  ViecNap viec(loop, shown);
  viec.ch = [] { return json::parse(R"({"mo_hinh": "large-v3", "mo_hinh_cpu": "base"})", "test"); };
  viec.hien_tang_toc = [&] { ++hien; };
  viec.dung = [&](const json::Json& ch, bo_nghe::ChuanBi c) {
    return std::make_unique<bo_nghe::BoNghe>(ch, std::move(c), dc);
  };
  TaiMoHinh tai = tao();
  const auto bo = _nap_mo_hinh(viec, tai);
  EXPECT_TRUE(bo->co_nvidia_thieu_thu_vien());
  EXPECT_EQ(bo->thiet_bi(), "CPU");
  EXPECT_EQ(hien, 1);
  EXPECT_EQ(shown.tray_refreshes(), 1);
  // The offer follows the ready notice three and a half seconds later.
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(shown.notices(), (std::vector<std::pair<std::string, double>>{{ngon_ngu::t("toast.ready"), 2.5}}));
  // Stops one millisecond short of the delay, so that the next single step proves the limit is
  // exactly 3500.
  loop.advance(std::chrono::milliseconds(3499));
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(shown.notices().size(), 1u);
  loop.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(loop.drain());
  ASSERT_EQ(shown.notices().size(), 2u);
  EXPECT_EQ(shown.notices()[1], (std::pair<std::string, double>{ngon_ngu::t("toast.nvidia"), 6.0}));

  // With the pack installed there is nothing to offer.
  fs::create_directories(tm.goc / "cuda");
#ifdef _WIN32
  write_file_atomic(tm.goc / "cuda" / "cublas64_12.dll", "");
#else
  // An empty file with the right name is enough to count as installed. The engine still fails to
  // load on the card, so the missing offer is due to this file alone.
  write_file_atomic(tm.goc / "cuda" / "libcublas.so.12", "");
#endif
  _nap_mo_hinh(viec, tai);
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(hien, 1);
  // Nothing may be left waiting on the loop, or the offer would still appear later.
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(shown.notices().size(), 3u);  // the ready notice alone
  EXPECT_EQ(shown.tray_refreshes(), 2);
}

TEST_F(TaiMoHinhTest, AModelFolderThatCannotBeMadeFailsAsADownloadError) {
  hub.them("Systran/faster-whisper-a", {{"model.bin", "m"}, {"config.json", "{}"}});
  fs::create_directories(mo_hinh);
  // A regular file holds the place, so the folder cannot be created. The cause is local, yet it
  // has to arrive as a LoiTai with a written status, so callers can treat it like any other failed
  // download.
  write_file_atomic(mo_hinh / "a", "a file where the model's folder belongs");
  TaiMoHinh tai = tao();
  const LoiTai e = bat_loi([&] { tai.chuan_bi({"a"}); });
  EXPECT_EQ(e.loai, "mang");
  EXPECT_EQ(doc_tt()["buoc"], "loi");

  // The same when the model folder itself cannot be made.
  fs::remove_all(mo_hinh);
  // Removes the status of the first failure, so the "loi" read at the end must come from the
  // second.
  fs::remove(tt);
  write_file_atomic(mo_hinh, "a file where the models' folder belongs");
  EXPECT_EQ(bat_loi([&] { tai.chuan_bi({"a"}); }).loai, "mang");
  EXPECT_EQ(doc_tt()["buoc"], "loi");
}

}  // namespace
}  // namespace kivo::tai_mo_hinh
