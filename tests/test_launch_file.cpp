/*
 * Pins down how a launch file is recognised by its path, read as bytes, cut into tokens and
 * reduced to a database and a project name. The token and marker rules are tables of input and
 * expected result; the reading cases use files in a scratch folder and also check that errors name
 * the file.
 */
#include "quarlo_ui/launch_file.h"

#include "quarlo_ui/errors.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Tokens = std::vector<std::string>;

TEST(LaunchFileTokens, SplitAtPairsOfNonPrintableBytes) {
  struct Case {
    std::string bytes;
    Tokens tokens;
  };
  // The results follow from reading each non-printable byte as "@", cutting at "@@", dropping
  // blank pieces and then removing any "@" left over. Three zero bytes after PRJ leave a last
  // piece "@", which is not blank and so ends as an empty token. The three bytes of 项 in A项B give
  // "A@@@B", cut into "A" and "@B", hence A and B.
  const std::vector<Case> cases = {
      {"DB1\0\0PRJ\0\0"s, {"DB1", "PRJ"}},
      {"DB1\0\0\0\0PRJ"s, {"DB1", "PRJ"}},
      // An odd run at the end leaves one "@" that becomes an empty last token.
      {"DB1\0\0PRJ\0\0\0"s, {"DB1", "PRJ", ""}},
      {"x\0\0\0\0\0y"s, {"x", "y"}},
      {"HDR\0\0DB1\0\0PRJ"s, {"HDR", "DB1", "PRJ"}},
      {"A\r\nB\r\nC", {"A", "B", "C"}},
      {"  \0\0DB1\0\0 PRJ \0\0   "s, {"DB1", " PRJ "}},
      {"AB\0CD"s, {"ABCD"}},
      {"A\nB", {"AB"}},
      {"", {}},
      // A lone odd "@" followed by spaces is not blank: a token of spaces.
      {"A\0\0\0  \0\0B"s, {"A", "  ", "B"}},
      // Bytes from 127 up count like zero bytes; "@" itself counts like them.
      {"DB\x7f" "1\0\0P\xffRJ"s, {"DB1", "PRJ"}},
      {"D@B\0\0P@@RJ"s, {"DB", "P", "RJ"}},
      // Every byte of a Chinese name (UTF-8 here) is non-printable: the name vanishes, and
      // inside a name it splits it.
      {"DB1\0\0项目"s, {"DB1"}},
      {"A项B\0\0C"s, {"A", "B", "C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quarlo::launch_file_tokens(c.bytes), c.tokens) << c.bytes;
}

TEST(LaunchFileMarker, MatchesOnlyTheExactTextWithBackslashes) {
  struct Case {
    std::string argument;
    bool names_file;
  };
  // The text may stand anywhere in the argument, even among forward slashes, but its case and its
  // backslashes must match.
  const std::vector<Case> cases = {
      {"D:\\GeoEastData\\DATA\\data\\tmp\\launch.dat", true},
      {"GeoEastData\\DATA\\data", true},
      {"/x/GeoEastData\\DATA\\data/launch.dat", true},
      {"D:\\geoeastdata\\data\\data\\launch.dat", false},
      {"D:/GeoEastData/DATA/data/launch.dat", false},
      {"GeoEastData\\DATA\\dat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quarlo::names_launch_file(c.argument), c.names_file) << c.argument;
}

TEST(LaunchFileRead, ReturnsEveryByteAndNamesAFileItCannotRead) {
  quarlo::testing::TempDir dir;
  const std::string bytes = "HDR\0\0demo\xff\0\0prj\0\0"s;
  quarlo::testing::write_file(dir / "launch.dat", bytes);
  EXPECT_EQ(quarlo::read_launch_file(dir / "launch.dat"), bytes);
  // The second path is a folder, which some systems let a program open and refuse only on reading.
  for (const auto& unreadable : {dir / "missing.dat", dir.path()}) {
    try {
      quarlo::read_launch_file(unreadable);
      ADD_FAILURE() << "read " << unreadable;
    } catch (const quarlo::EnvironmentError& error) {
      EXPECT_NE(std::string(error.what()).find(unreadable.string()), std::string::npos) << error.what();
    }
  }
}

TEST(LaunchFileProject, TakesTheLastTwoTokensAndRefusesFewer) {
  quarlo::testing::TempDir dir;
  // Three tokens show that the count runs from the end: HDR is passed over.
  quarlo::testing::write_file(dir / "three.dat", "HDR\0\0DB1\0\0PRJ\0\0"s);
  const auto project = quarlo::launch_project(dir / "three.dat");
  EXPECT_EQ(project.db_name, "DB1");
  EXPECT_EQ(project.project_name, "PRJ");
  // The first content gives the single token ABCD, the second none.
  for (const std::string& bytes : {"AB\0CD"s, ""s}) {
    quarlo::testing::write_file(dir / "short.dat", bytes);
    try {
      quarlo::launch_project(dir / "short.dat");
      ADD_FAILURE() << "accepted " << bytes;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find((dir / "short.dat").string()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
