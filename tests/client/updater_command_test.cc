/*
 * Round-trips the updater's launch command line. Each table entry goes through updater_argv,
 * windows_command_line and arguments_from_command_line and must come back as the same argv, so
 * quoting and splitting are checked against each other. A second test pins the exact quoted text
 * of single arguments, because two sides that agreed on some other quoting would still pass the
 * round trip.
 */
#include "client/updater_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/arguments.h"
#include "base/unicode.h"

namespace bm::client {
namespace {

// The command line the client builds, split by the updater's own splitter,
// gives back exactly the program path and the eight arguments, whatever the
// paths hold.
TEST(UpdaterCommand, TheUpdatersSplittingGivesBackTheEightArguments) {
  const std::string sig(1024, 'a');
  const struct {
    const char* what;
    UpdaterLaunch launch;
  } kCases[] = {
      {"plain",
       {Path("C:\\G\\brackmoss-updater.exe"), 4242, Path("C:\\T\\u.zip"), std::string(64, 'f'),
        Path("C:\\G"), Path("C:\\G\\Game.exe"), "2.0", "u.zip", sig}},
      {"spaces",
       {Path("C:\\Program Files\\Game\\brackmoss-updater.exe"), 1,
        Path("C:\\Users\\Ann Lee\\Temp\\update 2.zip"), std::string(64, '0'),
        Path("C:\\Program Files\\Game"), Path("C:\\Program Files\\Game\\My Game.exe"), "2.0 beta",
        "update 2.zip", sig}},
      {"trailing backslashes",
       {Path("C:\\G\\u.exe"), 7, Path("C:\\T\\\\"), "x", Path("C:\\Games\\Brackmoss\\"),
        Path("C:\\Games\\Brackmoss\\\\\\"), "\\", "a\\\\", sig}},
      {"quotes",
       {Path("C:\\G\\u.exe"), 7, Path("C:\\T\\\"u\".zip"), "\"", Path("C:\\a\\\"b"),
        Path("\\\"\\\\\""), "2\"0", "\"\"", sig}},
      {"empty and blanks",
       {Path("C:\\G\\u.exe"), 0, Path(""), "", Path(" "), Path("\t"), "  two  spaces ", "", ""}},
      {"non-ASCII",
       {Path("C:\\Spiele\\Br\xc3\xa4"
             "ckmoss\\u.exe"),
        99, Path("C:\\Users\\\xe5\xbc\xa0\xe4\xbc\x9f\\Temp\\\xf0\x9f\x8e\xae.zip"),
        std::string(64, 'e'),
        Path("C:\\Spiele\\Br\xc3\xa4"
             "ckmoss"),
        Path("C:\\Spiele\\Br\xc3\xa4"
             "ckmoss\\Spi\xc3\xa9l.exe"),
        "2.0-\xce\xb2", "\xf0\x9f\x8e\xae.zip", sig}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> argv = updater_argv(c.launch);
    // Element 0 is the program path, followed by the eight arguments. This has to be an ASSERT,
    // since the checks below index up to argv[8].
    ASSERT_EQ(argv.size(), 9u);
    EXPECT_EQ(argv[1], std::to_string(c.launch.parent_pid));
    EXPECT_EQ(argv[3], c.launch.sha256);
    EXPECT_EQ(argv[8], c.launch.signature_hex);
    // The joined line is UTF-8 while the splitter takes UTF-16, so the conversion is under test
    // too; the non-ASCII case holds a character that needs a surrogate pair.
    const std::string line = windows_command_line(argv);
    Result<std::vector<std::string>> split =
        arguments_from_command_line(utf8_to_utf16(line), std::nullopt);
    ASSERT_TRUE(split.ok()) << split.error();
    EXPECT_EQ(split.value(), argv) << line;
  }
}

TEST(UpdaterCommand, QuotesTheStandardWay) {
  const struct {
    const char* argument;
    const char* quoted;
  } kCases[] = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\Games\\", "\"C:\\Games\\\\\""},
      {"a\\b", "\"a\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
  }
}

}  // namespace
}  // namespace bm::client
