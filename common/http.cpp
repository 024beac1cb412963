/*
 * Sends HTTP requests through libcurl's easy interface, either keeping the body or streaming it in
 * pieces. The public calls all end in perform, which checks the address, sets up one handle and
 * shares a Transfer with curl's callbacks. A callback that must stop the transfer records why in
 * that Transfer and returns an abort code; perform looks at those records before curl's own result
 * and throws the matching error. The address rules are applied before the first request and again
 * at each redirect.
 */
#include "common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/scrub.hpp"

namespace kivo::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// curl_global_init is not safe to run from several threads at once in every libcurl, so
// simultaneous first requests wait here for a single call.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  // Given both ends, std::equal finds texts of different lengths unequal instead of reading past
  // the shorter one. The unsigned char parameters keep bytes above 127 within what tolower
  // accepts.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// A part the URL lacks comes back empty, so a missing port is "" and not the scheme's default.
// Scheme and host are lower-cased so that callers can compare them with ==. Text curl cannot parse
// gives nullopt.
std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    std::string text;
    if (curl_url_get(h.get(), which, &out, 0) == CURLUE_OK && out) text = out;
    // The text was allocated by curl and must go back through curl_free, which accepts null when
    // the part was absent.
    curl_free(out);
    return text;
  };
  return UrlParts{lower_ascii(part(CURLUPART_SCHEME)), lower_ascii(part(CURLUPART_HOST)), part(CURLUPART_PORT),
                  part(CURLUPART_PATH)};
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
  // Held by reference: the request must outlive the transfer.
  const Request& request;
  CURL* curl = nullptr;
  const std::function<void(std::string_view)>* piece = nullptr;  // null: keep the body
  const std::function<void(const Response&)>* start = nullptr;
  std::size_t piece_size = 0;

  Response response;
  std::string pending;  // streamed bytes not yet handed on as a full piece
  bool body_started = false;
  bool error_status = false;
  std::string error_body;
  // An exception caught in on_body, kept until curl has returned and perform can rethrow it.
  std::exception_ptr callback_error;

  SteadyClock::time_point last_activity = SteadyClock::now();
  // No real byte count is -1, so the first progress report always differs and counts as activity.
  curl_off_t last_down = -1, last_up = -1;
  bool stalled = false;
  bool left_https = false;
  bool left_host = false;

  explicit Transfer(const Request& r) : request(r) {}

  // Runs once, at the first body bytes or from perform when none came; the headers are complete by
  // then, so `start` sees them before any piece. For a status of 400 or more with fail_on_status,
  // `start` is not called and the body is collected for the error text instead.
  void begin_body() {
    body_started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status >= 400 && request.fail_on_status) {
      error_status = true;
      return;
    }
    if (start && *start) (*start)(response);
  }

  void take(std::string_view data) {
    if (!body_started) begin_body();
    if (error_status) {
      // Enough of an error page to show, never a whole one.
      error_body.append(data.substr(0, std::min<std::size_t>(data.size(), 2048 - std::min<std::size_t>(2048, error_body.size()))));
      return;
    }
    if (!piece) {
      response.body.append(data);
      return;
    }
    // Between calls `pending` is shorter than piece_size, so the subtraction cannot wrap. With
    // pieces of 4, chunks of 3 and 6 bytes go like this: 3 wait, 1 fills them up to a piece, 4 of
    // the remaining 5 go out directly and 1 waits. perform hands on the last remainder.
    if (!pending.empty()) {
      const std::size_t fill = std::min(piece_size - pending.size(), data.size());
      pending.append(data.substr(0, fill));
      data.remove_prefix(fill);
      if (pending.size() < piece_size) return;
      (*piece)(pending);
      pending.clear();
    }
    // Whole pieces go out straight from curl's buffer without a copy, so the view is valid only
    // during the call.
    while (data.size() >= piece_size) {
      (*piece)(data.substr(0, piece_size));
      data.remove_prefix(piece_size);
    }
    pending.append(data);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = SteadyClock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each answer (a redirect, a "100 Continue", the final one) starts a new header block.
    t->response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A repeated header gets an entry of its own, in order of arrival; Response::header() gives
    // the first.
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = SteadyClock::now();
  // An exception must not unwind through curl's C code, so it is stored here and rethrown by
  // perform.
  try {
    t->take(std::string_view(data, n));
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
  return n;
}

// curl calls this about once a second even when nothing moves, which is how silence gets noticed.
// Bytes sent count as activity like bytes received, so a long upload is not taken for a stall.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  curl_off_t connected = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected == 0 || down != t->last_down || up != t->last_up) {
    // Until the connection stands, the connect time-out is the one that counts.
    t->last_down = down;
    t->last_up = up;
    t->last_activity = std::max(t->last_activity, now);
    return 0;
  }
  if (now - t->last_activity > t->request.read_timeout) {
    // curl will report only an abort by callback; this flag lets perform call it a time-out.
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Runs before every request goes out, redirects included: the place to refuse a hop
// that would leave https or the address's host.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
  // With secure_only, a missing address is refused just like an insecure one.
  if (t->request.secure_only && !(url && is_secure_or_loopback(url))) {
    t->left_https = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->request.same_host_only) {
    // Each hop is compared with the address first asked for, not with the hop before it. Only the
    // host counts: another port or path passes, while a subdomain is another host. An address that
    // cannot be parsed is refused.
    const auto here = url ? parse_url(url) : std::nullopt;
    const auto first = parse_url(t->request.url);
    if (!here || !first || here->host != first->host) {
      t->left_host = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// An error page with the credentials the request carried taken out: a service may echo
// the key it was sent, and error texts end up in logs. The values of authorization and
// key headers go, and the credential after a scheme ("Bearer <key>") on its own too.
std::string without_credentials(std::string text, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    const std::string n = lower_ascii(name);
    // Matched anywhere in the lower-cased name, so "Proxy-Authorization" and "X-Api-Key" are both
    // covered.
    if (n.find("authorization") == std::string::npos && n.find("key") == std::string::npos &&
        n.find("token") == std::string::npos)
      continue;
    // The whole value goes first: for "Bearer abc", replacing "abc" beforehand would leave the
    // full text no longer matching and "Bearer" behind.
    text = scrub::exact(text, value, "<khoa>");
    if (const auto blank = value.rfind(' '); blank != std::string::npos)
      text = scrub::exact(text, std::string_view(value).substr(blank + 1), "<khoa>");
  }
  return text;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  // Rounds to the nearest tenth: 1,460 ms gives 15 tenths, "1.5 s"; 30,000 ms gives 300, shown as
  // "30 s" without a decimal.
  const auto tenths = (ms.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

Response perform(const Request& request, const std::function<void(std::string_view)>* piece,
                 std::size_t piece_size, const std::function<void(const Response&)>* start) {
  global_init();
  // Every error message starts with this text; display_url leaves out the query, where a key may
  // travel.
  const std::string where = request.method + " " + display_url(request.url);
  // Checked before any handle exists, so a refused address causes no traffic at all.
  if (request.secure_only && !is_secure_or_loopback(request.url))
    throw HttpError(HttpError::Kind::insecure, 0, where + ": refused, the address is not https");

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError(HttpError::Kind::network, 0, where + ": cannot start a transfer");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    // Appending returns the head of the same list, so the old pointer is released first; reset
    // alone would free the list just grown. On failure the old list stays owned and is freed by
    // the throw.
    header_list.release();
    header_list.reset(grown);
  };
  for (const auto& [name, value] : request.headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty header
  // A server that does not know "Expect: 100-continue" would cost every POST a second.
  add_header("Expect:");

  Transfer t(request);
  t.curl = curl.get();
  t.piece = piece;
  // At least 1, because a piece size of 0 would keep the loop in take() running forever.
  t.piece_size = std::max<std::size_t>(piece_size, 1);
  t.start = start;

  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl's other protocols, such as file, out of reach of both the address and its
  // redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // curl reads -1 as no limit, so a negative setting becomes 0, which allows no redirect.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request.max_redirects, 0)));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, curl may use signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // To curl, 0 means no limit on the whole transfer; the stall check in on_progress still applies.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (!request.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, request.range.c_str());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Changes only the verb; PUT or DELETE is otherwise sent as a POST with its body.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default; without this line on_progress, and with it the read
  // time-out, would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The callbacks' records come before rc, since curl reports such stops only with general codes
  // like CURLE_WRITE_ERROR.
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.left_https) throw HttpError(HttpError::Kind::insecure, 0, where + ": refused, a redirect left https");
  if (t.left_host) throw HttpError(HttpError::Kind::insecure, 0, where + ": refused, a redirect left the host");
  if (t.stalled)
    throw HttpError(HttpError::Kind::timeout, 0,
                    where + ": time-out, no data for " + seconds_text(request.read_timeout));
  // Covers both the connect and the total time-out; curl's own detail in errbuf tells them apart.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw HttpError(HttpError::Kind::timeout, 0, where + ": time-out (" + std::string(errbuf) + ")");
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    throw HttpError(HttpError::Kind::network, 0,
                    where + ": too many redirects (more than " + std::to_string(request.max_redirects) + ")");
  if (rc != CURLE_OK) {
    std::string what = curl_easy_strerror(rc);
    if (errbuf[0]) what += std::string(" (") + errbuf + ")";
    throw HttpError(HttpError::Kind::network, 0, where + ": " + what);
  }

  // Without this call a 404 with no body would pass as a success, and a HEAD answer would carry no
  // status.
  if (!t.body_started) t.begin_body();  // an empty body: the status and headers still count
  if (t.error_status) {
    std::string text = where + ": HTTP " + std::to_string(t.response.status);
    // Cleaned before it is cut, so that no half of a key stays either.
    const std::string page = without_credentials(t.error_body, request.headers);
    if (!page.empty()) text += " (" + page.substr(0, 200) + ")";
    throw HttpError(HttpError::Kind::status, t.response.status, text);
  }
  // The last piece may be short. When the length is an exact multiple of piece_size nothing is
  // left, and no empty piece is sent.
  if (piece && !t.pending.empty()) (*piece)(t.pending);
  char* final_url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
  // The address after redirects, copied because curl's string goes with the handle.
  if (final_url) t.response.url = final_url;
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Names match whatever their case. A header present but empty gives "", an absent one nullopt.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Response send(const Request& request) { return perform(request, nullptr, 0, nullptr); }

Response get(const std::string& url, const Headers& headers) {
  Request r;
  r.url = url;
  r.headers = headers;
  return send(r);
}

Response post(const std::string& url, std::string body, const Headers& headers) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = headers;
  return send(r);
}

// On success the body is left empty, since the bytes went to `piece`. If the transfer fails
// midway, pieces already handed on stay with the caller and the unfinished one is dropped.
Response download(const Request& request, const std::function<void(std::string_view)>& piece,
                  std::size_t piece_size, const std::function<void(const Response&)>& start) {
  return perform(request, &piece, piece_size, &start);
}

namespace {

// A dotted-quad IPv4 address (four decimal parts of 0..255, no leading zeros, as
// inet_pton reads them) in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    if (parts == 0) first = value;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size() && first == 127;
}

}  // namespace

bool is_secure_or_loopback(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  const std::string& host = parts->host;
  if (host == "localhost" || host == "[::1]") return true;
  return is_loopback_ipv4(host);
}

std::string display_url(std::string_view url) {
  if (const auto parts = parse_url(url)) {
    std::string out = parts->scheme + "://" + parts->host;
    if (!parts->port.empty()) out += ":" + parts->port;
    return out + parts->path;
  }
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const auto host_start = scheme_end + 3;
  const auto at = rest.find('@', host_start);
  // An "@" after the first slash belongs to the path and stays. With no slash, find gives npos,
  // larger than any position, so the "@" still counts.
  if (at != std::string_view::npos && at < rest.find('/', host_start))
    return std::string(rest.substr(0, host_start)) + std::string(rest.substr(at + 1));
  return std::string(rest);
}

}  // namespace kivo::http
