#pragma once
// Learning-rate schedules that the trainer steps after each optimiser step and
// after each training epoch.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace torch::optim {
class Optimizer;
}

namespace trainer {

class LRScheduler {
public:
  virtual ~LRScheduler();
  // One training epoch has ended.
  virtual void step() = 0;
  // One optimiser step has been taken; the default changes nothing.
  virtual void optimizer_step();
  // What resuming needs to continue the schedule.
  virtual nlohmann::ordered_json state_dict() const = 0;
  virtual void load_state_dict(const nlohmann::ordered_json& state) = 0;
};

// Epoch e runs each parameter group at
//   eta_min + (base_lr - eta_min) * (1 + cos(pi * e / T_max)) / 2,
// base_lr being the group's rate when the schedule is made. With warmup_steps
// W > 0, optimiser step s (from 0) runs at that rate times min(1, (s + 1) / W):
// a post-norm transformer at its full rate from the first step never leaves
// predicting the mean.
class CosineAnnealingLR : public LRScheduler {
public:
  // std::invalid_argument for a null optimiser, a T_max below 1 or a negative
  // warmup_steps.
  CosineAnnealingLR(std::shared_ptr<torch::optim::Optimizer> optimizer, std::int64_t T_max, double eta_min = 0.0,
                    std::int64_t warmup_steps = 0);

  void step() override;
  void optimizer_step() override;
  nlohmann::ordered_json state_dict() const override;
  // std::invalid_argument for a state of another schedule or optimiser.
  // A state without warm-up entries is of a schedule that had none, whose
  // run is past any warm-up.
  void load_state_dict(const nlohmann::ordered_json& state) override;

  // The epoch whose rates are set.
  std::int64_t last_epoch() const { return last_epoch_; }
  // The rate of a group of `base_lr` in `epoch` before any warm-up.
  double rate(double base_lr, std::int64_t epoch) const;

private:
  // The warm-up's factor for the next optimiser step.
  double warmup_factor() const;
  void apply();

  std::shared_ptr<torch::optim::Optimizer> optimizer_;
  std::int64_t T_max_;
  double eta_min_;
  std::vector<double> base_lrs_;
  std::int64_t last_epoch_ = 0;
  std::int64_t warmup_steps_;
  std::int64_t optimizer_steps_ = 0;
};

}  // namespace trainer
