/*
 * Supplies the behaviour a model inherits and hands its logged values to a sink. forward,
 * training_step and configure_optimizers throw until a model overrides them, the validation and
 * test steps return empty results, and prediction falls back on forward(). Both log() overloads
 * reach the sink with a plain double, and without a sink they do nothing.
 */
#include "trainer/lightning_module.h"

#include <sstream>
#include <stdexcept>

namespace trainer {

LightningModule::LightningModule() = default;

LightningModule::~LightningModule() = default;

torch::Tensor LightningModule::forward(const torch::Tensor&) {
  throw std::logic_error(name() + " does not define forward");
}

torch::Tensor LightningModule::training_step(const Batch&, std::int64_t) {
  throw std::logic_error(name() + " does not define training_step");
}

torch::Tensor LightningModule::validation_step(const Batch&, std::int64_t) { return {}; }

torch::OrderedDict<std::string, torch::Tensor> LightningModule::test_step(const Batch&, std::int64_t) {
  return torch::OrderedDict<std::string, torch::Tensor>();
}

std::vector<torch::Tensor> LightningModule::predict_step(const Batch& batch, std::int64_t) {
  if (batch.empty()) throw std::invalid_argument(name() + ": a prediction batch without members");
  return {forward(batch.front())};
}

OptimizerConfig LightningModule::configure_optimizers() {
  throw std::logic_error(name() + " does not define configure_optimizers");
}

void LightningModule::log(const std::string& name, const torch::Tensor& value, const LogOptions& options) {
  // Returns before the checks, so without a sink a value of any shape is accepted.
  if (!log_sink_) return;
  if (!value.defined() || value.numel() != 1) {
    std::ostringstream shape;
    if (value.defined()) shape << value.sizes();
    throw std::invalid_argument("log('" + name + "') needs a one-element value, got " +
                                (value.defined() ? "a tensor of shape " + shape.str() : "an undefined tensor"));
  }
  // item() reads the number out, so logging a loss does not keep its autograd graph alive.
  log_sink_->log(name, value.detach().item<double>(), options);
}

void LightningModule::log(const std::string& name, double value, const LogOptions& options) {
  if (log_sink_) log_sink_->log(name, value, options);
}

void LightningModule::log_dict(const std::vector<std::pair<std::string, torch::Tensor>>& values,
                               const LogOptions& options) {
  // Uses the tensor overload, so a value of the wrong size throws after the entries before it have
  // been logged.
  for (const auto& [name, value] : values) log(name, value, options);
}

void LightningModule::save_hyperparameters(const nlohmann::ordered_json& hparams) {
  if (!hparams.is_object())
    throw std::invalid_argument(name() + ": hyper-parameters must be a dictionary, got " + hparams.dump());
  // Replaces the earlier set as a whole; nothing is merged.
  hparams_ = hparams;
}

}  // namespace trainer
