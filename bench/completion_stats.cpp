/*
 * Hides gaps in a well, fills them with a straight line and scores the result. place_gaps lists
 * the possible starts, shuffles them by seed and keeps those far enough from the ones already
 * kept. linear_across relies on the present neighbours that this choice guarantees, provided the
 * values are finite wherever the mask holds. The functions keep no state between calls, and bad
 * input ends in std::invalid_argument.
 */
#include "bench/completion_stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace quarlo::bench {

namespace {

// Starts whose gap and both neighbours lie in one usable stretch.
std::vector<std::size_t> usable_starts(const std::vector<bool>& usable, std::size_t length) {
  // With length 2, samples 0 to 3 usable give a run of 4 at i = 3, hence start 1: the gap is
  // samples 1 and 2, its neighbours 0 and 3.
  std::vector<std::size_t> starts;
  std::size_t run = 0;  // usable samples ending at i
  for (std::size_t i = 0; i < usable.size(); ++i) {
    run = usable[i] ? run + 1 : 0;
    // Sample i is the one after a gap that starts at i - length.
    if (run >= length + 2) starts.push_back(i - length);
  }
  return starts;
}

bool keeps_apart(const std::set<std::size_t>& chosen, std::size_t start, std::size_t length,
                 std::size_t spacing) {
  // Starts must differ by at least length + spacing. With length 10 and spacing 5, a gap at 100
  // ends at 109, so 114 is refused and 115 accepted.
  const std::size_t reach = length + spacing;
  // The set is sorted, so checking the nearest start on each side is enough. Both subtractions run
  // from larger to smaller and cannot wrap.
  const auto after = chosen.lower_bound(start);
  if (after != chosen.end() && *after - start < reach) return false;
  return after == chosen.begin() || start - *std::prev(after) >= reach;
}

}  // namespace

std::vector<Gap> place_gaps(const std::vector<bool>& usable, std::size_t length, std::size_t count,
                            std::size_t spacing, std::uint32_t seed) {
  if (length == 0) throw std::invalid_argument("a gap needs at least one sample");
  std::vector<std::size_t> candidates = usable_starts(usable, length);
  std::mt19937 random(seed);
  // std::shuffle's use of the generator is left to the library, so a seed repeats its gaps only
  // with the same standard library.
  std::shuffle(candidates.begin(), candidates.end(), random);
  std::set<std::size_t> chosen;
  for (const std::size_t start : candidates) {
    if (chosen.size() == count) break;
    if (keeps_apart(chosen, start, length, spacing)) chosen.insert(start);
  }
  std::vector<Gap> gaps;
  // Iterating the set restores depth order after the random picking.
  for (const std::size_t start : chosen) gaps.push_back({start, length});
  return gaps;
}

std::vector<double> linear_across(const std::vector<double>& values, const Gap& gap) {
  if (gap.start == 0 || gap.end() >= values.size())
    throw std::invalid_argument("the gap of samples " + std::to_string(gap.start) + " to " +
                                std::to_string(gap.end()) + " has no sample on both sides among " +
                                std::to_string(values.size()));
  const double before = values[gap.start - 1];
  const double after = values[gap.end()];
  if (!std::isfinite(before) || !std::isfinite(after))
    throw std::invalid_argument("the samples around the gap at " + std::to_string(gap.start) +
                                " are not both present");
  std::vector<double> line(gap.length);
  // A gap of 4 samples has 5 steps between its neighbours: from 10 to 20 it is filled with 12, 14,
  // 16 and 18.
  const double steps = static_cast<double>(gap.length + 1);
  for (std::size_t i = 0; i < gap.length; ++i)
    line[i] = before + (after - before) * static_cast<double>(i + 1) / steps;
  return line;
}

Scores scores_of(const std::vector<double>& truth, const std::vector<double>& predicted) {
  if (truth.empty() || truth.size() != predicted.size())
    throw std::invalid_argument("scores need as many predictions as true values, at least one; got " +
                                std::to_string(predicted.size()) + " for " + std::to_string(truth.size()));
  const double n = static_cast<double>(truth.size());
  double mean = 0.0;
  for (const double t : truth) mean += t / n;
  double squared = 0.0, absolute = 0.0, spread = 0.0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const double error = predicted[i] - truth[i];
    squared += error * error;
    absolute += std::abs(error);
    spread += (truth[i] - mean) * (truth[i] - mean);
  }
  // Truth {1, 2, 3} against {1, 2, 4} has squared error 1 and spread 2, so r2 is 0.5. Predictions
  // worse than the constant mean make it negative, and a NaN in either input reaches the scores it
  // touches.
  return {std::sqrt(squared / n), absolute / n, spread > 0.0 ? 1.0 - squared / spread : std::nan("")};
}

Moments moments_of(const std::vector<double>& values) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const double v : values)
    if (std::isfinite(v)) sum += v, ++count;
  if (count == 0) throw std::invalid_argument("no finite value to take the mean of");
  const double mean = sum / static_cast<double>(count);
  double spread = 0.0;
  for (const double v : values)
    if (std::isfinite(v)) spread += (v - mean) * (v - mean);
  // Dividing by the count of finite values gives {2, NaN, 4} mean 3 and deviation 1; a single
  // value has deviation 0.
  return {mean, std::sqrt(spread / static_cast<double>(count))};
}

}  // namespace quarlo::bench
