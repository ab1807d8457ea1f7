/*
 * Tests the statistics for filling gaps in curves against small results worked out by hand. They
 * cover the error scores, the straight line across a gap, the seeded choice of gaps and the
 * moments of the present values. A gap is given by its start and length and needs a present sample
 * on each side, a rule that both the line and the placement tests check.
 */
#include "bench/completion_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using quarlo::bench::Gap;
using quarlo::bench::linear_across;
using quarlo::bench::moments_of;
using quarlo::bench::place_gaps;
using quarlo::bench::scores_of;

namespace {

// Stands for a missing sample in the inputs below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// '+' for a usable sample, '.' for one that is not.
std::vector<bool> usable_from(const std::string& marks) {
  std::vector<bool> usable;
  for (const char mark : marks) usable.push_back(mark == '+');
  return usable;
}

TEST(CompletionScores, RmseMaeAndR2OfHandMadeErrors) {
  struct Case {
    std::vector<double> predicted;
    double rmse, mae, r2;
  };
  // The truth 1, 2, 3, 4 has a squared spread of 5 around its mean 2.5.
  const std::vector<Case> cases{
      {{1, 2, 3, 4}, 0.0, 0.0, 1.0},
      {{1, 2, 3, 6}, 1.0, 0.5, 1.0 - 4.0 / 5.0},
      {{0, 2, 3, 4}, 0.5, 0.25, 1.0 - 1.0 / 5.0},
      {{2.5, 2.5, 2.5, 2.5}, std::sqrt(5.0 / 4.0), 1.0, 0.0},
      {{4, 3, 2, 1}, std::sqrt(5.0), 2.0, 1.0 - 20.0 / 5.0},
  };
  for (const auto& c : cases) {
    // For 1, 2, 3, 6 the one error is 2: RMSE is the root of 4/4, MAE is 2/4, and R² is 1 - 4/5.
    const auto scores = scores_of({1, 2, 3, 4}, c.predicted);
    EXPECT_DOUBLE_EQ(scores.rmse, c.rmse) << c.predicted[0];
    EXPECT_DOUBLE_EQ(scores.mae, c.mae) << c.predicted[0];
    EXPECT_DOUBLE_EQ(scores.r2, c.r2) << c.predicted[0];
  }
}

// A constant truth has a squared spread of 0, which R² would divide by; the MAE still has a value.
TEST(CompletionScores, R2IsUndefinedForAConstantTruthAndMismatchedInputsAreRefused) {
  EXPECT_TRUE(std::isnan(scores_of({2, 2, 2}, {2, 2, 3}).r2));
  EXPECT_DOUBLE_EQ(scores_of({2, 2, 2}, {2, 2, 3}).mae, 1.0 / 3.0);
  EXPECT_THROW(scores_of({1, 2}, {1}), std::invalid_argument);
  EXPECT_THROW(scores_of({}, {}), std::invalid_argument);
}

TEST(CompletionLinear, RunsStraightFromTheSampleBeforeTheGapToTheOneAfter) {
  const std::vector<double> values{0, 10, kNaN, kNaN, kNaN, 30, 0};
  // The line rises from 10 at index 1 to 30 at index 5, so by 20/4 = 5 per sample.
  const std::vector<double> line = linear_across(values, {2, 3});
  ASSERT_EQ(line.size(), 3u);
  EXPECT_DOUBLE_EQ(line[0], 15.0);
  EXPECT_DOUBLE_EQ(line[1], 20.0);
  EXPECT_DOUBLE_EQ(line[2], 25.0);
  // A gap of one sample takes the middle; the gap's own values are never read.
  EXPECT_DOUBLE_EQ(linear_across({4, 100, 8}, {1, 1}).front(), 6.0);
}

TEST(CompletionLinear, RefusesAGapWithoutAPresentSampleOnEachSide) {
  const std::vector<double> values{1, 2, 3, kNaN, 5, 6};
  // {0, 2} has no sample before it and {5, 1} none after it. {1, 2} ends right before the missing
  // sample at index 3, and {4, 1} and {4, 2} start right after it.
  for (const Gap& gap : {Gap{0, 2}, Gap{4, 2}, Gap{5, 1}, Gap{1, 2}, Gap{4, 1}})
    EXPECT_THROW(linear_across(values, gap), std::invalid_argument) << gap.start << "+" << gap.length;
}

TEST(CompletionGaps, ASpanJustLongEnoughHoldsOneGapBetweenItsEnds) {
  // Samples 2 to 6 are usable: a gap of 3 fits only at 3, with 2 and 6 around it.
  EXPECT_EQ(place_gaps(usable_from("..+++++.."), 3, 5, 0, 1), (std::vector<Gap>{Gap{3, 3}}));
  // A gap of 3 needs 5 usable samples in a row, and here there are 4. Asking for 5 gaps is no
  // error; fewer come back.
  EXPECT_TRUE(place_gaps(usable_from("..++++..."), 3, 5, 0, 1).empty());
  EXPECT_TRUE(place_gaps(usable_from("+++++"), 5, 5, 0, 1).empty());
  EXPECT_TRUE(place_gaps({}, 3, 5, 0, 1).empty());
}

TEST(CompletionGaps, KeepsTheSpacingBetweenGapsAndTheirCount) {
  // Gaps of 2 fit only at 1 and at 6, with samples 3, 4 and 5 between them.
  // Several seeds, so that either gap is drawn first.
  const auto usable = usable_from("++++.++++");
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    // A spacing of 3 is met exactly, while 4 leaves room for one gap. The result is in order of
    // position, whichever gap was drawn first.
    EXPECT_EQ(place_gaps(usable, 2, 2, 3, seed), (std::vector<Gap>{{1, 2}, {6, 2}})) << seed;
    EXPECT_EQ(place_gaps(usable, 2, 2, 4, seed).size(), 1u) << seed;
    EXPECT_EQ(place_gaps(usable, 2, 1, 0, seed).size(), 1u) << seed;
  }
}

TEST(CompletionGaps, DrawsSeededGapsOnlyWhereTheWellIsUsableAndApart) {
  // Usable stretches of varying length between unusable samples.
  std::string marks;
  // The usable stretches are 5 to 27 samples long, so some are too short for a gap of 10 with its
  // two neighbours.
  for (int i = 0; i < 60; ++i) marks += std::string(5 + (i * 7) % 23, '+') + std::string(1 + i % 3, '.');
  const auto usable = usable_from(marks);
  for (const std::uint32_t seed : {1u, 2u, 3u, 2020u}) {
    const auto gaps = place_gaps(usable, 10, 12, 4, seed);
    EXPECT_EQ(gaps.size(), 12u) << seed;
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      EXPECT_EQ(gaps[k].length, 10u);
      // Runs from the sample before the gap to the one after it, as end() is one past the last gap
      // sample.
      for (std::size_t i = gaps[k].start - 1; i <= gaps[k].end(); ++i)
        EXPECT_TRUE(usable[i]) << seed << " " << i;
      if (k > 0) {
        EXPECT_GE(gaps[k].start, gaps[k - 1].end() + 4) << seed;
      }
    }
    // The same seed must give the same gaps again.
    EXPECT_EQ(place_gaps(usable, 10, 12, 4, seed), gaps);
  }
  EXPECT_NE(place_gaps(usable, 10, 12, 4, 1), place_gaps(usable, 10, 12, 4, 2));
  EXPECT_THROW(place_gaps(usable, 0, 1, 0, 1), std::invalid_argument);
}

TEST(CompletionMoments, MeanAndPopulationDeviationOfThePresentValues) {
  // The infinity is left out like the NaN. That leaves 1, 3 and 5, with mean 3 and squared
  // deviations 4 + 0 + 4 = 8, divided by 3 and not by 2.
  const auto moments = moments_of({1, kNaN, 3, std::numeric_limits<double>::infinity(), 5});
  EXPECT_DOUBLE_EQ(moments.mean, 3.0);
  EXPECT_DOUBLE_EQ(moments.std, std::sqrt(8.0 / 3.0));
  EXPECT_THROW(moments_of({kNaN, kNaN}), std::invalid_argument);
}

}  // namespace
