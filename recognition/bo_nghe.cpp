/*
 * Turns recorded speech into text with one main model and a small language detector. Construction
 * first tries CUDA, proven by a trial decode, and otherwise loads a CPU model sized to the
 * machine; the detector then follows onto the same device. A full take may go to a configured
 * network service when running on the CPU, and comes back to the local model if that fails. Local
 * takes are cut at pauses when longer than the model's window, decoded, filtered for invented or
 * repeated segments and joined. Decoding and detection after construction run under khoa_gpu_,
 * while khoa_ch_ guards only the pointer to the settings.
 */
#include "recognition/bo_nghe.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "controller/ki_vo.hpp"
#include "engine/vad.hpp"
#include "platform/platform.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::bo_nghe {

namespace fs = std::filesystem;

// The declared size must equal the number of entries: a larger one would leave trailing entries
// without a code, and MA_TIENG is filled from every entry.
const std::array<TiengNoi, 28> TIENG_NOI = {{
    {"en", "English"},          {"vi", "Tiếng Việt"},  {"es", "Español"},    {"fr", "Français"},
    {"de", "Deutsch"},          {"pt", "Português"},   {"it", "Italiano"},   {"nl", "Nederlands"},
    {"pl", "Polski"},           {"ru", "Русский"},     {"uk", "Українська"}, {"tr", "Türkçe"},
    {"ar", "العربية"},          {"hi", "हिन्दी"},        {"id", "Bahasa Indonesia"},
    {"ms", "Bahasa Melayu"},    {"th", "ไทย"},         {"ja", "日本語"},     {"ko", "한국어"},
    {"zh", "中文"},             {"tl", "Tagalog"},     {"sv", "Svenska"},    {"cs", "Čeština"},
    {"ro", "Română"},           {"el", "Ελληνικά"},    {"he", "עברית"},      {"fa", "فارسی"},
    {"bn", "বাংলা"},
}};

// Must stay below TIENG_NOI in the same source file, since its initialiser reads that table. The
// transparent std::less<> lets la_ma_tieng look up a string_view without building a string.
const std::set<std::string, std::less<>> MA_TIENG = [] {
  std::set<std::string, std::less<>> ma;
  for (const TiengNoi& t : TIENG_NOI) ma.emplace(t.ma);
  return ma;
}();

bool la_ma_tieng(std::string_view ma) { return MA_TIENG.contains(ma); }

namespace {

// Output longer than 511 bytes is cut. The arguments go straight to snprintf, so a std::string has
// to be passed as c_str() and each type has to match its format specifier.
std::string dinh_dang(const char* mau, auto... gia_tri) {
  char buf[512];
  std::snprintf(buf, sizeof buf, mau, gia_tri...);
  return buf;
}

// Root mean square of the samples, summed in double so long recordings keep precision. {0.3, -0.4}
// gives sqrt((0.09 + 0.16) / 2), about 0.354. Empty audio returns 0 instead of dividing by zero.
double rms(std::span<const float> a) {
  if (a.empty()) return 0.0;
  double tong = 0;
  for (float x : a) tong += double(x) * x;
  return std::sqrt(tong / double(a.size()));
}

// The segments' texts as one. A letter whose bytes the engine could not decode (a
// multi-byte character cut at a segment's end) comes out as U+FFFD: nobody said it, so
// it is dropped rather than typed into the user's text.
std::string noi_lai(const std::vector<std::string>& phan) {
  static constexpr std::string_view kThay = "\xEF\xBF\xBD";
  std::string out;
  for (const std::string& p : phan) {
    if (!out.empty()) out += ' ';
    for (std::size_t i = 0; i < p.size();) {
      // Near the end of p, compare sees fewer than three bytes and so reports a difference; a
      // partial match is copied, not skipped.
      if (p.compare(i, kThay.size(), kThay) == 0) {
        i += kThay.size();
        continue;
      }
      out += p[i++];
    }
  }
  // bo_lap runs on the joined text, so it also sees runs that cross a segment boundary.
  return ki_vo::bo_lap(trim(out));
}

// A model that cannot follow a second sentence sometimes says the first one again in its
// place, as a segment of its own (also the first segment of the next window) or doubled
// inside one segment. Nobody dictates the same sentence of four words or more twice in
// a row, and the run filter of bo_lap only collapses three or more copies of at most
// eight words, so these repeats are caught here, segment by segment.
constexpr std::size_t kLapItNhat = 4;

// A segment's text said twice over ("A B C D. A B C D.") becomes the first saying.
std::string mot_lan(std::string text) {
  const std::vector<std::string> tu = split_words(text);
  const std::size_t n = tu.size() / 2;
  // Two equal halves need an even word count and at least four words each. "A B C D. A B C D." has
  // eight words, so n = 4 and it is compared; "no no" has n = 1 and stays as spoken.
  if (tu.size() % 2 != 0 || n < kLapItNhat) return text;
  const std::string dau = join_words(tu, 0, n);
  // The halves are compared in the form _chuan_bia gives them, but what is returned is the first
  // half's own words.
  if (ki_vo::_chuan_bia(dau) != ki_vo::_chuan_bia(join_words(tu, n, tu.size()))) return text;
  return dau;
}

// Whether a segment only repeats the segment kept before it.
bool lap_doan_truoc(const std::vector<std::string>& giu, const std::string& text) {
  // Only the last kept segment is compared, so a sentence that returns after a different one
  // survives. The empty test must come first because back() on an empty vector is undefined.
  if (giu.empty() || count_words(text) < kLapItNhat) return false;
  return ki_vo::_chuan_bia(giu.back()) == ki_vo::_chuan_bia(text);
}

// Recognises a failure by the CUDA library names cuBLAS and cuDNN in the error's text, whatever
// their case; any other wording gives false.
bool loi_thieu_thu_vien(const std::string& loi) {
  const std::string thuong = to_lower(loi);
  return thuong.find("cublas") != std::string::npos || thuong.find("cudnn") != std::string::npos;
}

// ---- The engine of this build ----

class MoHinhMay final : public MoHinh {
 public:
  explicit MoHinhMay(std::shared_ptr<const engine::Model> model) : model_(std::move(model)) {}

  std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(
      std::span<const float> audio, const engine::TranscribeOptions& options) override {
    // Same decode as chep_dan with a callback that does nothing, so both share one loop.
    return chep_dan(audio, options, [](const engine::Segment&) {});
  }
  std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep_dan(
      std::span<const float> audio, const engine::TranscribeOptions& options,
      const std::function<void(const engine::Segment&)>& moi_doan) override {
    engine::Transcription t = engine::transcribe(model_, audio, options);
    std::vector<engine::Segment> segments;
    // Segments are pulled one at a time, and the callback must see each before it is moved into
    // the vector. It runs on the decoding thread, so a slow callback delays the next segment and
    // an exception from it ends the decode.
    while (std::optional<engine::Segment> s = t.next()) {
      moi_doan(*s);
      segments.push_back(std::move(*s));
    }
    return {std::move(segments), t.info()};
  }
  std::vector<std::pair<std::string, float>> doan(std::span<const float> audio) override {
    return engine::detect_language(*model_, audio);
  }
  int so_luong() const override { return model_->info().threads; }
  std::size_t cua_so() const override { return std::size_t(model_->info().window_samples); }

 private:
  std::shared_ptr<const engine::Model> model_;
};

class DongCoMay final : public DongCo {
 public:
  int so_cuda() override { return engine::cuda_device_count(); }
  std::shared_ptr<MoHinh> nap(const std::string& ten, const engine::LoadOptions& options) override {
    // A model prepared under the user folder first, then a folder given as the name (a
    // folder without the model's files still goes to the engine, which names what is
    // missing), then the hub cache.
    const fs::path kho = noi_luu::NHA() / tai_mo_hinh::THU_MUC_MO_HINH;
    std::optional<fs::path> tim;
    // A name that tim_co_san rejects with invalid_argument counts as not found, which lets a
    // folder path given as the name reach the next test.
    try {
      tim = tai_mo_hinh::tim_co_san(ten, kho);
    } catch (const std::invalid_argument&) {
    }
    std::error_code ec;
    // The error_code overload makes an unreadable or malformed path count as no folder instead of
    // throwing.
    if (!tim && fs::is_directory(path_from_utf8(ten), ec)) tim = path_from_utf8(ten);
    if (!tim)
      throw engine::Error("model \"" + ten + "\" is not on this machine: no such folder, and none prepared in " +
                          path_to_utf8(kho));
    return std::make_shared<MoHinhMay>(engine::Model::load(path_to_utf8(*tim), options));
  }
};

}  // namespace

DongCo& dong_co_may() {
  // Created on the first call, with initialisation guarded by the language against concurrent
  // callers, and alive until the program exits, so BoNghe may use the reference freely.
  static DongCoMay dong_co;
  return dong_co;
}

// ---- The machine ----

SucMay suc_may() {
  SucMay s;
  platform::SystemFigures& may = platform::current().system();
  int nhan = may.physical_cores().value_or(0);
  if (nhan <= 0) {
    const unsigned logic = std::thread::hardware_concurrency();
    // Without a physical count, half the logical processors are assumed: 8 gives 4.
    // hardware_concurrency may return 0 for unknown, which is taken as 2 and gives 1.
    nhan = std::max(1, int(logic ? logic : 2) / 2);
  }
  s.nhan = nhan;
  // Bytes become units of 2^30 bytes. When the total is unknown, s.ram keeps its initial value.
  if (const auto ram = may.total_memory()) s.ram = double(*ram) / 1073741824.0;
  return s;
}

CauHinhCpu cau_hinh_cpu(const Json& ch, int nhan, double ram) {
  CauHinhCpu c;
  c.ten = noi_luu::mo_hinh_cpu(ch);
  // Either limit alone selects the smaller model: 16 GB with 2 cores gives "base", 8 GB with 4
  // cores gives "small". A name set explicitly is used whatever the machine has.
  if (c.ten == "auto") c.ten = (ram < 6.0 || nhan <= 2) ? "base" : "small";
  c.beam = noi_luu::beam_cpu(ch);
  // One core still gets 2 threads, and 12 cores get 8.
  c.luong = std::clamp(nhan, 2, 8);
  return c;
}

// Falls through three sources until one gives a known code: the configured list, the main
// language, then the Windows language. The last step adds "en" if absent, so the result is not
// empty while TOI_DA_TIENG is at least 1; callers rely on that when they call front().
std::vector<std::string> ngon_ngu_noi(const Json& ch) {
  std::vector<std::string> ma;
  for (const std::string& m : noi_luu::ngon_ngu_noi(ch))
    if (la_ma_tieng(m)) ma.push_back(m);
  if (ma.empty()) {
    const std::optional<std::string> chinh = noi_luu::ngon_ngu_chinh(ch);
    if (chinh && la_ma_tieng(*chinh)) {
      ma.push_back(*chinh);
      // A main language of "vi" gives {"vi", "en"}, while "en" stays alone, which lets nghe skip
      // language detection.
      if (*chinh != "en") ma.push_back("en");
    }
  }
  if (ma.empty()) {
    const std::string he_thong = ngon_ngu::ngon_ngu_windows();
    if (la_ma_tieng(he_thong)) ma.push_back(he_thong);
    if (std::find(ma.begin(), ma.end(), "en") == ma.end()) ma.push_back("en");
  }
  std::vector<std::string> out;
  // Keeps the first occurrence of each code in its original order, since the first language is the
  // default elsewhere, and stops adding at TOI_DA_TIENG.
  for (const std::string& m : ma)
    if (std::find(out.begin(), out.end(), m) == out.end() && out.size() < TOI_DA_TIENG) out.push_back(m);
  return out;
}

// Picks the most probable language among the allowed ones only. With en 0.5, fr 0.3, vi 0.2 and ma
// {vi, fr} the answer is fr, although en scored higher.
std::string chon_trong(const std::vector<std::pair<std::string, float>>& xac_suat,
                       const std::vector<std::string>& ma) {
  std::string tot;
  // Starting below zero lets the first code win even when no allowed code has a probability. The
  // strict comparison further down gives ties to the earlier code.
  double cao = -1.0;
  for (const std::string& m : ma) {
    double p = 0.0;
    for (const auto& [code, q] : xac_suat)
      if (code == m) {
        p = q;
        break;
      }
    if (p > cao) tot = m, cao = p;
  }
  return tot;
}

// ---- WAV ----

namespace {

// An in-memory file for libsndfile: the callbacks below receive it as their user pointer and share
// its position.
struct BoNhoWav {
  std::string bytes;
  sf_count_t vi_tri = 0;
};

sf_count_t wav_do_dai(void* u) { return sf_count_t(static_cast<BoNhoWav*>(u)->bytes.size()); }
sf_count_t wav_tim(sf_count_t offset, int whence, void* u) {
  auto* b = static_cast<BoNhoWav*>(u);
  const sf_count_t goc = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? b->vi_tri : sf_count_t(b->bytes.size());
  // A seek before the start stops at 0. A seek past the end is allowed, and wav_ghi then grows the
  // buffer up to that point.
  b->vi_tri = std::max<sf_count_t>(0, goc + offset);
  return b->vi_tri;
}
sf_count_t wav_doc(void* ptr, sf_count_t count, void* u) {
  auto* b = static_cast<BoNhoWav*>(u);
  const sf_count_t con = std::max<sf_count_t>(0, sf_count_t(b->bytes.size()) - b->vi_tri);
  // A count below the one requested, down to 0, is how the end of the data is reported.
  const sf_count_t n = std::min(count, con);
  std::memcpy(ptr, b->bytes.data() + b->vi_tri, size_t(n));
  b->vi_tri += n;
  return n;
}
sf_count_t wav_ghi(const void* ptr, sf_count_t count, void* u) {
  auto* b = static_cast<BoNhoWav*>(u);
  const size_t cuoi = size_t(b->vi_tri + count);
  // The buffer only grows. Writing at an earlier position overwrites in place, as happens when
  // libsndfile goes back to complete the WAV header.
  if (b->bytes.size() < cuoi) b->bytes.resize(cuoi);
  std::memcpy(b->bytes.data() + b->vi_tri, ptr, size_t(count));
  b->vi_tri += count;
  return count;
}
sf_count_t wav_noi(void* u) { return static_cast<BoNhoWav*>(u)->vi_tri; }

}  // namespace

std::string wav_16bit(std::span<const float> audio) {
  // The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell.
  SF_VIRTUAL_IO io{wav_do_dai, wav_tim, wav_doc, wav_ghi, wav_noi};
  BoNhoWav b;
  SF_INFO info{};
  info.samplerate = SR;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &b);
  if (!f) throw std::runtime_error(std::string("cannot encode WAV: ") + sf_strerror(nullptr));
  // Without clipping, a sample outside -1 to 1 could wrap around in the conversion to 16 bits and
  // be heard as a loud click.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t n = sf_write_float(f, audio.data(), sf_count_t(audio.size()));
  // Closing finalises the header sizes in b, so it must come before the bytes are taken. It also
  // precedes the short-write check, so the handle is released on that path too.
  sf_close(f);
  if (n != sf_count_t(audio.size())) throw std::runtime_error("cannot encode WAV: short write");
  // A member of a local is not moved implicitly on return; the explicit move avoids copying the
  // whole recording.
  return std::move(b.bytes);
}

// ---- The recogniser ----

BoNghe::BoNghe(const Json& ch, ChuanBi chuan_bi, DongCo& dong_co) : ch_(std::make_shared<const Json>(ch)) {
  const auto bat_dau = std::chrono::steady_clock::now();
  co_nvidia_thieu_thu_vien_ = false;
  std::map<std::string, std::string> ban_do;
  try {
    ban_do = thu_gpu(ch, chuan_bi, dong_co);
  } catch (const tai_mo_hinh::LoiTai&) {
    // This error leaves the constructor instead of starting the CPU path, which would ask chuan_bi
    // for models again. Its handler has to stand before the general one.
    throw;
  } catch (const std::exception& e) {
    co_nvidia_thieu_thu_vien_ = loi_thieu_thu_vien(e.what());
    log::warning(dinh_dang("Không dùng được GPU (%s), chuyển sang CPU", e.what()));
    ban_do = chay_cpu(ch, chuan_bi, dong_co);
  }
  // The time reported is the main model's; the detector comes after it.
  const double giay = std::chrono::duration<double>(std::chrono::steady_clock::now() - bat_dau).count();
  log::info(dinh_dang("Nạp mô hình %s trên %s mất %.1fs", ten_mo_hinh_.c_str(), thiet_bi_.c_str(), giay));
  // The detector goes where the main model ended up, and ban_do comes from that same attempt, so
  // it already has an entry for "tiny" if one was prepared.
  if (thiet_bi_ == "GPU") nap_doan(ban_do, dong_co, "cuda", "float16");
  else nap_doan(ban_do, dong_co, "cpu", "int8");
}

namespace {

// Asks for the main model and the detector in a single call. Without a preparer each name maps to
// itself and is resolved later by DongCo::nap.
std::map<std::string, std::string> chuan_bi_hai(const ChuanBi& chuan_bi, const std::string& ten) {
  const std::vector<std::string> ten_ds = {ten, "tiny"};
  if (!chuan_bi) return {{ten, ten}, {"tiny", "tiny"}};
  return chuan_bi(ten_ds);
}

std::string thu_muc_cua(const std::map<std::string, std::string>& ban_do, const std::string& ten) {
  const auto it = ban_do.find(ten);
  // A name absent from the map is used as it is, leaving the engine's loader to find it or report
  // it.
  return it == ban_do.end() ? ten : it->second;
}

}  // namespace

// Reports every reason the GPU cannot be used by throwing, which the constructor turns into the
// CPU path. Members are assigned only after the trial decode has succeeded, so a failed attempt
// leaves no half-set state.
std::map<std::string, std::string> BoNghe::thu_gpu(const Json& ch, const ChuanBi& chuan_bi, DongCo& dong_co) {
  if (dong_co.so_cuda() <= 0) throw std::runtime_error("không có card NVIDIA");
  const std::optional<std::string> ten = noi_luu::mo_hinh(ch);
  if (!ten) throw std::runtime_error("no GPU model set (mo_hinh)");
  const auto ban_do = chuan_bi_hai(chuan_bi, *ten);
  engine::LoadOptions o;
  o.device = "cuda";
  o.compute_type = "float16";
  std::shared_ptr<MoHinh> m = dong_co.nap(thu_muc_cua(ban_do, *ten), o);

  // Decodes one second of a generated tone, because some failures appear only when the model first
  // computes, not when it loads. The speech filter is off since it could remove a tone that is not
  // speech and leave nothing to decode.
  engine::TranscribeOptions kiem;
  kiem.language = ngon_ngu_noi(ch).front();
  kiem.beam_size = 1;
  kiem.vad_filter = false;
  m->chep(tieng_thu(SR), kiem);

  m_ = std::move(m);
  thiet_bi_ = "GPU";
  ten_mo_hinh_ = *ten;
  beam_ = noi_luu::beam(ch);
  nhiet_do_ = NHIET_DO_MAC_DINH;
  return ban_do;
}

std::map<std::string, std::string> BoNghe::chay_cpu(const Json& ch, const ChuanBi& chuan_bi, DongCo& dong_co) {
  const SucMay may = suc_may();
  const CauHinhCpu chon = cau_hinh_cpu(ch, may.nhan, may.ram);
  const auto ban_do = chuan_bi_hai(chuan_bi, chon.ten);
  engine::LoadOptions o;
  o.device = "cpu";
  o.compute_type = "int8";
  o.threads = chon.luong;
  o.workers = 1;
  m_ = dong_co.nap(thu_muc_cua(ban_do, chon.ten), o);
  thiet_bi_ = "CPU";
  ten_mo_hinh_ = chon.ten;
  beam_ = chon.beam;
  // The CPU uses its own temperature list from the settings in place of NHIET_DO_MAC_DINH.
  nhiet_do_.clear();
  for (double t : noi_luu::nhiet_do_cpu(ch)) nhiet_do_.push_back(float(t));
  log::info(dinh_dang("Máy không card: %d nhân thật, %.1f GB RAM -> %s, beam %d, %d luồng", may.nhan, may.ram,
                      chon.ten.c_str(), chon.beam, chon.luong));
  return ban_do;
}

// A detector that cannot be loaded is not fatal: doan_ stays null, nghe lets the main model detect
// the language, and doan_ngon_ngu answers with the first configured one.
void BoNghe::nap_doan(const std::map<std::string, std::string>& ban_do, DongCo& dong_co, const char* thiet_bi,
                      const char* kieu) {
  engine::LoadOptions o;
  o.device = thiet_bi;
  o.compute_type = kieu;
  try {
    doan_ = dong_co.nap(thu_muc_cua(ban_do, "tiny"), o);
  } catch (const std::exception& e) {
    log::warning(dinh_dang("Không nạp được model đoán ngôn ngữ: %s", e.what()));
    doan_.reset();
  }
}

// Returns a shared snapshot. A caller that keeps it goes on reading the same settings even if
// dat_ch replaces them midway.
std::shared_ptr<const Json> BoNghe::ch() const {
  std::lock_guard<std::mutex> g(khoa_ch_);
  return ch_;
}

void BoNghe::dat_ch(const Json& ch) {
  auto moi = std::make_shared<const Json>(ch);
  // Only the GPU beam follows new settings here; the next decode picks it up through beam_.load().
  // The loaded model, its device, the temperatures and the CPU beam remain as the constructor set
  // them.
  if (thiet_bi_ == "GPU") beam_ = noi_luu::beam(*moi);
  std::lock_guard<std::mutex> g(khoa_ch_);
  ch_ = std::move(moi);
}

std::string BoNghe::chuoi_goi_y(int toi_da) const {
  // A broken keyword file must not stop dictation: the take goes on without hints.
  try {
    return tu_dien::chuoi_tu_khoa(toi_da);
  } catch (const std::exception& e) {
    log::warning(std::string("Không đọc được từ khoá: ") + e.what());
    return "";
  }
}

// The caller must hold khoa_gpu_. An empty lang leaves detection to the engine.
std::pair<std::string, engine::TranscriptionInfo> BoNghe::_chay(std::span<const float> audio,
                                                                const std::optional<std::string>& lang,
                                                                const std::string& hot) {
  // Measured over the whole recording, not per segment, and handed to la_cau_bia as one more sign
  // of whether a sentence was really spoken.
  const double am_luong = rms(audio);
  engine::TranscribeOptions o;
  o.language = lang;
  o.beam_size = beam_.load();
  o.temperatures = nhiet_do_;
  o.vad_filter = true;
  o.vad.min_silence_ms = 500;
  o.hotwords = hot;
  o.condition_on_previous_text = false;
  o.no_speech_threshold = 0.6f;
  // Audio longer than the window is recognised stretch of speech by stretch, cut at its
  // pauses, as the pause-by-pause writer does with a long take. Decoded as one, its
  // windows end wherever the window does, often inside a sentence, and what the model
  // hears either side of such a cut is lost or said twice.
  std::vector<std::pair<std::size_t, std::size_t>> manh{{0, audio.size()}};
  if (m_->cua_so() > 0 && audio.size() > m_->cua_so()) {
    const std::vector<engine::SpeechChunk> doan = engine::detect_speech(audio, o.vad, SR);
    // If no speech is detected, the whole recording stays as the single piece and is still
    // decoded.
    if (!doan.empty()) manh.clear();
    for (const engine::SpeechChunk& c : doan) manh.emplace_back(std::size_t(c.start), std::size_t(c.end));
  }
  std::vector<engine::Segment> segments;
  engine::TranscriptionInfo info;
  double sau_vad = 0;
  for (std::size_t k = 0; k < manh.size(); ++k) {
    const auto [dau, het] = manh[k];
    // The engine counts time from the start of each piece. A piece starting at sample 3 * SR has
    // lech = 3, so a segment ending at 1.5 s is reported and stored as ending at 4.5 s.
    const double lech = double(dau) / SR;
    auto [phan, thong_tin] =
        tien_do_ ? m_->chep_dan(audio.subspan(dau, het - dau), o,
                                [this, lech](const engine::Segment& s) { tien_do_(lech + s.end); })
                 : m_->chep(audio.subspan(dau, het - dau), o);
    sau_vad += thong_tin.duration_after_vad;
    if (k == 0) {
      info = thong_tin;
      // The language heard in the first piece is the recording's, as in one decoding.
      if (!o.language && !thong_tin.language.empty()) o.language = thong_tin.language;
    }
    for (engine::Segment& s : phan) {
      s.start += lech;
      s.end += lech;
      segments.push_back(std::move(s));
    }
  }
  // info was copied from the first piece, so both durations are replaced by figures for the whole
  // recording.
  info.duration = double(audio.size()) / SR;
  info.duration_after_vad = sau_vad;

  std::vector<std::string> giu;
  for (const engine::Segment& s : segments) {
    // Both signs must agree: 0.7 with a log probability of -0.9 is dropped, 0.7 with -0.5 is kept.
    if (s.no_speech_prob > 0.6f && s.avg_logprob < -0.8f) continue;
    const std::string text(trim(s.text));
    if (ki_vo::la_cau_bia(text, lang, s.no_speech_prob, am_luong)) continue;
    // Short segments face looser limits: three words at 0.5 and -0.7 are dropped here, while five
    // words with the same scores are kept.
    if (s.no_speech_prob > 0.45f && s.avg_logprob < -0.6f && count_words(text) <= 4) continue;
    // Halving comes before the comparison, so a doubled sentence followed by a single copy of it
    // is reduced to one.
    std::string mot = mot_lan(text);
    if (lap_doan_truoc(giu, mot)) continue;
    giu.push_back(std::move(mot));
  }
  return {noi_lai(giu), std::move(info)};
}

KetQua BoNghe::nghe(std::span<const float> audio, std::optional<std::string> ep_lang) {
  const std::shared_ptr<const Json> ch = this->ch();
  // The network is tried only on the CPU, with a key stored and nghe_bang not set to "may". It
  // runs before khoa_gpu_ is taken, so a slow request does not block local decoding.
  if (thiet_bi_ == "CPU" && noi_luu::doc_khoa() && noi_luu::nghe_bang(*ch) != "may") {
    try {
      std::string text = _nghe_qua_mang(audio);
      // The language returned is the forced one or the first configured; none is read from the
      // service's answer.
      return {std::move(text), ep_lang ? *ep_lang : ngon_ngu_noi(*ch).front()};
    } catch (const std::exception& e) {
      log::warning(std::string("Nghe qua mạng lỗi, nghe trên máy: ") + e.what());
    }
  }

  // A full take waits its turn, unlike nghe_truoc and nghe_nhanh, which give up when the model is
  // busy.
  std::lock_guard<std::mutex> khoa(khoa_gpu_);
  const std::string hot = chuoi_goi_y(90);
  if (ep_lang) return {_chay(audio, ep_lang, hot).first, *ep_lang};

  const std::vector<std::string> noi = ngon_ngu_noi(*ch);
  std::string lang = noi.front();
  if (noi.size() == 1) return {_chay(audio, lang, hot).first, lang};

  if (doan_) {
    try {
      // If detection throws, lang keeps the first configured language and the take is still
      // decoded.
      lang = chon_trong(doan_->doan(audio), noi);
    } catch (const std::exception& e) {
      log::warning(std::string("Đoán ngôn ngữ lỗi: ") + e.what());
    }
  } else {
    // Without a detector the main model chooses the language itself. A choice outside the
    // configured list discards that text, and the audio is decoded a second time in the first
    // configured language.
    auto [text, info] = _chay(audio, std::nullopt, hot);
    if (std::find(noi.begin(), noi.end(), info.language) != noi.end()) return {std::move(text), info.language};
  }
  return {_chay(audio, lang, hot).first, lang};
}

// Runs the same decode as nghe ahead of time, but only on the GPU. nullopt means not attempted,
// either on the CPU or because the model is busy; an empty string means nothing was kept.
std::optional<std::string> BoNghe::nghe_truoc(std::span<const float> audio, const std::string& lang) {
  if (thiet_bi_ != "GPU") return std::nullopt;
  std::unique_lock<std::mutex> khoa(khoa_gpu_, std::try_to_lock);
  if (!khoa.owns_lock()) return std::nullopt;
  return _chay(audio, lang, chuoi_goi_y(90)).first;
}

std::optional<std::string> BoNghe::nghe_nhanh(std::span<const float> audio, const std::string& lang) {
  if (thiet_bi_ != "GPU") return std::nullopt;
  std::unique_lock<std::mutex> khoa(khoa_gpu_, std::try_to_lock);
  if (!khoa.owns_lock()) return std::nullopt;
  // Trades accuracy for speed with a beam of 1, no speech filter and no timestamps. It also skips
  // cutting at pauses, so the audio goes to the model in one call.
  engine::TranscribeOptions o;
  o.language = lang;
  o.beam_size = 1;
  o.vad_filter = false;
  o.hotwords = chuoi_goi_y(90);
  o.condition_on_previous_text = false;
  o.without_timestamps = true;
  auto [segments, info] = m_->chep(audio, o);
  std::vector<std::string> giu;
  for (const engine::Segment& s : segments) {
    const std::string text(trim(s.text));
    // No loudness is measured on this quick path, so la_cau_bia gets nullopt and judges without
    // it.
    if (ki_vo::la_cau_bia(text, lang, s.no_speech_prob, std::nullopt)) continue;
    if (s.no_speech_prob > 0.6f && s.avg_logprob < -0.8f) continue;
    std::string mot = mot_lan(text);
    if (lap_doan_truoc(giu, mot)) continue;
    giu.push_back(std::move(mot));
  }
  return noi_lai(giu);
}

std::optional<std::string> BoNghe::doan_ngon_ngu(std::span<const float> audio) {
  const std::vector<std::string> noi = ngon_ngu_noi(*ch());
  // Answers without the lock when there is nothing to detect, so nullopt is left to mean only that
  // the model is busy.
  if (noi.size() == 1 || !doan_) return noi.front();
  std::unique_lock<std::mutex> khoa(khoa_gpu_, std::try_to_lock);
  if (!khoa.owns_lock()) return std::nullopt;
  try {
    return chon_trong(doan_->doan(audio), noi);
  } catch (const std::exception& e) {
    log::warning(std::string("Đoán ngôn ngữ lỗi: ") + e.what());
    return noi.front();
  }
}

// Decodes one second of silence and discards the result, so one-time start-up costs are not paid
// by the first real take. It waits for the lock.
void BoNghe::lam_nong(const std::string& lang) {
  std::lock_guard<std::mutex> khoa(khoa_gpu_);
  engine::TranscribeOptions o;
  o.language = lang;
  const std::vector<float> im_lang(SR, 0.0f);
  m_->chep(im_lang, o);
}

std::string BoNghe::_nghe_qua_mang(std::span<const float> audio) {
  const std::shared_ptr<const Json> ch = this->ch();
  const std::optional<std::string> khoa = noi_luu::doc_khoa();
  // The key is read again here, not passed in by nghe. If it has gone since, the throw sends nghe
  // to the local model.
  if (!khoa) throw std::runtime_error("no AI service key");
  const std::string wav = wav_16bit(audio);

  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string bien = "----";
  // 32 random hex digits make it practically impossible for the boundary to occur inside the
  // audio. With the four dashes it has 36 characters, within the 70 that multipart allows.
  for (int i = 0; i < 32; ++i) bien += hex[rd() % 16];

  std::vector<std::pair<std::string, std::string>> truong = {
      {"model", noi_luu::mo_hinh_nghe_may_chu(*ch)},
      {"prompt", "Keywords: " + chuoi_goi_y(60)},
  };
  const std::vector<std::string> noi = ngon_ngu_noi(*ch);
  // The language is sent only when a single one is configured; with several, the service decides.
  if (noi.size() == 1) truong.emplace_back("language", noi.front());

  std::string than;
  // Each part opens with two dashes and the boundary, and an empty line separates its headers from
  // its value. The CRLF line ends are required by the format.
  for (const auto& [ten, gia_tri] : truong)
    than += "--" + bien + "\r\nContent-Disposition: form-data; name=\"" + ten + "\"\r\n\r\n" + gia_tri + "\r\n";
  than += "--" + bien + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n" +
          "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n";
  // The two extra dashes after the boundary mark the end of the body.
  than += "--" + bien + "--\r\n";

  http::Request r;
  r.method = "POST";
  r.url = noi_luu::dia_chi_ai(*ch) + "/audio/transcriptions";
  r.headers = {{"Authorization", "Bearer " + *khoa}, {"Content-Type", "multipart/form-data; boundary=" + bien}};
  r.user_agent = "KiVo/1.0";
  r.body = std::move(than);
  r.connect_timeout = std::chrono::seconds(30);
  r.read_timeout = std::chrono::seconds(30);
  // The key goes in a header: never to an address where others on the network read it.
  r.secure_only = true;
  // The audio goes to the configured service only, never on to where a redirect points.
  r.same_host_only = true;
  const http::Response tra_loi = http::send(r);
  const Json j = json::parse(tra_loi.body, "the transcription answer");
  if (!j.is_object()) throw std::runtime_error("the transcription answer is not a JSON object");
  std::string text;
  // An answer without "text" counts as an empty transcription, and nghe returns it as the result.
  // A wrong type throws instead, which makes nghe decode locally.
  if (j.contains("text")) {
    if (!j["text"].is_string()) throw std::runtime_error("the transcription answer's text is not a string");
    text = j["text"].get<std::string>();
  }
  return ki_vo::bo_lap(trim(text));
}

// A sine of amplitude 0.1 that repeats about every 126 samples (2 pi / 0.05). It is the same on
// every run, so the trial decode in thu_gpu does not vary with its input.
std::vector<float> tieng_thu(std::size_t n) {
  std::vector<float> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = float(0.1 * std::sin(0.05 * double(i)));
  return a;
}

}  // namespace kivo::bo_nghe
