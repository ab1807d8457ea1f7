#pragma once
// Ends a fit when a logged value stops improving.

#include "trainer/callback.h"

#include <cstdint>
#include <string>

namespace trainer {

struct EarlyStoppingOptions {
  // The logged value to watch; required. A fit that does not log it fails at
  // the first epoch end.
  std::string monitor;
  // Epoch ends without improvement after which the fit stops.
  std::int64_t patience = 3;
  // "min" or "max": which values are better.
  std::string mode = "min";
};

// Checked at the end of every training epoch. A value that is not finite stops
// the fit at once; otherwise `patience` epoch ends in a row without a strictly
// better value do.
class EarlyStopping : public Callback {
public:
  // std::invalid_argument for options it cannot honour.
  explicit EarlyStopping(EarlyStoppingOptions options);

  Role role() const override { return Role::monitoring; }
  void on_train_epoch_end(Trainer& trainer, LightningModule& module) override;

  // The waiting count, the stopping epoch and the best value; the patience is
  // the configured one, also in a resumed fit.
  std::string state_key() const override;
  nlohmann::ordered_json state_dict() const override;
  void load_state_dict(const nlohmann::ordered_json& state) override;

  std::int64_t wait_count() const { return wait_count_; }
  // The epoch that stopped the fit; 0 while none has.
  std::int64_t stopped_epoch() const { return stopped_epoch_; }
  double best_score() const { return best_score_; }
  const EarlyStoppingOptions& options() const { return options_; }

private:
  EarlyStoppingOptions options_;
  std::int64_t wait_count_ = 0;
  std::int64_t stopped_epoch_ = 0;
  double best_score_;
};

}  // namespace trainer
