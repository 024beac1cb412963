/*
 * Answers requests from a table of paths that tests may change while the server runs. The handler
 * and the setters share one mutex, so a change counts from the next request handled.
 */
#include "tests/support/site_server.hpp"

namespace kivo::test {

SiteServer::SiteServer() : server_([this](const HttpRequest& r) { return answer(r); }) {}

void SiteServer::put(const std::string& path, std::string content, HeaderList headers) {
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{true, std::move(content), std::move(headers), {}};
}

void SiteServer::put_reply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{false, {}, {}, std::move(reply)};
}

void SiteServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  entries_.erase(path);
}

HttpReply SiteServer::answer(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(request.path());
  if (it == entries_.end()) return reply(404, "not found");
  if (!it->second.is_file) return it->second.reply;
  HttpReply r = file_reply(request, it->second.content);
  // The entry's headers are added after those file_reply set; none of those is replaced.
  r.headers.insert(r.headers.end(), it->second.headers.begin(), it->second.headers.end());
  return r;
}

}  // namespace kivo::test
