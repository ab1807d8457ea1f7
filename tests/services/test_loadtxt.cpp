/*
 * Checks how loadtxt turns a text file into lower-cased column keys and rows of strings, and how
 * it refuses input it cannot read. The fixture writes the given bytes to a file in a temporary
 * folder and reads them back with options that skip one title line unless a test passes others.
 * Fields stay text throughout, so the expectations compare strings, not numbers.
 */
#include "quarlo_ui/services/well_service.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QStringEncoder>

#include <stdexcept>

namespace {

using quarlo::LoadtxtOptions;
using quarlo::loadtxt;
using quarlo::TextTable;
using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

class LoadtxtTest : public ::testing::Test {
protected:
  // Calls that keep the default name write to the same path, so a test that needs two files at
  // once must name them.
  std::filesystem::path file(const std::string& bytes, const std::string& name = "well.txt") {
    quarlo::testing::write_file(folder / name, bytes);
    return folder / name;
  }
  TextTable read(const std::string& bytes, LoadtxtOptions options = with_title()) {
    return loadtxt(file(bytes), options);
  }
  static LoadtxtOptions with_title() {
    LoadtxtOptions options;
    options.skiprows = 1;
    return options;
  }
  static LoadtxtOptions with_delimiter(const std::string& delimiter) {
    LoadtxtOptions options = with_title();
    options.delimiter = delimiter;
    return options;
  }

  quarlo::testing::TempDir folder;
};

TEST_F(LoadtxtTest, ReadsKeysAndRowsWhateverTheLineEnds) {
  // The last row has no line end, so the end of the file must close a row too; a lone carriage
  // return also separates lines.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    const auto table = read("测井 title" + end + "DEPTH GR AC" + end + "1000 45.5 80" + end + "1000.125 46 81");
    EXPECT_THAT(table.keysCol, ElementsAre("depth", "gr", "ac"));
    EXPECT_EQ(table.dataRows, Rows({{"1000", "45.5", "80"}, {"1000.125", "46", "81"}}));
  }
}

TEST_F(LoadtxtTest, SkipsCommentsAndRowsOfAnotherLength) {
  // The header has three keys. "#indented 1 2" also has three fields, so it is dropped as a
  // comment and not for its length, while "1 #2 3" stays because its # is not the first visible
  // character. "1 2" and "1 2 3 4" go for their length, and the last line shows that tabs and the
  // ideographic space U+3000 separate fields.
  const auto table = read(
      "title\nDEPTH GR AC\n#\n# a note\n   #indented 1 2\n1 #2 3\n1 2\n1 2 3 4\n\t1\t2\u3000 3 \n");
  EXPECT_EQ(table.dataRows, Rows({{"1", "#2", "3"}, {"1", "2", "3"}}));
}

// Rows after a blank line are lost even when well formed: "3 4" is never read, and a blank line
// right after the header leaves no rows at all.
TEST_F(LoadtxtTest, TheFirstLineWithoutFieldsEndsTheTable) {
  const std::pair<std::string, Rows> cases[] = {
      {"title\nDEPTH GR\n1 2\n\n3 4\n", {{"1", "2"}}},
      {"title\nDEPTH GR\n1 2\n \t \n3 4\n", {{"1", "2"}}},
      {"title\nDEPTH GR\n\n1 2\n", {}},
  };
  for (const auto& [bytes, rows] : cases) EXPECT_EQ(read(bytes).dataRows, rows) << bytes;
}

TEST_F(LoadtxtTest, ADelimiterKeepsEmptyFieldsAndLeavesNoLineEndInTheLastField) {
  for (const std::string end : {"\n", "\r\n"}) {
    // The empty line in the middle is one empty field against three keys, so it is dropped for its
    // length and, unlike in whitespace mode, does not end the table.
    const auto table = read("title" + end + "DEPTH\tGR\tAC" + end + "1\t\t3" + end + end + "4\t5\t6" + end,
                            with_delimiter("\t"));
    EXPECT_THAT(table.keysCol, ElementsAre("depth", "gr", "ac"));
    EXPECT_EQ(table.dataRows, Rows({{"1", "", "3"}, {"4", "5", "6"}}));
  }
  // With a single column the empty line has exactly the expected one field, so it is kept as a
  // row.
  EXPECT_EQ(read("title\nDEPTH\n1\n\n2\n", with_delimiter("\t")).dataRows, Rows({{"1"}, {""}, {"2"}}));
}

TEST_F(LoadtxtTest, DropsRowsHoldingTheInvalidValueMarker) {
  LoadtxtOptions options = with_title();
  // The marker is compared as text: "-9999" drops its row, while "-9999.0" is another string and
  // stays.
  options.skipInvVal = "-9999";
  const auto table = read("title\nDEPTH GR\n1 -9999\n2 -9999.0\n", options);
  EXPECT_EQ(table.dataRows, Rows({{"2", "-9999.0"}}));
}

TEST_F(LoadtxtTest, SelectsColumnsByPositionAndName) {
  using Selection = std::vector<quarlo::ColumnSelector>;
  struct Case {
    Selection usecols;
    std::vector<std::string> keys;
    Rows rows;
  };
  // Positions count from 0, the result follows the order of the request, and a column asked for
  // twice is given twice.
  const Case cases[] = {
      {{2L, 0L}, {"ac", "depth"}, {{"30", "10"}}},
      {{std::string("gr")}, {"gr"}, {{"20"}}},
      {{0L, std::string("depth")}, {"depth", "depth"}, {{"10", "10"}}},
  };
  for (const auto& [usecols, keys, rows] : cases) {
    LoadtxtOptions options = with_title();
    options.usecols = usecols;
    const auto table = read("title\nDEPTH GR AC\n10 20 30\n", options);
    EXPECT_EQ(table.keysCol, keys);
    EXPECT_EQ(table.dataRows, rows);
  }

  // With a selection, a short row is not dropped: position 2 does not exist in "10 20", so the
  // read throws.
  LoadtxtOptions options = with_title();
  options.usecols = Selection{2L};
  EXPECT_THROW(read("title\nDEPTH GR AC\n10 20 30\n10 20\n", options), std::out_of_range);
}

TEST_F(LoadtxtTest, RefusedHeadersAndSelectionsNameTheFileAndTheColumns) {
  using Selection = std::vector<quarlo::ColumnSelector>;
  struct Case {
    std::string bytes;
    std::optional<Selection> usecols;
    std::string columns;
  };
  // A name must match exactly one lower-cased key: "GR" matches none and "gr" in the second header
  // matches two. A whitespace-separated file without a header line is refused even when no columns
  // are selected, which the message shows as None.
  const Case cases[] = {
      {"title\nDEPTH GR AC\n1 2 3\n", Selection{std::string("GR")}, "['GR'] does not match the columns:['depth', 'gr', 'ac']"},
      {"title\nDEPTH GR GR\n1 2 3\n", Selection{std::string("gr")}, "['gr'] does not match the columns:['depth', 'gr', 'gr']"},
      {"", std::nullopt, "None does not match the columns:[]"},
      {"title\n", std::nullopt, "None does not match the columns:[]"},
  };
  for (const auto& [bytes, usecols, columns] : cases) {
    LoadtxtOptions options = with_title();
    options.usecols = usecols;
    const auto path = file(bytes);
    try {
      loadtxt(path, options);
      ADD_FAILURE() << bytes;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), path.string() + "\nInput columns:" + columns + " in header file");
    }
  }
  // With a delimiter a missing header is one empty key.
  const auto table = read("title\n", with_delimiter(","));
  EXPECT_THAT(table.keysCol, ElementsAre(""));
  EXPECT_TRUE(table.dataRows.empty());

  LoadtxtOptions negative;
  negative.skiprows = -1;
  EXPECT_THROW(read("DEPTH\n1\n", negative), std::invalid_argument);
  EXPECT_THROW(loadtxt(folder / "absent.txt"), quarlo::EnvironmentError);
}

TEST_F(LoadtxtTest, DecodesTheDetectedEncodingStrictly) {
  const std::string chinese = "测井数据 井名 深度 声波 密度 自然伽马 中子孔隙度\n深度 GR 声波\n1000.0 45.2 80.1\n1000.125 47.0 81.3\n";
  QStringEncoder to_gb18030("GB18030");
  const QByteArray gb18030 = to_gb18030(QString::fromStdString(chinese));
  const auto gb_file = file(gb18030.toStdString(), "gb.txt");
  EXPECT_EQ(quarlo::detect_encoding(gb_file), "GB18030");
  const auto gb_table = loadtxt(gb_file, with_title());
  EXPECT_THAT(gb_table.keysCol, ElementsAre("深度", "gr", "声波"));
  EXPECT_EQ(gb_table.dataRows.size(), 2u);

  // The literal is split because D and E are hex digits and would otherwise be read as part of the
  // last escape. The byte order mark must not end up in the first key.
  const auto bom_table = read("\xef\xbb\xbf" "DEPTH GR\n1 2\n", LoadtxtOptions{});
  EXPECT_THAT(bom_table.keysCol, ElementsAre("depth", "gr"));

  EXPECT_EQ(quarlo::detect_encoding(file("", "empty.txt")), std::nullopt);

  // The detection sees only the first 20000 bytes; bad bytes after them still fail the read,
  // and so does a character cut off at the end of the file.
  const std::string utf8_head = "标题\nDEPTH GR\n" + std::string(20000, '#') + "\n";
  // The byte ff cannot occur in UTF-8, and e4 b8 are the first two bytes of a three-byte
  // character.
  for (const std::string tail : {"1 \xff\n", "1 2\xe4\xb8"}) {
    try {
      read(utf8_head + tail);
      ADD_FAILURE() << "undecodable bytes were read";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("do not decode as UTF-8"));
    }
  }
}

}  // namespace
