// The WinHTTP side's own limits, against a loopback listener that takes the
// connection and never answers: the cancel flag (set before the call or
// during it) and the deadline end the wait from the watch's thread.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/http.h"

namespace bm::client {
namespace {

class Receiver : public HttpReceiver {
 public:
  Status on_response(const HttpResponse&) override { return success(); }
  Status on_body(const char*, std::size_t) override { return success(); }
};

// A listener whose backlog completes the connection; nothing ever reads.
class Silent {
 public:
  Silent() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ok_ = started_ && socket_ != INVALID_SOCKET &&
          ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(socket_, 8) == 0 &&
          ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~Silent() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) ::WSACleanup();
  }
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p.zip"; }

 private:
  bool started_ = false;
  bool ok_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// Wine's WinHTTP does not end a synchronous call whose handle another
// thread closes; Windows does. There the rows that wait are left out.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WinHttpTest, TheCancelAndTheDeadlineEndAWaitingTransfer) {
  Silent server;
  ASSERT_TRUE(server.ok());
  Result<std::unique_ptr<Http>> http = make_system_http();
  ASSERT_TRUE(http.ok()) << http.error();
  const struct {
    const char* what;
    bool cancel_before;
    int cancel_after_ms;  // < 0: never
    std::uint32_t deadline_ms;
    std::string error_start;
  } kCases[] = {
      {"cancelled before the call", true, -1, 60000, kHttpCancelled},
      {"cancelled while it waits", false, 300, 60000, kHttpCancelled},
      {"past its deadline", false, -1, 500, "http: the transfer took longer than 500 ms"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!c.cancel_before && under_wine()) continue;
    std::atomic<bool> cancel{c.cancel_before};
    HttpRequest request{server.url(), 0};
    request.cancel = &cancel;
    request.deadline_ms = c.deadline_ms;
    request.floor_bytes_per_second = 0;
    std::thread canceller([&] {
      if (c.cancel_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.cancel_after_ms));
      cancel = true;
    });
    Receiver receiver;
    Status got = http.value()->get(request, receiver);
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error_start);
  }
}

}  // namespace
}  // namespace bm::client
