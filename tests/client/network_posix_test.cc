// The system's HTTP client (libcurl) against real servers: nginx with TLS
// certificates made for the test, nginx redirecting, and hostile loopback
// servers that stall, trickle or never answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/check.h"
#include "client/download.h"
#include "client/http.h"
#include "crypto/crypto.h"
#include "support/http_trust.h"
#include "support/loopback_server_posix.h"
#include "support/nginx_posix.h"
#include "support/test_util.h"

namespace bm::client {
namespace {

using test::LoopbackServer;
using test::read_file;
using test::write_file;

// Keeps the body and the response.
class Collect : public HttpReceiver {
 public:
  Status on_response(const HttpResponse& r) override {
    response = r;
    return success();
  }
  Status on_body(const char* data, std::size_t size) override {
    body.append(data, size);
    return success();
  }
  HttpResponse response;
  std::string body;
};

std::unique_ptr<Http> system_http() {
  Result<std::unique_ptr<Http>> http = make_system_http();
  EXPECT_TRUE(http.ok());
  return http.ok() ? std::move(http.value()) : nullptr;
}

// A CA of the test's own, and two server certificates it signed: one for
// 127.0.0.1, one for another name.
struct Certificates {
  explicit Certificates(const test::TempDir& dir) : dir_(dir) {
    const std::string d = dir.path().text();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=test ca' -keyout ca.key -out ca.pem; "
        "for name in right:IP:127.0.0.1 wrong:DNS:wrong.example; do "
        "  n=${name%%:*}; san=${name#*:}; "
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj \"/CN=$n\" "
        "    -keyout $n.key -out $n.csr; "
        "  printf 'subjectAltName=%s\\n' \"$san\" > $n.ext; "
        "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "    -extfile $n.ext -out $n.pem; "
        "done 2>/dev/null >/dev/null";
    made = std::system(("sh -c \"" + escape(script) + "\"").c_str()) == 0;
  }
  std::string ca() const { return (dir_ / "ca.pem").text(); }
  // The nginx lines that serve the certificate named `name`.
  std::string served(const std::string& name) const {
    return "ssl_certificate " + (dir_ / (name + ".pem")).text() + ";\nssl_certificate_key " +
           (dir_ / (name + ".key")).text() + ";\n";
  }
  bool made = false;

 private:
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  const test::TempDir& dir_;
};

class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() { write_file(dir_ / "p.zip", body_); }
  test::TempDir dir_;
  test::TempDir cert_dir_;
  std::string body_ = test::noise(300000, 3);
};

// Only a certificate the client trusts, made for the host it asked for,
// opens an HTTPS connection: the test's CA is in no system store, and the
// tests' build that trusts it still refuses a certificate for another name.
TEST_F(NetworkTest, HttpsNeedsATrustedCertificateForTheHost) {
  Certificates certs(cert_dir_);
  ASSERT_TRUE(certs.made) << "openssl could not make the certificates";
  test::Nginx right(dir_.path(), certs.served("right"), "ssl");
  test::Nginx wrong(dir_.path(), certs.served("wrong"), "ssl");
  ASSERT_TRUE(right.running() && wrong.running());
  Result<std::unique_ptr<Http>> trusting = make_http_trusting(certs.ca());
  ASSERT_TRUE(trusting.ok()) << trusting.error();
  std::unique_ptr<Http> system = system_http();
  const struct {
    const char* what;
    Http* http;
    const test::Nginx* server;
    bool ok;
  } kCases[] = {
      {"a certificate of a CA the system does not know", system.get(), &right, false},
      {"the same name through the test's trust", trusting.value().get(), &right, true},
      {"a trusted certificate for another name", trusting.value().get(), &wrong, false},
      {"another name and an unknown CA", system.get(), &wrong, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Collect got;
    const std::string url = "https://127.0.0.1:" + std::to_string(c.server->port()) + "/p.zip";
    Status fetched = c.http->get(HttpRequest{url, 0}, got);
    EXPECT_EQ(fetched.ok(), c.ok) << (fetched.ok() ? "" : fetched.error());
    if (c.ok) {
      EXPECT_EQ(got.response.status, 200);
      EXPECT_EQ(got.body, body_);
    } else if (!fetched.ok()) {
      EXPECT_EQ(fetched.error().rfind("http: ", 0), 0u) << fetched.error();
      EXPECT_TRUE(got.body.empty());
    }
  }
}

// Redirects are followed to http and https only: never to a local file or
// another protocol, and not forever.
TEST_F(NetworkTest, RedirectsLeadOnlyToHttp) {
  write_file(dir_ / "secret.txt", "a file of the player's");
  test::Nginx server(dir_.path(),
                     "location = /moved { return 302 /p.zip; }\n"
                     "location = /to-file { return 302 file://" +
                         (dir_ / "secret.txt").text() +
                         "; }\n"
                         "location = /to-ftp { return 302 ftp://127.0.0.1:1/p.zip; }\n"
                         "location = /loop { return 302 /loop; }\n");
  ASSERT_TRUE(server.running());
  std::unique_ptr<Http> http = system_http();
  const struct {
    const char* path;
    bool ok;
  } kCases[] = {{"moved", true}, {"to-file", false}, {"to-ftp", false}, {"loop", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Collect got;
    Status fetched = http->get(HttpRequest{server.url(c.path), 0}, got);
    EXPECT_EQ(fetched.ok(), c.ok) << (fetched.ok() ? "" : fetched.error());
    if (c.ok) {
      EXPECT_EQ(got.body, body_);
    }
    EXPECT_EQ(got.body.find("player's"), std::string::npos);
  }
}

// The answers of a stalling server, from accepting and never reading to a
// body that stops moving.
void never_reads(LoopbackServer& s, int) {
  while (!s.stopping()) s.pause(20);
}
void never_answers(LoopbackServer& s, int c) {
  s.read_head(c);
  while (!s.stopping()) s.pause(20);
}
void trickles_headers(LoopbackServer& s, int c) {
  s.read_head(c);
  // 10 s at most, so that a limit that does not hold fails the row instead
  // of hanging it.
  s.trickle(c, "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'a'), 50);
}
void stalls_in_the_body(LoopbackServer& s, int c) {
  s.read_head(c);
  s.send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b'));
  while (!s.stopping()) s.pause(20);
}

// A cancel ends the transfer in whatever state it waits, also one set
// before the call. Without it each request would wait for the server to
// give up or for its 60 s deadline.
TEST_F(NetworkTest, ACancelEndsATransferInAnyState) {
  const struct {
    const char* what;
    LoopbackServer::Handler handler;
    bool before;
  } kCases[] = {
      {"accepted, never read", never_reads, false},
      {"read, never answered", never_answers, false},
      {"headers a byte at a time", trickles_headers, false},
      {"a body that stops", stalls_in_the_body, false},
      {"cancelled before the call", never_answers, true},
  };
  std::unique_ptr<Http> http = system_http();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.handler);
    std::atomic<bool> cancel{c.before};
    HttpRequest request{server.url("p.zip"), 0};
    request.cancel = &cancel;
    request.deadline_ms = 60000;
    request.floor_bytes_per_second = 0;
    std::thread canceller([&] {
      // Once the server holds the connection, so the cancel meets a transfer
      // in the state the row names.
      while (server.connections() == 0 && !cancel)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    Collect got;
    Status fetched = http->get(request, got);
    canceller.join();
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), kHttpCancelled);
  }
}

// The limits of a request: the deadline ends the whole transfer, the floor
// a trickle, and the connect limit bounds only the connecting.
TEST_F(NetworkTest, EachLimitEndsWhatItNames) {
  const std::string slow_body(40, 'c');
  auto slow_but_steady = [&](LoopbackServer& s, int c) {
    s.read_head(c);
    s.send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
    s.trickle(c, slow_body, 40);  // 1.6 s in all, far above the connect limit
  };
  const struct {
    const char* what;
    LoopbackServer::Handler handler;
    std::uint32_t connect_ms, deadline_ms, floor_bytes, floor_seconds;
    const char* error;  // what the error holds; null: the body arrives
  } kCases[] = {
      {"deadline on headers that never end", trickles_headers, 30000, 1000, 0, 0, "timed out"},
      {"floor under a trickle", trickles_headers, 30000, 0, 1000, 1, "too slow"},
      {"connect limit on a slow body", slow_but_steady, 300, 0, 1, 30, nullptr},
  };
  std::unique_ptr<Http> http = system_http();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.handler);
    HttpRequest request{server.url("p.zip"), 0};
    request.connect_timeout_ms = c.connect_ms;
    request.deadline_ms = c.deadline_ms;
    request.floor_bytes_per_second = c.floor_bytes;
    request.floor_seconds = c.floor_seconds;
    Collect got;
    Status fetched = http->get(request, got);
    if (c.error == nullptr) {
      ASSERT_TRUE(fetched.ok()) << fetched.error();
      EXPECT_EQ(got.body, slow_body);
    } else {
      ASSERT_FALSE(fetched.ok());
      EXPECT_NE(fetched.error().find(c.error), std::string::npos) << fetched.error();
    }
  }
}

// The check and the download put their limits on their own requests: a
// feed's fetch ends at its deadline, a download's trickle at its floor (and
// is retried).
TEST_F(NetworkTest, TheCheckAndTheDownloadBoundATrickle) {
  std::unique_ptr<Http> http = system_http();
  {
    LoopbackServer server(trickles_headers);
    ClientConfig config;
    config.feed_url = server.url("brackmoss-feed.txt");
    config.install_dir = dir_ / "game";
    config.state_dir = dir_ / "state";
    config.download_dir = dir_ / "downloads";
    config.feed_deadline_ms = 1000;
    Result<Offer> offer = check_for_update(test::real_os(), *http, config, 0);
    ASSERT_FALSE(offer.ok());
    EXPECT_NE(offer.error().find("timed out"), std::string::npos) << offer.error();
  }
  {
    LoopbackServer server([](LoopbackServer& s, int c) {
      s.read_head(c);
      s.send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      s.trickle(c, std::string(200, 'd'), 50);
    });
    Offer offer;
    offer.kind = OfferKind::kFull;
    offer.entry.size = 1000;
    offer.entry.sha256 = std::string(64, '0');
    offer.entry.filename = "p.zip";
    offer.url = server.url("p.zip");
    DownloadOptions options;
    options.max_attempts = 2;
    options.first_backoff_ms = 1;
    options.floor_bytes_per_second = 1000;
    options.floor_seconds = 1;
    Result<Downloaded> got =
        download_offer(test::real_os(), *http, dir_ / "downloads", offer, options);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find("failed after 2 attempts: http: Operation too slow"),
              std::string::npos)
        << got.error();
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace
}  // namespace bm::client
