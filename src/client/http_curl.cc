// The HTTP seam over libcurl (Debian's libcurl4-openssl-dev): its default CA
// bundle is the system's, and it takes the proxy from the usual variables
// (https_proxy, http_proxy, no_proxy).
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "client/http.h"

namespace bm::client {

namespace {

// Runs each GET on the caller's thread: get() configures a handle and drives it in a loop, and
// libcurl calls on_header and on_write from inside curl_multi_perform. The callbacks share a
// Transfer that lives on get()'s stack: on_header keeps the range start, and on_write announces
// the response before the first body piece and stores a receiver's error. get() then turns that
// state and libcurl's result into one Status. The factory runs global_init() before it hands out a
// CurlHttp.
constexpr long kReceiveBufferBytes = 256L * 1024;
// How long the transfer waits for the network before it looks at the cancel
// flag again.
constexpr int kCancelPollMs = 100;

// Only `text` is lowered, so `prefix` must be given in lower case; a capital in it would never
// match.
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
  // Nineteen digits fit in 64 bits whatever they are, so the sum can't overflow; a twentieth digit
  // is left unread and fails the check for '-' below.
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9' && digits < 19) {
    first = first * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
  return first;
}

// The transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  HttpReceiver* receiver = nullptr;
  std::optional<std::uint64_t> range_start;
  bool announced = false;
  // Kept here because a callback can only hand libcurl a byte count, not an Error.
  std::optional<Error> receiver_error;

  Status announce() {
    // Set before the receiver is called, so that it gets on_response once even when it answers
    // with an error.
    announced = true;
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    // libcurl reports an unknown length as -1; content_length then stays empty, which is distinct
    // from a body of 0 bytes.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      response.content_length = static_cast<std::uint64_t>(length);
    }
    response.range_start = range_start;
    return receiver->on_response(response);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts a new response (after a redirect).
  if (starts_with_nocase(line, "http/")) transfer->range_start.reset();
  if (starts_with_nocase(line, "content-range:")) {
    transfer->range_start = range_start_of(line.substr(14));
  }
  // Any other count would make libcurl abort the transfer, so headers of no interest are accepted
  // too.
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->announced) {
    Status announced = transfer->announce();
    if (!announced.ok()) {
      transfer->receiver_error = announced.error_value();
      // A count short of the piece's size makes libcurl end the transfer with a write error; get()
      // returns the stored error in its place.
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

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Each request gets an easy handle of its own, so that no state of an
// earlier response (a header half-received, a connection in a strange
// state) can reach the next one; the multi interface lets the transfer wait
// in slices and look at the cancel flag between them.
class CurlHttp : public Http {
 public:
  Status get(const HttpRequest& request, HttpReceiver& receiver) override {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!handle || !multi) return Error{"http: out of memory"};
    CURL* easy = handle.get();
    Transfer transfer;
    transfer.handle = easy;
    transfer.receiver = &receiver;
    const std::string range = std::to_string(request.offset) + "-";
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    // libcurl may be built with other schemes, such as file and ftp; this and the next option
    // refuse them for the first URL and for redirects.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline_ms));
    if (request.floor_bytes_per_second > 0 && request.floor_seconds > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(request.floor_bytes_per_second));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.floor_seconds));
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "brackmoss-client/1");
    // An offset of 1000 asks for "1000-", everything from byte 1000 on; at 0 no Range is sent, so
    // the request is a plain GET for the whole body.
    if (request.offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
#ifdef BM_HTTP_TEST_TRUST
    if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
#endif

    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return Error{"http: out of memory"};
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    for (;;) {
      int running = 0;
      const CURLMcode step = curl_multi_perform(multi.get(), &running);
      if (step != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(step));
        break;
      }
      // No transfer is left running, but that says nothing of success: the result has to be read
      // from the multi handle's messages.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        break;
      }
      // Looked at only after the check for the end, so a transfer that has just finished keeps its
      // own result even if the flag is set.
      if (request.cancel != nullptr && request.cancel->load()) {
        cancelled = true;
        break;
      }
      // Returns early when the connection has something to do, so the slice bounds the wait for
      // the flag without slowing the download.
      if (curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(multi.get(), easy);
    // Comes first because libcurl's code for this case is only its generic write error.
    if (transfer.receiver_error) return *transfer.receiver_error;
    if (cancelled) return Error{kHttpCancelled};
    if (code != CURLE_OK) {
      return Error{"http: " + std::string(error_text[0] ? error_text : curl_easy_strerror(code))};
    }
    // A response without a body never reaches on_write, so the receiver hears of its status here;
    // a failed transfer has already returned above.
    if (!transfer.announced) {
      Status announced = transfer.announce();
      if (!announced.ok()) return announced;
    }
    return success();
  }

#ifdef BM_HTTP_TEST_TRUST
  std::string ca_file_;
#endif
};

}  // namespace

namespace {

// The outcome is kept in a static, so after a failed setup each later call reports the same error
// without trying again; call_once lets several threads arrive together.
Status global_init() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error{"http: " + std::string(curl_easy_strerror(init))};
  return success();
}

}  // namespace

#ifdef BM_HTTP_TEST_TRUST
// Only the tests' build of this file has it: the product trusts the
// system's certificate store and nothing else.
Result<std::unique_ptr<Http>> make_http_trusting(const std::string& ca_file) {
  Status init = global_init();
  if (!init.ok()) return init.error_value();
  auto http = std::make_unique<CurlHttp>();
  http->ca_file_ = ca_file;
  return std::unique_ptr<Http>(std::move(http));
}
#else
Result<std::unique_ptr<Http>> make_system_http() {
  Status init = global_init();
  if (!init.ok()) return init.error_value();
  return std::unique_ptr<Http>(std::make_unique<CurlHttp>());
}
#endif

}  // namespace bm::client
