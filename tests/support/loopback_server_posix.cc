/*
 * Listens on a free loopback port with one acceptor thread and hands each connection to the test's
 * handler on a thread of its own, closing the socket once the handler returns. The stopping_ flag
 * ties the threads together: the destructor sets it, and the accept loop and the helpers check it
 * between short waits or sends. The destructor joins the acceptor before the handlers, because the
 * acceptor is what adds to their list.
 */
#include "support/loopback_server_posix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace bm::test {

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the system picks a free one and getsockname writes it
  // back.
  const bool up = listener_ >= 0 &&
                  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  ::listen(listener_, 16) == 0 &&
                  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // On failure port_ stays 0 and no acceptor starts, hence the joinable() test in the destructor.
  EXPECT_TRUE(up) << "the loopback server did not start";
  if (!up) return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : handlers_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string LoopbackServer::url(const std::string& relative) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + relative;
}

void LoopbackServer::run() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.emplace_back([this, connection] {
      handler_(*this, connection);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    });
  }
}

std::string LoopbackServer::read_head(int connection) {
  std::string head;
  char buffer[4096];
  // Gives back whatever has arrived by 64 KiB, a hang-up or a stop, so the head may be incomplete,
  // or have body bytes after it.
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd ready{connection, POLLIN, 0};
    const int n = ::poll(&ready, 1, 20);
    if (n == 0) continue;
    if (n < 0) break;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

bool LoopbackServer::send_text(int connection, std::string_view text) {
  while (!text.empty()) {
    if (stopping_) return false;
    // MSG_NOSIGNAL turns a client's hang-up into an error here instead of a SIGPIPE that ends the
    // test process.
    const ssize_t n = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackServer::trickle(int connection, std::string_view text, int gap_ms) {
  for (char c : text) {
    if (!send_text(connection, std::string_view(&c, 1))) return false;
    pause(gap_ms);
  }
  return !stopping_;
}

void LoopbackServer::pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
}

}  // namespace bm::test
