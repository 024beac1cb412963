// Audio files and test models for the tests of the command-line roles.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kivo::test {

// Writes interleaved samples as an audio file (SF_FORMAT_WAV | SF_FORMAT_PCM_16, say).
inline void ghi_am_thanh(const std::filesystem::path& p, const std::vector<float>& interleaved, int channels,
                         int rate, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
#ifdef _WIN32
  SNDFILE* f = sf_wchar_open(p.c_str(), SFM_WRITE, &info);
#else
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
#endif
  if (!f) throw std::runtime_error("cannot write " + path_to_utf8(p) + ": " + sf_strerror(nullptr));
  sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / std::size_t(channels)));
  sf_close(f);
}

// `seconds` of a sine at `hz` on every channel (the right channel at half the level).
inline std::vector<float> sin_song(double seconds, int rate, int channels, double hz = 440.0) {
  const std::size_t n = std::size_t(seconds * rate);
  std::vector<float> out(n * std::size_t(channels));
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * std::size_t(channels) + std::size_t(c)] = float(0.3 / (c + 1) * std::sin(2 * M_PI * hz * double(i) / rate));
  return out;
}

// Two hostile files: a 44-byte FLAC whose header claims 12 billion frames, and a 20 KB
// WAV at 1 Hz (10,000 samples that resampling to 16 kHz would make 160 million).
inline void ghi_flac_khong_lo(const std::filesystem::path& p) {
  std::string b = "fLaC";
  b += std::string("\x80\x00\x00\x22", 4);  // the last block, STREAMINFO, 34 bytes
  b += std::string("\x10\x00\x10\x00", 4);  // 4096-sample blocks
  b += std::string(6, '\0');                    // frame sizes unknown
  // 16000 Hz, one channel, 16 bits, 12,000,000,000 samples.
  const std::uint64_t v = (std::uint64_t(16000) << 44) | (std::uint64_t(15) << 36) | 12000000000ULL;
  for (int i = 7; i >= 0; --i) b += char((v >> (8 * i)) & 0xFF);
  b += std::string(16, '\0');  // MD5
  b += std::string("\xFF\xF8", 2);
  std::ofstream(p, std::ios::binary) << b;
}
inline void ghi_wav_1_hz(const std::filesystem::path& p) {
  ghi_am_thanh(p, std::vector<float>(10000, 0.25f), 1, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// A micro model that ends every transcription at once (mo_hinh_im.py), made once per
// build tree. (The Windows build makes it while building, as the tests under Wine cannot
// run the host's Python and wait for it.)
inline std::filesystem::path mo_hinh_im() {
  namespace fs = std::filesystem;
#ifdef KIVO_MO_HINH_IM
  return fs::absolute(KIVO_MO_HINH_IM);
#endif
  const fs::path script = fs::path(KIVO_SOURCE_DIR) / "tests" / "launcher" / "mo_hinh_im.py";
  std::string stamp;
  for (const fs::path& f : {script, fs::path(KIVO_SOURCE_DIR) / "tools" / "make_test_model.py",
                            fs::path(KIVO_SOURCE_DIR) / "tools" / "ct2_model.py"})
    stamp += std::to_string(fs::last_write_time(f).time_since_epoch().count());
  const fs::path root = fs::path(KIVO_BINARY_DIR) / "launcher-test-models";
  const fs::path dir = root / ("im-" + std::to_string(std::hash<std::string>{}(stamp)));
  if (fs::exists(dir / "model.bin")) return dir;
  fs::create_directories(root);
  const fs::path tmp = root / ("tmp-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const std::string command = "/usr/bin/python3 " + script.string() + " " + tmp.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0 || !fs::exists(tmp / "model.bin"))
    throw std::runtime_error("mo_hinh_im.py failed: " + command);
  std::error_code ec;
  fs::rename(tmp, dir, ec);  // another test process may have been quicker
  if (ec) fs::remove_all(tmp);
  return dir;
}

// Puts a copy of the model under <nha>/mo-hinh/<ten> with its marker.
inline void chuan_bi_mo_hinh(const std::filesystem::path& nha, const std::string& ten,
                             const std::filesystem::path& mo_hinh) {
  namespace fs = std::filesystem;
  const fs::path dich = nha / "mo-hinh" / ten;
  fs::create_directories(dich);
  fs::copy(mo_hinh, dich, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_file_atomic(dich / "xong.json", "{\"kho\": \"test\", \"luc\": 1.0}");
}

// What the demonstration model hears in the README's samples (samples/), one object a
// line with "file", "ngon_ngu" and "cuoi": the one expectation of the Linux and the
// Windows build, which a retrained model updates in one place.
inline std::vector<json::Json> mau_mong_doi() {
  namespace fs = std::filesystem;
  std::vector<json::Json> out;
  const fs::path f = fs::absolute(fs::path(KIVO_SOURCE_DIR) / "tests" / "launcher" / "mau-mong-doi.jsonl");
  for (const std::string& dong : split_lines(read_file(f))) out.push_back(json::parse(dong, "mau-mong-doi.jsonl"));
  return out;
}

}  // namespace kivo::test
