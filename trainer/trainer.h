#pragma once
// Runs a model's training and validation epochs, its predictions, and writes
// and resumes checkpoints.

#include "trainer/callback.h"
#include "trainer/data.h"
#include "trainer/lightning_module.h"
#include "trainer/metrics.h"

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trainer {

struct TrainerOptions {
  std::int64_t max_epochs = 1000;
  // One device only.
  std::int64_t devices = 1;
  // "cpu", "gpu" (or "cuda") or "auto", which takes a CUDA device when there is one.
  std::string accelerator = "auto";
  // 32, "32" or "32-true": computation is in 32-bit floats.
  nlohmann::ordered_json precision = "32";
  std::vector<std::shared_ptr<Callback>> callbacks;
  // Off: no checkpoint callback may be given.
  bool enable_checkpointing = true;
  // There is no experiment logger; only false is accepted.
  bool logger = false;
  // Where checkpoint callbacks write when they are given no folder; empty: the
  // working folder.
  std::string default_root_dir;
};

class Trainer : private LogSink {
public:
  // std::invalid_argument for options it cannot honour.
  explicit Trainer(TrainerOptions options = {});
  ~Trainer() override;
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  // Epochs of training batches, then validation batches (evaluation mode, no
  // gradients), then the epoch-end hooks, until max_epochs or a stop request.
  // With `ckpt_path` the fit resumes from that checkpoint: weights, optimiser
  // and schedule states, callback states, epoch and step.
  void fit(LightningModule& module, LightningDataModule& datamodule, const std::string& ckpt_path = "");

  // predict_step of every batch of the prediction loader, in evaluation mode
  // without gradients. With `ckpt_path` the weights are loaded from there first.
  std::vector<std::vector<torch::Tensor>> predict(LightningModule& module, LightningDataModule& datamodule,
                                                  const std::string& ckpt_path = "");

  // Writes the running (or last) fit's state. CheckpointError on failure.
  void save_checkpoint(const std::filesystem::path& path) const;

  // 0-based; during an epoch's hooks the epoch's index, after a fit the number
  // of epochs run.
  std::int64_t current_epoch() const { return current_epoch_; }
  // Optimiser steps taken.
  std::int64_t global_step() const { return global_step_; }
  std::int64_t max_epochs() const { return options_.max_epochs; }

  // Logged names in the order first logged: per-step values after each training
  // batch, epoch means (weighted by batch size) at epoch ends. A name logged
  // both per step and per epoch also appears as "<name>_step" and "<name>_epoch";
  // validation values appear at the validation epoch's end only.
  const MetricMap& callback_metrics() const;
  const MetricMap& progress_bar_metrics() const;

  bool should_stop() const { return should_stop_; }
  // Ends the fit after the current batch and the epoch's validation and hooks.
  void set_should_stop(bool stop) { should_stop_ = stop; }

  const std::vector<std::shared_ptr<torch::optim::Optimizer>>& optimizers() const { return optimizers_; }
  LRScheduler* lr_scheduler() const { return lr_scheduler_.get(); }
  // In the order they run: checkpoint callbacks last.
  const std::vector<std::shared_ptr<Callback>>& callbacks() const { return options_.callbacks; }
  const TrainerOptions& options() const { return options_; }
  const torch::Device& device() const { return device_; }
  // The model of the running or last fit or prediction, or null.
  LightningModule* lightning_module() const { return module_; }

private:
  enum class Hook { none, train_batch, validation_batch, train_epoch_end, validation_epoch_end, predict };
  class Attachment;

  void log(const std::string& name, double value, const LogOptions& options) override;
  void run_training_epoch(const DataLoader& loader);
  void run_validation(const DataLoader& loader);
  void run_train_epoch_end();
  void resume(const std::string& ckpt_path);
  Batch to_device(Batch batch) const;
  void refresh_metrics() const;

  TrainerOptions options_;
  torch::Device device_;
  LightningModule* module_ = nullptr;
  std::vector<std::shared_ptr<torch::optim::Optimizer>> optimizers_;
  std::shared_ptr<LRScheduler> lr_scheduler_;
  std::int64_t current_epoch_ = 0;
  std::int64_t epochs_completed_ = 0;
  std::int64_t global_step_ = 0;
  bool should_stop_ = false;

  Hook hook_ = Hook::none;
  double batch_size_ = 1.0;
  LoopResults train_results_{true};
  LoopResults validation_results_{false};
  // The results and view that reading the metrics refreshes from.
  const LoopResults* active_results_ = nullptr;
  bool epoch_view_ = false;
  mutable MetricMap callback_metrics_;
  mutable MetricMap progress_bar_metrics_;
};

// With TORCH_DISABLE_WARNINGS=1 in the environment, drops the LibTorch warnings
// raised on the calling thread. LibTorch keeps a warning handler per thread, so
// every thread that builds or runs models calls this first.
void silence_torch_warnings_if_disabled();

}  // namespace trainer
