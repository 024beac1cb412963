/*
 * Posted reports pass through one handler that checks the mode before the method and path, so a
 * failing mode answers every request alike and records nothing.
 */
#include "tests/support/report_server.hpp"

namespace kivo::test {

ReportServer::ReportServer()
    : server_([this](const HttpRequest& r) {
        switch (mode_.load()) {
          case Mode::error_status: return reply(503, "down");
          case Mode::drop: {
            HttpReply dropped;
            dropped.drop = true;
            return dropped;
          }
          case Mode::accept: break;
        }
        if (r.method != "POST" || r.path() != "/bao-loi") return reply(404);
        {
          // Locked because accepted() may copy the list while a request is handled.
          std::lock_guard lock(mutex_);
          accepted_.push_back(r.body);
        }
        return reply(200, "ok");
      }) {}

std::vector<std::string> ReportServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

}  // namespace kivo::test
