#pragma once
// The smallest complete training set-up: a two-layer regression model, a
// random linear-regression data module, and the callback that reports each
// training epoch to the user interface.

#include "quarlo_ui/tools/dl/cfg.h"
#include "trainer/callback.h"
#include "trainer/data.h"
#include "trainer/lightning_module.h"

#include <nlohmann/json.hpp>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/loss.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarlo {

// Registered as "quarlo_ui.tools.dl.learning_base.SimpleRegressor"; its class
// takes the one argument "cfg_dict".
class SimpleRegressor : public DLModelManager {
public:
  // `arguments` as its class binds them: {"cfg_dict": configuration dictionary}.
  explicit SimpleRegressor(const nlohmann::ordered_json& arguments);

  static const ModelClassPtr& model_class();

  // The last axis is dropped when it has length 1.
  torch::Tensor forward(const torch::Tensor& x) override;
  // `batch` is (inputs, targets).
  torch::Tensor training_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  trainer::OptimizerConfig configure_optimizers() override;

  QuarloTrainConfig cfg;
  torch::nn::Sequential model{nullptr};
  torch::nn::MSELoss loss_fn{nullptr};
};

// 10000 pairs (x, y) with y = x W + 0.1 e, x, W and e standard normal, as
// many columns as the configuration has target curves. Only training data.
class RandomDataModule : public trainer::LightningDataModule {
public:
  explicit RandomDataModule(const QuarloTrainConfig& cfg);

  // Draws the data from a generator seeded with 42, so every call gives the same.
  void setup(const std::optional<std::string>& stage = std::nullopt) override;
  // Shuffled batches of batch_size; AssertionError before setup.
  std::optional<trainer::DataLoader> train_dataloader() override;

  // Null before setup.
  const std::shared_ptr<const trainer::TensorDataset>& train_dataset() const { return _train_ds; }

  std::int64_t input_size;
  std::int64_t num_samples = 10000;
  std::int64_t batch_size;

private:
  std::shared_ptr<const trainer::TensorDataset> _train_ds;
};

struct UiProgressCallbackOptions {
  // Append the trainer's callback metrics to each report.
  bool show_metrics = false;
  std::function<void(const std::string&)> on_log;
  std::function<void(int)> on_progress;
  // Asked once per epoch; true ends the training after this epoch.
  std::function<bool()> should_stop_fn;
};

// At the end of every training epoch: the report "Epoch[<e>]\n" followed by
// "<name>:<value to 4 decimals> " per metric, the percentage (e + 1) / total * 100
// cut to an integer in 0..100, and the stop question.
class UiProgressCallback : public trainer::Callback {
public:
  // `total_epochs` is cut toward zero and raised to at least 1;
  // std::invalid_argument when it is not finite.
  explicit UiProgressCallback(double total_epochs, UiProgressCallbackOptions options = {});

  void on_train_epoch_end(trainer::Trainer& trainer, trainer::LightningModule& pl_module) override;

  const std::int64_t total_epochs;
  const UiProgressCallbackOptions options;
};

void ensure_learning_base_loaded();

}  // namespace quarlo
