// A stand-in HTTP server for tests: listens on 127.0.0.1 on a free port, answers every
// request through a handler the test gives, records every request it received, and can
// misbehave on purpose (answer late, stall in the middle of a body, close the connection
// early). Every answer closes its connection, so each request is one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  std::string path() const;  // target without the query
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpReply {
  int status = 200;
  HeaderList headers;  // Content-Length and Connection are added
  std::string body;
  // Misbehaviour, in the order it happens:
  std::chrono::milliseconds delay{0};      // wait before sending anything
  bool drop = false;                       // close without any answer
  std::optional<std::size_t> cut_after;    // send this many body bytes, then close
  std::optional<std::size_t> stall_after;  // send this many body bytes, then wait `stall`
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds drip{0};       // pause between body bytes (a slow, steady server)
  std::size_t drip_size = 1;               // bytes sent per drip
};

// Plain replies.
HttpReply reply(int status, std::string body = {}, HeaderList headers = {});
HttpReply redirect(int status, std::string location);
// Serves `content` as a file, honouring a "Range: bytes=a-b" or "bytes=a-" header
// (206 with Content-Range, or 416 when it starts past the end).
HttpReply file_reply(const HttpRequest& request, std::string_view content);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replaces the handler; requests already being answered keep the old one.
  void set_handler(Handler handler);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests arrived or `limit` passed; true when they did.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(std::intptr_t fd);
  bool sleep_unless_stopped(std::chrono::milliseconds span);

  std::intptr_t listen_fd_ = -1;  // a socket: a descriptor, or a SOCKET on Windows
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kivo::test
