#pragma once
// A fit whose logged values are scripted per epoch, for the callbacks that watch them.

#include "trainer/data.h"
#include "trainer/lightning_module.h"
#include "trainer/trainer.h"

#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

namespace trainer::testing {

// Name and its value in epoch 0, 1, ...
using Script = std::vector<std::pair<std::string, std::vector<double>>>;

// One training and one validation batch per epoch; the steps log the running
// epoch's values of their script, training ones per step and per epoch.
class ScriptedModel : public LightningModule {
public:
  ScriptedModel(Script training, Script validation) : training_(std::move(training)), validation_(std::move(validation)) {
    weight = register_parameter("weight", torch::ones({1}));
  }

  torch::Tensor training_step(const Batch& batch, std::int64_t) override {
    LogOptions options;
    options.on_step = true;
    options.on_epoch = true;
    log_epoch_values(training_, options);
    return (weight * batch[0]).square().mean();
  }
  torch::Tensor validation_step(const Batch& batch, std::int64_t) override {
    log_epoch_values(validation_, {});
    return (weight * batch[0]).square().mean();
  }
  OptimizerConfig configure_optimizers() override {
    OptimizerConfig config;
    config.optimizers.push_back(std::make_shared<torch::optim::SGD>(parameters(), torch::optim::SGDOptions(0.01)));
    return config;
  }

  torch::Tensor weight;

private:
  void log_epoch_values(const Script& script, const LogOptions& options) {
    const auto epoch = static_cast<std::size_t>(trainer()->current_epoch());
    for (const auto& [name, values] : script) log(name, values.at(epoch), options);
  }

  Script training_, validation_;
};

class OneBatchData : public LightningDataModule {
public:
  explicit OneBatchData(bool with_validation = true) : with_validation_(with_validation) {}
  std::optional<DataLoader> train_dataloader() override { return loader(); }
  std::optional<DataLoader> val_dataloader() override {
    if (!with_validation_) return std::nullopt;
    return loader();
  }

private:
  static DataLoader loader() {
    return DataLoader(std::make_shared<TensorDataset>(std::vector<torch::Tensor>{torch::ones({2, 1})}), {2, false});
  }
  bool with_validation_;
};

inline TrainerOptions options_with(std::int64_t max_epochs, std::vector<std::shared_ptr<Callback>> callbacks) {
  TrainerOptions options;
  options.max_epochs = max_epochs;
  options.accelerator = "cpu";
  options.callbacks = std::move(callbacks);
  return options;
}

}  // namespace trainer::testing
