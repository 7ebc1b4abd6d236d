/*
 * Checks how account_patch matches a new build's file list with what a patch carries and, where
 * given, with the base build's list. Each test starts from a sound Patch, changes some of it where
 * needed, and looks at where the new files arrive from, what the deltas read and which problems
 * are found. Results point at entries by position, not by path, so described needs the same Patch
 * to turn problems back into names. The order of deltas matters as well, since it decides which
 * rebuilt files another delta may read.
 */
#include "package/patch_account.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

// Filling the digest with one byte makes a sum without any content; two such sums are equal just
// when size and tag both agree.
FileSum sum(std::uint64_t size, unsigned char tag) {
  FileSum s;
  s.size = size;
  s.sha256.fill(tag);
  return s;
}

const MarkerFile kMarker{kInstallMarkerName, std::nullopt};

// A base build, a new one, and the sound patch between them: the exe and a
// new file whole, a changed pack rebuilt, one file unchanged, one dropped.
struct Patch {
  std::vector<MarkerFile> base = {kMarker,
                                  {"data/a.pak", sum(9000, 1)},
                                  {"game.exe", sum(10, 2)},
                                  {"old.txt", sum(3, 3)},
                                  {"same.txt", sum(4, 4)}};
  // Only same.txt keeps its base sum, which is what lets it go unshipped; data/a.pak and game.exe
  // change in both size and tag.
  std::vector<MarkerFile> next = {kMarker,
                                  {"data/a.pak", sum(9001, 5)},
                                  {"game.exe", sum(11, 6)},
                                  {"new.txt", sum(5, 7)},
                                  {"same.txt", sum(4, 4)}};
  PatchContents contents{
      {{kInstallMarkerName, std::nullopt}, {"game.exe", sum(11, 6)}, {"new.txt", sum(5, 7)}},
      {{"data/a.pak", {{"data/a.pak"}}}},
      std::vector<std::string>{"data/a.pak"}};
};

// Each problem with the names it points at, so that a table reads plainly.
std::vector<std::string> described(const PatchAccount& account, const Patch& p) {
  // What item indexes depends on the fault: contents.whole, contents.deltas or contents.streams.
  // So p must be the patch the account was made from, with its changes already applied, or the
  // names come from wrong entries or from past the end.
  std::vector<std::string> out;
  for (const PatchProblem& problem : account.problems) {
    // Looked up only when called, because for whole-file and stream faults item is no index into
    // deltas.
    const auto delta = [&] { return p.contents.deltas[problem.item].target; };
    switch (problem.fault) {
      case PatchFault::kWholeNotInNewBuild:
        out.push_back("whole not in new build: " + p.contents.whole[problem.item].relative);
        break;
      case PatchFault::kWholeDiffers:
        out.push_back("whole differs: " + p.contents.whole[problem.item].relative + " = " +
                      p.next[problem.file].relative);
        break;
      case PatchFault::kDeltaWithoutStream:
        out.push_back("delta without stream: " + delta());
        break;
      case PatchFault::kTargetNotInNewBuild:
        out.push_back("target not in new build: " + delta());
        break;
      case PatchFault::kTargetArrivesTwice:
        out.push_back("target arrives twice: " + delta() + " = " + p.next[problem.file].relative);
        break;
      case PatchFault::kStreamNotInDescription:
        out.push_back("stream not in description: " + (*p.contents.streams)[problem.item]);
        break;
      case PatchFault::kSourceNotInBase:
        out.push_back("source not in base: " +
                      p.contents.deltas[problem.item].sources[problem.source].path);
        break;
      case PatchFault::kSourceNotReady:
        out.push_back(
            "source not ready: " + p.contents.deltas[problem.item].sources[problem.source].path +
            " for " + delta());
        break;
      case PatchFault::kNotInBase:
        out.push_back("not in base: " + p.next[problem.file].relative);
        break;
      case PatchFault::kChangedSinceBase:
        out.push_back("changed since base: " + p.next[problem.file].relative + " = " +
                      p.base[problem.base].relative);
        break;
    }
  }
  return out;
}

using How = Arrival::How;

// The sound patch accounts for every file of the new build, each from where
// it comes, and names what the base drops.
TEST(PatchAccount, SoundPatchAccountsForEveryFile) {
  const Patch p;
  const PatchAccount account = account_patch(p.next, &p.base, p.contents);
  // The message is built only if the expectation fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(account.problems.empty()) << described(account, p).front();
  // Read together with how, from is a position in contents.whole, contents.deltas or base.
  // new.txt, fourth in next, is contents.whole[2], hence kWhole with 2; same.txt is base[4], hence
  // kUnchanged with 4.
  const std::vector<std::pair<How, std::size_t>> expected = {{How::kWhole, 0},
                                                             {How::kRebuilt, 0},
                                                             {How::kWhole, 1},
                                                             {How::kWhole, 2},
                                                             {How::kUnchanged, 4}};
  ASSERT_EQ(account.arrivals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(p.next[i].relative);
    EXPECT_EQ(account.arrivals[i].how, expected[i].first);
    EXPECT_EQ(account.arrivals[i].from, expected[i].second);
  }
  ASSERT_EQ(account.deltas.size(), 1u);
  EXPECT_EQ(account.deltas[0].target, 1u);
  EXPECT_EQ(account.deltas[0].sources, (std::vector<std::optional<std::size_t>>{1u}));
  EXPECT_EQ(account.deltas[0].stream, 0u);
  EXPECT_EQ(account.dropped, (std::vector<std::size_t>{3}));
}

// Every problem is given, in the order the updater meets them: whole files,
// then each delta (its stream, its target, its source), then streams no
// delta uses, then what is neither shipped nor the base's.
TEST(PatchAccount, EveryProblemIsGivenInOrder) {
  const struct {
    const char* name;
    std::function<void(Patch&)> change;
    std::vector<std::string> problems;
  } kCases[] = {
      {"file shipped whole that the new build lacks",
       [](Patch& p) {
         p.contents.whole.push_back({"extra.txt", std::nullopt});
       },
       {"whole not in new build: extra.txt"}},
      {"file shipped whole with other content",
       [](Patch& p) { p.contents.whole[1].sum = sum(11, 9); },
       {"whole differs: game.exe = game.exe"}},
      {"delta without its stream",
       [](Patch& p) { p.contents.streams->clear(); },
       {"delta without stream: data/a.pak"}},
      {"stream no delta uses",
       [](Patch& p) { p.contents.streams->push_back("more.pak"); },
       {"stream not in description: more.pak"}},
      {"delta target the new build lacks",
       [](Patch& p) { p.contents.deltas[0].target = "gone.pak"; },
       {"delta without stream: gone.pak", "target not in new build: gone.pak",
        "stream not in description: data/a.pak", "changed since base: data/a.pak = data/a.pak"}},
      {"delta target without a sum: the marker itself",
       [](Patch& p) {
         // The marker is in the new build, but without a sum it cannot be a delta's target, so it
         // is reported as absent. With data/a.pak no longer rebuilt, its sum(9001, 5) is compared
         // with the base's sum(9000, 1), which gives the second problem.
         p.contents.deltas[0].target = kInstallMarkerName;
         p.contents.streams = {kInstallMarkerName};
       },
       {"target not in new build: .brackmoss-install",
        "changed since base: data/a.pak = data/a.pak"}},
      {"delta target shipped whole too",
       [](Patch& p) {
         // The sum agrees with the new build, so the whole copy is sound; the delta, met after it,
         // is what gets reported.
         p.contents.whole.push_back({"data/a.pak", sum(9001, 5)});
       },
       {"target arrives twice: data/a.pak = data/a.pak"}},
      {"two deltas for one file, spelled apart",
       [](Patch& p) {
         // Finds the listed stream data/a.pak despite the backslash, so the only fault is the
         // target, already claimed by the first delta.
         p.contents.deltas.push_back({"data\\a.pak", {{"data/a.pak"}}});
       },
       {"target arrives twice: data\\a.pak = data/a.pak"}},
      {"delta source the base lacks",
       [](Patch& p) { p.contents.deltas[0].sources[0].path = "nowhere.pak"; },
       {"source not in base: nowhere.pak"}},
      {"delta source without a sum: the base's marker",
       [](Patch& p) { p.contents.deltas[0].sources[0].path = kInstallMarkerName; },
       {"source not in base: .brackmoss-install"}},
      {"new file neither shipped nor in the base",
       [](Patch& p) { p.contents.whole.pop_back(); },
       {"not in base: new.txt"}},
      {"file not shipped but changed since the base",
       [](Patch& p) { p.next[4].sum = sum(4, 8); },
       {"changed since base: same.txt = same.txt"}},
      {"paths match by component equality",
       [](Patch& p) {
         // The doubled slash, the backslash, the dot component and the trailing slash make no
         // difference when paths are compared by component, so target, source, stream and whole
         // file still find their entries.
         p.contents.deltas[0] = {"data//a.pak", {{"data\\a.pak"}}};
         p.contents.streams = {"data/./a.pak"};
         p.contents.whole[2].relative = "new.txt/";
       },
       {}},
      {"a file in other letter case is another file",
       [](Patch& p) { p.contents.whole[2].relative = "NEW.txt"; },
       {"whole not in new build: NEW.txt", "not in base: new.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Patch p;
    c.change(p);
    EXPECT_EQ(described(account_patch(p.next, &p.base, p.contents), p), c.problems);
  }
}

// Without the base only the patch's own parts are checked: a source or an
// unchanged file cannot be, and nothing is dropped.
TEST(PatchAccount, WithoutTheBaseOnlyThePatchIsChecked) {
  Patch p;
  // With the base, this would give a source problem, and the missing new.txt would be "not in
  // base"; without it neither can be known. Only extra.txt, checked against the new build alone,
  // is still reported.
  p.contents.deltas[0].sources[0].path = "nowhere.pak";
  p.contents.whole.pop_back();
  p.contents.whole.push_back({"extra.txt", std::nullopt});
  const PatchAccount account = account_patch(p.next, /*base_files=*/nullptr, p.contents);
  EXPECT_EQ(described(account, p), (std::vector<std::string>{"whole not in new build: extra.txt"}));
  EXPECT_EQ(account.arrivals[1].how, How::kRebuilt);
  // same.txt is neither shipped nor rebuilt, and without the base nothing shows that it is
  // unchanged, so its arrival stays open.
  EXPECT_EQ(account.arrivals[4].how, How::kNone);
  EXPECT_EQ(account.deltas[0].sources[0], std::nullopt);
  EXPECT_TRUE(account.dropped.empty());
}

// A delta may read several files: base files, and files of the new build
// already in place when it runs (shipped whole, or rebuilt by a delta above
// it), never itself, a file rebuilt after it, or one in a cycle.
TEST(PatchAccount, SourcesOfTheNewBuildMustBeInPlaceFirst) {
  // Adds data/b.pak as next[5], with its own stream and a delta that runs after the one for
  // data/a.pak. Target and stream are sound, so only the given sources can cause a problem.
  const auto with_second_delta = [](std::vector<PatchSource> sources) {
    Patch p;
    p.next.push_back({"data/b.pak", sum(9002, 10)});
    p.contents.deltas.push_back({"data/b.pak", std::move(sources)});
    p.contents.streams->push_back("data/b.pak");
    return p;
  };
  // Both builds have a data/a.pak; kNew picks the rebuilt one of 9001 bytes, not the base's of
  // 9000.
  const PatchSource a_new{"data/a.pak", SourceFrom::kNew};
  const struct {
    const char* name;
    Patch patch;
    std::vector<std::string> problems;
  } kCases[] = {
      {"a file rebuilt above, then a base file",
       with_second_delta({a_new, {"old.txt", SourceFrom::kBase}}),
       {}},
      {"a file shipped whole", with_second_delta({{"game.exe", SourceFrom::kNew}}), {}},
      {"itself",
       with_second_delta({{"data/b.pak", SourceFrom::kNew}}),
       {"source not ready: data/b.pak for data/b.pak"}},
      {"a file rebuilt below it",
       [&] {
         Patch p = with_second_delta({{"old.txt", SourceFrom::kBase}});
         // The first delta now reads what the second makes. data/b.pak itself reads only the base,
         // so this is a fault of order and not a cycle.
         p.contents.deltas[0].sources = {{"data/b.pak", SourceFrom::kNew}};
         return p;
       }(),
       {"source not ready: data/b.pak for data/a.pak"}},
      {"a cycle: broken where it reads ahead",
       [&] {
         Patch p = with_second_delta({a_new});
         // Each delta reads the other's target, yet only the first is reported: when the turn of
         // data/b.pak comes, data/a.pak counts as in place because its delta stands above, even
         // though that delta has a problem itself.
         p.contents.deltas[0].sources = {{"data/b.pak", SourceFrom::kNew}};
         return p;
       }(),
       {"source not ready: data/b.pak for data/a.pak"}},
      {"an unchanged file is the base's, not in place",
       with_second_delta({{"same.txt", SourceFrom::kNew}}),
       {"source not ready: same.txt for data/b.pak"}},
      {"the new marker, which has no sum",
       with_second_delta({{kInstallMarkerName, SourceFrom::kNew}}),
       {"source not ready: .brackmoss-install for data/b.pak"}},
      {"a file the new build lacks",
       with_second_delta({a_new, {"old.txt", SourceFrom::kNew}}),
       {"source not ready: old.txt for data/b.pak"}},
      {"a base file the base lacks, beside a sound one",
       with_second_delta({a_new, {"new.txt", SourceFrom::kBase}}),
       {"source not in base: new.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PatchAccount account = account_patch(c.patch.next, &c.patch.base, c.patch.contents);
    EXPECT_EQ(described(account, c.patch), c.problems);
    // The base is not needed to check sources of the new build.
    std::vector<std::string> without_base;
    // A source missing from the base cannot be noticed without the base's list, but the readiness
    // of new files must come out the same either way.
    for (const std::string& problem : c.problems) {
      if (problem.starts_with("source not ready")) without_base.push_back(problem);
    }
    EXPECT_EQ(described(account_patch(c.patch.next, nullptr, c.patch.contents), c.patch),
              without_base);
  }
  const Patch sound = with_second_delta({a_new, {"old.txt", SourceFrom::kBase}});
  const PatchAccount account = account_patch(sound.next, &sound.base, sound.contents);
  // Each index belongs to the list its source comes from: 1 is data/a.pak in next, while 3 is
  // old.txt in base, not new.txt at next[3].
  EXPECT_EQ(account.deltas[1].sources, (std::vector<std::optional<std::size_t>>{1u, 3u}));
  EXPECT_EQ(account.arrivals[5].how, How::kRebuilt);
}

// Without a list of streams each delta's stream is the caller's to find.
TEST(PatchAccount, UnlistedStreamsAreNotChecked) {
  Patch p;
  // No list differs from an empty one: clearing the list in the table above gives a delta without
  // stream, while here there is nothing to check against.
  p.contents.streams.reset();
  const PatchAccount account = account_patch(p.next, &p.base, p.contents);
  EXPECT_TRUE(account.problems.empty());
  EXPECT_EQ(account.deltas[0].stream, std::nullopt);
  EXPECT_EQ(account.arrivals[1].how, How::kRebuilt);
}

}  // namespace
}  // namespace bm
