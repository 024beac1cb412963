// A stand-in error-report endpoint on 127.0.0.1: records every report posted to it and
// can fail on demand (an error status, or the connection dropped as by a dead network).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"

namespace kivo::test {

class ReportServer {
 public:
  enum class Mode { accept, error_status, drop };

  ReportServer();
  void set_mode(Mode mode) { mode_ = mode; }
  std::string url() const { return server_.url("/bao-loi"); }

  // The bodies of the reports that were accepted, in order of arrival.
  std::vector<std::string> accepted() const;
  // Every request that reached the server, accepted or not.
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  bool wait_for_requests(std::size_t count) const { return server_.wait_for_requests(count); }

 private:
  std::atomic<Mode> mode_{Mode::accept};
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
  HttpServer server_;
};

}  // namespace kivo::test
