#pragma once
// Hooks a trainer calls during a fit. Every hook does nothing by default.

#include "trainer/data.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace trainer {

class LightningModule;
class Trainer;

class Callback {
public:
  // Monitoring callbacks run their epoch-end hook after the others; checkpoint
  // callbacks also run last among all callbacks and need checkpointing enabled.
  enum class Role { plain, monitoring, checkpoint };

  virtual ~Callback();
  virtual Role role() const { return Role::plain; }

  virtual void setup(Trainer& trainer, LightningModule& module, const std::string& stage);
  virtual void on_train_batch_start(Trainer& trainer, LightningModule& module, const Batch& batch,
                                    std::int64_t batch_idx);
  // `loss` is undefined for a skipped batch.
  virtual void on_train_batch_end(Trainer& trainer, LightningModule& module, const torch::Tensor& loss,
                                  const Batch& batch, std::int64_t batch_idx);
  virtual void on_validation_epoch_end(Trainer& trainer, LightningModule& module);
  virtual void on_validation_end(Trainer& trainer, LightningModule& module);
  // After the epoch's training and validation; callback_metrics then hold the
  // epoch's values.
  virtual void on_train_epoch_end(Trainer& trainer, LightningModule& module);

  // A callback with state to resume names it here; empty: nothing is saved.
  virtual std::string state_key() const;
  virtual nlohmann::ordered_json state_dict() const;
  virtual void load_state_dict(const nlohmann::ordered_json& state);
};

}  // namespace trainer
