/*
 * Compares the text produced by the number, string, list and JSON formatters with literals that
 * follow Python's repr and fixed-point notation. The tests share no state and may run in any
 * order.
 */
#include "quarlo_ui/pyformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using quarlo::format_fixed;
using quarlo::format_real;

TEST(FormatReal, MatchesShortestRoundTripNotation) {
  // A nonzero magnitude stays in plain notation from 0.0001 to below 1e16; outside that range an
  // exponent of at least two digits appears, as in 1e-05. Whole numbers keep their .0.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},          {0.1, "0.1"},         {-2.5, "-2.5"},
      {0.001, "0.001"},      {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},   {123456.0, "123456.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},       {2.5e20, "2.5e+20"},  {0.0, "0.0"},
      {-9999.0, "-9999.0"},  {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_real(value), text) << value;
}

TEST(FormatReal, NonFiniteValuesHaveNoSign) {
  EXPECT_EQ(format_real(std::nan("")), "nan");
  EXPECT_EQ(format_real(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::quiet_NaN(), 4), "nan");
  EXPECT_EQ(format_real(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::infinity(), 4), "inf");
}

TEST(FormatFixed, RoundsToTheDecimals) {
  EXPECT_EQ(format_fixed(0.123456, 4), "0.1235");
  EXPECT_EQ(format_fixed(3.0, 4), "3.0000");
  EXPECT_EQ(format_fixed(0.03124, 4), "0.0312");
}

TEST(QuoteText, EscapesLikeTheScriptingTools) {
  EXPECT_EQ(quarlo::quote_text("gr"), "'gr'");
  // An apostrophe alone switches the outer quotes to double ones; when both kinds occur, single
  // quotes stay and the apostrophe is escaped.
  EXPECT_EQ(quarlo::quote_text("it's"), "\"it's\"");
  EXPECT_EQ(quarlo::quote_text("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quarlo::quote_text("C:\\x\n"), "'C:\\\\x\\n'");
  EXPECT_EQ(quarlo::quote_text("井1"), "'井1'");
}

TEST(FormatLists, RenderBracketedItems) {
  EXPECT_EQ(quarlo::format_text_list({}), "[]");
  EXPECT_EQ(quarlo::format_text_list({"gr", "rhob"}), "['gr', 'rhob']");
  EXPECT_EQ(quarlo::format_real_list({1.0, 0.25}), "[1.0, 0.25]");
  // ordered_json keeps b before a, where plain nlohmann::json would sort the keys.
  const auto value = nlohmann::ordered_json::parse(R"({"b": [1, 0.5, "x"], "a": null, "t": true})");
  EXPECT_EQ(quarlo::format_value(value), "{'b': [1, 0.5, 'x'], 'a': None, 't': True}");
}

}  // namespace
