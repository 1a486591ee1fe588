/*
 * Feeds word lists to ParseCommandLine and compares the channel or the exact error text, which
 * users see in the program's output. The error cases also fix which error wins when a command line
 * has several.
 */
#include "updater/program/command_line.h"

#include <gtest/gtest.h>

namespace zorian::updater {
namespace {

TEST(CommandLineTest, TheChannelIsTakenInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string repo;
  };
  const Case cases[] = {
      {{"update", "-r", "cecert"}, "cecert"},
      {{"update", "--repo", "release"}, "release"},
      {{"update", "-r=develop"}, "develop"},
      {{"update", "--repo=nightly"}, "nightly"},
      {{"update", "--repo", "staging"}, "staging"},
      // The last one given counts.
      {{"update", "-r", "release", "--repo=cecert"}, "cecert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto line = ParseCommandLine(c.args);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->repo, c.repo);
  }
}

TEST(CommandLineTest, ErrorsNameWhatIsWrong) {
  // The channels are written out here and not taken from kRepos, so a change to that list, even of
  // its order, shows up as a failing test.
  const std::string badValue =
      "bad value for [-r|--repo]. Allowed values are [release develop nightly staging cecert]";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The choice of error follows the parser's order: "update now" reports the missing option and
  // not the unknown word, because unknown words are checked last. "-r=" is a bad value, since an
  // empty channel was given, and "CECERT" is one because case counts.
  const Case cases[] = {
      {{}, "[sub]Command required"},
      {{"-r", "cecert"}, "[sub]Command required"},
      {{"install", "-r", "cecert"}, "[sub]Command required"},
      {{"update"}, "[-r|--repo] is required"},
      {{"update", "-r"}, "not enough arguments for -r|--repo"},
      {{"update", "--repo"}, "not enough arguments for -r|--repo"},
      {{"update", "-r", "--repo=cecert"}, "not enough arguments for -r|--repo"},
      {{"update", "-r", "weekly"}, badValue},
      {{"update", "--repo=weekly"}, badValue},
      {{"update", "-r="}, badValue},
      {{"update", "-r", "CECERT"}, badValue},
      {{"update", "-r", "cecert", "now"}, "unknown arguments now"},
      {{"update", "extra", "-r", "cecert", "--force"}, "unknown arguments extra --force"},
      {{"update", "now"}, "[-r|--repo] is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto line = ParseCommandLine(c.args);
    ASSERT_FALSE(line) << line->repo;
    EXPECT_EQ(line.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zorian::updater
