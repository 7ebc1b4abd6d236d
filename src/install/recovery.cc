#include "install/recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/apply.h"
#include "install/set_aside.h"
#include "install/stale_files.h"
#include "install/update_record.h"

namespace bm {

namespace {

// A relative path of normal names as one comparable key, so that "is this
// backup name itself one of the update's targets" is a set lookup.
std::string relative_key(std::string_view relative) {
  return component_key(Path(std::string(relative)));
}

// What stands at a path itself, a link not followed.
struct Seen {
  enum Kind { kNothing, kFile, kLink, kOther } kind = kNothing;
  FileIndex index;  // of a file
};

// A previous file is looked up by its index within its target's folder (see
// folder_key); its size and write time then tell it from a later file that
// was given the same index.
using PreviousKey = std::pair<std::string, FileIndex>;

struct PreviousLess {
  bool operator()(const PreviousKey& a, const PreviousKey& b) const {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.high != b.second.high) return a.second.high < b.second.high;
    return a.second.low < b.second.low;
  }
};

constexpr std::size_t kCompareBytes = std::size_t{64} * 1024;

class Recovery {
 public:
  Recovery(Platform& os, Log* log, const Path& install_dir, const UpdateRecord& record)
      : os_(os), log_(log), install_dir_(install_dir), record_(record) {
    for (std::size_t i = 0; i < record.files.size(); ++i) {
      const RecordedFile& f = record.files[i];
      folders_.push_back(folder_key(f.relative));
      target_keys_.insert(relative_key(f.relative));
      if (f.previous() && !f.link()) previous_of_[{folders_[i], *f.previous()}].push_back(i);
    }
    placed_.assign(record.files.size(), false);
  }

  // Every previous file is found before anything changes. Then what the
  // interrupted update put at a target goes, newest first, so that every
  // target holds a previous file or nothing; then each previous file goes
  // back from wherever it is. A target whose previous file has gone
  // meanwhile (the game saved over it, a repair tool replaced it) keeps what
  // stands there now: that file is nobody's to delete.
  std::vector<std::string> roll_back() {
    find_previous_files();
    if (!errors_.empty()) return errors_;
    for (auto i = record_.files.size(); i-- > 0;) remove_new_content(i);
    if (!errors_.empty()) return errors_;
    for (auto i = record_.files.size(); i-- > 0;) {
      if (record_.files[i].previous() && !record_.files[i].link()) place(i);
    }
    return errors_;
  }

  std::vector<std::string> finish() {
    // Every target must hold its new file before any backup goes.
    for (std::size_t i = 0; i < record_.files.size(); ++i) {
      if (record_.files[i].link()) continue;
      const Path target = target_of(i);
      const Seen seen = look(target);
      if (seen.kind != Seen::kFile || is_previous(i, seen.index)) {
        errors_.push_back(target.text() + " does not hold the new file");
      }
    }
    find_previous_files();
    if (!errors_.empty()) return errors_;
    for (const auto& [key, paths] : where_) {
      // Whatever of the previous build is still there sits at a backup name;
      // as after an uninterrupted update, a backup that will not go stays.
      for (const Path& p : paths) (void)os_.delete_file(p).ok();
    }
    return errors_;
  }

 private:
  Path target_of(std::size_t i) const { return install_dir_.join(record_.files[i].relative); }

  Seen look(const Path& p) {
    Seen seen;
    const std::optional<EntryKind> kind = os_.entry_kind(p);
    if (!kind) return seen;
    if (*kind == EntryKind::kLink) {
      seen.kind = Seen::kLink;
      return seen;
    }
    if (*kind != EntryKind::kFile) {
      seen.kind = Seen::kOther;
      return seen;
    }
    Result<FileId> id = os_.file_id(p);
    if (!id.ok()) {
      // Unknown is never taken for "not there": nothing is decided on it.
      errors_.push_back("identify " + p.text() + ": " + id.error());
      seen.kind = Seen::kOther;
      return seen;
    }
    seen.kind = Seen::kFile;
    seen.index = index_of(id.value());
    return seen;
  }

  // The entries whose previous file `found`, in target i's folder, is.
  std::vector<std::size_t> previous_entries(std::size_t i, const FileIndex& found) const {
    std::vector<std::size_t> out;
    auto it = previous_of_.find({folders_[i], found});
    if (it == previous_of_.end()) return out;
    for (std::size_t j : it->second) {
      if (is_recorded_file(*record_.files[j].previous(), found)) out.push_back(j);
    }
    return out;
  }
  // Whether `found`, in target i's folder, is a previous file there.
  bool is_previous(std::size_t i, const FileIndex& found) const {
    return !previous_entries(i, found).empty();
  }
  bool previous_found(std::size_t i) const {
    const RecordedFile& f = record_.files[i];
    auto it = where_.find({folders_[i], *f.previous()});
    return it != where_.end() && !it->second.empty();
  }

  void remove_new_content(std::size_t i) {
    const RecordedFile& f = record_.files[i];
    if (f.link()) return;  // never touched by the update, never by recovery
    const Path target = target_of(i);
    const Seen seen = look(target);
    if (seen.kind != Seen::kFile || is_previous(i, seen.index)) return;
    if (f.previous() && !previous_found(i)) {
      log_line(log_, "  recover:     kept " + f.relative + " (its previous file was replaced)");
      return;
    }
    // Nothing was there before: whatever stands there now goes only when it
    // is the copy the update made. The update may have stopped before its
    // copy, and the game, started meanwhile, saved a file of its own there.
    if (!f.previous() && !is_update_copy(i, seen)) {
      log_line(log_, "  recover:     kept " + f.relative + " (not the file the update wrote)");
      return;
    }
    Status removed = os_.delete_file(target);
    if (!removed.ok()) {
      errors_.push_back("remove " + target.text() + ": " + removed.error());
      return;
    }
    if (!f.previous()) log_line(log_, "  recover:     removed " + f.relative);
  }

  // Whether the file at target i is the copy the update made there: the
  // staged file's size and write time, which the copy takes at its end, or,
  // for a copy cut short, the first bytes of the staged file while that is
  // still there.
  bool is_update_copy(std::size_t i, const Seen& seen) {
    const RecordedFile& f = record_.files[i];
    if (!f.written() || !seen.index.stamp) return false;
    if (*seen.index.stamp == *f.written()) return true;
    if (!record_.source || seen.index.stamp->size > f.written()->size) return false;
    const Path staged = Path(*record_.source).join(f.relative);
    Result<std::unique_ptr<File>> copy = os_.open_read(target_of(i));
    Result<std::unique_ptr<File>> original = os_.open_read(staged);
    if (!copy.ok() || !original.ok()) return false;
    std::vector<char> a(kCompareBytes);
    std::vector<char> b(kCompareBytes);
    for (;;) {
      Result<std::size_t> got = read_up_to(*copy.value(), a.data(), a.size());
      if (!got.ok()) return false;
      if (got.value() == 0) return true;
      Result<std::size_t> want = read_up_to(*original.value(), b.data(), got.value());
      if (!want.ok() || want.value() != got.value()) return false;
      if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(got.value()), b.begin())) {
        return false;
      }
    }
  }

  // Every backup name the update may have used: a target moved aside goes to
  // "{target}.bmbak", and a previous file in the way moves on. On a
  // volume that ignores case a previous file may sit under another spelling
  // of one of these names; its identity finds it all the same.
  void find_previous_files() {
    for (std::size_t i = 0; i < record_.files.size(); ++i) {
      const RecordedFile& f = record_.files[i];
      // A previous file moves one backup name further for each target in
      // its way, at most twice per such name.
      int depth = 2;
      for (std::string name = f.relative + kBackupSuffix;
           target_keys_.count(relative_key(name)) != 0; name += kBackupSuffix) {
        depth += 2;
      }
      std::string name = f.relative;
      for (int k = 0; k < std::min(depth, kMaxBackupDepth + 1); ++k) {
        name += kBackupSuffix;
        const Path candidate = install_dir_.join(name);
        const Seen seen = look(candidate);
        if (seen.kind != Seen::kFile || !is_previous(i, seen.index)) continue;
        std::vector<Path>& paths = where_[{folders_[i], seen.index}];
        const bool known = std::any_of(paths.begin(), paths.end(),
                                       [&](const Path& p) { return p.text() == candidate.text(); });
        if (!known) paths.push_back(candidate);
      }
    }
  }

  // Puts entry i's previous file back at its target, first moving on any
  // other previous file that sits there.
  void place(std::size_t i) {
    if (placed_[i]) return;
    placed_[i] = true;
    const RecordedFile& f = record_.files[i];
    const Path target = target_of(i);
    Seen seen = look(target);
    if (seen.kind == Seen::kFile && is_recorded_file(*f.previous(), seen.index))
      return;  // never moved
    if (!previous_found(i)) {
      // Gone, not by this updater's doing: what stands there (logged as
      // kept) is the newest file of that name, and nothing else is left to
      // put back.
      if (seen.kind == Seen::kNothing) {
        log_line(log_, "  recover:     missing " + f.relative + " (its previous file is gone)");
      }
      return;
    }
    if (seen.kind == Seen::kFile && is_previous(i, seen.index)) {
      // A previous file of another target, moved here as this name's backup.
      for (std::size_t j : previous_entries(i, seen.index)) place(j);
      seen = look(target);
    }
    if (seen.kind == Seen::kLink) {
      errors_.push_back("restore " + target.text() + ": a link stands there");
      return;
    }
    if (seen.kind != Seen::kNothing) {
      errors_.push_back("restore " + target.text() + ": the target is taken");
      return;
    }
    std::vector<Path>& paths = where_[{folders_[i], *f.previous()}];
    const Path from = paths.back();
    Status moved = os_.rename_replace(from, target);
    if (!moved.ok()) {
      errors_.push_back("restore " + target.text() + ": " + moved.error());
      return;
    }
    paths.pop_back();
    log_line(log_, "  recover:     restored " + f.relative);
  }

  Platform& os_;
  Log* log_;
  const Path& install_dir_;
  const UpdateRecord& record_;
  std::vector<std::string> folders_;  // folder_key of each target
  std::set<std::string> target_keys_;
  std::map<PreviousKey, std::vector<std::size_t>, PreviousLess> previous_of_;
  // Where each previous file that is not at a target lies.
  std::map<PreviousKey, std::vector<Path>, PreviousLess> where_;
  std::vector<bool> placed_;
  std::vector<std::string> errors_;
};

}  // namespace

Status recover_interrupted_update(Platform& os, Log* log, const Path& install_dir) {
  const Path record_path = install_dir.join(kUpdateRecordName);
  const auto failed = [&](const std::string& errors) {
    return Error{"recovery of an interrupted update failed: " + errors + "; " + record_path.text() +
                 " and the backups are kept for the next attempt; " + set_aside_hint(install_dir)};
  };
  Result<std::optional<UpdateRecord>> read = read_update_record(os, install_dir);
  if (!read.ok()) return failed("read " + record_path.text() + ": " + read.error());
  if (!read.value()) return success();
  const UpdateRecord& record = *read.value();
  const std::string count = std::to_string(record.files.size());
  Recovery recovery(os, log, install_dir, record);
  std::vector<std::string> errors;
  if (record.committed) {
    log_line(log, "  recover:     finishing an interrupted update (" + count + " files)");
    errors = recovery.finish();
    if (errors.empty() && record.previous_marker) {
      remove_stale_files(os, log, install_dir, *record.previous_marker, record.files,
                         /*unstaged=*/nullptr, &record);
    }
  } else {
    log_line(log, "  recover:     rolling back an interrupted update (" + count + " files)");
    errors = recovery.roll_back();
  }
  if (!errors.empty()) return failed(joined(errors));
  Status removed = remove_update_record(os, install_dir);
  if (!removed.ok()) return failed("remove " + record_path.text() + ": " + removed.error());
  log_line(log, "  recover:     OK");
  return success();
}

}  // namespace bm
