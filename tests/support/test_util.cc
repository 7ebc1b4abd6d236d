/*
 * Gives tests the real platform, throwaway directories, whole-file reads and writes, directory
 * snapshots, repeatable noise and a log kept in memory. The overloads without a Platform forward
 * to those that take one, passing real_os(), so a test can run the same helper on a platform of
 * its own. Errors become gtest failures, and reading helpers then return what they have.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace bm::test {

namespace {

// An append-only sink. Reads report the end at once and seeks succeed without effect, so every
// write lands at the end. The string is shared so that MemoryLog can read it while the log owns
// the file.
class StringFile final : public File {
 public:
  explicit StringFile(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    text_->append(static_cast<const char*>(data), size);
    return size;
  }
  Status seek(std::uint64_t) override { return success(); }
  Result<std::uint64_t> size() override { return static_cast<std::uint64_t>(text_->size()); }

 private:
  std::shared_ptr<std::string> text_;
};

// A line feed ends a line instead of separating two: "a\nb\n" gives "a" and "b", "a\n\nb" has an
// empty line in the middle, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

Platform& real_os() { return system_platform(0, nullptr); }

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  Result<Path> tmp = real_os().temp_dir();
  EXPECT_TRUE(tmp.ok());
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test programs running side by side apart, and the counter does so for
  // several directories within one program.
  std::string name =
      "bmtest-" + std::to_string(real_os().process_id()) + "-" + std::to_string(counter++);
  if (info != nullptr) name += std::string("-") + info->name();
  // Names of parameterised tests contain "/", which would otherwise read as a nested folder:
  // "Reads/0" becomes "Reads_0".
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  // Process ids come round again, so a tree left under this name by an earlier run is removed
  // before the directory is made.
  path_ = tmp.value().join(name);
  (void)real_os().remove_tree(path_).ok();
  Status made = real_os().create_directories(path_);
  EXPECT_TRUE(made.ok()) << path_.text() << ": " << (made.ok() ? "" : made.error());
}

TempDir::~TempDir() { (void)real_os().remove_tree(path_).ok(); }

void write_file(const Path& p, const std::string& content) { write_file(real_os(), p, content); }

void write_file(Platform& os, const Path& p, const std::string& content) {
  // Everything before the last separator of either kind is the parent, so "data/big.pak" needs
  // "data". A bare file name has no parent and skips this step.
  if (std::optional<Path> parent = [&]() -> std::optional<Path> {
        const std::string& t = p.text();
        std::size_t slash = t.find_last_of("/\\");
        if (slash == std::string::npos) return std::nullopt;
        return Path(t.substr(0, slash));
      }()) {
    Status made = os.create_directories(*parent);
    ASSERT_TRUE(made.ok()) << made.error();
  }
  Result<std::unique_ptr<File>> f = os.create_file(p, 0666);
  ASSERT_TRUE(f.ok()) << p.text() << ": " << f.error();
  Status w = write_all(*f.value(), content.data(), content.size());
  ASSERT_TRUE(w.ok()) << w.error();
}

std::string read_file(const Path& p) { return read_file(real_os(), p); }

std::string read_file(Platform& os, const Path& p) {
  Result<std::unique_ptr<File>> f = os.open_read(p);
  EXPECT_TRUE(f.ok()) << p.text() << ": " << (f.ok() ? "" : f.error());
  // An unreadable file returns the same empty string as an empty one; only the recorded failure
  // tells them apart.
  if (!f.ok()) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    Result<std::size_t> n = f.value()->read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || n.value() == 0) break;
    out.append(buf, n.value());
  }
  return out;
}

bool file_exists(const Path& p) { return file_exists(real_os(), p); }
bool file_exists(Platform& os, const Path& p) { return os.query(p) == FileKind::kFile; }

std::vector<std::pair<std::string, std::string>> tree_contents(const Path& root) {
  return tree_contents(real_os(), root);
}

std::vector<std::pair<std::string, std::string>> tree_contents(Platform& os, const Path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  // A std::function, so that the lambda can call itself. ASSERT_TRUE leaves just the current call:
  // a directory that cannot be listed is skipped and the walk goes on.
  std::function<void(const Path&, const std::string&)> walk = [&](const Path& dir,
                                                                  const std::string& rel) {
    Result<std::vector<DirEntry>> entries = os.list_directory(dir);
    ASSERT_TRUE(entries.ok()) << dir.text() << ": " << entries.error();
    for (const DirEntry& e : entries.value()) {
      const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      // Directories add no entry of their own, so an empty one does not show in the result.
      if (e.kind == EntryKind::kDirectory) {
        walk(dir.join(e.name), r);
      } else if (e.kind == EntryKind::kFile) {
        out.emplace_back(r, read_file(os, dir.join(e.name)));
      }
    }
  };
  walk(root, "");
  // Sorting makes two snapshots comparable with == whatever order the platform lists entries in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> plus_user_files(
    std::vector<std::pair<std::string, std::string>> tree) {
  tree.emplace_back("user.cfg", "mine");
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) {
    // Unsigned arithmetic wraps, so the sequence is the same everywhere. The top byte is taken
    // because the low bits of such a generator repeat quickly. Seed 3 first becomes 3310558080,
    // which gives the byte 0xC5.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::vector<std::string> read_lines(const Path& p) { return split_lines(read_file(p)); }

// `text_` must stay declared before `log_`, whose initialiser uses it.
MemoryLog::MemoryLog()
    : text_(std::make_shared<std::string>()), log_(std::make_unique<StringFile>(text_)) {}

std::vector<std::string> MemoryLog::lines() const { return split_lines(*text_); }

}  // namespace bm::test
