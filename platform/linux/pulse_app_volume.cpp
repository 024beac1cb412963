#include "platform/linux/pulse_app_volume.hpp"

#include <charconv>
#include <cstring>
#include <optional>

namespace kivo::platform::pulse {
namespace {

std::uint32_t pid_of(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  std::uint32_t pid = 0;
  if (!text) return 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, pid).ptr != end) return 0;
  return pid;
}

class PulseAppVolume final : public AppVolume {
 public:
  explicit PulseAppVolume(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  std::vector<AppStream> streams() override {
    try {
      Connection::Lock lock(*c_);
      pa_context* ctx = c_->context();
      const std::optional<std::uint32_t> sink = default_sink(ctx);
      struct Listing {
        Connection* c;
        std::optional<std::uint32_t> sink;
        std::vector<AppStream> found;
      } listing{c_.get(), sink, {}};
      c_->wait_operation(
          pa_context_get_sink_input_info_list(
              ctx,
              [](pa_context*, const pa_sink_input_info* info, int eol, void* l) {
                auto* listing = static_cast<Listing*>(l);
                if (eol || !info) return listing->c->signal();
                if (info->sink != listing->sink) return;
                const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                listing->found.push_back({info->index, pid_of(info->proplist), binary ? binary : "",
                                          !info->corked,
                                          static_cast<float>(to_linear(pa_cvolume_max(&info->volume)))});
              },
              &listing),
          "liệt kê luồng phát");
      return listing.found;
    } catch (const PulseError& e) {
      throw VolumeError(e.what());
    }
  }

  void set_volume(std::uint64_t stream, float volume) override {
    try {
      Connection::Lock lock(*c_);
      pa_context* ctx = c_->context();
      const auto index = static_cast<std::uint32_t>(stream);
      struct Found {
        Connection* c;
        std::optional<pa_cvolume> volume;
      } found{c_.get(), std::nullopt};
      c_->wait_operation(pa_context_get_sink_input_info(
                             ctx, index,
                             [](pa_context*, const pa_sink_input_info* info, int eol, void* f) {
                               auto* found = static_cast<Found*>(f);
                               if (eol || !info) return found->c->signal();
                               if (info->has_volume) found->volume = info->volume;
                             },
                             &found),
                         "đọc luồng phát");
      if (!found.volume) throw VolumeError("luồng phát " + std::to_string(stream) + " không còn");
      pa_cvolume v = scaled(*found.volume, volume);
      struct Result {
        Connection* c;
        bool ok = false;
      } result{c_.get(), false};
      c_->wait_operation(pa_context_set_sink_input_volume(
                             ctx, index, &v,
                             [](pa_context*, int ok, void* r) {
                               auto* result = static_cast<Result*>(r);
                               result->ok = ok != 0;
                               result->c->signal();
                             },
                             &result),
                         "đặt âm lượng");
      if (!result.ok)
        throw VolumeError("không đặt được âm lượng luồng " + std::to_string(stream) + ": " + c_->error_text());
    } catch (const PulseError& e) {
      throw VolumeError(e.what());
    }
  }

 private:
  // The index of the default sink, absent when there is none.
  std::optional<std::uint32_t> default_sink(pa_context* ctx) {
    struct Query {
      Connection* c;
      std::string name;
      std::optional<std::uint32_t> index;
    } q{c_.get(), {}, std::nullopt};
    c_->wait_operation(pa_context_get_server_info(
                           ctx,
                           [](pa_context*, const pa_server_info* info, void* p) {
                             auto* q = static_cast<Query*>(p);
                             if (info && info->default_sink_name) q->name = info->default_sink_name;
                             q->c->signal();
                           },
                           &q),
                       "hỏi máy chủ âm thanh");
    if (q.name.empty()) return std::nullopt;
    c_->wait_operation(pa_context_get_sink_info_by_name(
                           ctx, q.name.c_str(),
                           [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                             auto* q = static_cast<Query*>(p);
                             if (eol || !info) return q->c->signal();
                             q->index = info->index;
                           },
                           &q),
                       "hỏi đầu ra mặc định");
    return q.index;
  }

  // `current` with its loudest channel at `linear`, the others keeping their share, so
  // that lowering and setting back leave the balance between the speakers as it was.
  static pa_cvolume scaled(const pa_cvolume& current, float linear) {
    pa_cvolume out = current;
    const double top = to_linear(pa_cvolume_max(&current));
    for (unsigned i = 0; i < current.channels; ++i) {
      const double share = top > 0 ? to_linear(current.values[i]) / top : 1.0;
      out.values[i] = from_linear(share * std::max(0.0f, linear));
    }
    return out;
  }

  std::shared_ptr<Connection> c_;
};

}  // namespace

std::unique_ptr<AppVolume> make_app_volume(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseAppVolume>(std::move(connection));
}

}  // namespace kivo::platform::pulse
