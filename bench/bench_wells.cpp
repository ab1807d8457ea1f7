/*
 * Prepares what a training run takes from a well service. service_curves turns requested spellings
 * into listed curve names, split_wells divides the wells by name, and wells_of loads wells and
 * curves as float tensors. The names the first two return serve as arguments for the third, and
 * the passed-in service is all they share.
 */
#include "bench/bench_wells.h"

#include "bench/bench_cli.h"

#include <torch/torch.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quarlo::bench {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // signed char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::vector<std::string> service_curves(const WellService& service, const std::vector<std::string>& requested,
                                        const std::string& where) {
  const std::vector<std::string> listed = service.list_curves();
  std::vector<std::string> names;
  for (const auto& curve : requested) {
    // Only the request is lowered here, so the match relies on listed names being in lower case
    // already.
    const auto found = std::find(listed.begin(), listed.end(), lower(curve));
    if (found == listed.end())
      throw std::invalid_argument("no well of " + where + " holds the curve \"" + curve + "\"");
    names.push_back(*found);
  }
  return names;
}

Split split_wells(const WellService& service, const std::string& test) {
  std::vector<std::string> names = service.list_wells();
  std::sort(names.begin(), names.end());
  if (names.size() < 3)
    throw std::runtime_error("the wells folder yields " + std::to_string(names.size()) +
                             " wells; training, validation and test need three");
  Split split;
  split.test = test.empty() ? names.back() : lower(test);
  const auto held = std::find(names.begin(), names.end(), split.test);
  if (held == names.end())
    throw std::invalid_argument("no well is named \"" + test + "\"; the wells are " + joined(names));
  names.erase(held);
  // With wells a, b, c and d and no test name, d tests, c validates, a and b train. With b as the
  // test well, d validates.
  split.validation = names.back();
  names.pop_back();
  split.training = names;
  return split;
}

WellArrays wells_of(const WellService& service, const std::vector<std::string>& curves,
                    const std::vector<std::string>& names) {
  WellArrays wells;
  for (const auto& name : names.empty() ? service.list_wells() : names) {
    try {
      const CurveMatrix matrix = service.get_curves_data(name, curves, -9999.0).curves;
      torch::Tensor values =
          torch::empty({static_cast<std::int64_t>(matrix.rows), static_cast<std::int64_t>(matrix.cols)});
      std::copy(matrix.values.begin(), matrix.values.end(), values.data_ptr<float>());
      // The matrix has a row per curve. t() only swaps the strides, so contiguous() copies the
      // values into sample-by-sample order.
      wells.push_back({name, values.t().contiguous()});
    } catch (const std::invalid_argument&) {
      // A well without any of the curves has nothing to train on.
    }
  }
  return wells;
}

}  // namespace quarlo::bench
