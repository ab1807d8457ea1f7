/*
 * Pins the layout of Table and the number format of fixed by comparing exact strings.
 */
#include "bench/bench_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using quarlo::bench::fixed;
using quarlo::bench::Table;

TEST(BenchTable, AlignsNumbersRightAndTextLeftByCharactersOnScreen) {
  Table table({"curve", "gap", "R²"});
  // The ² takes two bytes but one place on screen. An empty cell keeps its column, and a short row
  // ends without trailing blanks.
  table.add({"gr", "20", "0.9"}).add({"rhob", "100", "-12.25"}).add({"nphi", "", "nan"}).add({"dtc"});
  EXPECT_EQ(table.text(),
            "  curve  gap      R²\n"
            "  gr      20     0.9\n"
            "  rhob   100  -12.25\n"
            "  nphi           nan\n"
            "  dtc\n");
  EXPECT_THROW(table.add({"a", "b", "c", "d"}), std::logic_error);
}

TEST(BenchTable, FixedWritesTheDigitsAskedForAndNanPlainly) {
  EXPECT_EQ(fixed(2.0 / 3.0), "0.7");
  EXPECT_EQ(fixed(2.0 / 3.0, 4), "0.6667");
  EXPECT_EQ(fixed(-1.5, 0), "-2");
  EXPECT_EQ(fixed(-std::nan("")), "nan");
}
