/*
 * Pins the path rules with tables of literal paths that mix both separators, drive, server and
 * device prefixes. Leaf, parent, equality and order work on a path's components and keep ".." as a
 * component of its own. The normal form and containment go further and resolve ".." against the
 * name before it, by text alone.
 */
#include "base/path_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bm {
namespace {

// The leaf is the last component, provided that is a name. In C:\game\. the dot is dropped, which
// leaves game; a closing "..", a bare root or a lone \\server\share gives nullopt.
TEST(PathRules, Leaf) {
  const struct {
    const char* path;
    std::optional<std::string> leaf;
  } kCases[] = {
      {"C:\\game\\bin\\Game.exe", "Game.exe"},
      {"C:/game/Game.exe/", "Game.exe"},
      {"C:\\game\\.", "game"},
      {"Game.exe", "Game.exe"},
      {"", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\", std::nullopt},
      {"C:\\Games\\X\\..", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\a.exe", "a.exe"},
      {"\\\\?\\C:\\x\\y.exe", "y.exe"},
      {".", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(leaf_name(Path(c.path)), c.leaf);
  }
}

TEST(PathRules, Parent) {
  const struct {
    const char* path;
    std::optional<std::string> parent;
  } kCases[] = {
      {"C:\\Games\\X\\game.exe", "C:\\Games\\X"},
      {"C:\\Games\\X\\\\game.exe", "C:\\Games\\X"},
      {"C:\\Games\\X\\game.exe\\", "C:\\Games\\X"},
      {"C:\\game.exe", "C:\\"},
      {"C:game.exe", "C:"},
      {"\\game.exe", "\\"},
      {"game.exe", ""},
      {"a/b/../c", "a/b/.."},
      {"", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"/", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\x", "\\\\server\\share\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::optional<Path> p = parent_path(Path(c.path));
    // Must end the test on a mismatch, because c.parent is dereferenced below whenever p has a
    // value.
    ASSERT_EQ(p.has_value(), c.parent.has_value());
    if (p) {
      EXPECT_EQ(p->text(), *c.parent);
    }
  }
}

// The kind and number of separators do not count, nor does a dot after the start. The case of a
// drive letter is ignored, but that of names is not, and a leading dot makes a difference.
TEST(PathRules, ComponentEquality) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"C:\\Games\\X\\", "c:/Games/X", true},
      {"C:\\Games\\X", "C:\\games\\x", false},
      {"C:\\Games\\.\\X", "C:\\Games\\X", true},
      {"C:\\Games\\X\\..", "C:\\Games", false},
      {"data/x.pak", "data\\x.pak", true},
      {"data//x.pak", "data\\x.pak", true},
      {".\\x", "x", false},
      {"a\\.\\x", "a\\x", true},
      {"\\x", "x", false},
      {"C:x", "C:\\x", false},
      {"\\\\server\\share\\x", "//server/share/x", true},
      {"\\\\?\\C:\\x", "C:\\x", false},
      {"", "", true},
      {"", ".", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Path a(c.a);
    const Path b(c.b);
    EXPECT_EQ(path_components_equal(a, b), c.equal);
    EXPECT_EQ(path_components_equal(b, a), c.equal);
    // The key is equality itself, and order agrees with both.
    EXPECT_EQ(component_key(a) == component_key(b), c.equal);
    // Two paths of which neither is less must be the equal ones, or a sorted list would group
    // paths differently from path_components_equal.
    EXPECT_EQ(!path_component_less(a, b) && !path_component_less(b, a), c.equal);
  }
}

bool less(const char* a, const char* b) { return path_component_less(Path(a), Path(b)); }

TEST(PathRules, ComponentOrderSortsBySegmentsNotText) {
  std::vector<std::string> paths = {"b.txt", "a.txt", "b\\c.txt", "C.txt"};
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return path_component_less(Path(a), Path(b));
  });
  // Capital C (0x43) sorts before a (0x61). The first component b is a leading part of b.txt, so
  // b\c.txt comes first; as plain text it would come last, since the backslash (0x5C) is above the
  // dot (0x2E).
  EXPECT_EQ(paths, (std::vector<std::string>{"C.txt", "a.txt", "b\\c.txt", "b.txt"}));

  // Names compare by unsigned UTF-8 bytes; a leading part sorts first; kinds
  // order root < "." < ".." < names.
  EXPECT_TRUE(less("z", "\xC3\xA9"));
  EXPECT_TRUE(less("a", "a\\b"));
  EXPECT_FALSE(less("a\\b", "a"));
  EXPECT_TRUE(less("\\x", ".\\x"));
  EXPECT_TRUE(less(".\\x", "..\\x"));
  EXPECT_TRUE(less("..\\x", "x"));
  // The separator takes no part in the order, so these are equal and neither is less.
  EXPECT_FALSE(less("a/b", "a\\b"));
}

TEST(PathRules, Components) {
  // Writes kinds and texts into one string, so that a single comparison checks both and their
  // order.
  auto kinds = [](const char* text) {
    std::string out;
    const Path p(text);
    for (const Component& c : path_components(p)) {
      switch (c.kind) {
        case ComponentKind::kPrefix:
          out += "P(" + std::string(c.text) + ")";
          break;
        case ComponentKind::kRoot:
          out += "R";
          break;
        case ComponentKind::kCurDir:
          out += ".";
          break;
        case ComponentKind::kParentDir:
          out += "..";
          break;
        case ComponentKind::kNormal:
          out += "N(" + std::string(c.text) + ")";
          break;
      }
    }
    return out;
  };
  EXPECT_EQ(kinds("C:\\a\\\\b\\"), "P(C:)RN(a)N(b)");
  EXPECT_EQ(kinds("./a/./b/.."), ".N(a)N(b)..");
  EXPECT_EQ(kinds("C:.\\a"), "P(C:).N(a)");
  EXPECT_EQ(kinds("\\.\\a"), "RN(a)");
  EXPECT_EQ(kinds("\\\\srv\\shr\\a"), "P(\\\\srv\\shr)RN(a)");
  EXPECT_EQ(kinds("\\\\?\\UNC\\srv\\shr\\a"), "P(\\\\?\\UNC\\srv\\shr)RN(a)");
  EXPECT_EQ(kinds("\\\\?\\C:\\a/b"), "P(\\\\?\\C:)RN(a/b)");
  // A device prefix brings a root even when no separator follows it.
  EXPECT_EQ(kinds("\\\\.\\COM1"), "P(\\\\.\\COM1)R");
  // Without a share there is no server prefix, and the two backslashes count as one root.
  EXPECT_EQ(kinds("\\\\only"), "RN(only)");
}

// Lexical normalisation: what the POSIX layer opens and where the publisher's
// verify says an entry lands.
TEST(PathRules, NormalForm) {
  // A ".." removes the name before it. With no name left it is kept in a relative path, so
  // a/../../x gives ../x, but dropped at a root, so /a/../.. gives /. C:..\x has a drive but no
  // root and keeps its "..".
  const struct {
    const char* path;
    std::vector<std::string> components;
    std::string text;  // written with "/"
  } kCases[] = {
      {"a/./b", {"a", "b"}, "a/b"},
      {"./a", {"a"}, "a"},
      {".", {}, ""},
      {"", {}, ""},
      {"a/../b", {"b"}, "b"},
      {"a\\b\\..\\..", {}, ""},
      {"a/../../x", {"..", "x"}, "../x"},
      {"../..", {"..", ".."}, "../.."},
      {"/a/../..", {"/"}, "/"},
      {"\\..\\x", {"\\", "x"}, "/x"},
      {"C:\\a\\..\\..\\b", {"C:", "\\", "b"}, "C:/b"},
      {"C:..\\x", {"C:", "..", "x"}, "C:../x"},
      {"\\\\srv\\shr\\..\\x", {"\\\\srv\\shr", "\\", "x"}, "//srv/shr/x"},
      {"dir//sub/", {"dir", "sub"}, "dir/sub"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Path p(c.path);
    std::vector<std::string> got;
    for (const Component& component : normal_components(p)) got.emplace_back(component.text);
    EXPECT_EQ(got, c.components);
    EXPECT_EQ(normal_text(p), c.text);
  }
}

// Containment: which archive names extraction may write.
TEST(PathRules, Containment) {
  // A name is contained when it has no prefix or root and no ".." climbs above the start: a/../b
  // returns to the start and passes, a/../.. goes one further and fails. Only a single letter
  // before the colon makes a drive, so ab:c and 1:x pass.
  const struct {
    const char* name;
    bool contained;
  } kCases[] = {
      {"a.txt", true},  {"./a.txt", true}, {"a/./b.txt", true}, {"a/b/../c.txt", true},
      {"a/../b", true}, {"", true},        {".", true},         {"./.", true},
      {"ab:c", true},   {"1:x", true},     {"..", false},       {"a/../..", false},
      {"../x", false},  {"/x", false},     {"\\x", false},      {"C:x", false},
      {"c:", false},    {"//s/x", false},  {"\\\\s\\x", false}, {"a\\..\\..\\x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_contained(Path(c.name)), c.contained);
  }
  // The explicit length 3 keeps the NUL and the b; without it the string would end at a, which is
  // a contained name.
  EXPECT_FALSE(is_contained(Path(std::string("a\0b", 3))));
}

TEST(PathRules, JoinInsertsOneSeparator) {
  const std::string sep(1, kNativeSeparator);
  // The native separator is added only where the base does not end in one. An empty base gets
  // none, as that would turn a relative name into a rooted one.
  EXPECT_EQ(Path("C:\\tmp").join("x").text(), "C:\\tmp" + sep + "x");
  EXPECT_EQ(Path("C:\\tmp\\").join("x").text(), "C:\\tmp\\x");
  EXPECT_EQ(Path("/tmp/").join("a/../b").text(), "/tmp/a/../b");
  EXPECT_EQ(Path("").join("brackmoss_updater.log").text(), "brackmoss_updater.log");
}

}  // namespace
}  // namespace bm
