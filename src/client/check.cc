#include "client/check.h"

#include <charconv>

#include "base/text.h"
#include "package/marker_format.h"
#include "verify/public_key.h"
#include "verify/signature.h"

namespace bm::client {

namespace {

constexpr char kFullNeededSuffix[] = "; a full package is needed";

// Collects a small body whole, refusing more than `limit` bytes.
class TextReceiver : public HttpReceiver {
 public:
  explicit TextReceiver(std::uint64_t limit) : limit_(limit) {}
  Status on_response(const HttpResponse& response) override {
    status_ = response.status;
    if (response.content_length && *response.content_length > limit_) {
      return Error{"feed is " + std::to_string(*response.content_length) +
                   " bytes, more than the " + std::to_string(limit_) + " accepted"};
    }
    return success();
  }
  Status on_body(const char* data, std::size_t size) override {
    if (text_.size() + size > limit_) {
      return Error{"feed is more than the " + std::to_string(limit_) + " bytes accepted"};
    }
    text_.append(data, size);
    return success();
  }
  int status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  std::uint64_t limit_;
  int status_ = 0;
  std::string text_;
};

Result<std::optional<std::uint64_t>> read_sequence(Platform& os, const Path& file) {
  if (os.query(file) == FileKind::kNone) return std::optional<std::uint64_t>();
  Result<std::string> text = read_whole_file(os, file);
  if (!text.ok()) return with_context("read " + file.text() + ": ", text.error_value());
  std::string_view digits = text.value();
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) {
    digits.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A damaged record must not let an old feed in: it fails the check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error{file.text() + " is damaged; delete it to trust the next feed"};
  }
  return std::optional<std::uint64_t>(value);
}

Path updater_log_path(Platform& os, const ClientConfig& config) {
  if (config.updater_log) return *config.updater_log;
  for (const char* name : {"TEMP", "TMP"}) {
    std::optional<std::string> dir = os.env(name);
    if (dir && !dir->empty()) return Path(*dir).join(kUpdaterLogName);
  }
  return Path(kUpdaterLogName);
}

// Whether the updater's last run refused a patch for the installed build.
bool updater_refused_patch(Platform& os, const ClientConfig& config) {
  Result<std::string> log = read_whole_file(os, updater_log_path(os, config));
  if (!log.ok()) return false;
  std::string_view text = log.value();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string_view last = text.substr(text.rfind('\n') + 1);
  const std::string_view suffix = kFullNeededSuffix;
  return last.rfind("[updater failed] ", 0) == 0 && last.size() >= suffix.size() &&
         last.substr(last.size() - suffix.size()) == suffix;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

Result<std::optional<std::string>> installed_build_id(Platform& os, const Path& install_dir) {
  const Path marker = install_dir.join(kInstallMarkerName);
  if (os.query(marker) == FileKind::kNone) return std::optional<std::string>();
  Result<std::string> bytes = read_whole_file(os, marker);
  if (!bytes.ok()) return with_context("read " + marker.text() + ": ", bytes.error_value());
  Result<Sha256Digest> digest = sha256_of(bytes.value());
  if (!digest.ok()) return digest.error_value();
  return std::optional<std::string>(lower_hex(digest.value()));
}

std::string resolve_url(const std::string& base_url, const std::string& relative) {
  std::string base = base_url.substr(0, base_url.find_first_of("?#"));
  // The path starts after the authority ("scheme://host:port"); an empty one
  // is "/", so that the name never becomes the host.
  const std::size_t scheme_end = base.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path = base.find('/', authority);
  if (path == std::string::npos) {
    base.push_back('/');
  } else {
    base = base.substr(0, base.rfind('/') + 1);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : relative) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      base.push_back(c);
    } else {
      base.push_back('%');
      base.push_back(kHex[byte >> 4]);
      base.push_back(kHex[byte & 15]);
    }
  }
  return base;
}

Result<Offer> check_for_update(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel) {
  TextReceiver receiver(config.max_feed_bytes);
  HttpRequest request{config.feed_url, 0};
  request.cancel = cancel;
  request.deadline_ms = config.feed_deadline_ms;
  Status fetched = http.get(request, receiver);
  if (!fetched.ok() && cancel != nullptr && cancel->load()) return Error{"check cancelled"};
  if (!fetched.ok()) return with_context("fetch " + config.feed_url + ": ", fetched.error_value());
  if (receiver.status() != 200) {
    return Error{"fetch " + config.feed_url + ": HTTP status " + std::to_string(receiver.status())};
  }
  const std::string key =
      config.public_key_pem.empty() ? std::string(kEmbeddedPublicKeyPem) : config.public_key_pem;
  Result<Feed> verified = verify_feed_file(receiver.text(), key);
  if (!verified.ok()) return with_context("refusing the feed: ", verified.error_value());
  const Feed& feed = verified.value();

  Status state_dir = os.create_directories(config.state_dir);
  if (!state_dir.ok()) {
    return with_context("create " + config.state_dir.text() + ": ", state_dir.error_value());
  }
  const Path sequence_file = config.state_dir.join(kSequenceFileName);
  Result<std::optional<std::uint64_t>> last = read_sequence(os, sequence_file);
  if (!last.ok()) return last.error_value();
  if (last.value() && feed.sequence < *last.value()) {
    return Error{"refusing the feed: its sequence " + std::to_string(feed.sequence) +
                 " is older than " + std::to_string(*last.value()) +
                 " accepted before (a replayed feed)"};
  }
  if (feed.expires <= now) {
    return Error{"refusing the feed: it expired at Unix time " + std::to_string(feed.expires)};
  }
  if (!last.value() || feed.sequence > *last.value()) {
    Status saved = os.write_durably(sequence_file, std::to_string(feed.sequence) + "\n");
    if (!saved.ok())
      return with_context("write " + sequence_file.text() + ": ", saved.error_value());
  }

  Offer offer;
  offer.version = feed.version;
  Result<std::optional<std::string>> installed = installed_build_id(os, config.install_dir);
  if (!installed.ok()) return installed.error_value();
  const std::optional<std::string>& id = installed.value();
  if (id && *id == feed.build) return offer;

  // A refused patch is remembered by the build it was refused for, so the
  // full package stays the answer after the log is gone.
  const Path full_needed = config.state_dir.join(kFullNeededFileName);
  if (id && updater_refused_patch(os, config)) {
    Status noted = os.write_durably(full_needed, *id + "\n");
    if (!noted.ok()) return with_context("write " + full_needed.text() + ": ", noted.error_value());
  }
  bool patch_refused = false;
  if (id && os.query(full_needed) == FileKind::kFile) {
    Result<std::string> noted = read_whole_file(os, full_needed);
    patch_refused = noted.ok() && noted.value().rfind(*id, 0) == 0;
  }
  offer.kind = OfferKind::kFull;
  offer.entry = feed.full;
  if (id && !patch_refused) {
    for (const FeedEntry& patch : feed.patches) {
      if (patch.base == *id) {
        offer.kind = OfferKind::kPatch;
        offer.entry = patch;
      }
    }
  }
  // What the updater will be given must pass its own signature check.
  Status manifest =
      verify_manifest_signature_with_key(nullptr, key, feed.version, offer.entry.filename,
                                         offer.entry.sha256, offer.entry.signature_hex);
  if (!manifest.ok()) {
    return with_context("refusing the feed's " + offer.entry.path + ": ", manifest.error_value());
  }
  offer.url = resolve_url(config.feed_url, offer.entry.path);
  return offer;
}

}  // namespace bm::client
