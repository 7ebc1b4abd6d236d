// The HTTP seam over libcurl (Debian's libcurl4-openssl-dev): its default CA
// bundle is the system's, and it takes the proxy from the usual variables
// (https_proxy, http_proxy, no_proxy).
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "client/http.h"

namespace bm::client {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than a byte a second for this long is a stall.
constexpr long kStallSeconds = 30;
constexpr long kReceiveBufferBytes = 256L * 1024;

// Only `text` is lowered, so `prefix` must be given in lower case: "HTTP/1.1 200" matches "http/",
// but nothing would ever match "HTTP/".
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "bytes {first}-{last}/{total}": the first byte's offset.
std::optional<std::uint64_t> range_start_of(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!starts_with_nocase(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t first = 0;
  std::size_t digits = 0;
  // Nineteen digits fit in 64 bits, so the sum cannot wrap. With a twentieth digit the loop stops
  // on a digit instead of '-', and the value is refused below.
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9' && digits < 19) {
    first = first * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
  return first;
}

// Owns one easy handle and sets it up afresh for each get. As the handle is shared by all calls on
// the object, only one get may run at a time.
class CurlHttp : public Http {
 public:
  explicit CurlHttp(CURL* handle) : handle_(handle) {}
  ~CurlHttp() override { curl_easy_cleanup(handle_); }
  CurlHttp(const CurlHttp&) = delete;
  CurlHttp& operator=(const CurlHttp&) = delete;

  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    Transfer transfer;
    transfer.self = this;
    transfer.receiver = &receiver;
    // Clears the options of the previous call, above all a range and the pointers to that call's
    // locals, but keeps libcurl's open connections for reuse.
    curl_easy_reset(handle_);
    const std::string range = std::to_string(request.offset) + "-";
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    // One redirect more than this fails the transfer with a libcurl error; the receiver is not
    // told of a 3xx.
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "brackmoss-client/1");
    // An offset of 1000 gives "1000-", everything from byte 1000 on. At 0 no range is sent, so the
    // server answers with the plain whole body.
    if (request.offset > 0) curl_easy_setopt(handle_, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlHttp::on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlHttp::on_write);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(handle_);
    // Checked before `code`: a callback that stops the transfer makes libcurl report a mere write
    // error, which would hide the receiver's own reason.
    if (transfer.receiver_error) return *transfer.receiver_error;
    if (code != CURLE_OK) {
      return Error{"http: " + std::string(error_text[0] ? error_text : curl_easy_strerror(code))};
    }
    // A response without a body never reaches on_write, so its status is handed over here, once
    // the transfer has ended well.
    if (!transfer.announced) {
      Status announced = transfer.announce();
      if (!announced.ok()) return announced;
    }
    return success();
  }

 private:
  // The state of one get, on its stack. libcurl passes it back to both callbacks as `user`, which
  // is how they reach the receiver and leave its error.
  struct Transfer {
    CurlHttp* self = nullptr;
    HttpReceiver* receiver = nullptr;
    std::optional<std::uint64_t> range_start;
    bool announced = false;
    std::optional<Error> receiver_error;

    // Runs at the first body byte or after the transfer, when libcurl has followed the redirects
    // and its status and length are those of the final response.
    Status announce() {
      announced = true;
      HttpResponse response;
      long status = 0;
      curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      // libcurl gives -1 when the server names no length; content_length then stays empty.
      curl_off_t length = -1;
      if (curl_easy_getinfo(self->handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length >= 0) {
        response.content_length = static_cast<std::uint64_t>(length);
      }
      response.range_start = range_start;
      return receiver->on_response(response);
    }
  };

  // libcurl hands over one header line per call, without a terminating null, hence the view with
  // an explicit length. Returning another count would abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A new status line starts a new response (after a redirect).
    if (starts_with_nocase(line, "http/")) transfer->range_start.reset();
    if (starts_with_nocase(line, "content-range:")) {
      transfer->range_start = range_start_of(line.substr(14));
    }
    return size * count;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->announced) {
      Status announced = transfer->announce();
      if (!announced.ok()) {
        transfer->receiver_error = announced.error_value();
        // A count that differs from the one offered tells libcurl to stop; get then returns the
        // stored error.
        return 0;
      }
    }
    Status taken = transfer->receiver->on_body(data, size * count);
    if (!taken.ok()) {
      transfer->receiver_error = taken.error_value();
      return 0;
    }
    return size * count;
  }

  CURL* handle_;
};

}  // namespace

Result<std::unique_ptr<Http>> make_system_http() {
  // Global initialisation runs once per process, even with callers on several threads. Its result
  // is kept, so after a failure each later call returns the same error.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error{"http: " + std::string(curl_easy_strerror(init))};
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return Error{"http: curl_easy_init failed"};
  return std::unique_ptr<Http>(std::make_unique<CurlHttp>(handle));
}

}  // namespace bm::client
