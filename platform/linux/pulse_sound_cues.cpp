#include "platform/linux/pulse_sound_cues.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/platform.hpp"

namespace kivo::platform::pulse {
namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Cues of every program share the server's cache: ours carry a prefix.
std::string cache_name(std::string_view name) { return "kivo-" + std::string(name); }

class PulseSoundCues final : public SoundCues {
 public:
  explicit PulseSoundCues(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~PulseSoundCues() override {
    std::lock_guard guard(repair_mutex_);
    if (repair_.joinable()) repair_.join();
  }

  void upload(std::string_view name, std::string wav) override {
    parse_wav(wav);  // refused before anything is kept
    std::lock_guard guard(mutex_);
    // Kept even when the server cannot take it now: a later play() uploads it then.
    const std::string& kept = cues_[std::string(name)] = std::move(wav);
    try {
      Connection::Lock lock(*c_);
      c_->context();
      if (c_->generation() == uploaded_in_) {
        send(name, kept);
      } else {  // a server that has none of them yet
        for (const auto& [n, bytes] : cues_) send(n, bytes);
        uploaded_in_ = c_->generation();
      }
    } catch (const PulseError& e) {
      throw PlatformUnavailable(std::string("âm báo: ") + e.what());
    }
  }

  void play(std::string_view name) override {
    {
      Connection::Lock lock(*c_);
      pa_context* ctx = c_->ready_context();
      if (ctx && c_->generation() == uploaded_in_) {
        if (pa_operation* op = pa_context_play_sample(ctx, cache_name(name).c_str(), nullptr,
                                                      PA_VOLUME_NORM, nullptr, nullptr))
          pa_operation_unref(op);
        return;
      }
    }
    // The server went away, or came back without our cues: connect and upload them again
    // on a thread of our own, then play this one; the caller goes on at once.
    if (repairing_.exchange(true)) return;
    std::lock_guard guard(repair_mutex_);  // the last repair may still be on its way out
    if (repair_.joinable()) repair_.join();
    repair_ = std::thread([this, cue = std::string(name)] {
      try {
        std::lock_guard guard(mutex_);
        Connection::Lock lock(*c_);
        pa_context* ctx = c_->context();
        for (const auto& [n, wav] : cues_) send(n, wav);
        uploaded_in_ = c_->generation();
        if (pa_operation* op = pa_context_play_sample(ctx, cache_name(cue).c_str(), nullptr,
                                                      PA_VOLUME_NORM, nullptr, nullptr))
          pa_operation_unref(op);
      } catch (...) {
        // No server yet: the next cue tries again.
      }
      repairing_ = false;
    });
  }

 private:
  // Uploads one cue, under the connection's lock; throws PulseError.
  void send(std::string_view name, std::string_view bytes) {
    const Wav wav = parse_wav(bytes);
    pa_context* ctx = c_->context();
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(wav.rate),
                              static_cast<std::uint8_t>(wav.channels)};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    pa_stream* s = pa_stream_new_with_proplist(ctx, cache_name(name).c_str(), &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s) throw PulseError("không tạo được luồng tải âm báo: " + c_->error_text());
    pa_stream_set_state_callback(s, [](pa_stream*, void* c) { static_cast<Connection*>(c)->signal(); },
                                 c_.get());
    try {
      if (pa_stream_connect_upload(s, wav.samples.size()) < 0)
        throw PulseError("không tải được âm báo: " + c_->error_text());
      c_->wait_for([&] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, "tải âm báo");
      if (pa_stream_get_state(s) != PA_STREAM_READY) throw PulseError("máy chủ từ chối âm báo");
      if (pa_stream_write(s, wav.samples.data(), wav.samples.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0 ||
          pa_stream_finish_upload(s) < 0)
        throw PulseError("không tải được âm báo: " + c_->error_text());
      // Done when the server has the sample: the upload stream then ends.
      c_->wait_for([&] { return pa_stream_get_state(s) != PA_STREAM_READY; }, "tải âm báo");
      if (pa_stream_get_state(s) != PA_STREAM_TERMINATED) throw PulseError("máy chủ không nhận âm báo");
    } catch (...) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      throw;
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
  }

  std::shared_ptr<Connection> c_;
  std::mutex mutex_;                       // cues_ and uploads; never taken by play() itself
  std::map<std::string, std::string> cues_;
  std::uint64_t uploaded_in_ = 0;          // the connection generation that has our cues
  std::atomic<bool> repairing_{false};
  std::mutex repair_mutex_;  // around repair_ itself
  std::thread repair_;
};

}  // namespace

Wav parse_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    throw std::invalid_argument("không phải tệp WAV");
  Wav wav;
  bool format = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (size > b.size() - body) throw std::invalid_argument("tệp WAV bị cắt");
    if (id == "fmt ") {
      if (size < 16) throw std::invalid_argument("tệp WAV hỏng");
      if (le16(b, body) != 1 || le16(b, body + 14) != 16)
        throw std::invalid_argument("tệp WAV không phải PCM 16 bit");
      wav.channels = le16(b, body + 2);
      wav.rate = static_cast<int>(le32(b, body + 4));
      if (wav.channels < 1 || wav.channels > int(PA_CHANNELS_MAX) || wav.rate < 1 ||
          wav.rate > static_cast<int>(PA_RATE_MAX))
        throw std::invalid_argument("tệp WAV có thông số lạ");
      format = true;
    } else if (id == "data") {
      if (!format) throw std::invalid_argument("tệp WAV thiếu phần fmt");
      const std::size_t frame = 2 * static_cast<std::size_t>(wav.channels);
      wav.samples = b.substr(body, size / frame * frame);
      if (wav.samples.empty()) throw std::invalid_argument("tệp WAV không có âm thanh");
      return wav;
    }
    at = body + size + (size & 1);
  }
  throw std::invalid_argument("tệp WAV thiếu dữ liệu");
}

std::unique_ptr<SoundCues> make_sound_cues(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseSoundCues>(std::move(connection));
}

}  // namespace kivo::platform::pulse
