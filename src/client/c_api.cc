// The C interface over the client's C++ steps. Every entry point catches
// whatever C++ may throw (only an exhausted memory can), so no exception
// reaches a C or C# caller.
#include <atomic>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "client/brackmoss_client.h"
#include "client/check.h"
#include "client/download.h"
#include "client/status.h"
#include "client/updater_command.h"
#include "platform/platform.h"
#include "verify/feed.h"

// What one client carries between calls. A check fills offer, a download fills archive and the
// start of the updater needs both, so a new check or a change of channel empties the two together.
// The atomics are what other threads may touch through bmc_cancel and bmc_set_rate_limit; the rest
// has no lock and relies on one thread at a time.
struct bmc_client {
  bm::client::ClientConfig config;
  // Made by the first check and kept. A download uses it without a test, since an offer can exist
  // only after a check has made it.
  std::unique_ptr<bm::client::Http> http;
  std::optional<bm::client::Offer> offer;
  std::optional<bm::Path> archive;
  std::atomic<bool> cancel{false};
  // 0 is no limit. A download is given the address of this atomic and not its value, so a change
  // can reach a transfer that is already running.
  std::atomic<std::uint64_t> rate_limit{0};
  std::string error;
  bm::client::ClientStatus status;  // the texts bmc_get_status hands out
};

namespace {

bm::Platform& os() { return bm::system_platform(0, nullptr); }

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Hands the code back so that a caller can store the text and leave in one return statement.
int fail(bmc_client* client, const std::string& why, int code = BMC_FAILED) {
  client->error = why;
  return code;
}

// Runs an entry point's body and passes its code through unchanged. A null client is refused
// before anything touches it; there is then nowhere to keep a text, which is why bmc_last_error
// has an answer of its own for null.
template <typename Body>
int guarded(bmc_client* client, Body body) {
  if (client == nullptr) return BMC_MISUSE;
  try {
    client->error.clear();
    return body();
  } catch (const std::bad_alloc&) {
    return fail(client, "out of memory");
  } catch (...) {
    return fail(client, "unexpected failure");
  }
}

}  // namespace

extern "C" {

bmc_client* bmc_create(const char* feed_url, const char* install_dir, const char* state_dir,
                       const char* download_dir) {
  if (feed_url == nullptr || install_dir == nullptr || state_dir == nullptr ||
      download_dir == nullptr) {
    return nullptr;
  }
  try {
    // The unique_ptr owns the client until its configuration is filled, so an allocation that
    // fails halfway frees it before null is returned.
    auto client = std::make_unique<bmc_client>();
    client->config.feed_url = feed_url;
    client->config.install_dir = bm::Path(install_dir);
    client->config.state_dir = bm::Path(state_dir);
    client->config.download_dir = bm::Path(download_dir);
    return client.release();
  } catch (...) {
    return nullptr;
  }
}

// Deleting null does nothing, so the result of a failed bmc_create may be passed. No other call
// may still be using the client, a bmc_cancel from another thread included.
void bmc_destroy(bmc_client* client) { delete client; }

namespace {

// Reads the status into the client, where the strings the caller is given
// live until the next call.
int read_status(bmc_client* client) {
  bm::Result<bm::client::ClientStatus> read = bm::client::read_status(os(), client->config);
  if (!read.ok()) return fail(client, read.error());
  // Texts handed out earlier by bmc_get_status or bmc_get_release_status end here, as both point
  // into this one field.
  client->status = std::move(read.value());
  return BMC_OK;
}

int check(bmc_client* client, bool force_full, int* kind, uint64_t* download_size) {
  // Emptied before anything can fail: after a failed check there is nothing to download, and an
  // older package cannot be started under a newer offer.
  client->offer.reset();
  client->archive.reset();
  if (!client->http) {
    bm::Result<std::unique_ptr<bm::client::Http>> http = bm::client::make_system_http();
    if (!http.ok()) return fail(client, http.error());
    client->http = std::move(http.value());
  }
  // A copy, so that force_full holds for this check alone and a bmc_check after a bmc_repair may
  // offer a patch again.
  bm::client::ClientConfig config = client->config;
  config.force_full = force_full;
  bm::Result<bm::client::Offer> offer =
      bm::client::check_and_record(os(), *client->http, config, unix_now(), &client->cancel);
  // A cancel counts once: for the call it stops, or the next one.
  if (client->cancel.exchange(false) && !offer.ok()) {
    // A check that succeeded in spite of the cancel keeps its success; exchange has cleared the
    // flag in either case.
    return fail(client, offer.error(), BMC_CANCELLED);
  }
  if (!offer.ok()) return fail(client, offer.error());
  client->offer = offer.value();
  const bm::client::Offer& o = offer.value();
  const bool up_to_date = o.kind == bm::client::OfferKind::kUpToDate;
  // What an earlier offer left (a part of an older release, a refused
  // patch) is of no more use.
  (void)bm::client::clean_download_folder(os(), client->config.download_dir,
                                          up_to_date ? std::string() : o.entry.filename);
  // The interrupted flag is tested before the kind, so such an installation is reported as
  // interrupted whichever package the offer names.
  if (kind != nullptr) {
    *kind = o.interrupted                             ? BMC_INTERRUPTED
            : up_to_date                              ? BMC_UP_TO_DATE
            : o.kind == bm::client::OfferKind::kPatch ? BMC_PATCH
                                                      : BMC_FULL;
  }
  if (download_size != nullptr) *download_size = up_to_date ? 0 : o.entry.size;
  return BMC_OK;
}

int download(bmc_client* client, bmc_progress_fn progress, void* user) {
  if (!client->offer || client->offer->kind == bm::client::OfferKind::kUpToDate) {
    return fail(client, "nothing to download: check first", BMC_MISUSE);
  }
  bm::client::DownloadOptions options;
  options.cancel = &client->cancel;
  options.rate_limit = &client->rate_limit;
  // A C callback is a function and a user pointer; the lambda captures both by value and puts user
  // in front of the two numbers. For a null progress the option stays unset.
  if (progress != nullptr) {
    options.progress = [progress, user](std::uint64_t done, std::uint64_t total) {
      progress(user, done, total);
    };
  }
  bm::Result<bm::client::Downloaded> got = bm::client::download_offer(
      os(), *client->http, client->config.download_dir, *client->offer, options);
  // Read once and kept, because exchange clears the flag and both the log line and the returned
  // code below depend on it.
  const bool cancelled = client->cancel.exchange(false);
  if (!got.ok()) {
    (void)bm::client::append_client_log(
        os(), client->config.state_dir, unix_now(),
        std::string(cancelled ? "download cancelled: " : "download failed: ") + got.error());
    return fail(client, got.error(), cancelled ? BMC_CANCELLED : BMC_FAILED);
  }
  // Set only after a success; start tests it before it launches anything.
  client->archive = got.value().archive;
  return BMC_OK;
}

int start(bmc_client* client, const char* updater_path, const char* exe_path) {
  if (updater_path == nullptr || exe_path == nullptr) {
    return fail(client, "updater_path and exe_path are required", BMC_MISUSE);
  }
  if (!client->archive || !client->offer) {
    return fail(client, "nothing downloaded: check and download first", BMC_MISUSE);
  }
  bm::client::UpdaterLaunch launch;
  launch.updater = bm::Path(updater_path);
  launch.parent_pid = os().process_id();
  launch.archive = *client->archive;
  // Digest, version, file name and signature must come from one offer: check_for_update verified
  // them as a set, and a value from another release would no longer fit the signature.
  launch.sha256 = client->offer->entry.sha256;
  launch.install_dir = client->config.install_dir;
  launch.exe_path = bm::Path(exe_path);
  launch.version = client->offer->version;
  launch.filename = client->offer->entry.filename;
  launch.signature_hex = client->offer->entry.signature_hex;
  bm::Status started = bm::client::start_updater(launch);
  if (!started.ok()) {
    (void)bm::client::append_client_log(os(), client->config.state_dir, unix_now(),
                                        "updater not started: " + started.error());
    return fail(client, started.error());
  }
  (void)bm::client::record_updater_started(os(), client->config, *client->offer, unix_now());
  // The updater has been started by now, so the call succeeds even when that record could not be
  // written.
  return BMC_OK;
}

}  // namespace

int bmc_check(bmc_client* client, int* kind, uint64_t* download_size) {
  return guarded(client, [&] { return check(client, false, kind, download_size); });
}

// The text belongs to the stored offer, so the pointer ends with the next check or change of
// channel. After a failed check the answer is "" again.
const char* bmc_offer_version(const bmc_client* client) {
  if (client == nullptr || !client->offer) return "";
  return client->offer->version.c_str();
}

int bmc_download(bmc_client* client, bmc_progress_fn progress, void* user) {
  return guarded(client, [&] { return download(client, progress, user); });
}

// Does not go through guarded, which would clear the error text while another thread may be using
// it.
void bmc_cancel(bmc_client* client) {
  if (client != nullptr) client->cancel.store(true);
}

void bmc_set_rate_limit(bmc_client* client, uint64_t bytes_per_second) {
  if (client != nullptr) client->rate_limit.store(bytes_per_second);
}

int bmc_start_updater(bmc_client* client, const char* updater_path, const char* exe_path) {
  return guarded(client, [&] { return start(client, updater_path, exe_path); });
}

int bmc_repair(bmc_client* client, const char* updater_path, const char* exe_path) {
  return guarded(client, [&] {
    // start tests these too, but only after a whole download; testing here refuses a missing path
    // before that is spent.
    if (updater_path == nullptr || exe_path == nullptr) {
      return fail(client, "updater_path and exe_path are required", BMC_MISUSE);
    }
    // The first code other than BMC_OK ends the chain and is returned as it is, so a cancel during
    // the download gives BMC_CANCELLED and no updater starts.
    int code = check(client, true, nullptr, nullptr);
    if (code == BMC_OK) code = download(client, nullptr, nullptr);
    if (code == BMC_OK) code = start(client, updater_path, exe_path);
    return code;
  });
}

int bmc_get_status(bmc_client* client, bmc_status* status) {
  return guarded(client, [&] {
    if (status == nullptr) return fail(client, "status is required", BMC_MISUSE);
    if (const int code = read_status(client); code != BMC_OK) return code;
    const bm::client::ClientStatus& s = client->status;
    status->installed_version = s.installed_version.c_str();
    status->installed_build = s.installed_build.c_str();
    status->update = s.update == bm::client::UpdateState::kRunning       ? BMC_UPDATE_RUNNING
                     : s.update == bm::client::UpdateState::kInterrupted ? BMC_UPDATE_INTERRUPTED
                                                                         : BMC_UPDATE_NONE;
    status->last_updater_result = s.last_updater_result.c_str();
    status->last_check_error = s.last_check_error.c_str();
    return BMC_OK;
  });
}

int bmc_set_channel(bmc_client* client, const char* channel, const char* feed_url) {
  return guarded(client, [&] {
    if (channel == nullptr || feed_url == nullptr) {
      return fail(client, "channel and feed_url are required", BMC_MISUSE);
    }
    if (!bm::is_channel_name(channel)) {
      return fail(client,
                  std::string("channel ") + channel + " is not 1 to 32 of a-z, 0-9, - and _",
                  BMC_MISUSE);
    }
    // Name and URL change together, after both have been tested, so a refused call leaves the old
    // pair whole. Mirrors added before stay and serve the new channel by the file name in its URL.
    client->config.channel = channel;
    client->config.feed_url = feed_url;
    // What the other channel's check offered is not this channel's offer.
    client->offer.reset();
    client->archive.reset();
    return BMC_OK;
  });
}

int bmc_add_mirror(bmc_client* client, const char* base_url) {
  return guarded(client, [&] {
    if (base_url == nullptr) return fail(client, "base_url is required", BMC_MISUSE);
    std::string base = base_url;
    if (!base.empty() && base.back() != '/') base.push_back('/');
    if (!bm::is_mirror_base(base)) {
      return fail(client, "mirror " + base + " is not an http or https base URL", BMC_MISUSE);
    }
    // The order of adding is the order of trying. A mirror added twice is asked twice for the
    // feed, but check_for_update lists each package URL once.
    client->config.mirrors.push_back(base);
    return BMC_OK;
  });
}

int bmc_get_release_status(bmc_client* client, bmc_release_status* status) {
  return guarded(client, [&] {
    if (status == nullptr) return fail(client, "status is required", BMC_MISUSE);
    if (const int code = read_status(client); code != BMC_OK) return code;
    const bm::client::ClientStatus& s = client->status;
    status->channel = s.channel.c_str();
    status->offered_version = s.offered_version.c_str();
    status->held_back = s.held_back ? 1 : 0;
    status->update_required = s.update_required ? 1 : 0;
    status->critical = s.critical ? 1 : 0;
    status->min_version = s.min_version.c_str();
    status->release_notes = s.release_notes.c_str();
    return BMC_OK;
  });
}

// Does not go through guarded, which would clear the very text that is asked for.
const char* bmc_last_error(const bmc_client* client) {
  return client == nullptr ? "no client" : client->error.c_str();
}

}  // extern "C"
