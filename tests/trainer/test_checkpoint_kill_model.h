#pragma once
// The model whose checkpoints the kill test's child writes and the test reads back: large
// enough that writing one takes a while, so that kills land inside writes.

#include "trainer/data.h"
#include "trainer/lightning_module.h"
#include "trainer/model_checkpoint.h"
#include "trainer/trainer.h"

#include <torch/torch.h>

#include <memory>
#include <string>

namespace trainer::testing {

class KillTestModel : public LightningModule {
public:
  KillTestModel() { layer = register_module("layer", torch::nn::Linear(512, 256)); }

  // Logs "rank", which falls every step, so that every epoch is the best so far.
  torch::Tensor training_step(const Batch& batch, std::int64_t) override {
    LogOptions options;
    options.on_epoch = true;
    log("rank", -static_cast<double>(trainer()->global_step()), options);
    return torch::mse_loss(layer->forward(batch[0]), batch[1]);
  }
  OptimizerConfig configure_optimizers() override {
    OptimizerConfig config;
    config.optimizers.push_back(std::make_shared<torch::optim::Adam>(parameters(), torch::optim::AdamOptions(1e-3)));
    return config;
  }

  torch::nn::Linear layer{nullptr};
};

class KillTestData : public LightningDataModule {
public:
  std::optional<DataLoader> train_dataloader() override {
    return DataLoader(std::make_shared<TensorDataset>(std::vector<torch::Tensor>{torch::ones({4, 512}), torch::zeros({4, 256})}),
                      {4, false});
  }
};

// The best epoch of a fit of the kill test's model, kept in `folder` as the workbench keeps it.
inline std::shared_ptr<ModelCheckpoint> kill_test_checkpoint(const std::string& folder) {
  ModelCheckpointOptions keep;
  keep.dirpath = folder;
  keep.filename = "m-best-{epoch:02d}-{rank:.4f}";
  keep.monitor = "rank";
  return std::make_shared<ModelCheckpoint>(keep);
}

}  // namespace trainer::testing
