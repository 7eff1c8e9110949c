// Tab completion of shell lines against fixed console ids and a fixed local tree.
#include <gtest/gtest.h>

#include <map>

#include "cli/completion.h"

namespace {

using cli::CompleteLine;
using cli::CompletionSources;
using Strings = std::vector<std::string>;

// Builds the two sources that completion draws on: the console ids and a directory listing. The
// counter behind listings is incremented through the caller's pointer, so it must outlive the
// returned object; listing_fails makes the id source report failure, which differs from an empty
// list.
CompletionSources fixture(int* listings = nullptr, bool listing_fails = false) {
  // Keys are directory prefixes as typed, with "" for the current directory, and a trailing slash
  // marks an entry as a directory. The map is static because the second lambda still reads it
  // after fixture has returned.
  static const std::map<std::string, Strings> tree = {
      {"", {"notes.txt", "nested/", ".hidden", "notebook/"}},
      {"nested/", {"deep.txt"}},
      {"/tmp/", {"mnt/", "mine.txt"}},
  };
  return {[=]() -> std::optional<Strings> {
            if (listings) ++*listings;
            if (listing_fails) return std::nullopt;
            return Strings{"alpha-one", "alpha-two", "beta"};
          },
          [](const std::string& dir) {
            const auto it = tree.find(dir);
            return it == tree.end() ? Strings{} : it->second;
          }};
}

TEST(CompletionTest, CompletesByPosition) {
  // insert is the text to add after what was typed, and choices are the candidates to show when
  // several remain.
  struct Case {
    const char* line;
    std::string insert;
    Strings choices;
  };
  // A single match is completed to its end and followed by a space, but a directory ends in its
  // slash and a console in copy ends in a colon, since a path goes on from there. Several matches
  // add only what they share: "inspect a" gains "lpha-" because both ids begin with "alpha-",
  // while "copy note" gains nothing since "notebook/" and "notes.txt" already part after "note".
  const Case cases[] = {
      {"ins", "pect ", {}},
      {"",
       "",
       {"clear", "configure", "connect", "control", "copy", "create", "exec", "exit", "help", "inspect",
        "list", "mount", "remove", "restart", "stacks", "start", "stop", "unmount", "update"}},
      {"co", "", {"configure", "connect", "control", "copy"}},
      {"con", "", {"configure", "connect", "control"}},
      {"conn", "ect ", {}},
      {"st", "", {"stacks", "start", "stop"}},
      {"nothing", "", {}},
      {"inspect b", "eta ", {}},
      {"inspect a", "lpha-", {"alpha-one", "alpha-two"}},
      {"inspect alpha-t", "wo ", {}},
      {"  start   alpha-o", "ne ", {}},
      {"stop ", "", {"alpha-one", "alpha-two", "beta"}},
      {"inspect beta ", "", {}},  // only the first argument is an id
      {"exec beta ", "", {}},     // the command is the user's own
      {"list b", "", {}},         // list takes no console
      {"unmount a", "l", {"all", "alpha-one", "alpha-two"}},
      {"unmount al", "", {"all", "alpha-one", "alpha-two"}},
      {"unmount all", " ", {}},
      {"unmount b", "eta ", {}},
      {"mount beta ", "n", {"nested/", "notebook/"}},
      {"mount beta /tmp/m", "nt/", {}},
      {"copy note", "", {"notebook/", "notes.txt"}},
      {"copy notes", ".txt ", {}},
      {"copy nested/d", "eep.txt ", {}},
      {"copy b", "eta:", {}},
      {"copy notes.txt be", "ta:", {}},
      {"copy beta:/app/x", "", {}},  // the console's own paths are not completed
      {"copy .h", "idden ", {}},
      {"copy ./", "", {}},  // no such directory in the fixture
  };
  for (const auto& c : cases) {
    const auto got = CompleteLine(c.line, fixture());
    EXPECT_EQ(got.insert, c.insert) << c.line;
    EXPECT_EQ(got.choices, c.choices) << c.line;
  }
}

TEST(CompletionTest, MountPointAnswerCompletesDirectoriesOnly) {
  // "mine.txt" also begins with "m", but it is a file, so "mnt/" is the sole candidate.
  EXPECT_EQ(cli::CompleteMountPoint("/tmp/m", fixture()).insert, "nt/");
  EXPECT_EQ(cli::CompleteMountPoint("note", fixture()).insert, "book/");
  EXPECT_EQ(cli::CompleteMountPoint("", fixture()).choices, (Strings{"nested/", "notebook/"}));
}

// "copy b" is among the lines because no local name in the fixture starts with "b", so nothing can
// hide the missing ids.
TEST(CompletionTest, FailedListingCompletesNothing) {
  for (const char* line : {"inspect a", "stop ", "copy b"}) {
    const auto got = CompleteLine(line, fixture(nullptr, true));
    EXPECT_EQ(got.insert, "") << line;
    EXPECT_TRUE(got.choices.empty()) << line;
  }
  // "all" does not need the service.
  EXPECT_EQ(CompleteLine("unmount a", fixture(nullptr, true)).insert, "ll ");
}

// Passing one counter to every fixture adds up the calls over all five lines, so a single needless
// listing fails the test.
TEST(CompletionTest, CommandWordsNeverAskForTheListing) {
  int listings = 0;
  for (const char* line : {"", "ins", "list ", "exec beta ", "mount beta "})
    CompleteLine(line, fixture(&listings));
  EXPECT_EQ(listings, 0);
}

TEST(ConsoleIdCacheTest, KeepsOneListingForThirtySecondsAndRetriesAFailure) {
  using namespace std::chrono;
  // The cache reads this variable as its clock, so the test moves time by hand and never sleeps.
  steady_clock::time_point now{};
  int fetches = 0;
  bool fail = true;
  cli::ConsoleIdCache cache(
      [&]() -> std::optional<Strings> {
        ++fetches;
        if (fail) return std::nullopt;
        return Strings{"id-" + std::to_string(fetches)};
      },
      [&] { return now; });

  EXPECT_FALSE(cache.Ids());
  fail = false;
  now += seconds(1);
  EXPECT_EQ(cache.Ids(), Strings{"id-2"});  // a failure is not kept
  // The listing was fetched at 1 s, so its age is now 29.999 s; one more millisecond makes it
  // exactly 30 s, and that already causes a new fetch.
  now += seconds(30) - milliseconds(1);
  EXPECT_EQ(cache.Ids(), Strings{"id-2"});
  now += milliseconds(1);
  EXPECT_EQ(cache.Ids(), Strings{"id-3"});
  EXPECT_EQ(fetches, 3);
}

}  // namespace
