/*
 * Keeps a whole file system in memory as a tree of nodes and answers platform calls with the
 * behaviour and error texts of POSIX or Windows, as rules_ says. Path calls go through find(),
 * which walks to the folder and looks up the last name, or through node(), which also demands that
 * the entry exists and can follow a link at the end; the two call each other at links. Open
 * handles share a file's Data with its node, and a lock handle's destructor gives up its entry in
 * locks_. TestVolume puts either this tree or a folder on the real disk behind one interface.
 */
#include "support/memory_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace bm::test {

// A file's bytes, shared by its name and every handle open on it: a handle
// keeps reading what it opened after the name goes, as on both targets.
struct MemoryPlatform::Data {
  // A file's handles may be used from two threads at once (the client
  // hashes a download's part on a thread of its own while it is written).
  std::mutex mutex;
  std::string bytes;
  // A value of tick(), not a time of day, so each later write gets a larger stamp.
  std::int64_t write_time = 0;
  // Refuses opening for writing under both rule sets, but deletion and replacement only under the
  // Windows rules.
  bool running = false;
  // Open write handles and locked readers. Under the Windows rules each kind keeps the other from
  // being opened; under POSIX the counts are kept but refuse nothing.
  int writers = 0;
  int locked_readers = 0;
};

// A folder owns its children, so erasing one entry drops everything below it. File bytes survive
// that while a handle still shares them.
struct MemoryPlatform::Node {
  EntryKind kind = EntryKind::kDirectory;
  std::string name;  // as created: a volume that ignores case keeps it
  // Stays the same through a rename. It is what file_id() reports and what locks_ is keyed by.
  std::uint64_t id = 0;
  std::uint32_t mode = 0666;
  std::shared_ptr<Data> data;                             // kFile
  std::string link;                                       // kLink: its target
  std::map<std::string, std::unique_ptr<Node>> children;  // kDirectory, by key()
};

// Where a name goes: its folder, the name as given, and what stands there.
struct MemoryPlatform::Lookup {
  // Both pointers are borrowed from the tree and hold only until the entry is erased. A null
  // `existing` means that the folder was found but the name is free, which is no error.
  Node* parent = nullptr;
  std::string parent_path;
  std::string name;
  Node* existing = nullptr;
};

namespace {

// Ends the recursion between find() and node() when links form a circle.
constexpr int kMaxLinks = 40;

// Works on the text alone: `..` drops the name before it without looking at links, and at the root
// it does nothing. Both slashes separate names under either rule set, so "/a/./b\..\c" gives a, c.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  auto flush = [&] {
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    name.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      name += c;
    }
  }
  flush();
  return names;
}

bool is_absolute(const std::string& text) {
  return !text.empty() &&
         (text[0] == '/' || text[0] == '\\' || (text.size() > 1 && text[1] == ':'));
}

}  // namespace

class MemoryPlatform::MemoryFile : public File {
 public:
  // Chooses what the handle counts as while it is open. Only kWrite may write, and it may not
  // read; the other three may only read.
  enum class Hold { kRead, kLockedRead, kWrite, kLock };
  MemoryFile(std::shared_ptr<Data> data, Hold hold, MemoryPlatform* os, std::uint64_t lock_id)
      : data_(std::move(data)), hold_(hold), os_(os), lock_id_(lock_id) {
    if (hold_ == Hold::kWrite) ++data_->writers;
    if (hold_ == Hold::kLockedRead) ++data_->locked_readers;
  }
  ~MemoryFile() override {
    if (hold_ == Hold::kWrite) --data_->writers;
    if (hold_ == Hold::kLockedRead) --data_->locked_readers;
    // This and the tick() in write() go through os_, so the platform must outlive its handles.
    if (hold_ == Hold::kLock) os_->release_lock(lock_id_);
  }
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    if (hold_ == Hold::kWrite) return Error{"bad file descriptor"};
    std::lock_guard<std::mutex> lock(data_->mutex);
    // A position at or past the end, which seek() allows, reads as the end of the file.
    if (position_ >= data_->bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(size, data_->bytes.size() - position_);
    std::memcpy(buffer, data_->bytes.data() + position_, n);
    position_ += n;
    return n;
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    if (hold_ != Hold::kWrite) return Error{"bad file descriptor"};
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::string& bytes = data_->bytes;
    // Writing past the end fills the gap with zero bytes: with 3 bytes held and the position at 5,
    // writing 2 makes 7 bytes, of which the fourth and fifth are zero.
    if (bytes.size() < position_ + size) bytes.resize(position_ + size);
    std::memcpy(bytes.data() + position_, data, size);
    position_ += size;
    data_->write_time = os_->tick();
    return size;
  }
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return success();
  }
  Result<std::uint64_t> size() override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return std::uint64_t{data_->bytes.size()};
  }
  Result<FileStamp> stamp() override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return FileStamp{data_->bytes.size(), data_->write_time};
  }

 private:
  std::shared_ptr<Data> data_;
  Hold hold_;
  MemoryPlatform* os_;
  std::uint64_t lock_id_;
  std::uint64_t position_ = 0;
};

MemoryPlatform::MemoryPlatform(Rules rules) : rules_(rules), root_(std::make_unique<Node>()) {
  root_->id = next_id_++;
}

MemoryPlatform::~MemoryPlatform() = default;

// A plain counter, so that stamps never depend on how fast a test runs.
std::int64_t MemoryPlatform::tick() { return clock_++; }

void MemoryPlatform::release_lock(std::uint64_t id) {
  // The lock file goes with its handle, as the real layers delete it; a
  // file that another program put at its name meanwhile stays.
  const auto held = locks_.find(id);
  if (held == locks_.end()) return;
  Result<Lookup> at = find(Path(held->second.path));
  // The path is looked up afresh and the node's id compared with the one locked, since the name
  // may have been moved or replaced while the lock was held.
  if (at.ok() && at.value().existing && at.value().existing->id == held->second.file) {
    at.value().parent->children.erase(key(at.value().name));
  }
  locks_.erase(held);
}

// Tells whether a lock keeps this file from being renamed, replaced or deleted. Under POSIX rules
// locks_ holds folder ids instead, and a lock stops none of these.
bool MemoryPlatform::held_lock(const Node& node) const {
  return rules_ == Rules::kWindows && node.kind == EntryKind::kFile && locks_.count(node.id) > 0;
}

// Gives the code and text of the imitated system, while the kind is the same under both rule sets.
// A file in the middle of a path, for example, is code 3 on Windows and 20 on POSIX, but kNotFound
// in both.
Error MemoryPlatform::error(Fault fault) const {
  struct Code {
    int code;
    const char* message;
  };
  const bool windows = rules_ == Rules::kWindows;
  Code c{};
  ErrorKind kind = ErrorKind::kOther;
  switch (fault) {
    case Fault::kNotFound:
      c = windows ? Code{2, "The system cannot find the file specified."}
                  : Code{2, "No such file or directory"};
      kind = ErrorKind::kNotFound;
      break;
    case Fault::kPathNotFound:
      c = windows ? Code{3, "The system cannot find the path specified."}
                  : Code{2, "No such file or directory"};
      kind = ErrorKind::kNotFound;
      break;
    case Fault::kNotDir:
      c = windows ? Code{3, "The system cannot find the path specified."}
                  : Code{20, "Not a directory"};
      kind = ErrorKind::kNotFound;
      break;
    case Fault::kExists:
      c = windows ? Code{183, "Cannot create a file when that file already exists."}
                  : Code{17, "File exists"};
      kind = ErrorKind::kAlreadyExists;
      break;
    case Fault::kIsDir:
      c = windows ? Code{5, "Access is denied."} : Code{21, "Is a directory"};
      break;
    case Fault::kNotEmpty:
      c = windows ? Code{145, "The directory is not empty."} : Code{39, "Directory not empty"};
      break;
    case Fault::kBusy:
      c = windows ? Code{32,
                         "The process cannot access the file because it is being used by another "
                         "process."}
                  : Code{11, "Resource temporarily unavailable"};
      kind = ErrorKind::kBusy;
      break;
    case Fault::kRunning:
    case Fault::kLocked:
      c = windows ? Code{32,
                         "The process cannot access the file because it is being used by another "
                         "process."}
                  : Code{26, "Text file busy"};
      break;
    case Fault::kRunningReplace:
      // Has no POSIX form, because the callers raise it only under the Windows rules.
      c = Code{5, "Access is denied."};
      break;
    case Fault::kLink:
      c = windows ? Code{1921, "The name of the file cannot be resolved by the system."}
                  : Code{40, "Too many levels of symbolic links"};
      break;
  }
  return Error{std::string(c.message) + " (os error " + std::to_string(c.code) + ")", kind};
}

// Children are stored and looked up by this key, so under the Windows rules two spellings of a
// name meet in one entry. Every access to a children map must go through it.
std::string MemoryPlatform::key(const std::string& name) const {
  return rules_ == Rules::kWindows ? to_lower_unicode(name) : name;
}

// Walks every name but the last, following links on the way. The last name is looked up but not
// followed, so a caller can act on a link itself. `depth` counts the links already followed.
Result<MemoryPlatform::Lookup> MemoryPlatform::find(const Path& p, int depth) {
  if (depth > kMaxLinks) return error(Fault::kLink);
  const std::vector<std::string> names = split(p.text());
  if (names.empty()) return error(Fault::kIsDir);  // the root itself has no folder
  Node* dir = root_.get();
  std::string walked;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto it = dir->children.find(key(names[i]));
    if (it == dir->children.end()) return error(Fault::kPathNotFound);
    Node* next = it->second.get();
    const std::string here = walked + "/" + names[i];
    if (next->kind == EntryKind::kLink) {
      // A relative target starts from the folder that holds the link: a link /a/l to "b" leads to
      // /a/b.
      const std::string target = is_absolute(next->link) ? next->link : walked + "/" + next->link;
      Result<Node*> resolved = node(Path(target), /*follow=*/true, depth + 1);
      if (!resolved.ok()) return resolved.error_value();
      next = resolved.value();
    }
    if (next->kind != EntryKind::kDirectory) return error(Fault::kNotDir);
    dir = next;
    walked = here;
  }
  Lookup at;
  at.parent = dir;
  at.parent_path = walked;
  at.name = names.back();
  auto it = dir->children.find(key(at.name));
  // A missing last name leaves `existing` null rather than failing, so that creating calls can use
  // the same lookup.
  if (it != dir->children.end()) at.existing = it->second.get();
  return at;
}

// With `follow` a link at the end is resolved until something else is found; without it the link's
// own node is returned. A missing entry is an error here, unlike in find().
Result<MemoryPlatform::Node*> MemoryPlatform::node(const Path& p, bool follow, int depth) {
  if (split(p.text()).empty()) return root_.get();
  Result<Lookup> at = find(p, depth);
  if (!at.ok()) return at.error_value();
  Node* found = at.value().existing;
  if (!found) return error(Fault::kNotFound);
  if (follow && found->kind == EntryKind::kLink) {
    const std::string target =
        is_absolute(found->link) ? found->link : at.value().parent_path + "/" + found->link;
    return node(Path(target), true, depth + 1);
  }
  return found;
}

// Puts a new empty file at the name without checking what stands there, so callers must first make
// sure that it is free. The returned pointer stays good after the move, as only the owning pointer
// moves.
Result<MemoryPlatform::Node*> MemoryPlatform::new_file(const Lookup& at, std::uint32_t mode) {
  auto file = std::make_unique<Node>();
  file->kind = EntryKind::kFile;
  file->name = at.name;
  // Hands out the id freed last, so a new file can carry the id of a deleted one; forget() fills
  // the list.
  if (freed_ids_.empty()) {
    file->id = next_id_++;
  } else {
    file->id = freed_ids_.back();
    freed_ids_.pop_back();
  }
  file->mode = mode & 0777;
  file->data = std::make_shared<Data>();
  file->data->write_time = tick();
  Node* made = file.get();
  at.parent->children[key(at.name)] = std::move(file);
  return made;
}

// The target is stored as given and never checked, so a test can make dangling links and circles.
Status MemoryPlatform::create_link(const Path& p, const std::string& target) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  if (at.value().existing) return error(Fault::kExists);
  auto link = std::make_unique<Node>();
  link->kind = EntryKind::kLink;
  link->name = at.value().name;
  link->id = next_id_++;
  link->link = target;
  at.value().parent->children[key(at.value().name)] = std::move(link);
  return success();
}

Status MemoryPlatform::set_running(const Path& p, bool running) {
  Result<Node*> file = node(p, true);
  if (!file.ok()) return file.error_value();
  if (file.value()->kind != EntryKind::kFile) return error(Fault::kIsDir);
  // The flag sits with the bytes, so it stays with the file through a rename, while a copy starts
  // without it.
  file.value()->data->running = running;
  return success();
}

Status MemoryPlatform::start_process(const Path& exe) {
  Result<Node*> file = node(exe, true);
  if (!file.ok()) return file.error_value();
  // Nothing is run; the path is only noted, as it was given.
  started_.push_back(exe.text());
  return success();
}

bool MemoryPlatform::process_exists(std::uint32_t pid) {
  return pid == pid_ || live_.count(pid) > 0;
}

// Opens the file at `p` (a link at the end followed unless `refuse_link`).
Result<std::unique_ptr<File>> MemoryPlatform::open(const Path& p, Open how) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  Node* file = at.value().existing;
  if (file && file->kind == EntryKind::kLink) {
    if (how.refuse_link) return error(Fault::kLink);
    Result<Node*> target = node(p, true);  // a dangling link is not created through
    if (!target.ok()) return target.error_value();
    file = target.value();
  }
  if (file && file->kind == EntryKind::kDirectory) return error(Fault::kIsDir);
  if (!file) {
    if (!how.create) return error(Fault::kNotFound);
    Result<Node*> made = new_file(at.value(), how.mode);
    if (!made.ok()) return made.error_value();
    file = made.value();
  } else if (how.write) {
    Data& data = *file->data;
    // Checked before the truncation below, so a refused open leaves the bytes and the write time
    // as they were.
    if (data.running) return error(Fault::kRunning);
    if (rules_ == Rules::kWindows && data.locked_readers > 0) return error(Fault::kLocked);
    if (how.truncate) {
      data.bytes.clear();
      data.write_time = tick();
    }
  }
  if (how.locked_read) {
    // Only the Windows rules refuse a locked read while a writer is open. The test comes before
    // the handle is made, so a refusal changes no count.
    if (rules_ == Rules::kWindows && file->data->writers > 0) return error(Fault::kLocked);
    return std::unique_ptr<File>(
        new MemoryFile(file->data, MemoryFile::Hold::kLockedRead, this, 0));
  }
  return std::unique_ptr<File>(new MemoryFile(
      file->data, how.write ? MemoryFile::Hold::kWrite : MemoryFile::Hold::kRead, this, 0));
}

Result<std::unique_ptr<File>> MemoryPlatform::open_read(const Path& p) { return open(p, Open{}); }

Result<std::unique_ptr<File>> MemoryPlatform::open_read_locked(const Path& p) {
  Open how;
  how.locked_read = true;
  return open(p, how);
}

Result<std::unique_ptr<File>> MemoryPlatform::create_file(const Path& p, std::uint32_t posix_mode) {
  Open how;
  // An existing file is emptied but keeps its mode, since the mode is used only for a new one. A
  // link at the end is followed to its target.
  how.write = how.truncate = how.create = true;
  how.mode = posix_mode;
  return open(p, how);
}

Result<std::unique_ptr<File>> MemoryPlatform::open_write(const Path& p) {
  Open how;
  // With neither create nor truncate set, a missing file is an error and the old bytes stay until
  // they are overwritten.
  how.write = true;
  return open(p, how);
}

Result<std::unique_ptr<File>> MemoryPlatform::open_log(const Path& p) {
  Open how;
  how.write = how.truncate = how.create = true;
  how.refuse_link = rules_ == Rules::kPosix;
  return open(p, how);
}

Result<std::unique_ptr<File>> MemoryPlatform::lock_file(const Path& p) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  Node* file = at.value().existing;
  // The POSIX lock belongs to the folder, so two lock files with different names in one folder
  // exclude each other too.
  if (rules_ == Rules::kPosix && locks_.count(at.value().parent->id)) return error(Fault::kBusy);
  if (file && file->kind == EntryKind::kLink) return error(Fault::kLink);
  if (file && file->kind == EntryKind::kDirectory) return error(Fault::kIsDir);
  if (file && locks_.count(file->id)) return error(Fault::kBusy);
  if (!file) {
    Result<Node*> made = new_file(at.value(), 0644);
    if (!made.ok()) return made.error_value();
    file = made.value();
  }
  // If the folder has id 5 and the lock file id 9, the entry is kept under 5 for POSIX and under 9
  // for Windows. The file's own id is stored in both cases, so that release_lock() can recognise
  // it.
  const std::uint64_t locked = rules_ == Rules::kPosix ? at.value().parent->id : file->id;
  locks_[locked] = HeldLock{p.text(), file->id};
  return std::unique_ptr<File>(new MemoryFile(file->data, MemoryFile::Hold::kLock, this, locked));
}

Result<LockState> MemoryPlatform::probe_lock(const Path& p) {
  Result<Lookup> at = find(p);
  if (!at.ok()) {
    // Covers a missing folder as well as a file standing where a folder should be, as both faults
    // have this kind.
    if (at.error_kind() == ErrorKind::kNotFound) return LockState::kNoFile;
    return at.error_value();
  }
  const Node* file = at.value().existing;
  // Asked before the file is looked at, because the folder's lock counts whichever name is probed,
  // even one that does not exist.
  if (rules_ == Rules::kPosix && locks_.count(at.value().parent->id)) return LockState::kHeld;
  if (!file) return LockState::kNoFile;
  if (file->kind == EntryKind::kLink) return error(Fault::kLink);
  if (file->kind == EntryKind::kDirectory) return error(Fault::kIsDir);
  return locks_.count(file->id) ? LockState::kHeld : LockState::kFree;
}

Status MemoryPlatform::probe_write(const Path& exe) {
  Open how;
  how.write = true;
  // Opens without truncating and closes on return, so neither the bytes nor the write time change.
  Result<std::unique_ptr<File>> file = open(exe, how);
  if (!file.ok()) return file.error_value();
  return success();
}

FileKind MemoryPlatform::query(const Path& p) {
  Result<Node*> found = node(p, true);
  // A dangling link, a circle of links and a missing name all read as nothing there.
  if (!found.ok()) return FileKind::kNone;
  return found.value()->kind == EntryKind::kDirectory ? FileKind::kDirectory : FileKind::kFile;
}

std::optional<EntryKind> MemoryPlatform::entry_kind(const Path& p) {
  Result<Node*> found = node(p, false);
  if (!found.ok()) return std::nullopt;
  return found.value()->kind;
}

Result<FileId> MemoryPlatform::file_id(const Path& p) {
  Result<Node*> found = node(p, true);
  if (!found.ok()) return found.error_value();
  const Node& n = *found.value();
  FileStamp stamp;
  // Only files have data; a folder keeps the default stamp.
  if (n.data) stamp = FileStamp{n.data->bytes.size(), n.data->write_time};
  return FileId{1, 0, n.id, stamp};
}

std::uint32_t MemoryPlatform::posix_mode(const Path& p) {
  Result<Node*> found = node(p, true);
  if (!found.ok() || rules_ == Rules::kWindows) return 0666;
  return found.value()->mode;
}

Status MemoryPlatform::create_directories(const Path& p) {
  const std::vector<std::string> names = split(p.text());
  std::string path;
  for (std::size_t i = 0; i < names.size(); ++i) {
    path += "/" + names[i];
    // Follows links, so a link to a folder counts as the folder. Folders made before a later
    // failure stay.
    Result<Node*> found = node(Path(path), true);
    if (found.ok()) {
      if (found.value()->kind == EntryKind::kDirectory) continue;
      return error(i + 1 == names.size() ? Fault::kExists : Fault::kNotDir);
    }
    Status made = create_directory_exclusive(Path(path));
    if (!made.ok()) return made;
  }
  return success();
}

Status MemoryPlatform::create_directory_exclusive(const Path& p) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  // Anything at the name refuses the call, even a folder or a dangling link, so success means that
  // this call made the folder.
  if (at.value().existing) return error(Fault::kExists);
  auto dir = std::make_unique<Node>();
  dir->name = at.value().name;
  dir->id = next_id_++;
  dir->mode = 0700;
  at.value().parent->children[key(at.value().name)] = std::move(dir);
  return success();
}

Result<std::vector<DirEntry>> MemoryPlatform::list_directory(const Path& p) {
  Result<Node*> dir = node(p, true);
  if (!dir.ok()) return dir.error_value();
  if (dir.value()->kind != EntryKind::kDirectory) return error(Fault::kNotDir);
  std::vector<DirEntry> entries;
  // Entries come in the order of key(), with the names as created, and links are listed as links.
  for (const auto& [k, child] : dir.value()->children) {
    entries.push_back(DirEntry{child->name, child->kind});
  }
  return entries;
}

// Whether anything below `dir` keeps it from going (a running executable
// on Windows).
bool MemoryPlatform::pinned(const Node& dir) const {
  for (const auto& [k, child] : dir.children) {
    if (child->kind == EntryKind::kFile && child->data->running && rules_ == Rules::kWindows) {
      return true;
    }
    if (child->kind == EntryKind::kDirectory && pinned(*child)) return true;
  }
  return false;
}

Status MemoryPlatform::remove_tree(const Path& p) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  Node* dir = at.value().existing;
  if (!dir) return error(Fault::kNotFound);
  if (dir->kind != EntryKind::kDirectory) return success();
  if (pinned(*dir)) {
    // Everything else goes; the folders on the way to what stays, stay.
    prune(*dir);
    return error(Fault::kRunningReplace);
  }
  // Erasing the one entry drops the whole subtree, while open handles keep their bytes. The ids
  // below it are not given back for reuse.
  at.value().parent->children.erase(key(at.value().name));
  return success();
}

// Called only for a pinned folder, hence under the Windows rules, so it need not ask for them
// again. With a/run.exe running beside a/x and b/y, only a and a/run.exe remain.
void MemoryPlatform::prune(Node& dir) {
  for (auto it = dir.children.begin(); it != dir.children.end();) {
    Node& child = *it->second;
    const bool keep = (child.kind == EntryKind::kFile && child.data->running) ||
                      (child.kind == EntryKind::kDirectory && pinned(child));
    if (child.kind == EntryKind::kDirectory && keep) prune(child);
    // The erase destroys `child`, so nothing may use it after this line.
    it = keep ? std::next(it) : dir.children.erase(it);
  }
}

// Makes every check before the first change, so a refused rename leaves the tree as it was. A link
// at the end of either path is moved or replaced itself, not followed.
Status MemoryPlatform::rename_replace(const Path& from, const Path& to) {
  Result<Lookup> source = find(from);
  if (!source.ok()) return source.error_value();
  if (!source.value().existing) return error(Fault::kNotFound);
  Result<Lookup> target = find(to);
  if (!target.ok()) return target.error_value();
  Node* moving = source.value().existing;
  Node* there = target.value().existing;
  if (held_lock(*moving) || (there && held_lock(*there))) return error(Fault::kLocked);
  // Must come before the checks on an existing target, which would refuse a folder renamed only in
  // letter case because its new name is taken, by itself.
  if (there == moving) {
    // One name in two spellings: the new spelling is kept.
    moving->name = target.value().name;
    return success();
  }
  // A folder cannot move below itself.
  if (moving->kind == EntryKind::kDirectory && contains(*moving, *target.value().parent)) {
    return error(Fault::kIsDir);
  }
  if (there) {
    if (there->kind == EntryKind::kDirectory) {
      // POSIX lets a folder replace an empty folder; under the Windows rules an existing folder is
      // never replaced.
      if (moving->kind != EntryKind::kDirectory || rules_ == Rules::kWindows) {
        return error(Fault::kIsDir);
      }
      if (!there->children.empty()) return error(Fault::kNotEmpty);
    } else if (moving->kind == EntryKind::kDirectory) {
      return error(rules_ == Rules::kWindows ? Fault::kExists : Fault::kNotDir);
    }
    // Looks only at the target: a running file may still be moved aside under the Windows rules,
    // but not replaced.
    if (there->kind == EntryKind::kFile && rules_ == Rules::kWindows &&
        (there->data->running || there->data->locked_readers > 0)) {
      return error(Fault::kRunningReplace);
    }
  }
  std::unique_ptr<Node> taken =
      std::move(source.value().parent->children[key(source.value().name)]);
  source.value().parent->children.erase(key(source.value().name));
  // Must run before the assignment below, which destroys the replaced node.
  if (there) forget(*there);
  taken->name = target.value().name;
  target.value().parent->children[key(target.value().name)] = std::move(taken);
  return success();
}

// Compares nodes by address, counts `dir` as inside itself and does not go through links.
bool MemoryPlatform::contains(const Node& dir, const Node& node) const {
  if (&dir == &node) return true;
  for (const auto& [k, child] : dir.children) {
    if (child->kind == EntryKind::kDirectory && contains(*child, node)) return true;
  }
  return false;
}

Status MemoryPlatform::delete_file(const Path& p) {
  Result<Lookup> at = find(p);
  if (!at.ok()) return at.error_value();
  Node* file = at.value().existing;
  if (!file) return error(Fault::kNotFound);
  if (file->kind == EntryKind::kDirectory) return error(Fault::kIsDir);
  if (file->kind == EntryKind::kFile && rules_ == Rules::kWindows && file->data->running) {
    return error(Fault::kRunningReplace);
  }
  if (held_lock(*file)) return error(Fault::kLocked);
  // Reads the node, so it has to come before the erase that destroys it.
  forget(*file);
  at.value().parent->children.erase(key(at.value().name));
  return success();
}

void MemoryPlatform::forget(const Node& gone) {
  // A use count of 1 means that only the node holds the data. While a handle is open the id is not
  // given back, so no new file can share it with one still being read.
  if (reuse_ids_ && gone.kind == EntryKind::kFile && gone.data.use_count() == 1) {
    freed_ids_.push_back(gone.id);
  }
}

Status MemoryPlatform::copy_file(const Path& from, const Path& to) {
  Result<Node*> source = node(from, true);
  if (!source.ok()) return source.error_value();
  if (source.value()->kind != EntryKind::kFile) return error(Fault::kIsDir);
  Result<Lookup> at = find(to);
  if (!at.ok()) return at.error_value();
  // Never overwrites. The new file takes the source's mode and, further down, its write time in
  // place of the fresh tick, so their stamps match.
  if (at.value().existing) return error(Fault::kExists);
  Result<Node*> made = new_file(at.value(), source.value()->mode);
  if (!made.ok()) return made.error_value();
  made.value()->data->bytes = source.value()->data->bytes;
  made.value()->data->write_time = source.value()->data->write_time;
  return success();
}

Status MemoryPlatform::write_durably(const Path& p, const NextPiece& next) {
  Open how;
  how.write = how.truncate = how.create = true;
  how.refuse_link = rules_ == Rules::kPosix;
  Result<std::unique_ptr<File>> file = open(p, how);
  if (!file.ok()) return file.error_value();
  // The first empty piece ends the file, so `next` must not give one in the middle.
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    Status written = write_all(*file.value(), piece.data(), piece.size());
    if (!written.ok()) return written;
  }
  return success();
}

Status MemoryPlatform::flush_directory(const Path& dir) {
  Result<Node*> found = node(dir, true);
  // Memory has nothing to flush, so only the path is checked, for the errors a real flush would
  // meet.
  if (!found.ok()) return found.error_value();
  return found.value()->kind == EntryKind::kDirectory ? success() : error(Fault::kNotDir);
}

Status MemoryPlatform::flush_files(const PathList& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    Result<Node*> found = node(files[i], true);
    if (!found.ok()) return found.error_value();
  }
  return success();
}

namespace {
// Brings a path to one form for comparing: "C:\a\" becomes "C:/a". A lone "/" is kept as it is.
std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}
}  // namespace

void MemoryPlatform::set_volume(const Path& root, std::string name, std::uint64_t available) {
  const std::string at = slashed(root.text());
  // Setting the same root again replaces the earlier entry, with roots compared as the rules
  // compare names.
  std::erase_if(volumes_, [&](const VolumeAt& v) { return key(v.root) == key(at); });
  volumes_.push_back({at, VolumeSpace{std::move(name), volumes_.size() + 2, available}});
}

Status MemoryPlatform::random_bytes(std::uint8_t* out, std::size_t size) {
  // splitmix64: every seed gives a different, well-mixed stream.
  for (std::size_t i = 0; i < size; i += 8) {
    // The state moves on once per 8 bytes, so the same starting state and the same calls give the
    // same bytes. A request for 10 takes two steps and drops the last 6 bytes of the second.
    std::uint64_t z = (random_state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
  }
  return success();
}

Result<VolumeSpace> MemoryPlatform::volume_space(const Path& p) {
  Result<Node*> found = node(p, true);
  if (!found.ok()) return found.error_value();
  const std::string at = key(slashed(p.text()));
  // The answer for paths below none of the set roots.
  VolumeSpace space{"/", 1, std::uint64_t{1} << 40};
  std::size_t longest = 0;
  for (const VolumeAt& v : volumes_) {
    const std::string root = key(v.root);
    // The character after the root must be a slash, so "/data" covers "/data/x" but not
    // "/database". The root "/" needs its own case, as it already ends in one.
    const bool below = root == "/" || (at.starts_with(root) &&
                                       (at.size() == root.size() || at[root.size()] == '/'));
    // The longest matching root wins, so a volume set inside another takes over below its own
    // root, whatever order they were set in.
    if (below && root.size() >= longest) {
      longest = root.size();
      space = v.space;
    }
  }
  return space;
}

TestVolume::TestVolume(Volume volume) {
  if (volume == Volume::kDisk) {
    dir_.emplace();
    os_ = &real_os();
    root_ = dir_->path();
    return;
  }
  memory_ = std::make_unique<MemoryPlatform>(volume == Volume::kMemoryWindows
                                                 ? MemoryPlatform::Rules::kWindows
                                                 : MemoryPlatform::Rules::kPosix);
  os_ = memory_.get();
  // Serves both rule sets, since split() takes either slash. The folder must be made here, as a
  // new tree holds only its root.
  root_ = Path("/volume");
  Status made = os_->create_directories(root_);
  EXPECT_TRUE(made.ok()) << made.error();
}

Status TestVolume::create_link(const Path& p, const std::string& target) {
  // memory_ is set for the in-memory volumes alone; without it the link is made on the real disk.
  if (memory_) return memory_->create_link(p, target);
#ifdef _WIN32
  return Error{"no links on this disk"};
#else
  if (::symlink(target.c_str(), p.text().c_str()) != 0) return Error{os_error_text(errno)};
  return success();
#endif
}

const char* volume_name(Volume volume) {
  switch (volume) {
    case Volume::kDisk:
      return "Disk";
    case Volume::kMemoryPosix:
      return "MemoryPosix";
    case Volume::kMemoryWindows:
      return "MemoryWindows";
  }
  return "";
}

}  // namespace bm::test
