#include "trainer/lr_scheduler.h"

#include <torch/optim/optimizer.h>

#include <cmath>
#include <stdexcept>

namespace trainer {

LRScheduler::~LRScheduler() = default;

CosineAnnealingLR::CosineAnnealingLR(std::shared_ptr<torch::optim::Optimizer> optimizer, std::int64_t T_max,
                                     double eta_min)
    : optimizer_(std::move(optimizer)), T_max_(T_max), eta_min_(eta_min) {
  if (!optimizer_) throw std::invalid_argument("CosineAnnealingLR needs an optimiser");
  if (T_max_ < 1) throw std::invalid_argument("CosineAnnealingLR needs T_max of at least 1, got " + std::to_string(T_max_));
  for (const auto& group : optimizer_->param_groups()) base_lrs_.push_back(group.options().get_lr());
  apply();
}

double CosineAnnealingLR::rate(double base_lr, std::int64_t epoch) const {
  const double pi = std::acos(-1.0);
  return eta_min_ + (base_lr - eta_min_) * (1.0 + std::cos(pi * static_cast<double>(epoch) / static_cast<double>(T_max_))) / 2.0;
}

void CosineAnnealingLR::apply() {
  auto& groups = optimizer_->param_groups();
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i].options().set_lr(rate(base_lrs_[i], last_epoch_));
}

void CosineAnnealingLR::step() {
  ++last_epoch_;
  apply();
}

nlohmann::ordered_json CosineAnnealingLR::state_dict() const {
  return {{"T_max", T_max_}, {"eta_min", eta_min_}, {"base_lrs", base_lrs_}, {"last_epoch", last_epoch_}};
}

void CosineAnnealingLR::load_state_dict(const nlohmann::ordered_json& state) {
  try {
    auto base_lrs = state.at("base_lrs").get<std::vector<double>>();
    if (base_lrs.size() != optimizer_->param_groups().size())
      throw std::invalid_argument("the saved schedule has " + std::to_string(base_lrs.size()) +
                                  " parameter groups, the optimiser " +
                                  std::to_string(optimizer_->param_groups().size()));
    const auto T_max = state.at("T_max").get<std::int64_t>();
    if (T_max < 1) throw std::invalid_argument("the saved schedule has T_max " + std::to_string(T_max));
    T_max_ = T_max;
    eta_min_ = state.at("eta_min").get<double>();
    last_epoch_ = state.at("last_epoch").get<std::int64_t>();
    base_lrs_ = std::move(base_lrs);
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a cosine-annealing schedule state: ") + error.what());
  }
  apply();
}

}  // namespace trainer
