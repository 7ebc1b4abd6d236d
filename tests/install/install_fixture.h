// A staged build and an installation side by side, on the real file system
// or one in memory, for the tests of the installation's parts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "install/extract_and_apply.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm {

using Tree = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// A relative path written with "/" as the listing gives it.
inline std::string native(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', kNativeSeparator);
  return relative;
}

inline const char* const kNoMarker = "  marker:      none (legacy install; no deletions)";

// On the real disk unless a test names another volume.
class ApplyTest : public ::testing::Test {
 protected:
  explicit ApplyTest(test::Volume volume = test::Volume::kDisk) : volume_(volume) {}
  void SetUp() override {
    ASSERT_TRUE(fs_.create_directories(stage_).ok());
    ASSERT_TRUE(fs_.create_directories(install_).ok());
  }
  void stage(const Tree& files) {
    for (const auto& [name, content] : files) test::write_file(fs_, stage_.join(name), content);
  }
  void installed(const Tree& files) {
    for (const auto& [name, content] : files) test::write_file(fs_, install_.join(name), content);
  }
  Status install(Platform& os) { return install_staged_build(os, log_.get(), stage_, install_); }
  Status install() { return install(fs_); }
  std::string target(const std::string& relative) { return install_.join(native(relative)).text(); }
  Tree installation() { return test::tree_contents(fs_, install_); }
  std::string failed_line(const std::string& relative, const std::string& error) {
    return "  write " + native(relative) + " FAILED: " + error + " — rolling back";
  }

  test::TestVolume volume_;
  Platform& fs_ = volume_.os();
  Path stage_ = volume_ / "stage";
  Path install_ = volume_ / "install";
  test::MemoryLog log_;
};

}  // namespace bm
