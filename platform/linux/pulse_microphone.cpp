#include "platform/linux/pulse_microphone.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace kivo::platform::pulse {
namespace {

struct Source {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;         // the server's name, to connect to
  std::string description;  // the name people see
  bool monitor = false;     // the sound of an output, not a microphone
};

// The sources that `start` asks for (a list, or one by index), under a Lock.
std::vector<Source> sources(Connection& c, std::optional<std::uint32_t> only = std::nullopt) {
  struct Listing {
    Connection* c;
    std::vector<Source> found;
  } listing{&c, {}};
  auto each = [](pa_context*, const pa_source_info* info, int eol, void* l) {
    auto* listing = static_cast<Listing*>(l);
    if (eol || !info) return listing->c->signal();
    listing->found.push_back({info->index, info->name ? info->name : "",
                              info->description ? info->description : (info->name ? info->name : ""),
                              info->monitor_of_sink != PA_INVALID_INDEX});
  };
  pa_context* ctx = c.context();
  c.wait_operation(only ? pa_context_get_source_info_by_index(ctx, *only, each, &listing)
                        : pa_context_get_source_info_list(ctx, each, &listing),
                   "liệt kê micro");
  return listing.found;
}

// The server's default source, under a Lock; absent when it has none.
std::optional<std::string> default_source(Connection& c) {
  struct Query {
    Connection* c;
    std::optional<std::string> name;
  } q{&c, std::nullopt};
  c.wait_operation(pa_context_get_server_info(
                       c.context(),
                       [](pa_context*, const pa_server_info* info, void* p) {
                         auto* q = static_cast<Query*>(p);
                         if (info && info->default_source_name && *info->default_source_name)
                           q->name = info->default_source_name;
                         q->c->signal();
                       },
                       &q),
                   "hỏi micro mặc định");
  return q.name;
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> c, Microphone::BlockHandler handler)
      : c_(std::move(c)), handler_(std::move(handler)), cutter_(handler_) {}

  ~PulseInputStream() override {
    Connection::Lock lock(*c_);
    close();
  }

  // Connects to the source `index`, or the default one; under a Lock. Throws PulseError.
  void start(std::optional<int> index) {
    std::optional<Source> source;
    if (index) {
      const auto found = *index >= 0 ? sources(*c_, static_cast<std::uint32_t>(*index)) : std::vector<Source>{};
      if (found.empty()) throw PulseError("không có micro số " + std::to_string(*index));
      source = found.front();
    }
    pa_context* ctx = c_->context();
    generation_ = c_->generation();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, MIC_RATE, 1};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    stream_ = pa_stream_new_with_proplist(ctx, "KiVo micro", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) throw PulseError("không tạo được luồng thu: " + c_->error_text());
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* c) { static_cast<Connection*>(c)->signal(); },
                                 c_.get());
    pa_stream_set_read_callback(stream_, on_read, this);
    // One fragment a block: the server hands over 50 ms at a time, as the level on the bar
    // and the take's blocks expect.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = MIC_BLOCK * sizeof(float);
    // DONT_MOVE: should the source go, the server ends this stream instead of moving it
    // silently to another one, so that the owner sees it stop and opens what it wants.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source ? source->name.c_str() : nullptr, &attr, flags) < 0)
      throw PulseError("không mở được micro: " + c_->error_text());
    c_->wait_for([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, "mở micro");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      throw PulseError("không mở được micro: " + c_->error_text());
    if (source) {
      name_ = source->description;
    } else {
      const auto used = sources(*c_, pa_stream_get_device_index(stream_));
      name_ = used.empty() ? pa_stream_get_device_name(stream_) : used.front().description;
    }
  }

  bool active() override {
    Connection::Lock lock(*c_);
    return stream_ && generation_ == c_->generation() && c_->ready_context() &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  std::string device_name() override { return name_; }

  // Under a Lock: after it, no callback of this stream runs again.
  void close() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  // On libpulse's thread, its lock held by the loop: no lock of ours, no allocation.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      me->cutter_.take(data, bytes);
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> c_;
  Microphone::BlockHandler handler_;
  BlockCutter cutter_;
  pa_stream* stream_ = nullptr;
  std::uint64_t generation_ = 0;
  std::string name_;
};

class PulseMicrophone final : public Microphone {
 public:
  explicit PulseMicrophone(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  ~PulseMicrophone() override {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watch_.joinable()) watch_.join();
    Connection::Lock lock(*c_);
    c_->subscribe({});
  }

  // The server's list is always current, so `refresh` asks for nothing more. Monitors
  // (the sound going to an output) are no microphones and are left out.
  std::vector<InputDevice> devices(bool) override {
    try {
      Connection::Lock lock(*c_);
      std::vector<InputDevice> out;
      for (const Source& s : sources(*c_))
        if (!s.monitor) out.push_back({static_cast<int>(s.index), s.description});
      return out;
    } catch (const PulseError& e) {
      throw MicrophoneError(e.what());
    }
  }

  std::unique_ptr<InputStream> open(std::optional<int> index, BlockHandler on_block) override {
    auto stream = std::make_unique<PulseInputStream>(c_, std::move(on_block));
    try {
      Connection::Lock lock(*c_);
      try {
        stream->start(index);
      } catch (...) {
        stream->close();  // under the lock, before the stream goes
        throw;
      }
    } catch (const PulseError& e) {
      throw MicrophoneError(e.what());
    }
    return stream;
  }

  std::optional<std::string> default_device() override {
    try {
      Connection::Lock lock(*c_);
      return default_source(*c_);
    } catch (const PulseError& e) {
      throw MicrophoneError(e.what());
    }
  }

  void watch_default(std::function<void()> changed) override {
    std::lock_guard guard(mutex_);
    changed_ = std::move(changed);
    ++events_;  // the watch reads the default afresh for the new watcher
    if (!watch_.joinable()) watch_ = std::thread([this] { watch(); });
    wake_.notify_all();
  }

 private:
  // The watch's thread: reads the default source whenever the server reports a change of
  // itself or of a source, and once a second (which also connects again after the server
  // went away); calls the watcher when the default differs from the one last read. A read
  // that fails changes nothing.
  void watch() {
    {
      Connection::Lock lock(*c_);
      c_->subscribe([this] {
        {
          std::lock_guard guard(mutex_);
          ++events_;
        }
        wake_.notify_all();
      });
    }
    std::optional<std::string> last;
    bool known = false;
    std::uint64_t seen = 0;
    std::unique_lock guard(mutex_);
    while (!stopping_) {
      if (!changed_) {
        wake_.wait(guard, [&] { return stopping_ || changed_; });
        continue;
      }
      wake_.wait_for(guard, std::chrono::seconds(1), [&] { return stopping_ || events_ != seen; });
      if (stopping_) break;
      seen = events_;
      guard.unlock();
      std::optional<std::string> now;
      bool read = false;
      try {
        Connection::Lock lock(*c_);
        now = default_source(*c_);
        read = true;
      } catch (const PulseError&) {
      }
      guard.lock();
      if (!read) continue;
      const bool differs = known && now != last;
      last = now;
      known = true;
      if (differs && changed_) {
        const std::function<void()> call = changed_;
        guard.unlock();
        call();
        guard.lock();
      }
    }
  }

  std::shared_ptr<Connection> c_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> changed_;
  std::uint64_t events_ = 0;
  bool stopping_ = false;
  std::thread watch_;
};

}  // namespace

void BlockCutter::take(const void* data, std::size_t bytes) {
  auto* block = reinterpret_cast<unsigned char*>(block_);
  const auto* from = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, sizeof block_ - filled_);
    if (from) {
      std::memcpy(block + filled_, from, n);
      from += n;
    } else {
      std::memset(block + filled_, 0, n);
    }
    filled_ += n;
    bytes -= n;
    if (filled_ == sizeof block_) {
      filled_ = 0;
      if (handler_) handler_(std::span<const float>(block_, MIC_BLOCK));
    }
  }
}

std::unique_ptr<Microphone> make_microphone(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseMicrophone>(std::move(connection));
}

}  // namespace kivo::platform::pulse
