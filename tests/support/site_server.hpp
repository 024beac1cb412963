// A stand-in web site on 127.0.0.1: fixed paths answer fixed content (files honour Range
// requests), everything else is 404. For update documents and installers, model
// repositories, package indexes: anything that serves files by address.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/support/http_server.hpp"

namespace kivo::test {

class SiteServer {
 public:
  SiteServer();

  // `path` answers `content` as a file (200, or 206 for a Range).
  void put(const std::string& path, std::string content, HeaderList headers = {});
  // `path` answers exactly `reply` (an error status, a redirect, a stall, ...).
  void put_reply(const std::string& path, HttpReply reply);
  void remove(const std::string& path);

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  HttpReply answer(const HttpRequest& request);

  std::mutex mutex_;
  struct Entry {
    bool is_file = true;
    std::string content;
    HeaderList headers;
    HttpReply reply;
  };
  std::map<std::string, Entry> entries_;
  HttpServer server_;  // last: stops before the entries go
};

}  // namespace kivo::test
