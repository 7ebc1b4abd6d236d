// The HTTP seam of the update client: one GET, streamed to a receiver, from
// a well-kept library of each system (libcurl on Linux, WinHTTP on Windows;
// the build compiles one). Both use HTTPS with the system's certificate
// store and proxy settings. Tests put a fake behind the same interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace bm::client {

struct HttpResponse {
  int status = 0;
  // The body's length, when the server says (Content-Length).
  std::optional<std::uint64_t> content_length;
  // For a 206: where the body starts, from Content-Range.
  std::optional<std::uint64_t> range_start;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Once per response, before its first body byte; redirects are followed
  // first and never reported. An error stops the transfer.
  virtual Status on_response(const HttpResponse& response) = 0;
  // The body in pieces as they arrive. An error stops the transfer.
  virtual Status on_body(const char* data, std::size_t size) = 0;
};

struct HttpRequest {
  std::string url;
  // When above 0, "Range: bytes={offset}-".
  std::uint64_t offset = 0;
  // Set from any thread to stop the transfer: it ends within about a second,
  // in any state (connecting, waiting for headers, receiving), with
  // kHttpCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Limits, each 0 for none. Connecting (name, TCP and TLS) may take
  // connect_timeout_ms; the whole transfer, redirects included, deadline_ms;
  // a transfer that moves fewer than floor_bytes_per_second bytes a second
  // for floor_seconds in a row is a stall.
  std::uint32_t connect_timeout_ms = 30000;
  std::uint32_t deadline_ms = 0;
  std::uint32_t floor_bytes_per_second = 1;
  std::uint32_t floor_seconds = 30;
};

// The error of a transfer stopped by HttpRequest::cancel.
inline constexpr char kHttpCancelled[] = "http: cancelled";

class Http {
 public:
  virtual ~Http() = default;
  // Fetches `request.url`, handing the response to `receiver`. Fails with
  // the receiver's own error when it stopped the transfer, else with the
  // transport's ("http: {what the library says}"): a refused or cut
  // connection, a stall of 30 s, a TLS or name failure. A response of any
  // status is no failure here.
  virtual Status get(const HttpRequest& request, HttpReceiver& receiver) = 0;
};

// The system's HTTP client (libcurl or WinHTTP).
Result<std::unique_ptr<Http>> make_system_http();

}  // namespace bm::client
