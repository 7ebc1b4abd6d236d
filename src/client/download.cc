#include "client/download.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "package/file_sum.h"

namespace bm::client {

namespace {

constexpr std::size_t kHashBufferSize = std::size_t{64} << 10;
// The part is read back for its digest in pieces of this size.
constexpr std::size_t kReadBackSize = std::size_t{256} << 10;
constexpr std::uint32_t kCancelPollMs = 100;

// SHA-256 on a thread of its own, of the bytes read back from the part on
// disk: the digest overlaps the network and the disk instead of adding to
// them, and it is of what the file holds, not of what was meant to go there.
class HashThread {
 public:
  explicit HashThread(std::unique_ptr<File> in) : in_(std::move(in)), thread_([this] { run(); }) {}
  ~HashThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;

  // The part now holds `size` bytes: hash up to there.
  void advance(std::uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = size;
    // A wake-up per piece received would cost more than the hashing.
    if (idle_) changed_.notify_all();
  }

  // The digest of the file's first `size` bytes (given to advance); call
  // once. Fails when the file held fewer.
  Result<Sha256Digest> finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ == target_ || error_; });
    if (error_) return *error_;
    return sha_.finish();
  }

 private:
  void run() {
    std::vector<char> buffer(kReadBackSize);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      idle_ = true;
      changed_.wait(lock, [&] { return closed_ || (hashed_ < target_ && !error_); });
      idle_ = false;
      if (closed_) return;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(target_ - hashed_, buffer.size()));
      lock.unlock();
      Result<std::size_t> n = read_up_to(*in_, buffer.data(), want);
      if (n.ok() && n.value() > 0) sha_.update(buffer.data(), n.value());
      lock.lock();
      if (!n.ok()) {
        error_ = n.error_value();
      } else if (n.value() == 0) {
        error_ = Error{"the part ends at byte " + std::to_string(hashed_)};
      } else {
        hashed_ += n.value();
      }
      changed_.notify_all();
    }
  }

  std::unique_ptr<File> in_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t target_ = 0;
  std::uint64_t hashed_ = 0;
  std::optional<Error> error_;
  bool closed_ = false;
  bool idle_ = false;  // the thread waits for more to hash
  Sha256 sha_;
  std::thread thread_;  // last: starts once the rest is made
};

enum class Failure {
  kNone,
  kCancelled,  // stop, keep the part
  kDisk,       // stop, keep the part: a full disk does not heal by retrying
  kFinal,      // stop: an HTTP status that retrying will not change
  kRetry,      // try again from where the part ends
  kCorrupt,    // delete the part and try again from the start
};

// The part on disk and the digest of its bytes so far.
struct Part {
  // While a download runs, size, the file's write position and the bytes given to sha must agree;
  // a resumed request starts at size.
  Path path;
  std::unique_ptr<File> file;
  std::unique_ptr<HashThread> sha;
  std::uint64_t size = 0;
};

bool cancelled(const DownloadOptions& options) {
  // Relaxed order is enough, because the flag only asks for a stop and no other data is read on
  // the strength of it.
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// A link where the download writes (the part, the archive) is removed,
// never followed: its target may be any file of the player's.
Status remove_link(Platform& os, const Path& p) {
  if (os.entry_kind(p) != EntryKind::kLink) return success();
  Status removed = os.delete_file(p);
  if (!removed.ok())
    return with_context("delete the link " + p.text() + ": ", removed.error_value());
  return success();
}

// Opens the part where it ends, no more than `limit` bytes, and starts
// hashing what it holds; or makes it empty.
Status open_part(Platform& os, Part& part, std::uint64_t limit, bool restart) {
  part.sha.reset();
  part.file.reset();
  part.size = 0;
  Status unlinked = remove_link(os, part.path);
  if (!unlinked.ok()) return unlinked;
  std::optional<std::uint64_t> kept;
  if (!restart && os.entry_kind(part.path) == EntryKind::kFile) {
    Result<std::unique_ptr<File>> out = os.open_write(part.path);
    if (!out.ok()) return with_context("open " + part.path.text() + ": ", out.error_value());
    Result<std::uint64_t> size = out.value()->size();
    if (size.ok() && size.value() <= limit) {
      Status at_end = out.value()->seek(size.value());
      if (!at_end.ok()) {
        return with_context("seek " + part.path.text() + ": ", at_end.error_value());
      }
      part.file = std::move(out.value());
      kept = size.value();
    }
  }
  if (!part.file) {
    Result<std::unique_ptr<File>> out = os.create_file(part.path);
    if (!out.ok()) return with_context("create " + part.path.text() + ": ", out.error_value());
    part.file = std::move(out.value());
  }
  // A link put there between the look and the open.
  if (os.entry_kind(part.path) != EntryKind::kFile) {
    part.file.reset();
    return Error{"refusing to write through a link at " + part.path.text()};
  }
  Result<std::unique_ptr<File>> in = os.open_read(part.path);
  if (!in.ok()) return with_context("open " + part.path.text() + ": ", in.error_value());
  part.sha = std::make_unique<HashThread>(std::move(in.value()));
  part.size = kept.value_or(0);
  part.sha->advance(part.size);
  return success();
}

// Holds the body to the rate limit: after each piece it waits until the
// bytes since the limit was last set have taken as long as the limit asks.
// Time not used (a slow line) is credited for one second at most, so a
// line that recovers does not burst past the limit.
class Pacer {
 public:
  Pacer(Platform& os, const DownloadOptions& options) : os_(os), options_(options) {}

  // False when cancelled while it waited.
  bool pace(std::size_t size) {
    std::uint64_t limit = options_.rate_limit != nullptr ? options_.rate_limit->load() : 0;
    if (limit == 0) {
      limit_ = 0;
      return true;
    }
    limit = std::max<std::uint64_t>(limit, 2 * std::uint64_t{options_.floor_bytes_per_second});
    const std::uint64_t now = os_.now_ms();
    if (limit != limit_ || now > due(limit) + kMaxCreditMs) {
      limit_ = limit;
      start_ms_ = now;
      bytes_ = 0;
    }
    bytes_ += size;
    for (std::uint64_t t = now; t < due(limit); t = os_.now_ms()) {
      if (cancelled(options_)) return false;
      os_.sleep_ms(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(due(limit) - t, kCancelPollMs)));
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kMaxCreditMs = 1000;
  std::uint64_t due(std::uint64_t limit) const { return start_ms_ + bytes_ * 1000 / limit; }

  Platform& os_;
  const DownloadOptions& options_;
  std::uint64_t limit_ = 0;
  std::uint64_t start_ms_ = 0;
  std::uint64_t bytes_ = 0;
};

class PartReceiver : public HttpReceiver {
 public:
  PartReceiver(Platform& os, Part& part, std::uint64_t total, const DownloadOptions& options)
      : os_(os), part_(part), total_(total), options_(options), pacer_(os, options) {}

  Status on_response(const HttpResponse& response) override {
    // With 400 of 1000 bytes on disk, a 206 must start at 400, or its bytes would land in the
    // wrong place. A 200 carries the whole package, so the part is emptied and its size returns to
    // 0 before the length test below.
    if (response.status == 206) {
      if (response.range_start != part_.size) {
        return stop(Failure::kRetry, "the server answered a range from another offset");
      }
    } else if (response.status == 200) {
      if (part_.size > 0) {
        // The server ignores ranges: the body starts at byte 0.
        Status restarted = open_part(os_, part_, total_, /*restart=*/true);
        if (!restarted.ok()) return stop(Failure::kDisk, restarted.error());
      }
    } else {
      // Server errors, 408 (timeout) and 429 (too many requests) may pass with time; other
      // statuses, such as 404, end the download at once.
      const bool transient =
          response.status >= 500 || response.status == 408 || response.status == 429;
      return stop(transient ? Failure::kRetry : Failure::kFinal,
                  "HTTP status " + std::to_string(response.status));
    }
    // For a range the length covers only the remaining bytes, so what is on disk is added: 400
    // held plus 700 announced is 1100, too many for a package of 1000.
    if (response.content_length && part_.size + *response.content_length > total_) {
      return stop(Failure::kCorrupt, "the server sends " +
                                         std::to_string(part_.size + *response.content_length) +
                                         " bytes, more than the feed's " + std::to_string(total_));
    }
    return success();
  }

  Status on_body(const char* data, std::size_t size) override {
    if (cancelled(options_)) return stop(Failure::kCancelled, "download cancelled");
    received_ += size;
    if (size > total_ - part_.size) {
      return stop(Failure::kCorrupt,
                  "the server sent more bytes than the feed's " + std::to_string(total_));
    }
    Status written = write_all(*part_.file, data, size);
    if (!written.ok()) {
      return stop(Failure::kDisk, "write " + part_.path.text() + ": " + written.error());
    }
    part_.size += size;
    part_.sha->advance(part_.size);
    if (options_.progress) options_.progress(part_.size, total_);
    if (!pacer_.pace(size)) return stop(Failure::kCancelled, "download cancelled");
    return success();
  }

  Failure failure() const { return failure_; }
  std::uint64_t received() const { return received_; }

 private:
  Status stop(Failure failure, const std::string& why) {
    // The returned error only carries text through http.get(); the kind is kept here for
    // download_offer to read afterwards.
    failure_ = failure;
    return Error{why};
  }

  Platform& os_;
  Part& part_;
  std::uint64_t total_;
  const DownloadOptions& options_;
  Pacer pacer_;
  Failure failure_ = Failure::kNone;
  std::uint64_t received_ = 0;
};

// Whether the file holds exactly the feed's bytes.
bool file_matches(Platform& os, const Path& path, const FeedEntry& entry) {
  Result<std::unique_ptr<File>> in = os.open_read(path);
  if (!in.ok()) return false;
  std::vector<char> buffer(kHashBufferSize);
  Result<FileSum> sum = sum_of(*in.value(), buffer);
  return sum.ok() && sum.value().size == entry.size &&
         lower_hex(sum.value().sha256) == entry.sha256;
}

// Sleeps, waking early when cancelled. False when cancelled.
bool back_off(Platform& os, const DownloadOptions& options, std::uint32_t ms) {
  while (ms > 0) {
    if (cancelled(options)) return false;
    // Short slices bound how long a cancel goes unnoticed: a pause of 250 ms sleeps 100, 100 and
    // 50.
    const std::uint32_t slice = std::min(ms, kCancelPollMs);
    os.sleep_ms(slice);
    ms -= slice;
  }
  return !cancelled(options);
}

}  // namespace

namespace {

// Deletes the packages and parts other than `keep`'s; the caller holds the
// folder's lock.
Status clean_locked(Platform& os, const Path& download_dir, const std::string& keep) {
  Result<std::vector<DirEntry>> entries = os.list_directory(download_dir);
  if (!entries.ok()) {
    return with_context("list " + download_dir.text() + ": ", entries.error_value());
  }
  for (const DirEntry& e : entries.value()) {
    if (e.kind == EntryKind::kDirectory) continue;
    std::string name = e.name;
    const std::size_t part_suffix = sizeof kPartSuffix - 1;
    if (name.size() > part_suffix && name.ends_with(kPartSuffix)) {
      name.resize(name.size() - part_suffix);
    }
    // Only the client's own names: packages and their parts.
    if (name == keep || !name.ends_with(".zip")) continue;
    Status removed = os.delete_file(download_dir.join(e.name));
    if (!removed.ok() && removed.error_kind() != ErrorKind::kNotFound) {
      return with_context("delete " + download_dir.join(e.name).text() + ": ",
                          removed.error_value());
    }
  }
  return success();
}

}  // namespace

Status clean_download_folder(Platform& os, const Path& download_dir, const std::string& keep) {
  if (os.query(download_dir) != FileKind::kDirectory) return success();
  // A download running there owns the folder, and cleans it for its offer.
  Result<std::unique_ptr<File>> owned = os.lock_file(download_dir.join(kDownloadLockName));
  if (!owned.ok() && owned.error_kind() == ErrorKind::kBusy) return success();
  if (!owned.ok()) {
    return with_context("lock " + download_dir.join(kDownloadLockName).text() + ": ",
                        owned.error_value());
  }
  return clean_locked(os, download_dir, keep);
}

Result<Downloaded> download_offer(Platform& os, Http& http, const Path& download_dir,
                                  const Offer& offer, const DownloadOptions& options) {
  const FeedEntry& entry = offer.entry;
  if (offer.kind == OfferKind::kUpToDate) return Error{"nothing to download: up to date"};
  Status made = os.create_directories(download_dir);
  if (!made.ok()) return with_context("create " + download_dir.text() + ": ", made.error_value());
  // One download at a time owns the folder, and so the part: another one
  // (a second game instance, the command) would truncate it under this one.
  const Path lock_path = download_dir.join(kDownloadLockName);
  Result<std::unique_ptr<File>> owned = os.lock_file(lock_path);
  if (!owned.ok() && owned.error_kind() == ErrorKind::kBusy) {
    return Error{"another download is running in " + download_dir.text()};
  }
  if (!owned.ok()) return with_context("lock " + lock_path.text() + ": ", owned.error_value());
  Status cleaned = clean_locked(os, download_dir, entry.filename);
  if (!cleaned.ok()) return cleaned.error_value();
  Downloaded result;
  result.archive = download_dir.join(entry.filename);
  Status unlinked = remove_link(os, result.archive);
  if (!unlinked.ok()) return unlinked.error_value();
  if (os.entry_kind(result.archive) == EntryKind::kFile) {
    if (file_matches(os, result.archive, entry)) return result;
    Status removed = os.delete_file(result.archive);
    if (!removed.ok()) {
      return with_context("delete " + result.archive.text() + ": ", removed.error_value());
    }
  }

  Part part;
  part.path = download_dir.join(entry.filename + kPartSuffix);
  bool restart = false;
  std::uint32_t backoff = options.first_backoff_ms;
  std::string last_error = "no attempt made";
  // The URLs still worth asking, in order; `at` is the one asked next.
  std::vector<std::string> urls = {offer.url};
  urls.insert(urls.end(), offer.mirror_urls.begin(), offer.mirror_urls.end());
  std::size_t at = 0;
  bool round_again = false;
  std::string url = offer.url;
  const int attempts = std::max(options.max_attempts, static_cast<int>(urls.size()));
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A mirror not yet asked this round is asked at once; going round again
    // waits.
    if (round_again) {
      if (!back_off(os, options, backoff)) return Error{"download cancelled"};
      backoff = std::min(backoff * 2, options.max_backoff_ms);
    }
    url = urls[at];
    if (cancelled(options)) return Error{"download cancelled"};
    Status opened = open_part(os, part, entry.size, restart);
    if (!opened.ok()) return opened.error_value();
    restart = false;
    Failure failure = Failure::kNone;
    if (part.size < entry.size) {
      PartReceiver receiver(os, part, entry.size, options);
      ++result.attempts;
      HttpRequest request{url, part.size};
      request.cancel = options.cancel;
      request.floor_bytes_per_second = options.floor_bytes_per_second;
      request.floor_seconds = options.floor_seconds;
      Status got = http.get(request, receiver);
      result.bytes_received += receiver.received();
      failure = receiver.failure();
      if (!got.ok() && failure == Failure::kNone && cancelled(options)) {
        failure = Failure::kCancelled;
        last_error = "download cancelled";
      } else if (!got.ok()) {
        last_error = got.error();
        if (failure == Failure::kNone) failure = Failure::kRetry;  // the transport's
      }
    }
    if (failure == Failure::kNone && part.size == entry.size) {
      // What the file holds, whoever else may have written to it.
      Result<std::uint64_t> on_disk = part.file->size();
      if (!on_disk.ok() || on_disk.value() != entry.size) {
        failure = Failure::kCorrupt;
        last_error = "the part holds " +
                     (on_disk.ok() ? std::to_string(on_disk.value()) : on_disk.error()) +
                     " bytes, not the feed's " + std::to_string(entry.size);
      }
    }
    part.file.reset();
    if (failure == Failure::kCancelled || failure == Failure::kDisk) return Error{last_error};
    if (failure == Failure::kFinal) {
      // Final for this URL only: a mirror may lack what the others hold.
      if (urls.size() == 1) return Error{last_error};
      urls.erase(urls.begin() + static_cast<std::ptrdiff_t>(at));
      round_again = at == urls.size();
      if (round_again) at = 0;
      continue;
    }
    if (failure == Failure::kNone && part.size == entry.size) {
      Result<Sha256Digest> digest = part.sha->finish();
      if (digest.ok() && lower_hex(digest.value()) == entry.sha256) {
        part.sha.reset();
        Status renamed = os.rename_replace(part.path, result.archive);
        if (!renamed.ok()) {
          return with_context("rename " + part.path.text() + ": ", renamed.error_value());
        }
        return result;
      }
      failure = Failure::kCorrupt;
      last_error = "the download's sha256 is not the feed's " + entry.sha256;
    } else if (failure == Failure::kNone) {
      last_error = "the server ended the body at byte " + std::to_string(part.size) + " of " +
                   std::to_string(entry.size);
    }
    if (failure == Failure::kCorrupt) restart = true;
    at = (at + 1) % urls.size();
    round_again = at == 0;
  }
  // A corrupt part is of no use to a later call.
  if (restart) (void)os.delete_file(part.path);
  return Error{"download of " + url + " failed after " + std::to_string(result.attempts) +
               " attempts: " + last_error};
}

}  // namespace bm::client
