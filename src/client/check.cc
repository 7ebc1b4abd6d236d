/*
 * Finds out whether an update is to be offered, from a signed feed and from what the installation
 * and the state folder tell. check_for_update tries the feed's sources in turn until one serves a
 * feed that verifies, then gathers the local facts into one set of inputs for decide_update. What
 * the decision wants remembered is written before the offer is returned, and a package is offered
 * only after its own signature has passed. The helpers read and replace the small state records,
 * look into the updater's log and build URLs.
 */
#include "client/check.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "install/install_lock.h"
#include "install/update_record.h"
#include "package/marker_format.h"
#include "verify/public_key.h"
#include "verify/signature.h"

namespace bm::client {

namespace {

// updater_refused_patch knows a refused patch by this ending of the log's last line, so it must
// match the updater's wording byte for byte.
constexpr char kFullNeededSuffix[] = "; a full package is needed";

// Collects a small body whole, refusing more than `limit` bytes.
class TextReceiver : public HttpReceiver {
 public:
  explicit TextReceiver(std::uint64_t limit) : limit_(limit) {}
  Status on_response(const HttpResponse& response) override {
    // Only noted here; a status other than 200 does not stop the transfer, and fetch_feed judges
    // it afterwards.
    status_ = response.status;
    // An announced length refuses a body that is too large before any of it is collected. on_body
    // counts again, for a response that announces no length or a wrong one.
    if (response.content_length && *response.content_length > limit_) {
      return Error{"feed is " + std::to_string(*response.content_length) +
                   " bytes, more than the " + std::to_string(limit_) + " accepted"};
    }
    return success();
  }
  Status on_body(const char* data, std::size_t size) override {
    // Tested before the append, so text_ never grows past limit_; a body of exactly limit_ bytes
    // is accepted.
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
  // Stays 0 when no response came, which cannot pass for the 200 that fetch_feed asks for.
  int status_ = 0;
  std::string text_;
};

// The state records are a few bytes; the log's lines of interest are its
// first (the arguments) and its last (the outcome).
constexpr std::size_t kRecordLimit = 4096;
constexpr std::size_t kLogEndBytes = 8192;

// Up to `size` bytes of `file` from `offset`; interrupted reads are repeated.
Result<std::string> read_span(File& file, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = file.read_at(offset + got, bytes.data() + got, size - got);
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    // A read of 0 bytes is the end of the file. The text is then cut to what was read, so a file
    // shorter than the span is no error.
    if (n.value() == 0) break;
    got += n.value();
  }
  bytes.resize(got);
  return bytes;
}

// A small record of the state folder: none when nothing is there; an error
// for anything but a regular file of at most `limit` bytes.
Result<std::optional<std::string>> read_record(Platform& os, const Path& file,
                                               std::size_t limit = kRecordLimit) {
  // Callers treat the outcomes differently: for the sequence an error means damage, while the
  // noted version and the rollout bucket take it like a missing record.
  if (!os.entry_kind(file)) return std::optional<std::string>();
  Result<std::unique_ptr<File>> opened = os.open_read_regular(file);
  if (!opened.ok()) return opened.error_value();
  Result<std::uint64_t> size = opened.value()->size();
  if (!size.ok()) return size.error_value();
  if (size.value() > limit) return Error{"larger than a record can be"};
  // Asks for `limit` bytes, not the size just measured: read_span stops at the end of the file,
  // and a file that has grown since the test still yields no more than the limit.
  Result<std::string> bytes = read_span(*opened.value(), 0, limit);
  if (!bytes.ok()) return bytes.error_value();
  return std::optional<std::string>(std::move(bytes.value()));
}

// Only line ends go: "42\r\n" becomes "42", but "42 " keeps its space and then fails as a number.
std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether two spellings of a folder are taken for one: the updater logs the
// folder as it was given, which may be by another launcher than this client
// (a refusal missed for a spelling would offer the refused patch for ever).
bool same_folder(std::string_view a, std::string_view b) {
  // Makes "C:\Games\Foo\" into "C:/Games/Foo", which then equals "c:/games/foo". The loop stops at
  // one character so that a root "/" is not emptied. This compares text only; links and relative
  // parts are not resolved.
  const auto plain = [](std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  return equal_ignoring_ascii_case(plain(a), plain(b));
}

// A configured path wins, then the first of TEMP and TMP that is set and not empty. The last
// resort is the bare name, relative to the working directory.
Path updater_log_path(Platform& os, const ClientConfig& config) {
  if (config.updater_log) return *config.updater_log;
  for (const char* name : {"TEMP", "TMP"}) {
    std::optional<std::string> dir = os.env(name);
    if (dir && !dir->empty()) return Path(*dir).join(kUpdaterLogName);
  }
  return Path(kUpdaterLogName);
}

// The slash is let through so that resolve_url keeps the folders of a relative path; encoded as
// %2F it would no longer separate them.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The marker's bytes; none when there is none.
Result<std::optional<std::string>> marker_bytes(Platform& os, const Path& install_dir) {
  const Path marker = install_dir.join(kInstallMarkerName);
  // Only a missing marker gives the empty result. One that is found but cannot be read is an
  // error, so it does not pass for an installation without a marker.
  if (os.query(marker) == FileKind::kNone) return std::optional<std::string>();
  Result<std::string> bytes = read_whole_file(os, marker);
  if (!bytes.ok()) return with_context("read " + marker.text() + ": ", bytes.error_value());
  return std::optional<std::string>(std::move(bytes.value()));
}

}  // namespace

Result<std::optional<std::string>> installed_build_id(Platform& os, const Path& install_dir) {
  Result<InstalledBuild> build = installed_build(os, install_dir);
  if (!build.ok()) return build.error_value();
  return build.value().id;
}

Result<InstalledBuild> installed_build(Platform& os, const Path& install_dir) {
  Result<std::optional<std::string>> bytes = marker_bytes(os, install_dir);
  if (!bytes.ok()) return bytes.error_value();
  InstalledBuild build;
  // No marker is an answer and not a failure: the build is returned with its id unset.
  if (!bytes.value()) return build;
  Result<Sha256Digest> digest = sha256_of(*bytes.value());
  if (!digest.ok()) return digest.error_value();
  // The id is the SHA-256 of the marker's exact bytes, in 64 hex digits, so a change of even one
  // line end makes it another build.
  build.id = lower_hex(digest.value());
  build.release_order = marker_release_order(*bytes.value());
  return build;
}

Result<UpdateState> update_state(Platform& os, const Path& install_dir) {
  // The record alone cannot tell a run at work from one that stopped halfway; the lock decides. A
  // held lock means running, and a free one means the run ended without removing its record.
  if (!os.entry_kind(install_dir.join(kUpdateRecordName))) return UpdateState::kNone;
  // A run holds the lock from before it writes the record until after it
  // removes it.
  const Path lock_path = install_dir.join(kInstallLockName);
  Result<LockState> lock = os.probe_lock(lock_path);
  if (!lock.ok()) return with_context("lock " + lock_path.text() + ": ", lock.error_value());
  return lock.value() == LockState::kHeld ? UpdateState::kRunning : UpdateState::kInterrupted;
}

// For the channel "beta" the name is kSequenceFileName followed by "-beta". The channel becomes
// part of a file name, so it must hold no path separators; bmc_set_channel admits none.
std::string sequence_file_name(const std::string& channel) {
  if (channel == kDefaultChannel) return kSequenceFileName;
  return std::string(kSequenceFileName) + "-" + channel;
}

// An installation's place in staged rollouts, from 0 to kRolloutBuckets - 1. It is drawn once and
// then read back, so the same installation keeps its turn from check to check.
Result<std::uint32_t> rollout_bucket(Platform& os, const Path& state_dir) {
  Result<std::optional<std::string>> text = read_record(os, state_dir.join(kRolloutBucketFileName));
  if (text.ok() && text.value()) {
    const std::string_view digits = without_line_ends(*text.value());
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be one number in range. An empty file, "12x", a number too large for 32
    // bits or a record that cannot be read leads to a new draw.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
        value < kRolloutBuckets) {
      return value;
    }
  }
  // 64 random bits: the remainder's bias, 10000 in 2^64, is nothing.
  std::uint8_t bytes[8] = {};
  Status drawn = os.random_bytes(bytes, sizeof bytes);
  if (!drawn.ok()) return with_context("draw the rollout bucket: ", drawn.error_value());
  std::uint64_t bits = 0;
  // The first byte ends up highest: 0x01 followed by 0x02 gives 0x0102, which is 258.
  for (std::uint8_t b : bytes) bits = bits << 8 | b;
  const auto bucket = static_cast<std::uint32_t>(bits % kRolloutBuckets);
  Status kept =
      replace_record(os, state_dir, kRolloutBucketFileName, std::to_string(bucket) + "\n");
  // A bucket that was not kept might be another one at the next check, so it is not returned;
  // check_for_update then goes on without one.
  if (!kept.ok()) return kept.error_value();
  return bucket;
}

std::optional<std::string> noted_version(Platform& os, const Path& state_dir,
                                         const std::string& build) {
  Result<std::optional<std::string>> text =
      read_record(os, state_dir.join(kInstalledVersionFileName));
  if (!text.ok() || !text.value()) return std::nullopt;
  std::string_view rest = *text.value();
  // The tab belongs to the prefix, so an id that merely begins with the one sought does not match.
  const std::string prefix = build + "\t";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = without_line_ends(rest.substr(0, end));
    // A last line without a line end uses up the rest, which ends the loop; otherwise the line
    // goes together with its '\n'.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Must be longer than the prefix, so a line whose version is empty is passed over.
    if (line.size() > prefix.size() && line.substr(0, prefix.size()) == prefix) {
      return std::string(line.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

// Gathers what earlier checks left and never fails itself. A missing sequence file leaves the
// sequence unset, while an unreadable or malformed one sets sequence_damaged, so that
// decide_update can tell the two apart.
Remembered read_remembered(Platform& os, const Path& state_dir, const std::string& channel) {
  Remembered out;
  const Path sequence_file = state_dir.join(sequence_file_name(channel));
  out.sequence_file = sequence_file.text();
  Result<std::optional<std::string>> text = read_record(os, sequence_file);
  if (!text.ok()) {
    out.sequence_damaged = true;
  } else if (text.value()) {
    const std::string_view digits = without_line_ends(*text.value());
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number above 2^64 - 1 is damage too: from_chars reports it in ec and does not cut it down.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      out.sequence_damaged = true;
    } else {
      out.sequence = value;
    }
  }
  Result<std::optional<std::string>> noted = read_record(os, state_dir.join(kFullNeededFileName));
  // An unreadable or empty note counts as no note; unlike the sequence it raises no damage flag.
  if (noted.ok() && noted.value()) {
    const std::string_view id = without_line_ends(*noted.value());
    if (!id.empty()) out.full_needed_for = std::string(id);
  }
  return out;
}

std::optional<std::string> updater_last_line(Platform& os, const ClientConfig& config) {
  Result<std::unique_ptr<File>> log = os.open_read_regular(updater_log_path(os, config));
  if (!log.ok()) return std::nullopt;
  Result<std::uint64_t> size = log.value()->size();
  if (!size.ok()) return std::nullopt;
  Result<std::string> head = read_span(*log.value(), 0, kLogEndBytes);
  // In a log of 20000 bytes the tail starts at 11808. A log of at most 8192 bytes is read whole
  // both times, and a tail_at of 0 then says that the tail includes the log's beginning.
  const std::uint64_t tail_at = size.value() > kLogEndBytes ? size.value() - kLogEndBytes : 0;
  Result<std::string> tail = read_span(*log.value(), tail_at, kLogEndBytes);
  if (!head.ok() || !tail.ok()) return std::nullopt;
  // The run must be about this installation: two games (or two copies of
  // one) share the updater's log folder.
  constexpr std::string_view kInstallLine = "\n  install_dir: ";
  const std::size_t at = head.value().find(kInstallLine);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + kInstallLine.size();
  const std::size_t end = head.value().find('\n', from);
  // Without a line end inside the head the folder's name may be cut off, so it is not compared.
  if (end == std::string::npos ||
      !same_folder(std::string_view(head.value()).substr(from, end - from),
                   config.install_dir.text())) {
    return std::nullopt;
  }
  const std::string_view text = without_line_ends(tail.value());
  const std::size_t last_break = text.rfind('\n');
  // A tail from the middle of the log without a line break is the end of a line longer than 8192
  // bytes; a fragment must not pass for the line.
  if (last_break == std::string_view::npos && tail_at > 0) return std::nullopt;
  // When there is no line break, last_break is npos and adding 1 wraps it to 0, so a text of one
  // line is returned whole.
  return std::string(text.substr(last_break + 1));
}

bool updater_refused_patch(Platform& os, const ClientConfig& config) {
  const std::optional<std::string> last = updater_last_line(os, config);
  const std::string_view suffix = kFullNeededSuffix;
  // rfind from position 0 is a test of the beginning only. The size is compared before the
  // subtraction, which would otherwise wrap around and make substr throw. Both the failure mark
  // and the ending are needed, so other failures do not count as a refused patch.
  return last && last->rfind("[updater failed] ", 0) == 0 && last->size() >= suffix.size() &&
         std::string_view(*last).substr(last->size() - suffix.size()) == suffix;
}

// The text goes to a ".new" file first and then takes the record's name by a rename, so a stop in
// between leaves the old record whole.
Status replace_record(Platform& os, const Path& state_dir, const std::string& name,
                      std::string_view text) {
  const Path record = state_dir.join(name);
  const Path fresh = state_dir.join(name + ".new");
  Status written = os.write_durably(fresh, text);
  if (written.ok()) written = os.rename_replace(fresh, record);
  if (!written.ok()) {
    (void)os.delete_file(fresh);
    return with_context("write " + record.text() + ": ", written.error_value());
  }
  // The rename is a change of the directory, and a crash may undo it until that is flushed. An
  // error here can therefore come with the new record already in place.
  Status flushed = os.flush_directory(state_dir);
  if (!flushed.ok()) return with_context("flush " + state_dir.text() + ": ", flushed.error_value());
  return success();
}

Result<std::optional<std::string>> read_state_record(Platform& os, const Path& file,
                                                     std::size_t limit) {
  return read_record(os, file, limit);
}

// Writes the form read_remembered parses, digits and a line end. It does not compare with the
// number already stored; which sequence to keep is decided before the call.
Status remember_sequence(Platform& os, const Path& state_dir, std::uint64_t sequence,
                         const std::string& channel) {
  return replace_record(os, state_dir, sequence_file_name(channel),
                        std::to_string(sequence) + "\n");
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
    // char may be signed; without the cast a byte such as 0xC3 would be negative and index in
    // front of kHex.
    const auto byte = static_cast<unsigned char>(c);
    // Each byte is encoded by itself, so a UTF-8 character of two bytes, C3 A9, becomes %C3%A9. A
    // "%" becomes %25, so the relative path must not be encoded already.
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

namespace {

// The feed at `url`, fetched and its signature checked; "check cancelled"
// when `cancel` stopped it.
Result<Feed> fetch_feed(Http& http, const ClientConfig& config, const std::string& url,
                        const std::string& key, const std::atomic<bool>* cancel) {
  TextReceiver receiver(config.max_feed_bytes);
  HttpRequest request{url, 0};
  request.cancel = cancel;
  request.deadline_ms = config.feed_deadline_ms;
  Status fetched = http.get(request, receiver);
  // After a cancel the transfer's own error would mislead. The flag matters only when the transfer
  // failed; a feed that arrived whole is still verified.
  if (!fetched.ok() && cancel != nullptr && cancel->load()) return Error{"check cancelled"};
  if (!fetched.ok()) return with_context("fetch " + url + ": ", fetched.error_value());
  if (receiver.status() != 200) {
    return Error{"fetch " + url + ": HTTP status " + std::to_string(receiver.status())};
  }
  Result<Feed> verified = verify_feed_file(receiver.text(), key);
  if (!verified.ok()) return with_context("refusing the feed: ", verified.error_value());
  return verified;
}

// The folder URL of a mirror base, with the "/" it must end in.
std::string as_folder(const std::string& base) {
  return !base.empty() && base.back() == '/' ? base : base + "/";
}

}  // namespace

std::vector<std::string> feed_sources(const ClientConfig& config) {
  std::vector<std::string> sources = {config.feed_url};
  std::string path = config.feed_url.substr(0, config.feed_url.find_first_of("?#"));
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const std::string& mirror : config.mirrors) {
    sources.push_back(resolve_url(as_folder(mirror), name));
  }
  return sources;
}

Result<Offer> check_for_update(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel) {
  // A configured key replaces the embedded one for the feed's signature and the package's alike.
  const std::string key =
      config.public_key_pem.empty() ? std::string(kEmbeddedPublicKeyPem) : config.public_key_pem;
  // Every source is as untrusted as the next: the signature decides, and a
  // source that fails in any way is passed over.
  const std::vector<std::string> sources = feed_sources(config);
  std::vector<std::string> failures;
  std::optional<Feed> fetched;
  // Ends as the index of the source that served the feed; the package's first URL is built on that
  // source.
  std::size_t from = 0;
  for (; from < sources.size(); ++from) {
    Result<Feed> got = fetch_feed(http, config, sources[from], key, cancel);
    // A cancel ends the whole check; counted as one more failed source it would only send the loop
    // on to the next mirror.
    if (!got.ok() && cancel != nullptr && cancel->load()) return Error{"check cancelled"};
    if (got.ok()) {
      // The first feed that verifies is taken, and later sources are not asked whether theirs is
      // newer.
      fetched = std::move(got.value());
      break;
    }
    failures.push_back(got.error());
  }
  if (!fetched) return Error{joined(failures)};
  const Feed& feed = *fetched;

  Status state_dir = os.create_directories(config.state_dir);
  if (!state_dir.ok()) {
    return with_context("create " + config.state_dir.text() + ": ", state_dir.error_value());
  }
  Result<InstalledBuild> installed = installed_build(os, config.install_dir);
  if (!installed.ok()) return installed.error_value();
  Result<UpdateState> update = update_state(os, config.install_dir);
  if (!update.ok()) return update.error_value();
  TrustInputs inputs;
  inputs.channel = config.channel;
  inputs.installed = installed.value();
  // Versions are noted by build id, so without a marker there is nothing to look up.
  if (installed.value().id) {
    inputs.installed_version = noted_version(os, config.state_dir, *installed.value().id);
  }
  // Drawn only once a feed holds a release back: a whole rollout needs none.
  if (feed.rollout < kRolloutBuckets) {
    Result<std::uint32_t> bucket = rollout_bucket(os, config.state_dir);
    // A failed draw does not fail the check; the bucket stays unset and decide_update works
    // without it.
    if (bucket.ok()) inputs.rollout_bucket = bucket.value();
  }
  inputs.update = update.value();
  inputs.force_full = config.force_full;
  inputs.remembered = read_remembered(os, config.state_dir, config.channel);
  inputs.updater_refused_patch = installed.value().id && updater_refused_patch(os, config);
  inputs.now = now;
  // The facts are all gathered by now: decide_update gets plain values, and the writes it asks for
  // are made below.
  Result<TrustDecision> decided = decide_update(feed, inputs);
  if (!decided.ok()) return decided.error_value();
  const TrustDecision& decision = decided.value();
  if (decision.remember_sequence) {
    Status saved =
        remember_sequence(os, config.state_dir, *decision.remember_sequence, config.channel);
    // An offer whose sequence was not saved would leave the next check comparing with the old
    // number, so the check fails instead.
    if (!saved.ok()) return saved.error_value();
  }
  // read_remembered gives this build id back at later checks as full_needed_for, so the refusal is
  // not known from the updater's log alone.
  if (decision.remember_full_needed_for) {
    const Path full_needed = config.state_dir.join(kFullNeededFileName);
    Status noted = os.write_durably(full_needed, *decision.remember_full_needed_for + "\n");
    if (!noted.ok()) return with_context("write " + full_needed.text() + ": ", noted.error_value());
  }
  Offer offer = decision.offer;
  offer.build = feed.build;
  // With nothing to download, the package's signature and URLs are skipped; the sequence has been
  // saved all the same.
  if (offer.kind == OfferKind::kUpToDate) return offer;

  // What the updater will be given must pass its own signature check.
  Status manifest =
      verify_manifest_signature_with_key(nullptr, key, feed.version, offer.entry.filename,
                                         offer.entry.sha256, offer.entry.signature_hex);
  if (!manifest.ok()) {
    return with_context("refusing the feed's " + offer.entry.path + ": ", manifest.error_value());
  }
  // The package where the feed came from first, then at the other sources
  // and the feed's own mirrors.
  offer.url = resolve_url(sources[from], offer.entry.path);
  std::vector<std::string> bases;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // With three sources and from at 1, the bases are sources 0 and 2, then the feed's own
    // mirrors.
    if (i != from) bases.push_back(sources[i]);
  }
  for (const std::string& mirror : feed.mirrors) bases.push_back(mirror);
  for (const std::string& base : bases) {
    std::string url = resolve_url(base, offer.entry.path);
    // Different bases may lead to one URL, such as a mirror both configured and named in the feed.
    // Each URL is kept once, at its earliest place.
    if (url != offer.url && std::find(offer.mirror_urls.begin(), offer.mirror_urls.end(), url) ==
                                offer.mirror_urls.end()) {
      offer.mirror_urls.push_back(std::move(url));
    }
  }
  return offer;
}

}  // namespace bm::client
