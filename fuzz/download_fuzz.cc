// The download through the real libcurl seam, against a loopback server that
// answers each connection with the next raw response from the fuzz data. The
// input is sections separated by "\n#next#\n": the package (the feed names
// its size and SHA-256), then one answer per connection; later connections
// are closed at once. Every request goes through the server as a proxy, so a
// redirect to any host lands there too. Whatever the answers, the part never
// holds more than the feed's size, and a download reported done is the
// package.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "client/download.h"
#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kSeparator = "\n#next#\n";

class Server {
 public:
  Server() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { run(); }).detach();
  }

  int port() const { return port_; }

  void script(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
  }

 private:
  void run() {
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ < answers_.size()) answer = answers_[next_];
        ++next_;
      }
      read_request(connection);
      for (std::size_t at = 0; at < answer.size();) {
        const ssize_t n = send(connection, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      shutdown(connection, SHUT_WR);
      close(connection);
    }
  }

  // Reads the request's head, so that closing does not reset the connection
  // before the client has sent it.
  static void read_request(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, 2000) <= 0) return;
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
};

std::uint64_t size_on_disk(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

struct Setup {
  Server server;
  bm::Platform* os = nullptr;
  std::string dir;
  std::unique_ptr<bm::client::Http> http;

  Setup() {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("https_proxy", proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    char tmpl[] = "/tmp/download_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    os = &bm::system_platform(0, nullptr);
    bm::Result<std::unique_ptr<bm::client::Http>> made = bm::client::make_system_http();
    if (!made.ok()) std::abort();
    http = std::move(made.value());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> sections;
  for (;;) {
    const std::size_t at = input.find(kSeparator);
    sections.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  const std::string package = sections.front();
  sections.erase(sections.begin());
  setup.server.script(sections);

  bm::client::Offer offer;
  offer.kind = bm::client::OfferKind::kFull;
  offer.entry.size = package.size();
  offer.entry.sha256 = bm::lower_hex(bm::sha256_of(package).value());
  offer.entry.filename = "p.zip";
  offer.url = "http://cdn.example/releases/p.zip";
  const std::string archive = setup.dir + "/p.zip";
  const std::string part = archive + bm::client::kPartSuffix;
  std::remove(archive.c_str());
  std::remove(part.c_str());

  bm::client::DownloadOptions options;
  options.max_attempts = static_cast<int>(sections.size()) + 1;
  if (options.max_attempts > 8) options.max_attempts = 8;
  options.first_backoff_ms = 0;
  options.max_backoff_ms = 0;
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    if (done > total || total != package.size() || size_on_disk(part) > total) __builtin_trap();
  };
  bm::Result<bm::client::Downloaded> got =
      bm::client::download_offer(*setup.os, *setup.http, bm::Path(setup.dir), offer, options);
  if (size_on_disk(part) > package.size()) __builtin_trap();
  if (got.ok()) {
    std::ifstream in(archive, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (on_disk != package) __builtin_trap();
  }
  return 0;
}
