#pragma once
// What the completion benchmark measures: where it hides gaps in a well, the linear
// interpolation that a gap is compared with, and the scores of a filled gap.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarlo::bench {

// Samples start to start + length - 1 of a well.
struct Gap {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t end() const { return start + length; }
  bool operator==(const Gap& other) const { return start == other.start && length == other.length; }
};

// Up to `count` gaps of `length` samples in depth order, drawn with `seed` among the
// places where `usable` holds at every sample of the gap and at the sample on each side,
// so that the interpolation across every gap has both ends. Between two gaps lie at
// least `spacing` samples. Fewer when no more fit; none when none fits.
std::vector<Gap> place_gaps(const std::vector<bool>& usable, std::size_t length, std::size_t count,
                            std::size_t spacing, std::uint32_t seed);

// The gap's samples on the straight line from the sample before the gap to the one
// after it. std::invalid_argument when either lies outside `values` or is not finite.
std::vector<double> linear_across(const std::vector<double>& values, const Gap& gap);

struct Scores {
  double rmse = 0.0;
  double mae = 0.0;
  // 1 - (sum of squared errors) / (sum of squared deviations of the truth from its
  // mean); NaN when the truth does not vary.
  double r2 = 0.0;
};

// Sample-by-sample scores of `predicted` against `truth`. std::invalid_argument when the
// two differ in length or are empty.
Scores scores_of(const std::vector<double>& truth, const std::vector<double>& predicted);

struct Moments {
  double mean = 0.0;
  // The population standard deviation.
  double std = 0.0;
};

// Mean and standard deviation of the finite values; std::invalid_argument when there
// are none.
Moments moments_of(const std::vector<double>& values);

}  // namespace quarlo::bench
