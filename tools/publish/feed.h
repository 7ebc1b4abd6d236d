// The release feed's publishing side: `feed` writes and signs it from a
// releases folder, and `verify` checks one (verify/feed.h has the format).
// Linux only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "publish/keys.h"
#include "verify/feed.h"

namespace bm::publish {

// The releases folder, the folder a studio uploads as it is:
//   update-{version}.zip            the full package of each release
//   update-{version}.zip.manifest   its manifest (sign's output)
//   patch-{old}-{version}.zip       a patch from {old} to {version}
//   patch-{old}-{version}.zip.manifest
// and the feed, by default brackmoss-feed.txt at its top.
inline constexpr char kDefaultFeedName[] = "brackmoss-feed.txt";
// Format 2's: brackmoss-feed2.txt for the default channel,
// brackmoss-feed2-{channel}.txt for another.
inline constexpr char kDefaultFeed2Stem[] = "brackmoss-feed2";

struct FeedOptions {
  std::string releases_dir;
  std::string version;
  std::optional<std::string> output;  // default {releases_dir}/brackmoss-feed.txt
  KeySource key;
  PassphraseSource passphrase;
  std::optional<std::uint64_t> sequence;   // default: the current Unix time in seconds
  std::optional<std::int64_t> expires_at;  // Unix seconds; else now + valid_for
  std::int64_t valid_for_seconds = std::int64_t{14} * 24 * 3600;
  std::optional<std::int64_t> now;  // Unix seconds; tests fix it
  // Format 2, written beside format 1 for the games that read only that.
  std::optional<std::string> output2;  // default {releases_dir}/brackmoss-feed2[-{channel}].txt
  bool format1 = true;                 // false once no game reads format 1 any more
  std::string channel = "stable";
  std::uint32_t rollout = kWholeRollout;  // hundredths of a percent
  std::string min_version;
  bool critical = false;
  std::string notes;
  std::vector<std::string> mirrors;  // base URLs of the packages' mirrors, in order
};

// Where format 2 goes: options.output2, or its default name in the folder.
std::string feed2_output(const FeedOptions& options);

// The feed of release `version` from the folder: the full package and every
// patch to it, each checked against its manifest (version, size, SHA-256,
// the manifest's signature under the feed's key) and, for a patch, its base
// read from the patch itself. `public_key_pem` is the signing key's public
// half. A patch not smaller than the full package is left out, and said so
// in `left_out`. Refuses a sequence below the release order the full package
// was packed with.
Result<Feed> collect_feed(Platform& os, const FeedOptions& options, std::string_view public_key_pem,
                          std::vector<std::string>* left_out = nullptr);

// Writes the signed feeds, format 2 and (unless options.format1 is false)
// format 1, replacing each output only when the old one (if it parses) has
// a lower sequence. Format 1 cannot hold a rollout: for one below 100 % its
// file keeps the release it names, renewed with the new sequence and expiry
// when this key signed it (else left as it is), and said so on `err`, so
// that its games wait for the whole release. Prints a summary line per file to `out`. Exit code 0,
// or 1 on a failure or refusal (then nothing is written).
int feed_command(Platform& os, const FeedOptions& options, std::ostream& out, std::ostream& err);

// Whether the file starts with a feed's header line (either format).
bool looks_like_feed(Platform& os, const std::string& path);

// `verify` for a feed: its signature under the key, its form, its expiry
// against `now`, and every file it names (beside it) with the entry's size,
// SHA-256 and manifest signature. Lists every problem; exit code 0 only when
// the feed is sound.
int verify_feed_command(Platform& os, const std::string& feed_path, std::string_view public_key_pem,
                        std::int64_t now, std::ostream& out, std::ostream& err);

}  // namespace bm::publish
