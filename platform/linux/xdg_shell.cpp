#include "platform/linux/xdg_shell.hpp"

#include "common/process.hpp"

namespace kivo::platform::linux_os {

std::vector<std::string> open_command(const std::string& target) {
  return {"xdg-open", !target.empty() && target.front() == '-' ? "./" + target : target};
}

namespace {

class XdgShell final : public Shell {
 public:
  // Detached: xdg-open may wait for the application it started, and nobody waits here.
  void open(const std::string& target) override { process::start_detached(open_command(target)); }
};

}  // namespace

std::unique_ptr<Shell> make_shell() { return std::make_unique<XdgShell>(); }

}  // namespace kivo::platform::linux_os
