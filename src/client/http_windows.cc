// The HTTP seam over WinHTTP, part of Windows: TLS and certificates from the
// system's store, the proxy from the system's settings (automatic where the
// system has it, else the configured default).
#include "platform/windows_api.h"
// After windows.h.
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "client/http.h"
#include "platform/platform.h"

namespace bm::client {

namespace {

constexpr DWORD kReceiveBufferBytes = 256 * 1024;
// How often the watch looks at the cancel flag, the deadline and the floor.
constexpr DWORD kWatchMs = 50;

class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HINTERNET release() {
    HINTERNET h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HINTERNET h_;
};

Error last_http_error(const char* call) {
  // Read first, since a later system call could overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  if (code >= 12000 && code < 13000) {
    // WinHTTP's own codes have no text in the system's message table.
    return Error{"http: " + std::string(call) + " failed with WinHTTP error " +
                 std::to_string(code)};
  }
  return Error{"http: " + std::string(call) + ": " + os_error_text(static_cast<int>(code))};
}

std::wstring wide(std::string_view text) {
  const std::u16string u16 = utf8_to_utf16(text);
  // wchar_t is 16 bits wide on Windows, so each UTF-16 unit carries over unchanged, surrogate
  // pairs included.
  return std::wstring(u16.begin(), u16.end());
}

// Asks twice: the first call has no buffer and is expected to fail, giving the size in bytes; the
// second fetches the text. A header that is absent yields nothing.
std::optional<std::wstring> text_header(HINTERNET request, DWORD query, const wchar_t* name) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // On success the size leaves out the terminating null. For "1000" the first call asks for 10
  // bytes and the second reports 8, so four characters remain.
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> leading_number(std::wstring_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 19 && text[digits] >= L'0' && text[digits] <= L'9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - L'0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// WinHTTP's own timeouts bound one call each; the cancel flag, the deadline
// of the whole transfer and the throughput floor are watched from a thread
// of their own, which closes the request handle to end a call that waits:
// the call then fails at once and the transfer reports why.
class Watch {
 public:
  Watch(const HttpRequest& request, HINTERNET handle) : request_(request), handle_(handle) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() { stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void moved(std::size_t bytes) { moved_ += bytes; }
  // Ends the watch; true when the watch closed the handle (it is no longer
  // the caller's to close).
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  // Why the watch ended the transfer, if it did.
  std::optional<Error> reason() const { return reason_; }

 private:
  void run() {
    const ULONGLONG start = ::GetTickCount64();
    ULONGLONG window_start = start;
    std::uint64_t window_bytes = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(kWatchMs));
      if (done_) break;
      const ULONGLONG now = ::GetTickCount64();
      if (request_.cancel != nullptr && request_.cancel->load()) {
        reason_ = Error{kHttpCancelled};
      } else if (request_.deadline_ms > 0 && now - start >= request_.deadline_ms) {
        reason_ = Error{"http: the transfer took longer than " +
                        std::to_string(request_.deadline_ms) + " ms"};
      } else if (request_.floor_bytes_per_second > 0 && request_.floor_seconds > 0 &&
                 now - window_start >= std::uint64_t{request_.floor_seconds} * 1000) {
        const std::uint64_t moved = moved_.load();
        if (moved - window_bytes <
            std::uint64_t{request_.floor_bytes_per_second} * request_.floor_seconds) {
          reason_ = Error{"http: fewer than " + std::to_string(request_.floor_bytes_per_second) +
                          " bytes a second for " + std::to_string(request_.floor_seconds) + " s"};
        }
        window_start = now;
        window_bytes = moved;
      }
      if (reason_) {
        ::WinHttpCloseHandle(handle_);
        closed_ = true;
        return;
      }
    }
  }

  const HttpRequest& request_;
  HINTERNET handle_;
  std::atomic<std::uint64_t> moved_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool closed_ = false;
  std::optional<Error> reason_;
  std::thread thread_;  // last: starts once the rest is made
};

class WinHttp : public Http {
 public:
  explicit WinHttp(HINTERNET session) : session_(session) {}

  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    const std::wstring url = wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return last_http_error("WinHttpCrackUrl");
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return Error{"http: only http and https URLs are fetched"};
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle connection(::WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return last_http_error("WinHttpConnect");
    Handle http_request(
        ::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), /*version=*/nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!http_request) return last_http_error("WinHttpOpenRequest");
    // Resolving, connecting and sending are the connect limit's; a read that
    // waits longer than the floor's window is a stall.
    const int connect_ms = static_cast<int>(request.connect_timeout_ms);
    const int receive_ms = request.floor_bytes_per_second > 0 && request.floor_seconds > 0
                               ? static_cast<int>(request.floor_seconds * 1000)
                               : 0;
    ::WinHttpSetTimeouts(http_request.get(), connect_ms, connect_ms, connect_ms, receive_ms);
    if (request.cancel != nullptr && request.cancel->load()) return Error{kHttpCancelled};
    Watch watch(request, http_request.get());
    Status got = transfer(http_request.get(), request, receiver, watch);
    if (watch.stop()) (void)http_request.release();  // closed by the watch
    if (std::optional<Error> reason = watch.reason()) {
      // A receiver's own error stands; the watch's explains a failed call.
      if (got.ok() || got.error().rfind("http: ", 0) == 0) return *reason;
    }
    return got;
  }

 private:
  Status transfer(HINTERNET http_request, const HttpRequest& request, HttpReceiver& receiver,
                  Watch& watch) {
    std::wstring headers;
    if (request.offset > 0) headers = L"Range: bytes=" + std::to_wstring(request.offset) + L"-";
    if (!::WinHttpSendRequest(
            http_request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return last_http_error("WinHttpSendRequest");
    }
    if (!::WinHttpReceiveResponse(http_request, nullptr)) {
      return last_http_error("WinHttpReceiveResponse");
    }
    HttpResponse response;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(http_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return last_http_error("WinHttpQueryHeaders");
    }
    response.status = static_cast<int>(status);
    if (std::optional<std::wstring> length =
            text_header(http_request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX)) {
      response.content_length = leading_number(*length);
    }
    if (std::optional<std::wstring> range =
            text_header(http_request, WINHTTP_QUERY_CONTENT_RANGE, WINHTTP_HEADER_NAME_BY_INDEX)) {
      std::wstring_view value = *range;
      while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
      if (value.substr(0, 6) == L"bytes ") response.range_start = leading_number(value.substr(6));
    }
    Status announced = receiver.on_response(response);
    if (!announced.ok()) return announced;

    if (buffer_.empty()) buffer_.resize(kReceiveBufferBytes);
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(http_request, buffer_.data(), static_cast<DWORD>(buffer_.size()),
                             &got)) {
        return last_http_error("WinHttpReadData");
      }
      if (got == 0) break;
      watch.moved(got);
      Status taken = receiver.on_body(buffer_.data(), got);
      if (!taken.ok()) return taken;
    }
    return success();
  }

 private:
  Handle session_;
  std::vector<char> buffer_;
};

}  // namespace

Result<std::unique_ptr<Http>> make_system_http() {
  HINTERNET session = ::WinHttpOpen(L"brackmoss-client/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    // Before Windows 8.1 (and under Wine): the configured default proxy.
    session = ::WinHttpOpen(L"brackmoss-client/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return last_http_error("WinHttpOpen");
  // Redirects only to http and https: WinHTTP never follows one to another
  // scheme, and a redirect from https to http is refused.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  return std::unique_ptr<Http>(std::make_unique<WinHttp>(session));
}

}  // namespace bm::client
