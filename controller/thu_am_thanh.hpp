// The two one-shot roles that check an installation: transcription of audio files given on
// the command line (one JSON line per file) and the self-test (kiem-tra.txt in the program
// folder). Both run the whole recognition road without microphone, hotkeys or locks.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "recognition/bo_nghe.hpp"

namespace kivo::ki_vo {

namespace fs = std::filesystem;

// An audio file (WAV, FLAC, OGG, ... as libsndfile reads them) as mono samples at 16 kHz:
// channels averaged, other rates resampled (doi_tan_so). Throws std::runtime_error when
// the file cannot be read as audio or its sample rate is outside TAN_SO_THAP_NHAT ..
// TAN_SO_CAO_NHAT.
std::vector<float> doc_am_thanh(const fs::path& file);
// The sample rates microphones and recorders use, from telephone audio to studio rates.
inline constexpr int TAN_SO_THAP_NHAT = 8000;
inline constexpr int TAN_SO_CAO_NHAT = 384000;
// Linear resampling from `tan_so` Hz to 16 kHz: N samples give floor(N x 16000 / rate),
// output k taken at input position k x (N - 1) / (M - 1), both ends included.
std::vector<float> doi_tan_so(std::span<const float> a, int tan_so);

// Audio longer than this is told minute by minute on standard error while it is heard.
inline constexpr double TIEN_DO_TU_GIAY = 60.0;
// That line: "<file>: 2:00 of 4:50 heard".
std::string dong_tien_do(std::string_view ten, double giay, double tong);

// The result line of one file; `ngon_ngu` forces the language.
json::Json thu_am_thanh_mot(const fs::path& file, const std::optional<std::string>& ngon_ngu,
                            bo_nghe::DongCo& dong_co = bo_nghe::dong_co_may());
// Transcribes each file in order: appends its line to `ra` (when given) and prints it.
// Throws on the first file that fails, naming it; lines written before stay.
void thu_am_thanh(const std::vector<fs::path>& files, const std::optional<std::string>& ngon_ngu,
                  const std::optional<fs::path>& ra);

// The self-test line for a result.
std::string dong_kiem_tra(bool thieu_thu_vien, std::string_view thiet_bi,
                          const std::pair<std::string, std::string>& ket_qua);
// The self-test: builds the recogniser from the settings with unresolved model names
// (with `tai_tang_toc`, installs the GPU pack first and builds again), recognises the
// test tone and writes kiem-tra.txt in the program folder (and its line on standard
// output). Throws on any failure, leaving no result file.
void kiem_tra(bool tai_tang_toc);

}  // namespace kivo::ki_vo
