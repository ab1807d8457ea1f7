/*
 * Checks parse_las on text held in memory and read_las_file on files in a scratch folder. Most
 * inputs are one good file with a few text replacements, so a case differs from it only where its
 * label says. Accepted inputs are compared by well name, curve names and column values; rejected
 * ones must throw a LasError whose message contains the expected reason, often with the line
 * number.
 */
#include "pybo/las_reader.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pybo {
namespace {

using quarlo::testing::TempDir;
using quarlo::testing::write_file;

// Line numbers matter: the data rows are lines 18 to 20.
const std::string kGoodFile =
    "~Version information\n"
    " VERS.   2.0 : CWLS LOG ASCII STANDARD - VERSION 2.0\n"
    " WRAP.   NO  : ONE LINE PER DEPTH STEP\n"
    "~Well information\n"
    " STRT.M      1000.0 : START DEPTH\n"
    " STOP.M      1000.5 : STOP DEPTH\n"
    " STEP.M        0.25 : STEP\n"
    " NULL.      -999.25 : NULL VALUE\n"
    " WELL.     31/2-7 A : WELL: as exported\n"
    " DATE.  2020-08-09 20:01:13 : Export date {HH:mm:ss}\n"
    "~Curve information\n"
    " DEPT.M             : DEPTH\n"
    " GR  .GAPI          : GAMMA RAY\n"
    " Rhob.G/C3          : BULK DENSITY\n"
    "~Parameter information\n"
    " BS  .IN        8.5 : BIT SIZE\n"
    "~A  DEPT  GR  RHOB\n"
    "1000.00   45.5     2.31\n"
    "1000.25  -999.25   +2.35\n"
    "1000.50   6e1      -999.250000\n";

// Applies the edits in order, each to the result of the one before, and replaces every occurrence.
// The search goes on behind the inserted text; otherwise turning "\n" into "\r\n" would find its
// own newline again and never end. The text to replace must not be empty, and one that does not
// occur changes nothing, without a warning.
std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

using Edits = std::vector<std::pair<std::string, std::string>>;

struct ReadableCase {
  const char* label;
  Edits edits;
};

TEST(LasReader, ReadsTheSameWellWhateverLineEndsBlanksOrMarks) {
  // The tab edit replaces three blanks at a time, so the five blanks before 2.31 become a tab and
  // two blanks, and mixed separators are covered as well. The last case puts a comment inside the
  // ~W section, and an empty line and a line of blanks between two data rows.
  const std::vector<ReadableCase> cases = {
      {"LF", {}},
      {"CRLF", {{"\n", "\r\n"}}},
      {"CR", {{"\n", "\r"}}},
      {"byte-order mark", {{"~Version", "\xEF\xBB\xBF~Version"}}},
      {"tabs", {{"   ", "\t"}}},
      {"blank and comment lines", {{"~Curve", "\n# curves follow\n~Curve"}, {"1000.25", "\n  \n1000.25"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LasLog log = parse_las(edited(kGoodFile, c.edits));
    // The value ends at the first colon that follows it: the description holds another one, and
    // splitting there would give "31/2-7 A : WELL". The blank inside the name stays.
    EXPECT_EQ(log.well_name, "31/2-7 A");
    EXPECT_EQ(log.curve_names, (std::vector<std::string>{"DEPT", "GR", "Rhob"}));
    ASSERT_EQ(log.columns.size(), 3u);
    EXPECT_EQ(*log.columns[0], (std::vector<double>{1000.0, 1000.25, 1000.5}));
    EXPECT_EQ(*log.columns[1], (std::vector<double>{45.5, kPlatformNull, 60.0}));
    // Missing values are matched as numbers, not as text: -999.250000 equals the NULL entry
    // -999.25 and becomes kPlatformNull. The plus sign of +2.35 is accepted too.
    EXPECT_EQ(*log.columns[2], (std::vector<double>{2.31, 2.35, kPlatformNull}));
  }
}

TEST(LasReader, HeaderVariantsThatStayReadable) {
  // Without a NULL entry no value is taken for missing.
  const LasLog without_null = parse_las(edited(kGoodFile, {{" NULL.      -999.25 : NULL VALUE\n", ""}}));
  EXPECT_EQ(*without_null.columns[1], (std::vector<double>{45.5, -999.25, 60.0}));

  const LasLog without_well = parse_las(edited(kGoodFile, {{" WELL.     31/2-7 A : WELL: as exported\n", ""}}));
  // parse_las sees no file name, so it leaves the name empty; read_las_file fills it in.
  EXPECT_EQ(without_well.well_name, "");

  // LAS 1.2 kept text values in the description field.
  const LasLog old_layout = parse_las(
      edited(kGoodFile, {{"VERS.   2.0", "VERS.   1.2"}, {"WELL.     31/2-7 A : WELL: as exported", "WELL. WELL : OLD 12-34"}}));
  // Read by the 2.0 rule, the name would be the "WELL" in front of the colon.
  EXPECT_EQ(old_layout.well_name, "OLD 12-34");

  // The two curve lines and the last two values of each row go together, because a row that is
  // longer or shorter than the curve list is rejected.
  const LasLog depth_only = parse_las(edited(kGoodFile, {{" GR  .GAPI          : GAMMA RAY\n", ""},
                                                         {" Rhob.G/C3          : BULK DENSITY\n", ""},
                                                         {"   45.5     2.31", ""},
                                                         {"  -999.25   +2.35", ""},
                                                         {"   6e1      -999.250000", ""}}));
  EXPECT_EQ(depth_only.curve_names, std::vector<std::string>{"DEPT"});
  EXPECT_EQ(depth_only.columns[0]->size(), 3u);
}

// The input is a std::string because some cases contain zero bytes; the reason is only a part of
// the message.
struct RejectedCase {
  const char* label;
  std::string bytes;
  const char* reason;
};

TEST(LasReader, RejectsFilesThatAreNoReadableWellWithTheReason) {
  // The ~C heading stays, so this reaches the check for an empty curve list and not the one for a
  // missing section.
  const std::string no_curve_lines = edited(kGoodFile, {{" DEPT.M             : DEPTH\n", ""},
                                                        {" GR  .GAPI          : GAMMA RAY\n", ""},
                                                        {" Rhob.G/C3          : BULK DENSITY\n", ""}});
  const std::vector<RejectedCase> cases = {
      {"empty", "", "the file is empty"},
      {"blank", " \r\n\t\n", "the file is empty"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0~A\n", 15), "binary data"},
      {"UTF-16", [] {
         // A little-endian byte-order mark, then a zero byte after each ASCII character. The
         // message must name the encoding, although zero bytes also occur in the binary case.
         std::string utf16 = "\xFF\xFE";
         for (const char c : kGoodFile) utf16 += std::string{c, '\0'};
         return utf16;
       }(), "UTF-16 text"},
      {"plain text", "depth gr\n1 2\n", "no ~V section"},
      {"wrapped", edited(kGoodFile, {{"WRAP.   NO ", "WRAP.   YES"}}), "wrapped files (WRAP YES)"},
      {"odd wrap", edited(kGoodFile, {{"WRAP.   NO ", "WRAP.   MAYBE"}}), "WRAP 'MAYBE' is neither YES nor NO"},
      {"LAS 3", edited(kGoodFile, {{"VERS.   2.0", "VERS.   3.0"}}), "LAS 3 files are not read (VERS 3.0)"},
      {"no curve section", edited(kGoodFile, {{"~Curve information", "~Other information"}}),
       "no ~C section before the ~A section"},
      {"no curves", no_curve_lines, "the ~C section lists no curves"},
      {"no data section", kGoodFile.substr(0, kGoodFile.find("~A")), "no ~A section"},
      {"curve line without dot", edited(kGoodFile, {{"GR  .GAPI", "GR   GAPI"}}), "line 13 of the ~C section"},
      {"short row", edited(kGoodFile, {{"  -999.25   +2.35", "  -999.25"}}), "line 19 holds 2 values; the ~C section lists 3"},
      {"short row, CRLF", edited(kGoodFile, {{"\n", "\r\n"}, {"  -999.25   +2.35", "  -999.25"}}),
       "line 19 holds 2 values"},
      {"short last row", kGoodFile + "1000.75 1\n", "line 21 holds 2 values"},
      {"long row", edited(kGoodFile, {{"   6e1 ", "   6e1 7 "}}), "line 20 holds more than the 3 values"},
      {"non-number", edited(kGoodFile, {{"45.5", "4x5"}}), "line 18: '4x5' is not a number"},
      {"decimal comma", edited(kGoodFile, {{"2.31", "2,31"}}), "'2,31' is not a number"},
      {"out of range", edited(kGoodFile, {{"45.5", "1e999"}}), "'1e999' is not a number"},
      {"huge STRT", edited(kGoodFile, {{"STRT.M      1000.0", "STRT.M      1e300"}}), "absurd number of samples"},
      {"tiny STEP", edited(kGoodFile, {{"STEP.M        0.25", "STEP.M        1e-300"}}), "absurd number of samples"},
      {"STEP not a number", edited(kGoodFile, {{"STEP.M        0.25", "STEP.M        abc"}}), "STEP 'abc' is not a number"},
      {"NULL not a number", edited(kGoodFile, {{"-999.25 : NULL", "none : NULL"}}), "NULL 'none' is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parse_las(c.bytes);
      // Reached only if nothing was thrown. It records the failure and lets the loop go on to the
      // other cases.
      ADD_FAILURE() << "accepted";
    } catch (const LasError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

// A file whose column j holds j * 10 + row at its rows 0 and 1.
std::string file_with_curves(const std::vector<std::string>& mnemonics) {
  // There are no STRT, STOP, STEP or NULL entries, so the parser has to do without them.
  std::string text = "~Version\n VERS. 2.0 :\n WRAP. NO :\n~Well\n WELL. W :\n~Curve\n";
  for (const auto& mnemonic : mnemonics) text += " " + mnemonic + ".UNIT : description\n";
  text += "~A\n";
  for (int row = 0; row < 2; ++row) {
    // With three curves the second row is "1 11 21 "; the blank at its end must not count as a
    // fourth value.
    for (size_t j = 0; j < mnemonics.size(); ++j) text += std::to_string(j * 10 + row) + " ";
    text += "\n";
  }
  return text;
}

// A mnemonic that occurs more than once, in whatever letter case, gets a number in file order and
// keeps its own spelling. The first one is numbered as well, so names can be settled only after
// the whole curve list is known.
TEST(LasReader, RepeatedMnemonicsAreNumberedAndKeepEveryColumn) {
  struct Case {
    const char* label;
    std::vector<std::string> mnemonics, names;
  };
  const std::vector<Case> cases = {
      {"three of one", {"DEPT", "RHO", "RHO", "RHO"}, {"DEPT", "RHO:1", "RHO:2", "RHO:3"}},
      {"letter case", {"DEPT", "GR", "gr"}, {"DEPT", "GR:1", "gr:2"}},
      {"apart, others untouched", {"DEPT", "GR", "RHOB", "Gr", "NPHI"}, {"DEPT", "GR:1", "RHOB", "Gr:2", "NPHI"}},
      {"the depth repeated", {"DEPT", "GR", "DEPT"}, {"DEPT:1", "GR", "DEPT:2"}},
      {"no repeats", {"DEPT", "GR", "RHOB"}, {"DEPT", "GR", "RHOB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LasLog log = parse_las(file_with_curves(c.mnemonics));
    EXPECT_EQ(log.curve_names, c.names);
    ASSERT_EQ(log.columns.size(), c.names.size());
    for (size_t j = 0; j < log.columns.size(); ++j)
      EXPECT_EQ(*log.columns[j], (std::vector<double>{j * 10.0, j * 10.0 + 1})) << c.names[j];
  }
}

TEST(LasReader, FileNameStandsInForAMissingWellEntry) {
  TempDir dir;
  const auto file = dir / "16_1-6 A.las";
  write_file(file, edited(kGoodFile, {{" WELL.     31/2-7 A : WELL: as exported\n", ""}}));
  // Only the extension is dropped; the underscore and the blank stay as they are.
  EXPECT_EQ(read_las_file(file).well_name, "16_1-6 A");

  write_file(dir / "named.las", kGoodFile);
  EXPECT_EQ(read_las_file(dir / "named.las").well_name, "31/2-7 A");

  // A file that cannot be opened gives the same exception type as a malformed one, so callers need
  // a single handler.
  EXPECT_THROW(read_las_file(dir / "absent.las"), LasError);
}

}  // namespace
}  // namespace pybo
