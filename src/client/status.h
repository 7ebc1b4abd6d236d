// What a studio's support desk and its telemetry can see of an installation
// without the network, and the client's own log: every check, download and
// start of the updater, with its outcome, in the state folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "client/check.h"
#include "client/http.h"
#include "platform/platform.h"

namespace bm::client {

// The names in the state folder.
inline constexpr char kClientLogName[] = "brackmoss-client.log";
inline constexpr char kLastCheckErrorFileName[] = "last-check-error";
// What the last successful check found for the build then installed.
inline constexpr char kLastOfferFileName[] = "last-offer";
// The log keeps its newest lines within this size.
inline constexpr std::size_t kClientLogLimit = std::size_t{64} * 1024;

struct ClientStatus {
  std::string installed_version;  // "" when not known
  std::string installed_build;    // "" when there is no marker
  UpdateState update = UpdateState::kNone;
  // The last line of the updater's last run on this installation ("[updater
  // ok]", "[updater failed] {why}"); "" when its log holds no run on it.
  std::string last_updater_result;
  // The last check's failure; "" when it succeeded or none was made.
  std::string last_check_error;

  // What the last successful check found for the installed build; all
  // empty (and false) before one, or once another build is installed.
  std::string channel;          // the channel it checked
  std::string offered_version;  // the release it offered; "" when up to date
  // Up to date only because the release is rolled out in stages and this
  // installation's turn has not come.
  bool held_back = false;
  // The installed version is below the feed's minimum: update before play.
  bool update_required = false;
  // The offered release is critical: update before play.
  bool critical = false;
  std::string min_version;    // the feed's minimum version; "" for none
  std::string release_notes;  // a URL or a short text; "" for none
};

// From the installation, the state folder and the updater's log.
Result<ClientStatus> read_status(Platform& os, const ClientConfig& config);

// Adds "{YYYY-MM-DD HH:MM:SS} UTC {text}" to the client's log, keeping its
// newest lines within kClientLogLimit. The log is the old or the new text
// whatever happens.
Status append_client_log(Platform& os, const Path& state_dir, std::int64_t now,
                         const std::string& text);

// check_for_update, its outcome written to the client's log and kept for the
// status (the error, and the installed version when up to date).
Result<Offer> check_and_record(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel = nullptr);

// Notes in the log and the state folder that the updater was started on the
// offer (the version it installs, for the status once it has).
Status record_updater_started(Platform& os, const ClientConfig& config, const Offer& offer,
                              std::int64_t now);

}  // namespace bm::client
