// A file system held in memory behind the platform seam, with the rules of
// either target: the crash and fault sweeps run on every host under the
// rules of both, without touching the disk.
//
// Rules::kWindows: names are found regardless of letter case and keep the
// spelling they were created with; a running executable cannot be opened
// for writing, truncated, deleted or replaced (it can be renamed away); a
// file read with open_read_locked keeps writers out. Rules::kPosix: names
// are exact; a running executable cannot be opened for writing (ETXTBSY)
// but can be renamed and unlinked. Both: every file has an identity that
// a rename keeps, links (to a file or a folder) are followed inside paths
// and by query(), never by entry_kind(), rename or delete. The lock is the
// file on Windows (it cannot be deleted or renamed while held) and its
// folder on POSIX (whatever happens to the name).
//
// Paths are absolute, "/" or "\" separated, "." and ".." resolved lexically;
// a leading "X:" is an ordinary first name. Errors carry the target's own
// code in the common form "{message} (os error {code})".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_util.h"

namespace bm::test {

class MemoryPlatform : public Platform {
 public:
  enum class Rules { kPosix, kWindows };
  explicit MemoryPlatform(Rules rules);
  ~MemoryPlatform() override;

  Rules rules() const { return rules_; }

  // A link at `p` to `target` (absolute, or relative to the link's folder),
  // as a symbolic link or junction would be. Nothing may stand at `p`.
  Status create_link(const Path& p, const std::string& target);
  // Marks the file at `p` as the image of a running process, or no longer.
  Status set_running(const Path& p, bool running);
  void set_process_id(std::uint32_t pid) { pid_ = pid; }
  // From now on, as ext4 does, the next file made takes the identity of the
  // file deleted last (by delete_file or a rename over it) that no handle
  // holds open.
  void reuse_identities() { reuse_ids_ = true; }
  // Exactly these processes exist, this one's own id always among them.
  void set_live_processes(std::set<std::uint32_t> pids) { live_ = std::move(pids); }
  // From now on the files at and below `root` lie on a volume of this name
  // with this much free space (the innermost such root counts); elsewhere
  // on one named "/" with 1 TiB free. Writes do not use the space up.
  void set_volume(const Path& root, std::string name, std::uint64_t available);
  // The programs start_process started, in order.
  const std::vector<std::string>& started() const { return started_; }

  Result<std::vector<std::string>> arguments() override { return std::vector<std::string>{}; }
  std::uint32_t process_id() override { return pid_; }
  std::optional<std::string> env(const std::string&) override { return std::nullopt; }
  Result<Path> temp_dir() override { return Path("/tmp"); }
  Status start_process(const Path& exe) override;
  bool process_exists(std::uint32_t pid) override;
  Result<std::unique_ptr<File>> open_read(const Path& p) override;
  Result<std::unique_ptr<File>> open_read_locked(const Path& p) override;
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t posix_mode) override;
  Result<std::unique_ptr<File>> open_write(const Path& p) override;
  Result<std::unique_ptr<File>> open_log(const Path& p) override;
  Result<std::unique_ptr<File>> lock_file(const Path& p) override;
  Result<LockState> probe_lock(const Path& p) override;
  Status probe_write(const Path& exe) override;
  FileKind query(const Path& p) override;
  std::optional<EntryKind> entry_kind(const Path& p) override;
  Result<FileId> file_id(const Path& p) override;
  std::uint32_t posix_mode(const Path& p) override;
  Status create_directories(const Path& p) override;
  Status create_directory_exclusive(const Path& p) override;
  Result<std::vector<DirEntry>> list_directory(const Path& p) override;
  Status remove_tree(const Path& p) override;
  Status rename_replace(const Path& from, const Path& to) override;
  Status delete_file(const Path& p) override;
  Status copy_file(const Path& from, const Path& to) override;
  using Platform::write_durably;
  Status write_durably(const Path& p, const NextPiece& next) override;
  Status flush_directory(const Path& dir) override;
  Status flush_files(const PathList& files) override;
  Result<VolumeSpace> volume_space(const Path& p) override;
  std::uint64_t now_ms() override { return now_ms_; }
  void sleep_ms(std::uint32_t ms) override { now_ms_ += ms; }
  // A reproducible stream, from the seed set_random_seed gave.
  Status random_bytes(std::uint8_t* out, std::size_t size) override;
  void set_random_seed(std::uint64_t seed) { random_state_ = seed; }

  struct Node;
  struct Data;

 private:
  class MemoryFile;
  struct Lookup;
  enum class Fault {
    kNotFound,
    kPathNotFound,
    kExists,
    kNotDir,
    kIsDir,
    kNotEmpty,
    kBusy,
    kRunning,
    kRunningReplace,
    kLink,
    kLocked
  };

  struct Open {
    bool write = false;
    bool truncate = false;
    bool create = false;
    bool locked_read = false;
    bool refuse_link = false;
    std::uint32_t mode = 0666;
  };

  Error error(Fault fault) const;
  // The name as this volume tells names apart.
  std::string key(const std::string& name) const;
  // Walks to the folder of `p`'s last name, links inside the path followed.
  Result<Lookup> find(const Path& p, int depth = 0);
  // The node at `p`, a link at the end followed when `follow`.
  Result<Node*> node(const Path& p, bool follow, int depth = 0);
  Result<std::unique_ptr<File>> open(const Path& p, Open how);
  Result<Node*> new_file(const Lookup& at, std::uint32_t mode);
  bool pinned(const Node& dir) const;
  void prune(Node& dir);
  bool contains(const Node& dir, const Node& node) const;
  std::int64_t tick();
  void release_lock(std::uint64_t id);
  void forget(const Node& gone);
  // Windows rules: a held lock file, open without sharing.
  bool held_lock(const Node& node) const;

  Rules rules_;
  std::unique_ptr<Node> root_;
  std::uint64_t next_id_ = 1;
  bool reuse_ids_ = false;
  std::vector<std::uint64_t> freed_ids_;
  std::int64_t clock_ = 1;
  std::uint64_t now_ms_ = 0;
  std::uint64_t random_state_ = 0;
  std::uint32_t pid_ = 4242;
  std::set<std::uint32_t> live_;
  std::vector<std::string> started_;
  // Held locks by what they lock (POSIX: the folder, Windows: the file).
  struct HeldLock {
    std::string path;
    std::uint64_t file = 0;
  };
  std::map<std::uint64_t, HeldLock> locks_;
  struct VolumeAt {
    std::string root;  // "/"-separated
    VolumeSpace space;
  };
  std::vector<VolumeAt> volumes_;
};

// Where a test's files live: a fresh folder on the real disk, or one in
// memory with either target's rules. A sweep that takes its platform and
// root from here runs under every host's rules and both targets'.
enum class Volume { kDisk, kMemoryPosix, kMemoryWindows };

class TestVolume {
 public:
  explicit TestVolume(Volume volume);
  Platform& os() { return *os_; }
  const Path& root() const { return root_; }
  Path operator/(const std::string& relative) const { return root_.join(relative); }
  // The in-memory platform, or none on the disk.
  MemoryPlatform* memory() { return memory_.get(); }
  // A symbolic link at `p` to `target` (relative to the link's folder or
  // absolute). The Windows disk has none for a test to make.
  Status create_link(const Path& p, const std::string& target);

 private:
  std::optional<TempDir> dir_;
  std::unique_ptr<MemoryPlatform> memory_;
  Platform* os_ = nullptr;
  Path root_;
};

inline constexpr Volume kEveryVolume[] = {Volume::kDisk, Volume::kMemoryPosix,
                                          Volume::kMemoryWindows};
// The volumes where a test can make a link.
#ifdef _WIN32
inline constexpr Volume kLinkVolumes[] = {Volume::kMemoryPosix, Volume::kMemoryWindows};
#else
inline constexpr Volume kLinkVolumes[] = {Volume::kDisk, Volume::kMemoryPosix,
                                          Volume::kMemoryWindows};
#endif
// For a parameterized test's name: "Disk", "MemoryPosix", "MemoryWindows".
const char* volume_name(Volume volume);
inline void PrintTo(Volume volume, std::ostream* out) { *out << volume_name(volume); }
// A fixture `Base` (constructed from a Volume) run on each volume its
// parameterized tests are instantiated with.
template <typename Base>
class OnEveryVolume : public Base, public ::testing::WithParamInterface<Volume> {
 protected:
  OnEveryVolume() : Base(this->GetParam()) {}
};

struct VolumeName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& param) const {
    return volume_name(param.param);
  }
};

}  // namespace bm::test
