// nginx from Debian, started by a test on a free loopback port with its own
// configuration and a temporary prefix: no root daemon, no system service.
// It serves a folder as a CDN serves static files (ranges, sendfile).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/path.h"
#include "support/test_util.h"

namespace bm::test {

class Nginx {
 public:
  // Serves `root`. `server_extra` goes inside the server block (locations,
  // limit_rate, ...), `listen_extra` after the address of its listen line
  // ("ssl"). Fails the test when nginx does not come up.
  explicit Nginx(const Path& root, const std::string& server_extra = "",
                 const std::string& listen_extra = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return master_ > 0; }
  int port() const { return port_; }
  // http://127.0.0.1:{port}/{relative}
  std::string url(const std::string& relative) const;
  // Kills the worker process: every connection in flight is cut at once, as
  // a dropped connection cuts it, and the master starts a new worker.
  void cut_connections();
  // The body bytes nginx has sent, summed over its access log (each line
  // ends in the $body_bytes_sent of one response). Waits for the log of
  // `requests` responses, when given.
  std::uint64_t bytes_sent(int requests = 0) const;

 private:
  TempDir prefix_;
  int port_ = 0;
  pid_t master_ = -1;
};

}  // namespace bm::test
