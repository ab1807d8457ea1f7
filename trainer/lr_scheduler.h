#pragma once
// Learning-rate schedules that the trainer steps once after each training epoch.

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
  // What resuming needs to continue the schedule.
  virtual nlohmann::ordered_json state_dict() const = 0;
  virtual void load_state_dict(const nlohmann::ordered_json& state) = 0;
};

// Epoch e runs each parameter group at
//   eta_min + (base_lr - eta_min) * (1 + cos(pi * e / T_max)) / 2,
// base_lr being the group's rate when the schedule is made.
class CosineAnnealingLR : public LRScheduler {
public:
  // std::invalid_argument for a null optimiser or a T_max below 1.
  CosineAnnealingLR(std::shared_ptr<torch::optim::Optimizer> optimizer, std::int64_t T_max, double eta_min = 0.0);

  void step() override;
  nlohmann::ordered_json state_dict() const override;
  // std::invalid_argument for a state of another schedule or optimiser.
  void load_state_dict(const nlohmann::ordered_json& state) override;

  // The epoch whose rates are set.
  std::int64_t last_epoch() const { return last_epoch_; }
  double rate(double base_lr, std::int64_t epoch) const;

private:
  void apply();

  std::shared_ptr<torch::optim::Optimizer> optimizer_;
  std::int64_t T_max_;
  double eta_min_;
  std::vector<double> base_lrs_;
  std::int64_t last_epoch_ = 0;
};

}  // namespace trainer
