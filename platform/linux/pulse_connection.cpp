#include "platform/linux/pulse_connection.hpp"

#include <sys/time.h>

#include <algorithm>

namespace kivo::platform::pulse {
namespace {

bool broken(pa_context* c) {
  const pa_context_state_t s = pa_context_get_state(c);
  return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

Connection::Connection() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw PulseError("không tạo được vòng lặp của libpulse");
  pa_threaded_mainloop_set_name(loop_, "kivo-pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    throw PulseError("không chạy được luồng của libpulse");
  }
}

Connection::~Connection() {
  {
    Lock lock(*this);
    drop_context();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void Connection::drop_context() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

pa_context* Connection::ready_context() {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
}

pa_context* Connection::context() {
  if (context_ && broken(context_)) drop_context();
  if (!context_) connect();
  // A context still connecting (made by a call that gave up waiting) is waited for here.
  wait_for([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
           "kết nối máy chủ âm thanh");
  return context_;
}

void Connection::connect() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KiVo");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kivo");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "KiVo", props);
  pa_proplist_free(props);
  if (!context_) throw PulseError("không tạo được kết nối libpulse");
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
  // No autospawn: a server that is not running is an error to report, not one to start.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string why = error_text();
    drop_context();
    throw PulseError("không kết nối được máy chủ âm thanh: " + why);
  }
  ++generation_;
  wait_for([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
           "kết nối máy chủ âm thanh");
  apply_subscription();
}

void Connection::wait_for(const std::function<bool()>& done, const char* what,
                          std::chrono::milliseconds timeout) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct Timer {
    bool expired = false;
    Connection* self = nullptr;
  } timer{false, this};
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* t) {
        auto* timer = static_cast<Timer*>(t);
        timer->expired = true;
        timer->self->signal();
      },
      &timer);
  bool ok = false;
  std::string why;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (!context_ || broken(context_)) {
      why = context_ ? error_text() : "không có kết nối";
      break;
    }
    if (timer.expired) {
      why = "quá thời gian chờ";
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(event);
  if (!ok) throw PulseError(std::string(what) + ": " + why);
}

void Connection::wait_operation(pa_operation* op, const char* what) {
  if (!op) throw PulseError(std::string(what) + ": " + error_text());
  try {
    wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
  } catch (...) {
    pa_operation_cancel(op);
    pa_operation_unref(op);
    throw;
  }
  const bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
  pa_operation_unref(op);
  if (cancelled) throw PulseError(std::string(what) + ": bị huỷ");
}

void Connection::subscribe(std::function<void()> on_event) {
  on_event_ = std::move(on_event);
  if (ready_context()) apply_subscription();
}

void Connection::apply_subscription() {
  if (!on_event_) {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
      pa_operation_unref(op);
    return;
  }
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
        auto* c = static_cast<Connection*>(self);
        if (c->on_event_) c->on_event_();
      },
      this);
  // Not waited for: the answer only confirms, and events flow once the server has it.
  if (pa_operation* op = pa_context_subscribe(
          context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
          nullptr, nullptr))
    pa_operation_unref(op);
}

std::string Connection::error_text() {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "không có kết nối";
}

double to_linear(pa_volume_t v) { return pa_sw_volume_to_linear(v); }

pa_volume_t from_linear(double linear) {
  if (!(linear > 0)) return PA_VOLUME_MUTED;
  return pa_sw_volume_from_linear(std::min(linear, pa_sw_volume_to_linear(PA_VOLUME_MAX)));
}

}  // namespace kivo::platform::pulse
