// A hostile HTTP server on a free loopback port, written for a test: each
// connection is handed to the test's function on a thread of its own, which
// answers (or does not) as it likes. The server stops when it goes away:
// stopping() turns true, and the functions should return soon after.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bm::test {

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackServer& server, int connection)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:{port}/{relative}
  std::string url(const std::string& relative) const;
  bool stopping() const { return stopping_.load(); }
  int connections() const { return connections_.load(); }

  // Helpers for handlers; each gives up once the server stops.
  // Reads the request's head (up to the empty line).
  std::string read_head(int connection);
  bool send_text(int connection, std::string_view text);
  // Sends `text` a byte at a time, `gap_ms` apart.
  bool trickle(int connection, std::string_view text, int gap_ms);
  // Waits up to `ms`, less when the server stops.
  void pause(int ms);

 private:
  void run();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace bm::test
