/*
 * Sets the learning rates of an optimiser's parameter groups from two counters, the epochs ended
 * and the optimiser steps taken during warm-up. Both step functions advance a counter and call
 * apply(), which computes the rates anew from the stored base rates. Repeated calls therefore do
 * not compound, and a loaded state takes effect through the same path.
 */
#include "trainer/lr_scheduler.h"

#include <torch/optim/optimizer.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace trainer {

LRScheduler::~LRScheduler() = default;

void LRScheduler::optimizer_step() {}

CosineAnnealingLR::CosineAnnealingLR(std::shared_ptr<torch::optim::Optimizer> optimizer, std::int64_t T_max,
                                     double eta_min, std::int64_t warmup_steps)
    : optimizer_(std::move(optimizer)), T_max_(T_max), eta_min_(eta_min), warmup_steps_(warmup_steps) {
  if (!optimizer_) throw std::invalid_argument("CosineAnnealingLR needs an optimiser");
  if (T_max_ < 1) throw std::invalid_argument("CosineAnnealingLR needs T_max of at least 1, got " + std::to_string(T_max_));
  if (warmup_steps_ < 0)
    throw std::invalid_argument("CosineAnnealingLR needs warmup_steps of at least 0, got " + std::to_string(warmup_steps_));
  // Must come before apply(), which overwrites these rates with the scheduled ones.
  for (const auto& group : optimizer_->param_groups()) base_lrs_.push_back(group.options().get_lr());
  apply();
}

double CosineAnnealingLR::rate(double base_lr, std::int64_t epoch) const {
  const double pi = std::acos(-1.0);
  // With base_lr 0.1, eta_min 0 and T_max 10, epoch 0 gives 0.1, epoch 5 gives 0.05 and epoch 10
  // gives 0. Past T_max the cosine climbs again, back to 0.1 at epoch 20.
  return eta_min_ + (base_lr - eta_min_) * (1.0 + std::cos(pi * static_cast<double>(epoch) / static_cast<double>(T_max_))) / 2.0;
}

double CosineAnnealingLR::warmup_factor() const {
  // Also keeps a warm-up of 0 steps away from the division below. With 4 steps the factors run
  // 0.25, 0.5, 0.75, 1 and then stay at 1.
  if (optimizer_steps_ >= warmup_steps_) return 1.0;
  return static_cast<double>(optimizer_steps_ + 1) / static_cast<double>(warmup_steps_);
}

void CosineAnnealingLR::apply() {
  auto& groups = optimizer_->param_groups();
  const double factor = warmup_factor();
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i].options().set_lr(rate(base_lrs_[i], last_epoch_) * factor);
}

void CosineAnnealingLR::step() {
  ++last_epoch_;
  apply();
}

void CosineAnnealingLR::optimizer_step() {
  // Once the warm-up is over the factor stays at 1, so an optimiser step no longer changes the
  // rates.
  if (optimizer_steps_ >= warmup_steps_) return;
  ++optimizer_steps_;
  apply();
}

nlohmann::ordered_json CosineAnnealingLR::state_dict() const {
  return {{"T_max", T_max_},
          {"eta_min", eta_min_},
          {"base_lrs", base_lrs_},
          {"last_epoch", last_epoch_},
          {"warmup_steps", warmup_steps_},
          {"warmup_steps_taken", optimizer_steps_}};
}

void CosineAnnealingLR::load_state_dict(const nlohmann::ordered_json& state) {
  try {
    auto base_lrs = state.at("base_lrs").get<std::vector<double>>();
    // apply() indexes base_lrs_ by parameter group, so the two counts have to agree.
    if (base_lrs.size() != optimizer_->param_groups().size())
      throw std::invalid_argument("the saved schedule has " + std::to_string(base_lrs.size()) +
                                  " parameter groups, the optimiser " +
                                  std::to_string(optimizer_->param_groups().size()));
    const auto T_max = state.at("T_max").get<std::int64_t>();
    if (T_max < 1) throw std::invalid_argument("the saved schedule has T_max " + std::to_string(T_max));
    T_max_ = T_max;
    eta_min_ = state.at("eta_min").get<double>();
    const auto last_epoch = state.at("last_epoch").get<std::int64_t>();
    const auto warmup_steps = state.value("warmup_steps", std::int64_t{0});
    // A state with neither entry yields 0 and 0; one with warmup_steps alone counts as having
    // finished its warm-up.
    const auto warmup_steps_taken = state.value("warmup_steps_taken", warmup_steps);
    if (warmup_steps < 0 || warmup_steps_taken < 0)
      throw std::invalid_argument("the saved schedule has warmup_steps " + std::to_string(warmup_steps) +
                                  " and warmup_steps_taken " + std::to_string(warmup_steps_taken));
    last_epoch_ = last_epoch;
    warmup_steps_ = warmup_steps;
    optimizer_steps_ = std::min(warmup_steps_taken, warmup_steps);
    base_lrs_ = std::move(base_lrs);
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a cosine-annealing schedule state: ") + error.what());
  }
  // Puts the restored rates into the optimiser at once. By now the saved T_max, eta_min and
  // warm-up have replaced those given to the constructor.
  apply();
}

}  // namespace trainer
