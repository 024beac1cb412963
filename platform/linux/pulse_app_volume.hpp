// The volume of other applications through PulseAudio: each sink input of the default
// output is an application's stream, named by the pid and program its client announces.
#pragma once

#include <memory>

#include "platform/app_volume.hpp"
#include "platform/linux/pulse_connection.hpp"

namespace kivo::platform::pulse {

std::unique_ptr<AppVolume> make_app_volume(std::shared_ptr<Connection> connection);

}  // namespace kivo::platform::pulse
