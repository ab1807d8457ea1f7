#pragma once
// Wells of a platform project as the training benchmarks read them through the data
// service: the curve names it knows, the split into training, validation and test wells,
// and the wells' curves as arrays for the data module.

#include "quarlo_ui/services/well_service.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"

#include <string>
#include <vector>

namespace quarlo::bench {

// The service's names for the requested curves, matched in any letter case;
// std::invalid_argument naming the curve and `where` for a curve that no well holds.
std::vector<std::string> service_curves(const WellService& service, const std::vector<std::string>& requested,
                                        const std::string& where);

struct Split {
  std::vector<std::string> training;
  std::string validation;
  std::string test;
};

// By name: the test well is `test` (the last when empty), the last of the others
// validates and the rest train. std::runtime_error for fewer than three wells,
// std::invalid_argument for an unknown test well.
Split split_wells(const WellService& service, const std::string& test = "");

// The wells as (samples, curves) float arrays, NaN where missing, in `names` order (all
// of the service's wells when empty); a well without any of the curves is left out.
WellArrays wells_of(const WellService& service, const std::vector<std::string>& curves,
                    const std::vector<std::string>& names = {});

}  // namespace quarlo::bench
