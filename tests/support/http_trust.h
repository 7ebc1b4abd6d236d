// The system's HTTP client built for the tests only: it trusts the
// certificates of `ca_file` (PEM) instead of the system's store, so a test
// can serve HTTPS with a certificate of its own. The product's build has no
// such setting.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "client/http.h"

namespace bm::client {

Result<std::unique_ptr<Http>> make_http_trusting(const std::string& ca_file);

}  // namespace bm::client
