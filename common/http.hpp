// The one HTTP client of the program (AI service, model download, package index,
// updates, error reports), on libcurl.
//
// Certificates are always verified, redirects are followed up to a limit, proxies come
// from the environment as curl reads them (http_proxy, https_proxy, all_proxy, no_proxy).
// Failures are HttpError exceptions that tell a network failure, a time-out and an HTTP
// error status apart. Nothing here logs, and error texts name the address without its
// query or user part and quote an error page with the request's credentials taken out,
// so a key given in a header or a query never reaches a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpError : std::runtime_error {
  enum class Kind {
    network,   // no connection, DNS, TLS, a connection closed early, too many redirects
    timeout,   // connect or read time-out
    status,    // the server answered with a status of 400 or more
    insecure,  // the request or a redirect left https (see Request::secure_only), or a
               // redirect left the address's host (see Request::same_host_only)
  };
  HttpError(Kind kind, long status, const std::string& message)
      : std::runtime_error(message), kind(kind), status(status) {}
  Kind kind;
  long status;  // the HTTP status for Kind::status, else 0
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // "Authorization" and keys may go here: they are never logged
  std::string body;
  std::string user_agent;
  // Time to set up the connection (DNS, TCP, TLS).
  std::chrono::milliseconds connect_timeout{15000};
  // Longest wait for the next byte of the answer once connected (checked about once a
  // second): a server that stalls fails with Kind::timeout, a slow but steady one does not.
  std::chrono::milliseconds read_timeout{30000};
  // Limit on the whole exchange; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // "first-last" or "first-" (bytes), sent as a Range header when not empty.
  std::string range;
  int max_redirects = 5;
  // The address and every redirect must be https, or http to a loopback address.
  bool secure_only = false;
  // Every redirect must stay on the address's host: for requests that carry what only
  // that service may see (the user's words, their audio), which a redirect would post on
  // to wherever it points, key or no key.
  bool same_host_only = false;
  // A status of 400 or more throws HttpError(Kind::status); else it is returned.
  bool fail_on_status = true;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, in the order received
  std::string body;
  std::string url;  // after redirects
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and returns the whole answer.
Response send(const Request& request);
Response get(const std::string& url, const Headers& headers = {});
Response post(const std::string& url, std::string body, const Headers& headers = {});

// Streams the body: `start` (when set) is called once with the final status and headers
// before the first piece, then `piece` with the body in pieces of `piece_size` bytes (the
// last one shorter). An exception from a callback stops the transfer and is rethrown
// as it is. The returned response has an empty body. An error status's body is not
// passed to the callbacks.
Response download(const Request& request, const std::function<void(std::string_view)>& piece,
                  std::size_t piece_size = 1 << 20,
                  const std::function<void(const Response&)>& start = {});

// True for an https address and for http to localhost, 127.0.0.0/8 or [::1]: the places a
// key may be sent and code fetched from without anyone on the network reading or
// replacing it.
bool is_secure_or_loopback(std::string_view url);

// The address as error texts show it: scheme, host, port and path, without the user
// part, query or fragment.
std::string display_url(std::string_view url);

}  // namespace kivo::http
