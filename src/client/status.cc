#include "client/status.h"

#include <utility>
#include <vector>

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

// The lines "{build}\t{version}" of the installed-version record, newest
// first.
std::vector<std::string> version_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Notes `version` for `build` first, keeping a few builds before it (the
// one installed while the updater installs the next, say).
Status note_version(Platform& os, const Path& state_dir, const std::string& build,
                    const std::string& version) {
  constexpr std::size_t kKept = 4;
  const std::string line = build + "\t" + version;
  const std::string old = record_text(os, state_dir.join(kInstalledVersionFileName));
  std::vector<std::string> lines = version_lines(old);
  if (!lines.empty() && lines.front() == line) return success();
  std::string text = line + "\n";
  std::size_t kept = 1;
  for (const std::string& l : lines) {
    if (kept == kKept) break;
    if (l.compare(0, build.size() + 1, build + "\t") == 0) continue;
    text += l + "\n";
    ++kept;
  }
  return replace_record(os, state_dir, kInstalledVersionFileName, text);
}

// The last-offer record: "{name}\t{value}" lines, the first naming the
// build the check was about.
std::string last_offer_text(const std::string& build, const std::string& channel,
                            const Offer& offer) {
  const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  std::string text = "build\t" + build + "\n";
  text += "channel\t" + one_line(channel) + "\n";
  if (offer.kind != OfferKind::kUpToDate) text += "offered\t" + one_line(offer.version) + "\n";
  text += "held-back\t" + yes(offer.held_back) + "\n";
  text += "required\t" + yes(offer.required) + "\n";
  text += "critical\t" + yes(offer.critical) + "\n";
  if (!offer.min_version.empty()) text += "min-version\t" + one_line(offer.min_version) + "\n";
  if (!offer.notes.empty()) text += "notes\t" + one_line(offer.notes) + "\n";
  return text;
}

// Fills the status from the last-offer record when it is about the build
// installed now: what a check said of the build before an update is no
// longer true of the one after it.
void read_last_offer(Platform& os, const Path& state_dir, ClientStatus& status) {
  const std::string text = record_text(os, state_dir.join(kLastOfferFileName));
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& line : version_lines(text)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) fields.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  if (fields.empty() || fields.front().first != "build" ||
      fields.front().second != status.installed_build) {
    return;
  }
  for (const auto& [name, value] : fields) {
    if (name == "channel") status.channel = value;
    if (name == "offered") status.offered_version = value;
    if (name == "held-back") status.held_back = value == "yes";
    if (name == "required") status.update_required = value == "yes";
    if (name == "critical") status.critical = value == "yes";
    if (name == "min-version") status.min_version = value;
    if (name == "notes") status.release_notes = value;
  }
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
  // A version is known for the builds it was noted with only.
  if (!status.installed_build.empty()) {
    const std::string noted = record_text(os, config.state_dir.join(kInstalledVersionFileName));
    for (const std::string& line : version_lines(noted)) {
      if (line.compare(0, status.installed_build.size() + 1, status.installed_build + "\t") == 0) {
        status.installed_version = line.substr(status.installed_build.size() + 1);
        break;
      }
    }
  }
  status.last_updater_result = updater_last_line(os, config).value_or("");
  status.last_check_error = record_text(os, config.state_dir.join(kLastCheckErrorFileName));
  read_last_offer(os, config.state_dir, status);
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
  std::string line = "check: " + std::string(kind_text(o));
  if (o.held_back) line += " (outside the rollout)";
  line += ", version " + o.version;
  if (o.kind != OfferKind::kUpToDate) line += ", " + std::to_string(o.entry.size) + " bytes";
  if (o.required) line += ", required (below " + o.min_version + ")";
  if (o.critical) line += ", critical";
  Result<std::optional<std::string>> build = installed_build_id(os, config.install_dir);
  if (build.ok()) {
    (void)replace_record(os, config.state_dir, kLastOfferFileName,
                         last_offer_text(build.value().value_or(""), config.channel, o));
  }
  (void)append_client_log(os, config.state_dir, now, line);
  if (!record_text(os, config.state_dir.join(kLastCheckErrorFileName)).empty()) {
    (void)replace_record(os, config.state_dir, kLastCheckErrorFileName, "");
  }
  // Held back by a rollout, the installed build is not the feed's.
  if (o.kind == OfferKind::kUpToDate && !o.held_back) {
    (void)note_version(os, config.state_dir, o.build, o.version);
  }
  return offer;
}

Status record_updater_started(Platform& os, const ClientConfig& config, const Offer& offer,
                              std::int64_t now) {
  Status noted = note_version(os, config.state_dir, offer.build, offer.version);
  (void)append_client_log(os, config.state_dir, now,
                          "updater started to install version " + offer.version);
  return noted;
}

}  // namespace bm::client
