// Model preparation: the speech models are fetched from the model hub the first time they
// are needed and kept in the user folder's "mo-hinh", one folder per model name.
//
// The preparer downloads missing files with resumable transfers (".part" files continued
// with a Range request), checks the free space first, verifies each file against the
// digest the listing gives, and reports progress and failure in a small status file that
// the settings window (another process) reads:
//   trang-thai.json   one JSON object, one line, ASCII escapes, replaced by rename:
//     {"buoc": "tai", "da": .., "tong": .., "loi": null, "phut": .., "luc": ..}
//     {"buoc": "xong", "da": .., "tong": .., "loi": null, "luc": ..}
//     {"buoc": "loi", "da": .., "tong": .., "loi": "mang"|"o_dia", "can_gb": ..|null, "luc": ..}
//   thu-tai-lai       its presence asks a waiting preparer to retry at once
//   <model>/xong.json {"kho": <repository>, "luc": <unix time>}: the model is complete
// A file lock beside the model folder ("mo-hinh.khoa") keeps two preparers (the listener
// and a file transcription run, say) from fetching into the same folder at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "controller/main_loop.hpp"
#include "recognition/bo_nghe.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::tai_mo_hinh {

namespace fs = std::filesystem;
using Json = json::Json;

inline constexpr int DUNG_YEN_GIAY = 30;        // time-out of every network operation
inline constexpr std::size_t KHOI = 262144;     // bytes of one read
// The longest file list read: a model repository's is a few kilobytes.
inline constexpr std::size_t TOI_DA_DANH_SACH = std::size_t(16) << 20;
// What a file listed without a size may grow to before the server counts as broken:
// model.bin up to 10 GB (the largest published, a large model in float32, is about
// 6 GB), every other file 32 MiB (a tokenizer.json is about 2.5 MB).
inline constexpr std::int64_t TOI_DA_MODEL_BIN = 10'000'000'000;
inline constexpr std::int64_t TOI_DA_FILE_KHAC = std::int64_t(32) << 20;
inline constexpr std::string_view THU_MUC_MO_HINH = "mo-hinh";
inline constexpr std::string_view F_TRANG_THAI = "trang-thai.json";
inline constexpr std::string_view F_THU_LAI = "thu-tai-lai";
inline constexpr std::string_view F_XONG = "xong.json";
// The files a model needs, as shell patterns over the repository's file names.
inline constexpr std::array<std::string_view, 5> FILE_CAN = {
    "config.json", "preprocessor_config.json", "model.bin", "tokenizer.json", "vocabulary.*"};

// A download failed: `loai` is "mang" (network) or "o_dia" (disk), `can_gb` the space
// needed in GB for "o_dia".
struct LoiTai : std::runtime_error {
  LoiTai(std::string loai, std::optional<double> can_gb, const std::string& nguyen_nhan)
      : std::runtime_error(loai + ": " + nguyen_nhan), loai(std::move(loai)), can_gb(can_gb) {}
  std::string loai;
  std::optional<double> can_gb;
};

// The engine's standard model names and their repositories.
struct TenChuan {
  std::string_view ten;
  std::string_view kho;
};
extern const std::array<TenChuan, 19> MO_HINH_CHUAN;
// The repository of a model name: a name with "/" is one already, a standard name maps
// through the table, any other maps to "Systran/faster-whisper-<name>".
std::string ten_kho(std::string_view ten);

// Whether a folder holds a model's files (config.json and model.bin).
bool co_file_mo_hinh(const fs::path& thu_muc);
// The folder in the engine's hub cache (HF_HUB_CACHE, else HF_HOME/hub, else
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub) where an earlier version
// left repository `kho`, when it holds the model.
std::optional<fs::path> kho_cache(std::string_view kho);
// Where model `ten` is complete on the machine: its folder under `thu_muc_mo_hinh` with
// the marker, else an existing folder path given as the name that holds model files,
// else the hub cache. Throws std::invalid_argument for a name that is no model name.
std::optional<fs::path> tim_co_san(std::string_view ten, const fs::path& thu_muc_mo_hinh);

// Opens a download from byte `dau` (a Range request when above 0): `bat_dau(status)`
// once, then the body in pieces of at most KHOI bytes. Throws on network failures and on
// HTTP error statuses.
using HttpMo = std::function<void(const std::string& url, std::int64_t dau, const std::function<void(long)>& bat_dau,
                                  const std::function<void(std::string_view)>& khoi)>;
void _http_mo(const std::string& url, std::int64_t dau, const std::function<void(long)>& bat_dau,
              const std::function<void(std::string_view)>& khoi);
// Free bytes on the drive of a folder.
using ChoTrong = std::function<std::int64_t(const fs::path&)>;
std::int64_t cho_trong_that(const fs::path& thu_muc);
// Where the preparer's warnings go; empty: nowhere.
using NhatKy = std::function<void(log::Level, const std::string&)>;
NhatKy nhat_ky_chung();  // the process's event log

class TaiMoHinh {
 public:
  TaiMoHinh(fs::path thu_muc_mo_hinh, fs::path f_trang_thai, fs::path f_thu_lai, HttpMo http_mo = {},
            ChoTrong cho_trong = {}, NhatKy log = {},
            std::string dia_chi = std::string(noi_luu::DIA_CHI_HUGGING_FACE_MAC_DINH));

  std::optional<fs::path> co_san(std::string_view ten) const;
  // Each name -> its folder, fetching what is missing; throws LoiTai after writing the
  // "loi" status.
  std::map<std::string, std::string> chuan_bi(const std::vector<std::string>& ten_ds);
  // Writes the status file from these members, adding "luc" when not given; a failure
  // to write is ignored.
  void ghi(Json members) const;
  // Waits for the retry flag (true, the flag deleted) or for `toi_da` (true); false as
  // soon as `dung` says so. Looks twice a second.
  bool cho_thu_lai(const std::function<bool()>& dung = {},
                   std::chrono::milliseconds toi_da = std::chrono::seconds(60)) const;

  const fs::path& thu_muc_mo_hinh() const { return thu_muc_mo_hinh_; }

 private:
  struct FileKho {
    std::string ten;
    std::int64_t size = 0;
    std::string sha256;  // lower-case hex, empty when the listing gives none
  };
  struct CanTai {
    std::string ten;
    std::string kho;
    fs::path thu_muc;
    std::vector<FileKho> files;
  };
  std::vector<FileKho> danh_sach(const std::string& kho) const;
  void _tai_file(const CanTai& mo_hinh, const FileKho& file);
  [[noreturn]] void _bao_loi(const std::string& loai, const std::string& nguyen_nhan,
                             std::optional<double> can_gb) const;
  // A failure to write into the model folder: "o_dia" for a full disk (what is left to
  // fetch plus 0.1 GB), else "mang".
  [[noreturn]] void _bao_loi_ghi(int ma_loi, const std::string& nguyen_nhan) const;
  void ghi_dang_tai() const;

  fs::path thu_muc_mo_hinh_;
  fs::path f_trang_thai_;
  fs::path f_thu_lai_;
  HttpMo http_mo_;
  ChoTrong cho_trong_;
  NhatKy log_;
  std::string dia_chi_;
  // The running figures of one preparation.
  std::int64_t da_ = 0;
  std::int64_t tong_ = 0;
  std::int64_t phut_ = 1;
};

// The preparer of the user's own folders: NHA/mo-hinh, DATA/trang-thai.json,
// DATA/thu-tai-lai, the event log, the hub address of the settings.
TaiMoHinh tai_mo_hinh_nguoi_dung(const Json& ch);

// The notice for a take refused before the recogniser exists, from the status file.
std::string _chu_dang_chuan_bi(const fs::path& f_trang_thai);

// The listener's side of its model-loading thread. Every member is called on the loading
// thread; the ready notices are posted to the main loop, the tray refreshed from here.
struct ViecNap {
  ViecNap(ki_vo::MainLoop& main_loop, ki_vo::Notifier& notifier) : main_loop(main_loop), notifier(notifier) {}

  ki_vo::MainLoop& main_loop;
  ki_vo::Notifier& notifier;
  std::function<Json()> ch;               // the settings in use
  std::function<void()> quet_tu_khoa;     // the keyword miner; may throw
  std::function<std::string()> ten_phim;  // the talk hotkey's display name
  // Offers the GPU pack in the tray (`can_tang_toc`); the tray refresh that follows shows it.
  std::function<void()> hien_tang_toc;
  // Seams for tests: how the recogniser is built, and the wait between failed builds.
  std::function<std::unique_ptr<bo_nghe::BoNghe>(const Json&, bo_nghe::ChuanBi)> dung;
  std::function<void(std::chrono::milliseconds)> ngu;
  // True once the listener ends (its tests end it): the loader stops waiting and gives
  // up with no recogniser. Empty: it never ends.
  std::function<bool()> dung_lai;
};
// Builds the recogniser through `tai`, retrying for as long as it takes (a download error
// waits for the retry flag or a minute, any other failure 30 seconds), warms it up and
// announces that dictation is ready. Returns nothing when `dung_lai` ends it first.
std::unique_ptr<bo_nghe::BoNghe> _nap_mo_hinh(const ViecNap& viec, TaiMoHinh& tai);

}  // namespace kivo::tai_mo_hinh
