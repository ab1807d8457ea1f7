#pragma once
// The base of trainable models: the steps a trainer calls, logging, saved
// hyper-parameters and the optimiser set-up.

#include "trainer/data.h"
#include "trainer/lr_scheduler.h"
#include "trainer/metrics.h"

#include <nlohmann/json.hpp>
#include <torch/nn/module.h>
#include <torch/optim/optimizer.h>
#include <torch/ordered_dict.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trainer {

class Trainer;

struct OptimizerConfig {
  std::vector<std::shared_ptr<torch::optim::Optimizer>> optimizers;
  // Stepped after each optimiser step and each training epoch; null for none.
  std::shared_ptr<LRScheduler> lr_scheduler;
};

class LightningModule : public torch::nn::Module {
public:
  LightningModule();
  ~LightningModule() override;

  // The default fails: a model that is called defines its own.
  virtual torch::Tensor forward(const torch::Tensor& x);

  // The loss to minimise. An undefined tensor skips the batch: no backward pass,
  // no optimiser step, and nothing it logged counts.
  virtual torch::Tensor training_step(const Batch& batch, std::int64_t batch_idx);
  // Runs without gradients in evaluation mode. An undefined tensor drops what
  // the batch logged; the default does nothing and returns one.
  virtual torch::Tensor validation_step(const Batch& batch, std::int64_t batch_idx);
  virtual torch::OrderedDict<std::string, torch::Tensor> test_step(const Batch& batch, std::int64_t batch_idx);
  // The default returns forward() of the batch's first member.
  virtual std::vector<torch::Tensor> predict_step(const Batch& batch, std::int64_t batch_idx);

  // Called once when a fit starts; the default fails.
  virtual OptimizerConfig configure_optimizers();

  // A one-element value under `name`. Outside a trainer (and without a sink of
  // its own) nothing is kept, so that steps can be called directly.
  void log(const std::string& name, const torch::Tensor& value, const LogOptions& options = {});
  void log(const std::string& name, double value, const LogOptions& options = {});
  void log_dict(const std::vector<std::pair<std::string, torch::Tensor>>& values, const LogOptions& options = {});
  void set_log_sink(LogSink* sink) { log_sink_ = sink; }

  // A JSON object, written into checkpoints under "hyper_parameters".
  void save_hyperparameters(const nlohmann::ordered_json& hparams);
  const nlohmann::ordered_json& hparams() const { return hparams_; }

  // The trainer running this model, or null.
  Trainer* trainer() const { return trainer_; }

private:
  friend class Trainer;
  Trainer* trainer_ = nullptr;
  LogSink* log_sink_ = nullptr;
  nlohmann::ordered_json hparams_ = nlohmann::ordered_json::object();
};

}  // namespace trainer
