#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/update_log.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

// The log's directory is shared: a link planted at the log's name must not get
// its target truncated.
TEST(UpdateLogPosix, RefusesALinkAtTheLogName) {
  test::TempDir dir;
  const Path victim = dir.path().join("victim.txt");
  test::write_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.text().c_str(), dir.path().join(kLogFileName).text().c_str()), 0);
  test::FaultyPlatform os(test::real_os());
  os.set_env("TEMP", dir.path().text());
  EXPECT_EQ(open_update_log(os), nullptr);
  EXPECT_EQ(test::read_file(victim), "precious");
}

}  // namespace
}  // namespace bm
