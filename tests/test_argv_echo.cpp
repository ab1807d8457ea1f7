/*
 * Checks the argv_echo code at two levels: its text functions called directly, and the built
 * program run as a child process that logs to a path given in QUARLO_ARGV_ECHO_LOG. The process
 * cases read the log back as raw bytes, split it into lines and compare them with exact text,
 * leaving only the time open. Exit codes and standard error show how a run ended.
 */
#include "argv_echo/echo_log.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Binary mode keeps the byte order mark and the line ends as they were written. A file that cannot
// be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ArgvEchoNotation, QuotesAndEscapesLikeTheScriptingTools) {
  struct Case {
    std::u32string text;
    std::string written;
  };
  // Single quotes are the default. Text with an apostrophe but no double quote goes into double
  // quotes; text with both stays in single quotes with the apostrophe escaped.
  const std::vector<Case> cases = {
      {U"DB1", "'DB1'"},
      {U"", "''"},
      {U"D:\\a\\b", "'D:\\\\a\\\\b'"},
      {U"it's", "\"it's\""},
      {U"say \"it's\"", "'say \"it\\'s\"'"},
      {U"\"q\"", "'\"q\"'"},
      {U"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {U"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {U"测井 井1", "'测井 井1'"},
      // Controls and separators beyond ASCII, and codes outside the basic plane.
      {U"\u0085\u00a0\u2028\U000e0001", "'\\x85\\xa0\\u2028\\U000e0001'"},
      {U"\U0001F600", "'\xF0\x9F\x98\x80'"},
      {U"\xdcff", "'\\udcff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(argv_echo::quoted_text(c.text), c.written) << c.written;
  EXPECT_EQ(argv_echo::list_notation({}), "[]");
  EXPECT_EQ(argv_echo::list_notation({U"a", U"b'"}), "['a', \"b'\"]");
}

TEST(ArgvEchoNotation, BytesThatAreNoUtf8StandForTheirOwnEscapeCodes) {
  // A byte that does not decode becomes 0xDC00 plus its value: ff gives U+DCFF, and the cut-off
  // sequence e4 b8 gives U+DCE4 and U+DCB8. The expected literal is split before the "a" because
  // the hex escape would otherwise take it as one more digit.
  EXPECT_EQ(argv_echo::argument_text("井\xff"s + "a\xe4\xb8"), U"井\xdcff" U"a\xdce4\xdcb8");
  // Overlong forms and encoded surrogates are not UTF-8 either.
  EXPECT_EQ(argv_echo::argument_text("\xc0\xaf\xed\xa0\x80"s), U"\xdcc0\xdcaf\xdced\xdca0\xdc80");
}

class ArgvEchoProgram : public ::testing::Test {
public:
  struct Run {
    int exit_code;
    std::string error;
  };

  Run run(const QStringList& arguments, const std::filesystem::path& log_file) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUARLO_ARGV_ECHO_LOG", QString::fromStdString(log_file.string()));
    process.setProcessEnvironment(environment);
    process.start(program(), arguments);
    // Also false when the program could not be started. EXPECT rather than ASSERT, because a
    // function that returns a value cannot use ASSERT.
    EXPECT_TRUE(process.waitForFinished(30000)) << process.errorString().toStdString();
    return {process.exitCode(), process.readAllStandardError().toStdString()};
  }

  static QString program() { return QCoreApplication::applicationDirPath() + "/test"; }

  // The first line as it must read, the time left as a pattern.
  static QRegularExpression first_line(const QString& rendered_arguments) {
    // Escaping makes the brackets and backslashes of the rendered list match literally.
    return QRegularExpression("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] argv=" +
                              QRegularExpression::escape(rendered_arguments) + "\n$");
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // The newline stays on the line, so comparisons check it too.
      lines.push_back(text.substr(start, end - start + 1));
      start = end + 1;
    }
    return lines;
  }

  // Fresh for each case, as GoogleTest builds a new fixture object every time.
  quarlo::testing::TempDir dir;
};

TEST_F(ArgvEchoProgram, AppendsTheCommandLineAndTheTokensBehindOneByteOrderMark) {
  const auto log_file = dir / "nested" / "logs" / "argv_echo.log";
  // The s suffix keeps the zero bytes; a plain literal would end at the first one. The folders
  // nested/logs are left for the program to create.
  quarlo::testing::write_file(dir / "launch.dat", "DB1\0\0PRJ\0\0"s);
  quarlo::testing::write_file(dir / "empty.dat", "");
  const QString launch = QString::fromStdString((dir / "launch.dat").string());
  const QString empty = QString::fromStdString((dir / "empty.dat").string());

  ASSERT_EQ(run({launch, "D:\\a\\b", "井'1"}, log_file).exit_code, 0);
  // The second run must append: two lines per run make four, and a second byte order mark would
  // break the pattern anchored at the start of lines[2].
  ASSERT_EQ(run({empty}, log_file).exit_code, 0);

  const std::string log = read_bytes(log_file);
  ASSERT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
  const auto lines = lines_of(log.substr(3));
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_TRUE(first_line("['" + program() + "', '" + launch + "', 'D:\\\\a\\\\b', \"井'1\"]")
                  .match(QString::fromStdString(lines[0]))
                  .hasMatch())
      << lines[0];
  EXPECT_EQ(lines[1], "hex_text=['DB1', 'PRJ']\n");
  EXPECT_TRUE(first_line("['" + program() + "', '" + empty + "']").match(QString::fromStdString(lines[2])).hasMatch())
      << lines[2];
  EXPECT_EQ(lines[3], "hex_text=[]\n");
}

TEST_F(ArgvEchoProgram, FailsWithTheFirstLineOnlyWithoutAReadableLaunchFile) {
  const auto log_file = dir / "argv_echo.log";
  const QString missing = QString::fromStdString((dir / "missing.dat").string());
  for (const QStringList& arguments : {QStringList{}, QStringList{missing}}) {
    // Clears the previous round's log so that the single line counted below comes from this run.
    std::filesystem::remove(log_file);
    const Run result = run(arguments, log_file);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.error.empty());
    // substr throws when the log holds fewer than three bytes, so an absent log fails the case as
    // well.
    const auto lines = lines_of(read_bytes(log_file).substr(3));
    ASSERT_EQ(lines.size(), 1u) << arguments.join(' ').toStdString();
    EXPECT_NE(lines[0].find("] argv=['"), std::string::npos) << lines[0];
  }
}

TEST_F(ArgvEchoProgram, WritesNothingWhenTheLogFolderCannotBeMade) {
  // A plain file takes the place of the log's parent folder, so that folder cannot be created.
  quarlo::testing::write_file(dir / "blocker", "a file where the folder should be");
  quarlo::testing::write_file(dir / "launch.dat", "DB1\0\0PRJ"s);
  const Run result = run({QString::fromStdString((dir / "launch.dat").string())}, dir / "blocker" / "argv_echo.log");
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.error.find("blocker"), std::string::npos) << result.error;
  EXPECT_EQ(read_bytes(dir / "blocker"), "a file where the folder should be");
}

}  // namespace
