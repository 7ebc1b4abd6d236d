// Helpers for tests that work on the real file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"

namespace bm::test {

// The real platform, for tests.
Platform& real_os();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away. Its path is absolute and uses
// the native separator.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const Path& path() const { return path_; }
  Path operator/(const std::string& relative) const { return path_.join(relative); }

 private:
  Path path_;
};

// Small file helpers that go through the real platform, or the one given;
// they fail the current test on error.
void write_file(const Path& p, const std::string& content);
void write_file(Platform& os, const Path& p, const std::string& content);
std::string read_file(const Path& p);
std::string read_file(Platform& os, const Path& p);
bool file_exists(const Path& p);
bool file_exists(Platform& os, const Path& p);
// Every regular file below `root`, relative with "/" as separator, mapped to
// its contents (sorted by relative path).
std::vector<std::pair<std::string, std::string>> tree_contents(const Path& root);
std::vector<std::pair<std::string, std::string>> tree_contents(Platform& os, const Path& root);
// `tree` (relative paths and contents) with a file of the player's that no
// build knows, user.cfg, sorted as tree_contents sorts.
std::vector<std::pair<std::string, std::string>> plus_user_files(
    std::vector<std::pair<std::string, std::string>> tree);

// Bytes that deflate cannot shrink, the same for the same size and seed.
std::string noise(std::size_t size, std::uint32_t seed = 12345);

// The lines of a log file (without their line feeds).
std::vector<std::string> read_lines(const Path& p);

// An update log held in memory, for tests of steps that write lines.
class MemoryLog {
 public:
  MemoryLog();
  Log* get() { return &log_; }
  std::vector<std::string> lines() const;
  const std::string& text() const { return *text_; }

 private:
  std::shared_ptr<std::string> text_;
  Log log_;
};

}  // namespace bm::test
