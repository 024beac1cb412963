// The recogniser: mono 16 kHz audio in, text and a language code out.
//
// It runs Whisper models through the transcription engine, on an NVIDIA GPU when one
// works and otherwise on the CPU with a model chosen by the machine's power; on a machine
// without a working GPU it can send the audio to the AI service's transcription endpoint
// instead. Every use of the models runs under one lock (`khoa_gpu`): full recognitions
// wait for it, the live-text calls give up at once when it is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/engine.hpp"

namespace kivo::bo_nghe {

using Json = json::Json;

inline constexpr int SR = 16000;

struct TiengNoi {
  std::string_view ma;
  std::string_view ten;  // as the settings page shows it
};
// The languages a user can speak, in the order the settings page offers them.
extern const std::array<TiengNoi, 28> TIENG_NOI;
// The codes of TIENG_NOI.
extern const std::set<std::string, std::less<>> MA_TIENG;
bool la_ma_tieng(std::string_view ma);  // one of MA_TIENG
inline constexpr std::size_t TOI_DA_TIENG = 3;

// Decoding temperatures on the GPU, and the default on the CPU.
inline const std::vector<float> NHIET_DO_MAC_DINH = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
inline const std::vector<float> NHIET_DO_CPU = {0.0f};

// (text, language code)
using KetQua = std::pair<std::string, std::string>;
// Model names -> local model folders, fetching what is missing; may throw
// tai_mo_hinh::LoiTai.
using ChuanBi = std::function<std::map<std::string, std::string>(const std::vector<std::string>&)>;

// ---- What the recogniser needs of the transcription engine ----
// The real engine sits behind these two small interfaces so that tests can stand in for
// a GPU that fails in a given way.

class MoHinh {
 public:
  virtual ~MoHinh() = default;
  // All segments of one transcription; errors of decoding are thrown.
  virtual std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
      std::span<const float> audio, const engine::TranscribeOptions& options) = 0;
  // As chep(), telling each segment to `moi_doan` as soon as it is decoded, so that long
  // audio can show how far it got. By default they are told once all are decoded.
  virtual std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep_dan(
      std::span<const float> audio, const engine::TranscribeOptions& options,
      const std::function<void(const engine::Segment&)>& moi_doan) {
    auto out = chep(audio, options);
    for (const engine::Segment& s : out.first) moi_doan(s);
    return out;
  }
  // (code, probability) over every language the model knows.
  virtual std::vector<std::pair<std::string, float>> doan(std::span<const float> audio) = 0;
  // Compute threads it runs on (for the benchmark's report).
  virtual int so_luong() const = 0;
  // Samples of the model's window; 0: unknown, audio is never cut into pieces for it.
  virtual std::size_t cua_so() const { return 0; }
};

class DongCo {
 public:
  virtual ~DongCo() = default;
  virtual int so_cuda() = 0;
  // `ten` is a model folder, or a bare name when no preparation step resolved it.
  virtual std::shared_ptr<MoHinh> nap(const std::string& ten, const engine::LoadOptions& options) = 0;
};

// The engine of this build. A bare name is looked up as the self-test needs: a folder
// path as it is, else a model prepared under the user folder's "mo-hinh" (or left in the
// engine's hub cache); a name found nowhere fails with a message naming it.
DongCo& dong_co_may();

// ---- The machine ----

struct SucMay {
  int nhan = 1;      // physical cores
  double ram = 8.0;  // GiB
};
SucMay suc_may();

struct CauHinhCpu {
  std::string ten;  // model name
  int beam = 5;
  int luong = 2;    // threads
};
CauHinhCpu cau_hinh_cpu(const Json& ch, int nhan, double ram);

// The user's spoken languages, main one first, at most TOI_DA_TIENG.
std::vector<std::string> ngon_ngu_noi(const Json& ch);
// The code of `ma` with the highest probability (missing counts 0.0; a tie goes to the
// code that comes first in `ma`).
std::string chon_trong(const std::vector<std::pair<std::string, float>>& xac_suat,
                       const std::vector<std::string>& ma);

// The test tone of the GPU check and the self-test: 0.1 x sin(0.05 x i), about 127 Hz.
std::vector<float> tieng_thu(std::size_t n);

// 16-bit PCM, mono, 16 kHz WAV bytes of the audio (values beyond -1..1 are clipped).
std::string wav_16bit(std::span<const float> audio);

class BoNghe {
 public:
  // Builds the recogniser: the GPU attempt, else the CPU. Without `chuan_bi`, model names
  // go to the engine unresolved. Throws tai_mo_hinh::LoiTai from either preparation.
  BoNghe(const Json& ch, ChuanBi chuan_bi = {}, DongCo& dong_co = dong_co_may());

  // Full recognition; `ep_lang` forces the language. Waits for the lock.
  KetQua nghe(std::span<const float> audio, std::optional<std::string> ep_lang = std::nullopt);
  // A full recognition while the user still speaks: GPU only, and only when the lock is free.
  std::optional<std::string> nghe_truoc(std::span<const float> audio, const std::string& lang);
  // The quick pass of live text: GPU only, and only when the lock is free.
  std::optional<std::string> nghe_nhanh(std::span<const float> audio, const std::string& lang);
  // The spoken language; absent when the lock is busy.
  std::optional<std::string> doan_ngon_ngu(std::span<const float> audio);
  // The warm-up the recogniser's user runs once after building: 16,000 zero samples
  // through the main model with only the language given; the result is discarded.
  void lam_nong(const std::string& lang);

  // One filtered engine run of the full call.
  std::pair<std::string, engine::TranscriptionInfo> _chay(std::span<const float> audio,
                                                          const std::optional<std::string>& lang,
                                                          const std::string& hot);
  // Cloud transcription; throws on any failure.
  std::string _nghe_qua_mang(std::span<const float> audio);

  // Told the seconds of audio heard so far (the end of each segment decoded) while a full
  // recognition goes on; empty: nothing is told. Set before recognitions start.
  void dat_tien_do(std::function<void(double giay)> tien_do) { tien_do_ = std::move(tien_do); }

  // The settings in use; replaced whole when settings are re-applied (on the GPU the beam
  // is read again). A call reads the settings it finds when it starts.
  std::shared_ptr<const Json> ch() const;
  void dat_ch(const Json& ch);

  bool co_nvidia_thieu_thu_vien() const { return co_nvidia_thieu_thu_vien_; }
  const std::string& thiet_bi() const { return thiet_bi_; }
  const std::string& ten_mo_hinh() const { return ten_mo_hinh_; }
  int beam() const { return beam_.load(); }
  const std::vector<float>& nhiet_do() const { return nhiet_do_; }
  bool co_doan() const { return doan_ != nullptr; }
  const MoHinh& m() const { return *m_; }

 private:
  // Each loads the main model and returns the prepared folders (for the detector).
  std::map<std::string, std::string> thu_gpu(const Json& ch, const ChuanBi& chuan_bi, DongCo& dong_co);
  std::map<std::string, std::string> chay_cpu(const Json& ch, const ChuanBi& chuan_bi, DongCo& dong_co);
  void nap_doan(const std::map<std::string, std::string>& ban_do, DongCo& dong_co, const char* thiet_bi,
                const char* kieu);
  std::string loc_nhanh(std::span<const float> audio, const std::string& lang);
  std::string chuoi_goi_y(int toi_da) const;

  mutable std::mutex khoa_ch_;
  std::shared_ptr<const Json> ch_;
  bool co_nvidia_thieu_thu_vien_ = false;
  std::shared_ptr<MoHinh> m_;
  std::shared_ptr<MoHinh> doan_;
  std::string thiet_bi_;
  std::string ten_mo_hinh_;
  std::atomic<int> beam_{5};
  std::vector<float> nhiet_do_;
  std::function<void(double)> tien_do_;
  std::mutex khoa_gpu_;
};

}  // namespace kivo::bo_nghe
