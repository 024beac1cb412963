/*
 * Serves HTTP over plain loopback sockets, with one thread accepting and one more for each
 * accepted connection. serve() reads a request, records it, runs the handler and sends the reply
 * with the delays, stalls and cuts it asks for. The handler, the requests and the connection
 * threads are shared under mutex_; changed_ wakes those who wait for requests and those who sleep
 * inside a reply. Shutdown first ends the acceptor, then joins the connections, and closes the
 * listener last.
 */
#include "tests/support/http_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kivo::test {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
void close_socket(Socket s) { ::closesocket(s); }
// Winsock is started once for the whole test program.
void start_sockets() {
  // A static local is initialised once, even when several threads get here first; later servers
  // reuse the result.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("test server: Winsock did not start");
}
// Sockets are inheritable handles unless told otherwise: a child the test starts must
// not keep a connection open.
Socket not_inherited(Socket s) {
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}
Socket new_socket() { return not_inherited(::socket(AF_INET, SOCK_STREAM, 0)); }
Socket accept_socket(Socket listener) { return not_inherited(::accept(listener, nullptr, nullptr)); }
bool valid(Socket s) { return s != INVALID_SOCKET; }
#else
using Socket = int;
// Sending to a peer that has closed would otherwise raise SIGPIPE and end the test program; with
// the flag send() just fails.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
void close_socket(Socket s) { ::close(s); }
void start_sockets() {}
// The close-on-exec flag is set in the same call that makes the socket, so a child started by
// another thread in between cannot inherit it.
Socket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket accept_socket(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
bool valid(Socket s) { return s >= 0; }
#endif

bool iequals(std::string_view a, std::string_view b) {
  // The form with both ends compares lengths too, so a mere prefix is no match. The unsigned char
  // parameters keep tolower() within its valid range.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Status";
}

bool send_all(Socket fd, std::string_view data) {
  // send() may take only part of the data, so the loop goes on with the rest.
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), static_cast<int>(data.size()), kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request; false when the peer went away or sent nonsense.
bool read_request(Socket fd, HttpRequest& out) {
  std::string buffer;
  char chunk[8192];
  std::size_t head_end;
  // The blank line that ends the head may be split between two reads, so the whole buffer is
  // searched again after each one.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    // The size is tested before the new chunk is added, so a head can pass 1048576 bytes by at
    // most one chunk before it is refused.
    if (n <= 0 || buffer.size() > (1 << 20)) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // A view into buffer, which must not change until the header lines are read.
  std::string_view head(buffer.data(), head_end);
  auto next_line = [&head]() {
    const auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The last line has no line end of its own, since the head stops before the blank line; it
    // then takes all that is left.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    return line;
  };
  const std::string_view request_line = next_line();
  const auto sp1 = request_line.find(' ');
  // Without a first space, sp1 + 1 wraps to 0 and this search finds nothing either, so one check
  // below covers both. In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, and the target is the 4
  // characters between.
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!head.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  if (const auto cl = out.header("Content-Length")) length = std::stoul(*cl);
  // The reads for the head may already have brought in some of the body; it starts after the 4
  // bytes of the blank line.
  out.body = buffer.substr(head_end + 4);
  while (out.body.size() < length) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    out.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Drops bytes beyond Content-Length. Without that header the length is 0 and the body ends up
  // empty.
  out.body.resize(std::min(out.body.size(), length));
  return true;
}

}  // namespace

// Without a "?" find() gives npos, and substr() then returns the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // When a header is repeated, the first one wins.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

HttpReply reply(int status, std::string body, HeaderList headers) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpReply redirect(int status, std::string location) { return reply(status, {}, {{"Location", std::move(location)}}); }

HttpReply file_reply(const HttpRequest& request, std::string_view content) {
  const auto range = request.header("Range");
  // Without a byte range the whole content goes out with 200.
  if (!range || !range->starts_with("bytes=")) return reply(200, std::string(content));
  const std::string spec = range->substr(6);
  const auto dash = spec.find('-');
  const std::size_t first = std::stoull(spec.substr(0, dash));
  if (first >= content.size())
    return reply(416, {}, {{"Content-Range", "bytes */" + std::to_string(content.size())}});
  // Both ends are inclusive. For 10 bytes, "bytes=2-5" sends 4 bytes as "bytes 2-5/10"; "bytes=7-"
  // and "bytes=7-99" both end at 9 and send 3.
  std::size_t last = content.size() - 1;
  if (dash != std::string::npos && dash + 1 < spec.size())
    last = std::min<std::size_t>(last, std::stoull(spec.substr(dash + 1)));
  return reply(206, std::string(content.substr(first, last - first + 1)),
               {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(content.size())}});
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const HttpRequest&) { return reply(404); };
  start_sockets();
  const Socket listener = new_socket();
  listen_fd_ = valid(listener) ? static_cast<std::intptr_t>(listener) : -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname() below reads back which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (!valid(listener) || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the listener is closed here.
    if (valid(listener)) close_socket(listener);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the socket already listens and port_ is set, so url() is valid once the
  // constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  changed_.notify_all();
  // The acceptor waits in accept(): a connection of our own wakes it, and it sees that
  // the server stops.
  const Socket waker = new_socket();
  if (valid(waker)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    [[maybe_unused]] const int ignored = ::connect(waker, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // After this join no connection can be added, so the list taken below is complete.
  acceptor_.join();
  if (valid(waker)) close_socket(waker);
  std::list<std::thread> connections;
  {
    // The threads are moved out and joined without the lock, because serve() needs mutex_ to
    // finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  close_socket(static_cast<Socket>(listen_fd_));
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool HttpServer::sleep_unless_stopped(std::chrono::milliseconds span) {
  // The wait releases the mutex, so other connections go on. The result is true when the full span
  // passed, false when the server is stopping and the reply should be given up.
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, span, [&] { return stopping_.load(); });
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    const Socket fd = accept_socket(static_cast<Socket>(listen_fd_));
    if (!valid(fd)) continue;
    // Tested again because stopping_ may have changed during accept(); this connection may be the
    // destructor's own.
    if (stopping_) {
      close_socket(fd);
      break;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(static_cast<std::intptr_t>(fd));
      close_socket(fd);
    });
  }
}

void HttpServer::serve(std::intptr_t socket) {
  const Socket fd = static_cast<Socket>(socket);
  HttpRequest request;
  // Returning early anywhere in here closes the connection, as the thread's lambda closes the
  // socket afterwards. A request that could not be read is not recorded.
  if (!read_request(fd, request)) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so wait_for_requests() can return while the answer is
    // still on its way.
    requests_.push_back(request);
    handler = handler_;
  }
  changed_.notify_all();
  const HttpReply r = handler(request);
  if (r.delay.count() > 0 && !sleep_unless_stopped(r.delay)) return;
  if (r.drop) return;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // Announces the full body even when cut_after shortens it, so that the client can tell bytes are
  // missing.
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  std::string_view body = r.body;
  if (r.cut_after) body = body.substr(0, *r.cut_after);
  std::size_t sent = 0;
  while (sent < body.size()) {
    // A step is the smallest of what is left, the drip size and the distance to the stall point.
    // With 10 bytes, a drip of 3 and a stall after 4, the steps are 3, 1, 3 and 3, with the stall
    // after the second. A drip size of 0 counts as 1, or the loop would not move.
    std::size_t step = body.size() - sent;
    if (r.drip.count() > 0) step = std::min(step, std::max<std::size_t>(r.drip_size, 1));
    if (r.stall_after && sent < *r.stall_after) step = std::min(step, *r.stall_after - sent);
    if (!send_all(fd, body.substr(sent, step))) return;
    sent += step;
    if (r.stall_after && sent == *r.stall_after && !sleep_unless_stopped(r.stall)) return;
    if (r.drip.count() > 0 && sent < body.size() && !sleep_unless_stopped(r.drip)) return;
  }
  ::shutdown(fd, kShutWrite);
}

}  // namespace kivo::test
