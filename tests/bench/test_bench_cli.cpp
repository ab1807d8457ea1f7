/*
 * Tests the benchmarks' command line from single values up to the whole program run. The first
 * tests call the value readers directly. The later ones bind a Settings object to an Options
 * through options_for, feed it arguments through parse or refusal, and then look at the settings
 * or the exact message. The last ones cover the exit codes and output of bench_main and the rule
 * on the number of curves.
 */
#include "bench/bench_cli.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using quarlo::bench::bench_main;
using quarlo::bench::count_of;
using quarlo::bench::list_of;
using quarlo::bench::rate_of;
using quarlo::bench::Options;
using quarlo::bench::require_curve_count_divides_base_width;

namespace {

// The defaults are values the tests can recognise, so a setting that no argument named is seen to
// be untouched.
struct Settings {
  std::int64_t epochs = 3;
  // 10 lies below the least of 1000 that options_for sets for --sizes, yet parses without --sizes
  // are accepted: the least applies to given values, not to defaults.
  std::vector<std::int64_t> sizes{10};
  std::vector<std::string> curves{"gr"};
  std::string name = "default";
  std::filesystem::path folder = "unset";
};

// The returned options write into s when they parse, so s must outlive them.
Options options_for(Settings& s) {
  Options options;
  options.count("--epochs", s.epochs, 1)
      .counts("--sizes", s.sizes, 1000)
      .list("--curves", s.curves)
      .text("--name", s.name)
      .folder("--wells", s.folder);
  return options;
}

// Puts a program name in front, because parsing takes argc and argv as main gets them. The
// arguments are taken by value so that the caller's list stays as it is.
void parse(const Options& options, std::vector<const char*> args) {
  args.insert(args.begin(), "bench");
  options.parse(static_cast<int>(args.size()), args.data());
}

// Turns the outcome into a text to compare: the message of the refusal, or "accepted". Any other
// exception type passes through and fails the test.
std::string refusal(const Options& options, const std::vector<const char*>& args) {
  try {
    parse(options, args);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

// The refused texts cover zero and below, non-finite values, a number too large for a double
// (1e999), and characters around the number, where a leading space or plus sign is enough.
TEST(BenchCommandLine, RatesArePlainNumbersAboveZero) {
  EXPECT_DOUBLE_EQ(rate_of("--lr", "0.001"), 0.001);
  EXPECT_DOUBLE_EQ(rate_of("--lr", "3e-4"), 3e-4);
  EXPECT_DOUBLE_EQ(rate_of("--lr", ".5"), 0.5);
  for (const std::string bad : {"", "0", "-0.001", "nan", "inf", "1e999", " 0.1", "0.1x", "+0.1", "abc"})
    EXPECT_THROW(rate_of("--lr", bad), std::invalid_argument) << "\"" << bad << "\"";
  try {
    rate_of("--lr", "fast");
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "fast accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "--lr takes a number above 0, not \"fast\"");
  }
}

// The least is inclusive: "0" passes with a least of 0 and is refused with 1. The twenty nines
// exceed the range of 64 bits and must be refused, not wrapped or clamped.
TEST(BenchCommandLine, CountsAreWholeNumbersOfAtLeastTheLeast) {
  EXPECT_EQ(count_of("--n", "12", 1), 12);
  EXPECT_EQ(count_of("--n", "0", 0), 0);
  for (const std::string bad : {"", "0", "-4", "12abc", "1.5", " 5", "+5", "abc", "99999999999999999999"})
    EXPECT_THROW(count_of("--n", bad, 1), std::invalid_argument) << "\"" << bad << "\"";
  try {
    count_of("--steps", "x9", 10);
    ADD_FAILURE() << "x9 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "--steps takes a whole number of at least 10, not \"x9\"");
  }
}

// Spaces around an item are dropped, and an item of spaces alone counts as empty, so "gr, ,dt" is
// refused like "gr,,dt".
TEST(BenchCommandLine, ListsAreCommaSeparatedItemsWithoutEmptyOnes) {
  EXPECT_EQ(list_of("--c", "gr"), std::vector<std::string>{"gr"});
  EXPECT_EQ(list_of("--c", " gr , rhob,dt "), (std::vector<std::string>{"gr", "rhob", "dt"}));
  for (const std::string bad : {"", ",", "gr,", ",gr", "gr,,dt", "gr, ,dt"})
    EXPECT_THROW(list_of("--c", bad), std::invalid_argument) << "\"" << bad << "\"";
}

TEST(BenchCommandLine, FillsTheGivenSettingsAndKeepsTheOthers) {
  quarlo::testing::TempDir dir;
  Settings s;
  const Options options = options_for(s);
  parse(options, {"--sizes", "1000,20000", "--epochs", "7", "--wells", dir.path().c_str()});
  EXPECT_EQ(s.epochs, 7);
  EXPECT_EQ(s.sizes, (std::vector<std::int64_t>{1000, 20000}));
  EXPECT_EQ(s.folder, dir.path());
  EXPECT_EQ(s.curves, std::vector<std::string>{"gr"});
  EXPECT_EQ(s.name, "default");
  // A second parse with the same options changes just what it names.
  parse(options, {"--curves", "a,b", "--name", "x y"});
  EXPECT_EQ(s.curves, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.name, "x y");
}

TEST(BenchCommandLine, RefusesWhatItCannotReadNamingTheOption) {
  quarlo::testing::TempDir dir;
  Settings s;
  const Options options = options_for(s);
  // Kept in a named string because the cases below hold a pointer into it. The path lies in the
  // fresh temporary folder, where nothing has created it.
  const std::string missing = (dir / "missing").string();
  // Each case pairs the arguments with the full message. In "1000,999" the first item is valid and
  // the second is not, which refuses the list as a whole.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases{
      {{"--epoch", "3"}, "unknown option \"--epoch\""},
      {{"3"}, "unknown option \"3\""},
      {{"--epochs"}, "--epochs needs a value"},
      {{"--epochs", "2", "--epochs", "3"}, "--epochs is given twice"},
      {{"--epochs", "0"}, "--epochs takes a whole number of at least 1, not \"0\""},
      {{"--sizes", "1000,999"}, "--sizes takes a whole number of at least 1000, not \"999\""},
      // strtoull would read this as 2^64 - 5 samples.
      {{"--sizes", "-5"}, "--sizes takes a whole number of at least 1000, not \"-5\""},
      {{"--name", ""}, "--name takes a text that is not empty"},
      {{"--wells", missing.c_str()}, "--wells takes an existing folder; \"" + missing + "\" is none"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(refusal(options, args), message) << args.front();
  // A refused list leaves the setting as it was.
  EXPECT_EQ(s.sizes, std::vector<std::int64_t>{10});
}

// The check compares two settings, so it needs both values read. 3 epochs against 2 curves is
// refused, 2 against 2 is accepted.
TEST(BenchCommandLine, ChecksTheSettingsTogetherOnceAllAreRead) {
  Settings s;
  Options options = options_for(s);
  std::vector<std::int64_t> seen;
  options.check([&] {
    seen.push_back(s.epochs);
    if (s.epochs > static_cast<std::int64_t>(s.curves.size())) throw std::invalid_argument("too many epochs");
  });
  EXPECT_EQ(refusal(options, {"--epochs", "3", "--curves", "a,b"}), "too many epochs");
  EXPECT_EQ(refusal(options, {"--epochs", "2", "--curves", "a,b"}), "accepted");
  // One entry per parse shows that the check ran once each time. The second --epochs was no
  // duplicate either: repeats count within one parse.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2}));
}

TEST(BenchCommandLine, MainAnswersHelpAndRefusalsWithoutRunning) {
  Settings s;
  const Options options = options_for(s);
  int runs = 0;
  // The comma expression counts the run and returns 5, a code that differs from the 0, 1 and 2
  // expected elsewhere in this test.
  const auto run = [&] { return ++runs, 5; };
  const auto main_of = [&](std::vector<const char*> args) {
    args.insert(args.begin(), "bench");
    return bench_main(static_cast<int>(args.size()), args.data(), "bench", "usage: bench\n", options, run);
  };
  ::testing::internal::CaptureStdout();
  // --help wins over the valid option before it: the usage goes to standard output and the exit
  // code is 0.
  EXPECT_EQ(main_of({"--epochs", "2", "--help"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "usage: bench\n");
  ::testing::internal::CaptureStderr();
  // A refused command line gives exit code 2, with the message and the usage on standard error.
  EXPECT_EQ(main_of({"--epochs", "x"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "bench: --epochs takes a whole number of at least 1, not \"x\"\nusage: bench\n");
  EXPECT_EQ(runs, 0);
  // After a good parse the exit code is whatever run returns.
  EXPECT_EQ(main_of({"--epochs", "4"}), 5);
  EXPECT_EQ(s.epochs, 4);
  ::testing::internal::CaptureStderr();
  // An exception out of the run itself becomes exit code 1 and a message with the program name in
  // front.
  EXPECT_EQ(bench_main(1, std::vector<const char*>{"bench"}.data(), "bench", "", options,
                       []() -> int { throw std::runtime_error("no wells"); }),
            1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bench: no wells\n");
}

}  // namespace

TEST(BenchCommandLine, CurveCountsMustDivideTheModelsBaseWidth) {
  // These counts divide 30 evenly; of the refused ones, 4 and 7 leave a remainder and 0 cannot
  // divide at all.
  for (const std::size_t count : {1, 2, 3, 5, 6})
    EXPECT_NO_THROW(require_curve_count_divides_base_width("--curves", std::vector<std::string>(count, "c")))
        << count;
  for (const std::size_t count : {0, 4, 7})
    EXPECT_THROW(require_curve_count_divides_base_width("--curves", std::vector<std::string>(count, "c")),
                 std::invalid_argument)
        << count;
  // Stays empty if nothing is thrown, so the comparison below fails in that case too.
  std::string message;
  try {
    require_curve_count_divides_base_width("--curves", {"gr", "dt", "rhob", "nphi"});
  } catch (const std::invalid_argument& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "--curves needs a number of curves that divides 30, got 4 (gr, dt, rhob, nphi)");
}
