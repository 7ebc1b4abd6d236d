// A releases folder as a studio uploads it, made by the publisher's own code:
// two builds of a small game, the full package of each, a patch from 1.0 to
// 2.0, their manifests and a signed feed of 2.0 (POSIX: the publisher is a
// Linux tool).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "verify/feed.h"

namespace bm::test {

struct Releases {
  Path v1_build;      // the 1.0 build as packed (an installation of 1.0)
  Path v2_build;      // the 2.0 build
  Path dir;           // update-1.0.zip, update-2.0.zip, patch-1.0-2.0.zip, manifests
  Path feed;          // dir/brackmoss-feed.txt
  Path feed2;         // dir/brackmoss-feed2.txt, the same release in format 2
  Feed feed_content;  // what the feed says
  std::string v1_id;  // the installed build id of 1.0
  std::string v2_id;  // and of 2.0
};

// Makes everything under `root`. `big_size` is the size of a noise file both
// builds share with a few bytes changed (so that the patch carries a delta);
// 2.0's packages carry `v2_release_order` when given. The feed's sequence is
// 100.
Releases make_releases(const Path& root, std::size_t big_size = 1 << 20,
                       std::optional<std::uint64_t> v2_release_order = std::nullopt);

// A releases folder of three builds, 1.0, 1.5 and 2.0, made the same way:
// the full package of each, patches to 2.0 from 1.0 and from 1.5, and a
// signed feed of 2.0 (sequence 100). Beside it an installable 0.9 build,
// whose package is kept out of the folder, so that the feed has no patch
// for it. Each build's Game.exe is a shell script that exits at once (the
// updater relaunches it) and names its version.
struct SeveralBases {
  struct Build {
    std::string version;
    Path build;      // as packed, with the marker its package shipped
    std::string id;  // its installed build id
  };
  std::vector<Build> builds;  // 0.9, 1.0, 1.5, 2.0
  Path dir;                   // update-{1.0,1.5,2.0}.zip, patch-{1.0,1.5}-2.0.zip, manifests
  Path feed;                  // dir/brackmoss-feed.txt
  Path feed2;                 // dir/brackmoss-feed2.txt
  Feed feed_content;
  const Build& of(const std::string& version) const;
};
SeveralBases make_several_bases(const Path& root, std::size_t big_size = 1 << 20);

// The dev key pair's halves, and a second 4096-bit pair made once per run.
std::string dev_private_key();
std::string dev_public_key();
std::string other_private_key();

// The feed file of `feed` signed with `private_key_pem`.
std::string signed_feed_text(const Feed& feed, const std::string& private_key_pem);

// The signature of any text under `private_key_pem`, as hex.
Result<std::string> sign_text_with(std::string_view text, const std::string& private_key_pem);

// The entries of a ZIP archive whose names `wanted` accepts (every one when
// it is empty), each with its data, in archive order; an archive or entry
// that cannot be read fails the test.
std::vector<std::pair<std::string, std::string>> zip_entries(
    const Path& archive, const std::function<bool(const std::string& name)>& wanted = {});
// The data of one entry of a ZIP archive; fails the test when missing.
std::string zip_entry(const Path& archive, const std::string& name);

// Installs a build: copies `build` into `install_dir` (made).
void install_build(const Path& build, const Path& install_dir);

}  // namespace bm::test
