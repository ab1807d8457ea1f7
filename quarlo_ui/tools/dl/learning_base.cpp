/*
 * Builds a small regression training set-up and the progress reporting that goes with it. The
 * network's input and output widths and the width of the random data all come from the number of
 * target curves in the configuration, so the batches of the one fit the other. The model class is
 * registered once, on first use, after the configuration module has been loaded. setup must run
 * before train_dataloader, which wraps the data set that setup stored. The callback turns the
 * number of the epoch just finished into a text, a percentage and a possible request to stop.
 */
#include "quarlo_ui/tools/dl/learning_base.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/pyformat.h"
#include "trainer/trainer.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quarlo {

namespace {

const char* const kModuleName = "quarlo_ui.tools.dl.learning_base";

// The function-local static runs its body once, even when several threads make the first call
// together, so the class cannot be defined twice.
const ModelClassPtr& simple_regressor_class() {
  static const ModelClassPtr cls = [] {
    ensure_cfg_loaded();
    return define_model_class<SimpleRegressor>(kModuleName, "SimpleRegressor", {{"cfg_dict", std::nullopt}});
  }();
  return cls;
}

std::string shape_of(const torch::Tensor& tensor) {
  std::ostringstream out;
  out << tensor.sizes();
  return out.str();
}

// The bounds are applied while the value is still a double, because casting a double outside the
// int64 range is undefined. 2.9 gives 2, 0.4 and -3 give 1, and 1e30 gives 9.0e18, just under the
// int64 maximum. The lower bound of 1 also keeps the division in on_train_epoch_end away from
// zero.
std::int64_t whole_epochs(double total_epochs) {
  if (!std::isfinite(total_epochs))
    throw std::invalid_argument("total_epochs must be a finite number, got " + format_real(total_epochs));
  return static_cast<std::int64_t>(std::max(1.0, std::min(std::trunc(total_epochs), 9.0e18)));
}

}  // namespace

void ensure_learning_base_loaded() { simple_regressor_class(); }

SimpleRegressor::SimpleRegressor(const nlohmann::ordered_json& arguments) {
  const nlohmann::ordered_json& cfg_dict = arguments.at("cfg_dict");
  save_hyperparameters({{"cfg_dict", cfg_dict}});
  cfg = QuarloTrainConfig::from_dict(cfg_dict);
  const auto n = static_cast<std::int64_t>(cfg.target_curves.size());
  model = register_module("model", torch::nn::Sequential(torch::nn::Linear(n, 32), torch::nn::ReLU(),
                                                         torch::nn::Linear(32, n)));
  loss_fn = register_module("loss_fn", torch::nn::MSELoss());
}

const ModelClassPtr& SimpleRegressor::model_class() { return simple_regressor_class(); }

torch::Tensor SimpleRegressor::forward(const torch::Tensor& x) {
  torch::Tensor out = model->forward(x);
  // The network's last axis is as long as the list of target curves, so this applies with one
  // curve only: (B, 1) becomes (B).
  return out.size(-1) == 1 ? out.squeeze(-1) : out;
}

torch::Tensor SimpleRegressor::training_step(const trainer::Batch& batch, std::int64_t) {
  if (batch.size() != 2) throw std::invalid_argument("SimpleRegressor expects a batch of (inputs, targets)");
  const torch::Tensor& targets = batch[1];
  torch::Tensor prediction = forward(batch[0]);
  // forward drops a last axis of length 1 that the targets keep; comparing the
  // two as they are would broadcast to a batch-by-batch loss.
  if (prediction.dim() + 1 == targets.dim() && targets.size(-1) == 1) prediction = prediction.unsqueeze(-1);
  // Equal shapes are required because the loss would otherwise broadcast, for example (8) against
  // (8, 8).
  if (prediction.sizes() != targets.sizes())
    throw std::invalid_argument("SimpleRegressor: predictions of shape " + shape_of(prediction) +
                                " do not match targets of shape " + shape_of(targets));
  torch::Tensor loss = loss_fn(prediction, targets);
  trainer::LogOptions options;
  options.on_epoch = true;
  options.prog_bar = true;
  log("train_loss", loss, options);
  return loss;
}

trainer::OptimizerConfig SimpleRegressor::configure_optimizers() {
  trainer::OptimizerConfig config;
  config.optimizers.push_back(std::make_shared<torch::optim::Adam>(parameters(), torch::optim::AdamOptions(cfg.lr)));
  return config;
}

RandomDataModule::RandomDataModule(const QuarloTrainConfig& cfg)
    : input_size(static_cast<std::int64_t>(cfg.target_curves.size())), batch_size(cfg.batch_size) {}

void RandomDataModule::setup(const std::optional<std::string>&) {
  // A generator of its own leaves the global random state untouched. x, w and e are drawn from it
  // in turn, so changing their order or sizes changes the data.
  auto generator = at::make_generator<at::CPUGeneratorImpl>(42);
  const torch::Tensor x = torch::randn({num_samples, input_size}, generator);
  const torch::Tensor w = torch::randn({input_size, input_size}, generator);
  const torch::Tensor e = torch::randn({num_samples, input_size}, generator);
  const torch::Tensor y = x.mm(w) + 0.1 * e;
  _train_ds = std::make_shared<const trainer::TensorDataset>(std::vector<torch::Tensor>{x, y});
}

std::optional<trainer::DataLoader> RandomDataModule::train_dataloader() {
  if (!_train_ds) throw AssertionError();
  trainer::DataLoaderOptions options;
  options.batch_size = batch_size;
  options.shuffle = true;
  return trainer::DataLoader(_train_ds, options);
}

// In the initialisers the parameters hide the members of the same names, so whole_epochs receives
// the double as the caller gave it.
UiProgressCallback::UiProgressCallback(double total_epochs, UiProgressCallbackOptions options)
    : total_epochs(whole_epochs(total_epochs)), options(std::move(options)) {}

void UiProgressCallback::on_train_epoch_end(trainer::Trainer& trainer, trainer::LightningModule&) {
  const std::int64_t epoch = trainer.current_epoch();
  if (options.on_log) {
    std::string report = "Epoch[" + std::to_string(epoch) + "]\n";
    if (options.show_metrics)
      for (const auto& [name, value] : trainer.callback_metrics()) report += name + ":" + format_fixed(value, 4) + " ";
    options.on_log(report);
  }
  if (options.on_progress) {
    // The quotient first, as the percentages shown to users have always been
    // computed: 29 of 100 epochs reports 28.
    const double quotient = static_cast<double>(epoch + 1) / static_cast<double>(total_epochs);
    // 0.29 * 100.0 falls just below 29 in binary, hence the 28. The upper bound matters when
    // training runs past total_epochs.
    const double percent = std::min(100.0, std::max(0.0, std::trunc(quotient * 100.0)));
    options.on_progress(static_cast<int>(percent));
  }
  // The flag is only ever raised here; an answer of false leaves a stop requested elsewhere in
  // force.
  if (options.should_stop_fn && options.should_stop_fn()) trainer.set_should_stop(true);
}

}  // namespace quarlo
