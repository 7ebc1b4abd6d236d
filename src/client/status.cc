#include "client/status.h"

namespace bm::client {

namespace {

std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A record's text, or "" when it is missing or cannot be read.
std::string record_text(Platform& os, const Path& file) {
  Result<std::optional<std::string>> text = read_state_record(os, file);
  if (!text.ok() || !text.value()) return {};
  return without_line_end(*text.value());
}

const char* kind_text(const Offer& offer) {
  if (offer.interrupted) return "an interrupted update, to be ended by the full package";
  switch (offer.kind) {
    case OfferKind::kUpToDate:
      return "up to date";
    case OfferKind::kPatch:
      return "patch";
    case OfferKind::kFull:
      return "full package";
  }
  return "?";
}

// One line of the log: no line break inside.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

Result<ClientStatus> read_status(Platform& os, const ClientConfig& config) {
  ClientStatus status;
  Result<InstalledBuild> installed = installed_build(os, config.install_dir);
  if (!installed.ok()) return installed.error_value();
  if (installed.value().id) status.installed_build = *installed.value().id;
  Result<UpdateState> update = update_state(os, config.install_dir);
  if (!update.ok()) return update.error_value();
  status.update = update.value();
  // "{build}\t{version}": the version is known for that build only.
  const std::string noted = record_text(os, config.state_dir.join(kInstalledVersionFileName));
  const std::size_t tab = noted.find('\t');
  if (tab != std::string::npos && !status.installed_build.empty() &&
      noted.compare(0, tab, status.installed_build) == 0) {
    status.installed_version = noted.substr(tab + 1);
  }
  status.last_updater_result = updater_last_line(os, config).value_or("");
  status.last_check_error = record_text(os, config.state_dir.join(kLastCheckErrorFileName));
  return status;
}

Status append_client_log(Platform& os, const Path& state_dir, std::int64_t now,
                         const std::string& text) {
  const Path log = state_dir.join(kClientLogName);
  std::string lines;
  Result<std::optional<std::string>> old = read_state_record(os, log, kClientLogLimit);
  if (old.ok() && old.value()) lines = std::move(*old.value());
  lines += utc_text(now) + " " + one_line(text) + "\n";
  if (lines.size() > kClientLogLimit) {
    // The newest lines, from a line start, within half the limit.
    const std::size_t from = lines.find('\n', lines.size() - kClientLogLimit / 2);
    lines.erase(0, from == std::string::npos ? 0 : from + 1);
  }
  return replace_record(os, state_dir, kClientLogName, lines);
}

Result<Offer> check_and_record(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel) {
  Result<Offer> offer = check_for_update(os, http, config, now, cancel);
  // The log and the records are for the studio's eyes: failing to write
  // them never changes the check's answer.
  if (!os.create_directories(config.state_dir).ok()) return offer;
  if (!offer.ok()) {
    (void)append_client_log(os, config.state_dir, now, "check failed: " + offer.error());
    (void)replace_record(os, config.state_dir, kLastCheckErrorFileName,
                         one_line(offer.error()) + "\n");
    return offer;
  }
  const Offer& o = offer.value();
  std::string line = "check: " + std::string(kind_text(o)) + ", version " + o.version;
  if (o.kind != OfferKind::kUpToDate) line += ", " + std::to_string(o.entry.size) + " bytes";
  (void)append_client_log(os, config.state_dir, now, line);
  if (!record_text(os, config.state_dir.join(kLastCheckErrorFileName)).empty()) {
    (void)replace_record(os, config.state_dir, kLastCheckErrorFileName, "");
  }
  if (o.kind == OfferKind::kUpToDate) {
    const std::string noted = o.build + "\t" + o.version;
    if (record_text(os, config.state_dir.join(kInstalledVersionFileName)) != noted) {
      (void)replace_record(os, config.state_dir, kInstalledVersionFileName, noted + "\n");
    }
  }
  return offer;
}

Status record_updater_started(Platform& os, const ClientConfig& config, const Offer& offer,
                              std::int64_t now) {
  Status noted = replace_record(os, config.state_dir, kInstalledVersionFileName,
                                offer.build + "\t" + offer.version + "\n");
  (void)append_client_log(os, config.state_dir, now,
                          "updater started to install version " + offer.version);
  return noted;
}

}  // namespace bm::client
