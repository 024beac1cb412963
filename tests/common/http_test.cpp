#include "common/http.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "tests/support/http_server.hpp"

namespace kivo::http {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using namespace std::chrono_literals;

HttpError::Kind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return e.kind;
  }
  ADD_FAILURE() << "no HttpError";
  return HttpError::Kind::network;
}

Request get_request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Http, StatusHeadersAndBody) {
  HttpServer server([](const HttpRequest& r) {
    if (r.path() == "/ok") return test::reply(200, "xin chào", {{"X-Kind", "thử"}});
    if (r.path() == "/empty") return test::reply(204);
    return test::reply(std::stoi(r.path().substr(1)), "lý do");
  });
  const Response ok = get(server.url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "xin chào");
  EXPECT_EQ(ok.header("x-kind"), "thử");
  EXPECT_EQ(ok.url, server.url("/ok"));
  EXPECT_EQ(get(server.url("/empty")).status, 204);

  for (int status : {400, 401, 404, 429, 500, 503}) {
    try {
      get(server.url("/" + std::to_string(status)));
      ADD_FAILURE() << status;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind, HttpError::Kind::status);
      EXPECT_EQ(e.status, status);
      EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(status)), std::string::npos) << e.what();
    }
  }
  Request lenient = get_request(server.url("/404"));
  lenient.fail_on_status = false;
  const Response missing = send(lenient);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "lý do");
}

TEST(Http, PostSendsBodyHeadersAndAgent) {
  HttpServer server([](const HttpRequest&) { return test::reply(200, "{}"); });
  Request r;
  r.method = "POST";
  r.url = server.url("/v1/chat/completions?x=1");
  r.body = R"({"tin":"Tiếng Việt"})";
  r.headers = {{"Authorization", "Bearer sk-bí-mật"}, {"Content-Type", "application/json"}};
  r.user_agent = "KiVo-loi";
  EXPECT_EQ(send(r).body, "{}");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, r.body);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-bí-mật");
  EXPECT_EQ(seen[0].header("User-Agent"), "KiVo-loi");
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(Http, ErrorTextsNeverCarryKeysFromHeadersOrQuery) {
  HttpServer server([](const HttpRequest&) { return test::reply(401, "no"); });
  Request r = get_request(server.url("/models?key=sk-trong-dia-chi"));
  r.headers = {{"Authorization", "Bearer sk-trong-tieu-de"}};
  try {
    send(r);
    FAIL();
  } catch (const HttpError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
    EXPECT_NE(text.find(server.url("/models")), std::string::npos) << text;
  }
  EXPECT_EQ(display_url("https://user:pass@example.org:8443/a/b?key=1#f"), "https://example.org:8443/a/b");
}

TEST(Http, RangeDownloadInPieces) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  HttpServer server([&](const HttpRequest& r) { return test::file_reply(r, content); });

  Request r = get_request(server.url("/model.bin"));
  r.range = "1000-";
  std::vector<std::size_t> sizes;
  std::string got;
  long start_status = 0;
  const Response head = download(
      r,
      [&](std::string_view piece) {
        sizes.push_back(piece.size());
        got.append(piece);
      },
      1024, [&](const Response& h) { start_status = h.status; });
  EXPECT_EQ(start_status, 206);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(got, content.substr(1000));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 1024, 928}));
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=1000-");

  r.range = "6000-";
  EXPECT_EQ(kind_of([&] { download(r, [](std::string_view) { FAIL() << "an error page is no file"; }); }),
            HttpError::Kind::status);
}

TEST(Http, AFailingSinkStopsTheTransferWithItsOwnError) {
  HttpServer server([](const HttpRequest& r) { return test::file_reply(r, std::string(1 << 20, 'z')); });
  int pieces = 0;
  EXPECT_THROW(download(get_request(server.url("/f")),
                        [&](std::string_view) {
                          if (++pieces == 2) throw FileError("đĩa đầy");
                        },
                        4096),
               FileError);
  EXPECT_EQ(pieces, 2);
}

TEST(Http, RedirectsAreFollowedUpToTheLimit) {
  HttpServer server([](const HttpRequest& r) {
    if (r.path() == "/old") return test::redirect(302, "/new");
    if (r.path() == "/new") return test::reply(200, "đích");
    if (r.path() == "/see-other") return test::redirect(303, "/new");
    return test::redirect(301, r.path() == "/loop-a" ? "/loop-b" : "/loop-a");
  });
  const Response moved = get(server.url("/old"));
  EXPECT_EQ(moved.body, "đích");
  EXPECT_EQ(moved.url, server.url("/new"));

  // A POST answered with 303 is fetched again with GET, as browsers do.
  EXPECT_EQ(post(server.url("/see-other"), "x").body, "đích");
  EXPECT_EQ(server.requests().back().method, "GET");

  server.clear_requests();
  Request loop = get_request(server.url("/loop-a"));
  loop.max_redirects = 4;
  try {
    send(loop);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, HttpError::Kind::network);
    EXPECT_NE(std::string(e.what()).find("too many redirects"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(Http, SlowServersTimeOutStalledOnesOnly) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply = test::reply(200, std::string(20, 'd'));
    if (r.path() == "/late") reply.delay = 5s;
    if (r.path() == "/stall") {
      reply.stall_after = 5;
      reply.stall = 5s;
    }
    if (r.path() == "/steady") {
      reply.drip = 150ms;
      reply.drip_size = 2;
    }
    return reply;
  });
  Request r = get_request(server.url("/late"));
  r.read_timeout = 500ms;
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::timeout);
  r.url = server.url("/stall");
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::timeout);
  // Bytes keep coming, each well within the read time-out: no time-out however long.
  r.url = server.url("/steady");
  r.read_timeout = 1500ms;
  EXPECT_EQ(send(r).body, std::string(20, 'd'));
  // The whole-exchange limit counts even while bytes flow.
  r.total_timeout = 400ms;
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::timeout);
}

TEST(Http, ClosedConnectionsAndRefusedPortsAreNetworkFailures) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply = test::reply(200, std::string(1000, 'c'));
    if (r.path() == "/drop") reply.drop = true;
    if (r.path() == "/cut") reply.cut_after = 100;
    return reply;
  });
  EXPECT_EQ(kind_of([&] { get(server.url("/drop")); }), HttpError::Kind::network);
  EXPECT_EQ(kind_of([&] { get(server.url("/cut")); }), HttpError::Kind::network);
  int port;
  {
    HttpServer gone;
    port = gone.port();
  }
  EXPECT_EQ(kind_of([&] { get("http://127.0.0.1:" + std::to_string(port) + "/"); }), HttpError::Kind::network);
}

TEST(Http, SecureOrLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/update.json", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/x", true},
      {"http://127.0.0.1/x", true},
      {"http://127.45.6.7:99/x", true},
      {"http://[::1]:8080/x", true},
      {"http://example.org/update.json", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://127.0.0.1@example.org/x", false},
      {"http://localhost.example.org/x", false},
      {"http://128.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"không phải địa chỉ", false},
      {"", false},
  };
  for (const auto& [url, secure] : cases) EXPECT_EQ(is_secure_or_loopback(url), secure) << url;
}

// The proxy of the environment is used; a request that insists on https refuses both a
// plain address and a redirect that leaves the loopback for plain http.
TEST(Http, ProxyFromTheEnvironmentAndSecureOnly) {
  HttpServer proxy([](const HttpRequest& r) { return test::reply(200, "qua proxy " + r.target); });
  HttpServer origin([](const HttpRequest&) { return test::redirect(302, "http://update.invalid/file.exe"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);

  EXPECT_EQ(get("http://update.invalid/doc.json").body, "qua proxy http://update.invalid/doc.json");

  Request r = get_request("http://update.invalid/doc.json");
  r.secure_only = true;
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::insecure);
  r.url = origin.url("/file.exe");
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::insecure);
  // The hop was refused before its request went out.
  EXPECT_EQ(proxy.request_count(), 1u);

  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

// A request that must stay on its host refuses a redirect elsewhere before anything goes
// there, and follows one that stays (another port of the host included).
TEST(Http, SameHostOnlyRefusesARedirectElsewhere) {
  HttpServer elsewhere([](const HttpRequest&) { return test::reply(200, "ở nơi khác"); });
  const std::string other_host = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1";
  HttpServer origin([&](const HttpRequest& r) {
    if (r.path() == "/away") return test::redirect(307, other_host);
    if (r.path() == "/port") return test::redirect(307, elsewhere.url("/v1"));
    if (r.path() == "/here") return test::redirect(307, "/v2");
    return test::reply(200, "ở đây " + r.body);
  });
  Request r;
  r.method = "POST";
  r.body = "lời của người dùng";
  r.url = origin.url("/away");
  EXPECT_EQ(send(r).body, "ở nơi khác") << "followed when the request does not insist";
  elsewhere.clear_requests();

  r.same_host_only = true;
  EXPECT_EQ(kind_of([&] { send(r); }), HttpError::Kind::insecure);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  r.url = origin.url("/here");
  EXPECT_EQ(send(r).body, "ở đây lời của người dùng");
  r.url = origin.url("/port");
  EXPECT_EQ(send(r).body, "ở nơi khác");
}

// A TLS server with a certificate nobody vouches for must be refused.
TEST(Http, CertificatesAreVerified) {
  char tmpl[] = "/tmp/kivo-tls-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto cert = dir / "cert.pem", key = dir / "key.pem", port_file = dir / "port";
  const process::Result made =
      process::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                    "1", "-keyout", key.string(), "-out", cert.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  process::Child server = process::start_detached(
      {"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/support/tls_server.py", cert.string(), key.string(),
       port_file.string()});
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    port = read_file_or_empty(port_file);
  }
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(kind_of([&] { get("https://127.0.0.1:" + port + "/"); }), HttpError::Kind::network);
  ::kill(server.pid(), SIGTERM);
  server.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::http
