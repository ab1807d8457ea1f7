// The curve record: null samples become gaps, lengths are checked, and the caller's
// samples are kept as given and shared rather than copied.
#include "quarlo_ui/widgets/curve_plotter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarlo {
namespace {

// Builds curve records from depths, values, a colour and an optional null value, then compares the
// raw samples with the processed ones. Processing yields doubles in which samples equal to the
// null value are NaN, and it makes a new vector only where the samples have to change. Tests of
// sharing therefore compare addresses, while tests of content use same_samples, because NaN never
// equals itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element-wise equality in which NaN equals NaN.
::testing::AssertionResult same_samples(const std::vector<double>& actual,
                                        const std::vector<double>& expected) {
  // Sizes are compared first, so the loop never reads past the shorter vector, and it stops at the
  // first difference. An unexpected NaN in the actual data fails the plain comparison.
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i)
    same = std::isnan(expected[i]) ? std::isnan(actual[i]) : actual[i] == expected[i];
  if (same) return ::testing::AssertionSuccess();
  auto render = [](const std::vector<double>& v) {
    std::string text;
    for (double x : v) text += std::to_string(x) + " ";
    return text;
  };
  return ::testing::AssertionFailure()
         << "got [" << render(actual) << "] expected [" << render(expected) << "]";
}

// One row of the null value table. The vectors need three samples each, because the test pairs
// them with three fixed depths.
struct NullCase {
  const char* label;
  std::vector<double> values;
  std::optional<double> null_value;
  std::vector<double> processed;
};

TEST(CurveDataPG, NullSamplesBecomeGapsAndRawValuesStay) {
  // An optional holding 0.0 is not the same as an empty one: with it {0, 3, 0} becomes NaN, 3,
  // NaN. A NaN null value equals no sample, so it masks nothing.
  const std::vector<NullCase> cases = {
      {"sentinel", {5, -9999.0, 7}, -9999.0, {5, kNaN, 7}},
      {"no sentinel", {5, -9999.0, 7}, std::nullopt, {5, -9999.0, 7}},
      {"zero is a sentinel too", {0, 3, 0}, 0.0, {kNaN, 3, kNaN}},
      {"NaN sentinel matches nothing", {1, kNaN, 2}, kNaN, {1, kNaN, 2}},
      {"NaN input stays NaN", {kNaN, 4, -9999.0}, -9999.0, {kNaN, 4, kNaN}},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.label);
    const CurveDataPG record(QStringLiteral("GR"), {1000, 1001, 1002}, c.values, RgbColor{0, 114, 189},
                             c.null_value);
    EXPECT_TRUE(same_samples(record.processed_value(), c.processed));
    EXPECT_TRUE(same_samples(record.processed_depth(), {1000, 1001, 1002}));
    // The raw samples must still contain -9999 after masking.
    EXPECT_TRUE(same_samples(*record.value_data().get_if<double>(), c.values));
  }
}

TEST(CurveDataPG, DifferentSampleCountsFailWithBothCounts) {
  // Written as try and catch because the message, with depths before values, is checked too.
  try {
    CurveDataPG(QStringLiteral("GR"), {1, 2, 3}, {1, 2}, QStringLiteral("#1f77b4"));
    FAIL() << "a record with 3 depths and 2 values was made";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "深度数据和数值数据长度不匹配: 3 vs 2");
  }
  // Two empty sample sets have equal counts, 0 and 0, so an empty curve is valid.
  EXPECT_NO_THROW(CurveDataPG(QStringLiteral("EMPTY"), SampleData(), SampleData(), RgbColor{1, 2, 3}));
}

TEST(CurveDataPG, SharesDoublesAndKeepsOtherTypesAsGiven) {
  auto depth = std::make_shared<const std::vector<double>>(std::vector<double>{10, 11, 12});
  auto values = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3});
  const CurveDataPG plain(QStringLiteral("A"), depth, values, RgbColor{0, 0, 0});
  // Equal addresses prove that samples which are already doubles are not copied when no null value
  // is given.
  EXPECT_EQ(&plain.processed_depth(), depth.get());
  EXPECT_EQ(&plain.processed_value(), values.get());
  EXPECT_EQ(plain.null_value(), std::nullopt);
  EXPECT_EQ(plain.line_width(), 1.5);

  // The null value 2.0 matches a sample, so the values need a vector of their own. The depths are
  // never masked and stay shared.
  const CurveDataPG masked(QStringLiteral("A"), depth, values, RgbColor{0, 0, 0}, 2.0);
  EXPECT_EQ(&masked.processed_depth(), depth.get());
  EXPECT_NE(&masked.processed_value(), values.get());
  EXPECT_TRUE(same_samples(*values, {1, 2, 3}));

  const CurveDataPG codes(QStringLiteral("LITH"), std::vector<float>{1.5f, 2.5f}, std::vector<int>{3, 4},
                          QStringLiteral("#2ca02c"));
  ASSERT_NE(codes.value_data().get_if<int>(), nullptr);
  EXPECT_EQ(*codes.value_data().get_if<int>(), (std::vector<int>{3, 4}));
  ASSERT_NE(codes.depth_data().get_if<float>(), nullptr);
  // Both numbers are exact in float and in double, so the converted samples can be compared
  // without a tolerance.
  EXPECT_TRUE(same_samples(codes.processed_depth(), {1.5, 2.5}));
  EXPECT_TRUE(same_samples(codes.processed_value(), {3, 4}));
}

TEST(CurveDataPG, CopyWithChangesIsCheckedAndProcessedAgain) {
  const CurveDataPG measured(QStringLiteral("GR"), {1, 2, 3}, {4, 5, 6}, RgbColor{0, 0, 0}, -9999.0);
  // Derives a record by passing on parts of another one. Handing over depth_data() shares the
  // depths, while the new values are masked afresh with the same null value.
  const CurveDataPG overlay(measured.name() + QStringLiteral("_pred"), measured.depth_data(), {7, -9999.0, 9},
                            RgbColor{214, 39, 40}, measured.null_value(), 2.0);
  EXPECT_TRUE(same_samples(overlay.processed_value(), {7, kNaN, 9}));
  EXPECT_EQ(&overlay.processed_depth(), &measured.processed_depth());

  EXPECT_THROW(
      CurveDataPG(measured.name(), measured.depth_data(), {1, 2}, measured.color(), measured.null_value()),
      std::invalid_argument);
  // A failed derivation must leave the source record untouched.
  EXPECT_TRUE(same_samples(measured.processed_value(), {4, 5, 6}));
}

}  // namespace
}  // namespace quarlo
