/*
 * Builds small release folders on the real file system with the publisher's own pack, sign and
 * feed code, and reads archives back for tests. make_releases and make_several_bases follow one
 * order: write the builds, pack them, sign the packages, copy each package's marker into its
 * build, and publish the feed last. The order matters because a patch is packed against a full
 * package already on disk, and because a marker can only be read out of a finished package.
 * Failures are mostly reported as gtest failures instead of return values, so callers should be
 * running inside a test.
 */
#include "support/releases_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/feed.h"
#include "publish/keys.h"
#include "publish/pack.h"
#include "publish/sign.h"
#include "support/capture.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "zip/zip_reader.h"

namespace bm::test {

namespace {

std::string source_file(const std::string& relative) {
  return read_file(Path(std::string(BM_SOURCE_DIR) + "/" + relative));
}

// An empty `base` makes a full package; a base archive makes a patch from it. ASSERT_EQ returns
// from this function only, so the caller carries on after a failed pack with the test already
// marked as failed.
void pack(const Path& build, const Path& archive, const std::optional<Path>& base,
          std::optional<std::uint64_t> release_order = std::nullopt) {
  publish::PackOptions o;
  o.release_order = release_order;
  o.build_dir = build;
  o.archive = archive;
  o.exe = "Game.exe";
  o.base = base;
  o.quiet = true;
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(publish::pack_command(real_os(), o, out, err), 0) << err.str();
}

// The archive must already be packed into `dir`. Its manifest goes beside it under the full
// archive name, so update-1.0.zip gets update-1.0.zip.manifest.
void sign(const Path& dir, const std::string& name, const std::string& version) {
  Result<publish::Manifest> m =
      publish::sign_archive(real_os(), dev_private_key(), version, name, dir.join(name));
  ASSERT_TRUE(m.ok()) << m.error();
  write_file(dir.join(name + ".manifest"), publish::manifest_lines(m.value()));
}

// Inside a package the marker lies under kTopFolder, but in an installed build it lies at the
// root, so callers write it back without that folder.
std::string marker_of(const Path& archive) {
  return zip_entry(archive, std::string(kTopFolder) + "/" + kInstallMarkerName);
}

// Signs the releases in `dir` as 2.0 with the dev key, as the pipeline does.
Feed publish_feed(const Path& root, const Path& dir, const Path& feed) {
  // The feed options take the key as a file. It is written to `root`, not `dir`, so that the
  // private key stays out of the releases folder.
  write_file(root.join("key.pem"), dev_private_key());
  publish::FeedOptions options;
  options.releases_dir = dir.text();
  options.version = "2.0";
  options.key.file = root.join("key.pem").text();
  options.sequence = 100;
  std::ostringstream out;
  std::ostringstream err;
  // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions that return void.
  EXPECT_EQ(publish::feed_command(real_os(), options, out, err), 0) << err.str();
  // `feed` is not passed to the command, so it must name the file the command writes by default.
  // Parsing that file back gives callers what was really published.
  Result<SignedFeed> parsed = parse_feed_file(read_file(feed));
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? parsed.value().feed : Feed{};
}

}  // namespace

std::string dev_private_key() { return source_file("keys/dev-private.pem"); }
std::string dev_public_key() { return source_file("keys/dev-public.pem"); }

std::string other_private_key() {
  // The static makes key generation, which is slow at this size, run once per process, and every
  // caller gets the same key.
  static const std::string key = [] {
    const Captured made =
        run_shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 2>/dev/null");
    EXPECT_EQ(made.code, 0) << made.err;
    return made.out;
  }();
  return key;
}

std::string signed_feed_text(const Feed& feed, const std::string& private_key_pem) {
  Result<publish::OwnedKey> key =
      publish::parse_private_key(real_os(), private_key_pem, publish::PassphraseSource{});
  EXPECT_TRUE(key.ok()) << key.error();
  if (!key.ok()) return {};
  // The signature covers feed_signed_text(feed), not the finished file, which also has to hold the
  // signature itself.
  Result<std::string> signature = publish::sign_text(key.value().get(), feed_signed_text(feed));
  EXPECT_TRUE(signature.ok());
  return feed_file_text(feed, signature.ok() ? signature.value() : "00");
}

// Unlike signed_feed_text, this records no test failure; a bad key comes back as the error, so the
// caller has to check the result.
Result<std::string> sign_text_with(std::string_view text, const std::string& private_key_pem) {
  Result<publish::OwnedKey> key =
      publish::parse_private_key(real_os(), private_key_pem, publish::PassphraseSource{});
  if (!key.ok()) return key.error_value();
  return publish::sign_text(key.value().get(), text);
}

std::vector<std::pair<std::string, std::string>> zip_entries(
    const Path& archive, const std::function<bool(const std::string& name)>& wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  // The reader is opened on this file by reference, so the file is declared first and outlives the
  // reader and its entries.
  Result<std::unique_ptr<File>> file = real_os().open_read(archive);
  EXPECT_TRUE(file.ok()) << archive.text();
  if (!file.ok()) return out;
  Result<ZipReader> reader = ZipReader::open(*file.value());
  EXPECT_TRUE(reader.ok()) << reader.error();
  if (!reader.ok()) return out;
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    const std::string& name = reader.value().info(i).name;
    // An empty std::function tests false and must not be called. Entries that are filtered out are
    // never opened, so a damaged one among them does not fail the test.
    if (wanted && !wanted(name)) continue;
    Result<ZipEntryReader> entry = reader.value().entry(i);
    EXPECT_TRUE(entry.ok()) << name;
    if (!entry.ok()) return out;
    std::string data;
    char buffer[65536];
    for (;;) {
      Result<std::size_t> n = entry.value().read(buffer, sizeof buffer);
      EXPECT_TRUE(n.ok()) << name << ": " << n.error();
      // Zero bytes mark the end of the entry. After a read error the data read so far is still
      // added to the result, with the test marked as failed.
      if (!n.ok() || n.value() == 0) break;
      data.append(buffer, n.value());
    }
    out.emplace_back(name, std::move(data));
  }
  return out;
}

std::string zip_entry(const Path& archive, const std::string& name) {
  // The match is on the whole name as stored, folders included; if a name occurs twice, the first
  // in archive order wins.
  std::vector<std::pair<std::string, std::string>> found =
      zip_entries(archive, [&](const std::string& n) { return n == name; });
  if (found.empty()) {
    ADD_FAILURE() << archive.text() << " has no " << name;
    return {};
  }
  return std::move(found.front().second);
}

void install_build(const Path& build, const Path& install_dir) {
  std::error_code ec;
  std::filesystem::create_directories(install_dir.text(), ec);
  // Installing over an existing folder replaces files of the same name and leaves files that only
  // the older build had.
  std::filesystem::copy(
      build.text(), install_dir.text(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      ec);
  ASSERT_FALSE(ec) << ec.message();
}

Releases make_releases(const Path& root, std::size_t big_size,
                       std::optional<std::uint64_t> v2_release_order) {
  // The braces fill the members in the order the struct declares them. The three empty ones, the
  // feed content and both ids, are filled in once the packages exist.
  Releases r{root.join("build-1.0"),
             root.join("build-2.0"),
             root.join("releases"),
             root.join("releases").join(publish::kDefaultFeedName),
             root.join("releases").join(std::string(publish::kDefaultFeed2Stem) + ".txt"),
             {},
             {},
             {}};
  std::string big = noise(big_size, 3);
  write_file(r.v1_build.join("Game.exe"), "game 1.0");
  write_file(r.v1_build.join("data/big.pak"), big);
  write_file(r.v1_build.join("data/old.txt"), "only in 1.0");
  // Inverting a byte always changes it, whatever the noise held. With the default size this is
  // byte 524288. `big_size` must be at least 1, and 1.0's copy has to be written before this line.
  big[big_size / 2] = static_cast<char>(~big[big_size / 2]);
  write_file(r.v2_build.join("Game.exe"), "game 2.0");
  write_file(r.v2_build.join("data/big.pak"), big);
  write_file(r.v2_build.join("data/new.txt"), "new in 2.0");
  real_os().create_directories(r.dir).value();

  pack(r.v1_build, r.dir.join("update-1.0.zip"), std::nullopt);
  pack(r.v2_build, r.dir.join("update-2.0.zip"), std::nullopt, v2_release_order);
  // The patch needs update-1.0.zip from the first call. It carries the same release order as the
  // full 2.0 package.
  pack(r.v2_build, r.dir.join("patch-1.0-2.0.zip"), r.dir.join("update-1.0.zip"), v2_release_order);
  sign(r.dir, "update-1.0.zip", "1.0");
  sign(r.dir, "update-2.0.zip", "2.0");
  // A patch is signed with the version it leads to, not the one it starts from.
  sign(r.dir, "patch-1.0-2.0.zip", "2.0");

  const std::string v1_marker = marker_of(r.dir.join("update-1.0.zip"));
  const std::string v2_marker = marker_of(r.dir.join("update-2.0.zip"));
  // An installation holds the marker its package shipped.
  write_file(r.v1_build.join(kInstallMarkerName), v1_marker);
  write_file(r.v2_build.join(kInstallMarkerName), v2_marker);
  // A build id is the SHA-256 of the marker's bytes in lower-case hex, so a change of one byte in
  // the marker gives another id.
  r.v1_id = lower_hex(sha256_of(v1_marker).value());
  r.v2_id = lower_hex(sha256_of(v2_marker).value());

  r.feed_content = publish_feed(root, r.dir, r.feed);
  return r;
}

// The reference points into `builds` and is good only until that vector changes. An unknown
// version fails the test and yields the first build, so `builds` must not be empty.
const SeveralBases::Build& SeveralBases::of(const std::string& version) const {
  for (const Build& b : builds) {
    if (b.version == version) return b;
  }
  ADD_FAILURE() << "no build " << version;
  return builds.front();
}

SeveralBases make_several_bases(const Path& root, std::size_t big_size) {
  SeveralBases r;
  r.dir = root.join("releases");
  r.feed = r.dir.join(publish::kDefaultFeedName);
  r.feed2 = r.dir.join(std::string(publish::kDefaultFeed2Stem) + ".txt");
  const Path elsewhere = root.join("not-published");
  real_os().create_directories(r.dir).value();
  real_os().create_directories(elsewhere).value();

  // Each build changes a different byte of the shared file, so that every
  // patch carries a delta of its own and fits its base only.
  const std::string big = noise(big_size, 5);
  const char* const versions[] = {"0.9", "1.0", "1.5", "2.0"};
  for (std::size_t i = 0; i < 4; ++i) {
    SeveralBases::Build b{versions[i], root.join(std::string("build-") + versions[i]), {}};
    const Path exe = b.build.join("Game.exe");
    write_file(exe, "#!/bin/sh\n# game " + b.version + "\nexit 0\n");
    // write_file asks for mode 0666, which has no execute bits, so the script could not be started
    // without this.
    EXPECT_EQ(::chmod(exe.text().c_str(), 0755), 0);
    std::string data = big;
    // With the default size the changed bytes are 209715, 419430, 629145 and 838860. Each build
    // starts from the untouched `big`, so any two builds differ in two bytes. A `big_size` of 5 or
    // more keeps the positions apart.
    data[(i + 1) * big_size / 5] = static_cast<char>(~data[(i + 1) * big_size / 5]);
    write_file(b.build.join("data/big.pak"), data);
    write_file(b.build.join("data/only-" + b.version + ".txt"), "only in " + b.version);
    // The id is still empty in this copy; the last loop sets it in `r.builds`.
    r.builds.push_back(b);
    pack(b.build, (b.version == "0.9" ? elsewhere : r.dir).join("update-" + b.version + ".zip"),
         std::nullopt);
  }
  // This runs after the loop above because it needs the 2.0 build and the full packages of both
  // bases.
  for (const char* base : {"1.0", "1.5"}) {
    pack(r.of("2.0").build, r.dir.join(std::string("patch-") + base + "-2.0.zip"),
         r.dir.join(std::string("update-") + base + ".zip"));
  }
  // 0.9 is left out because its package is not in `r.dir`.
  for (const char* version : {"1.0", "1.5", "2.0"}) {
    sign(r.dir, std::string("update-") + version + ".zip", version);
  }
  sign(r.dir, "patch-1.0-2.0.zip", "2.0");
  sign(r.dir, "patch-1.5-2.0.zip", "2.0");
  // An installation holds the marker its package shipped (written after
  // packing, so that no package carries it as a file of the game).
  for (SeveralBases::Build& b : r.builds) {
    // The folder must be chosen by the same test as when packing, or the package is not found.
    const std::string marker =
        marker_of((b.version == "0.9" ? elsewhere : r.dir).join("update-" + b.version + ".zip"));
    write_file(b.build.join(kInstallMarkerName), marker);
    b.id = lower_hex(sha256_of(marker).value());
  }
  r.feed_content = publish_feed(root, r.dir, r.feed);
  return r;
}

}  // namespace bm::test
