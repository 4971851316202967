/*
 * Checks the flag parser through a fixture that registers one flag of each kind. One table of
 * argument lists must parse and yield given values and leftovers, a second must stop with help or
 * an error and print a given first line, and a last test compares the usage text in full. Every
 * case builds its own fixture, so no value carries over from one case to the next.
 */
#include "provision/flag_set.hpp"

#include <gtest/gtest.h>

#include "base/testing/buffer_writer.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;

// The set holds pointers to the members beside it, so a copy of this struct would parse into the
// original's fields. Use it in place.
struct Flags {
  std::string tokenFile;
  bool resetToken = false;
  base::Nanos interval{};
  FlagSet set{"claiming-token"};

  Flags() {
    set.addString("token-file", &tokenFile, "/var/lib/snapd/claiming-token",
                  "path to persist the claiming token across reboots");
    set.addBool("reset-token", &resetToken, false, "force generation of a new claiming token");
    set.addDuration("poll-interval", &interval, 60s,
                    "how often to poll the Appstore claim-status endpoint");
  }
};

// One accepted command line: the three values expected afterwards, defaults included, and the
// arguments that must be left over.
struct ParseCase {
  std::vector<std::string> args;
  std::string tokenFile;
  bool resetToken;
  base::Nanos interval;
  std::vector<std::string> rest;
};

class FlagSetParses : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetParses, TakesValuesAndStopsAtTheFirstNonFlag) {
  const ParseCase& c = GetParam();
  Flags flags;
  base::testing::BufferWriter err;
  std::vector<std::string> rest;
  // Asserts rather than expects, because the values below mean little after a failed parse; the
  // captured error text explains the failure.
  ASSERT_EQ(flags.set.parse(c.args, err, &rest), FlagSet::Outcome::parsed) << err.text();
  EXPECT_EQ(flags.tokenFile, c.tokenFile);
  EXPECT_EQ(flags.resetToken, c.resetToken);
  EXPECT_EQ(flags.interval, c.interval);
  EXPECT_EQ(rest, c.rest);
  EXPECT_EQ(err.text(), "");
}

// Repeats the default that Flags registers for token-file, so the two must change together.
const std::string kDefaultFile = "/var/lib/snapd/claiming-token";

// Covers both dash counts and both ways to give a value. "1m30s" must come out as 90s, and "0" is
// accepted without a unit. An empty value after "=" replaces the default path instead of falling
// back to it. "--" is dropped from the leftovers, while "-" stays in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetParses,
    testing::Values(
        ParseCase{{}, kDefaultFile, false, 60s, {}},
        ParseCase{{"-poll-interval", "2s"}, kDefaultFile, false, 2s, {}},
        ParseCase{{"--poll-interval=1m30s", "--token-file", "/tmp/t"}, "/tmp/t", false, 90s, {}},
        ParseCase{{"-reset-token", "-poll-interval=0"}, kDefaultFile, true, 0s, {}},
        ParseCase{{"--reset-token=false"}, kDefaultFile, false, 60s, {}},
        // A bool takes its value only after "=": the next word is not a flag, parsing stops.
        ParseCase{{"-reset-token", "false", "-poll-interval=2s"},
                  kDefaultFile,
                  true,
                  60s,
                  {"false", "-poll-interval=2s"}},
        ParseCase{
            {"word", "-poll-interval=2s"}, kDefaultFile, false, 60s, {"word", "-poll-interval=2s"}},
        ParseCase{{"--", "-poll-interval=2s"}, kDefaultFile, false, 60s, {"-poll-interval=2s"}},
        ParseCase{{"-", "-reset-token"}, kDefaultFile, false, 60s, {"-", "-reset-token"}},
        ParseCase{{"-token-file="}, "", false, 60s, {}}));

// One command line that must not parse, with the outcome and the first line written for it.
struct FailCase {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string firstLine;
};

class FlagSetRejects : public testing::TestWithParam<FailCase> {};

TEST_P(FlagSetRejects, WritesTheReasonAndTheUsage) {
  const FailCase& c = GetParam();
  Flags flags;
  base::testing::BufferWriter err;
  EXPECT_EQ(flags.set.parse(c.args, err), c.outcome);
  const std::vector<std::string> lines = err.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), c.firstLine);
  // The usage must appear for help as well as for errors. For help it is the entire output, so its
  // heading is also the first line.
  EXPECT_NE(err.text().find(flags.set.usage()), std::string::npos);
}

// "5" fails for want of a unit, though a bare "0" parses. The third dash in the last case is a
// syntax error, not an unknown flag, and the message repeats the argument unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetRejects,
    testing::Values(
        FailCase{{"-h"}, FlagSet::Outcome::help_requested, "Usage of claiming-token:"},
        FailCase{{"--help"}, FlagSet::Outcome::help_requested, "Usage of claiming-token:"},
        FailCase{{"-x"}, FlagSet::Outcome::failed, "flag provided but not defined: -x"},
        FailCase{
            {"-poll-interval"}, FlagSet::Outcome::failed, "flag needs an argument: -poll-interval"},
        FailCase{{"-poll-interval=5"},
                 FlagSet::Outcome::failed,
                 "invalid value \"5\" for flag -poll-interval: parse error"},
        FailCase{{"-reset-token=maybe"},
                 FlagSet::Outcome::failed,
                 "invalid boolean value \"maybe\" for -reset-token: parse error"},
        FailCase{{"---poll-interval=1s"},
                 FlagSet::Outcome::failed,
                 "bad flag syntax: ---poll-interval=1s"}));

// Names come out sorted although token-file was registered first. The false default of reset-token
// is not shown, 60s is printed as "1m0s", and the string default is quoted.
TEST(FlagSet, UsageListsFlagsByNameWithKindHelpAndDefault) {
  Flags flags;
  EXPECT_EQ(flags.set.usage(),
            "Usage of claiming-token:\n"
            "  -poll-interval duration\n"
            "    \thow often to poll the Appstore claim-status endpoint (default 1m0s)\n"
            "  -reset-token\n"
            "    \tforce generation of a new claiming token\n"
            "  -token-file string\n"
            "    \tpath to persist the claiming token across reboots (default "
            "\"/var/lib/snapd/claiming-token\")\n");
}

}  // namespace
}  // namespace vesk::provision
