/*
 * Runs a model through training, validation or prediction, and writes or restores its checkpoints.
 * fit resets the counters, builds loaders and optimisers, resumes if asked, then for each epoch
 * trains, validates and calls the epoch-end hooks. hook_ tells log which results a value belongs
 * to, or that logging is not allowed; active_results_ and epoch_view_ choose what the metric maps
 * are refreshed from. All three must be set before the callbacks of a phase run, since those may
 * log and read metrics. An Attachment ties module and trainer together for the length of a run.
 */
#include "trainer/trainer.h"

#include "trainer/checkpoint.h"

#include <torch/cuda.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace trainer {

namespace {

// "auto" falls back to the CPU when there is no CUDA device, whereas an explicit "gpu" or "cuda"
// throws, so that a run asked for on a GPU does not silently go slow.
torch::Device choose_device(const std::string& accelerator) {
  const bool cuda = torch::cuda::is_available();
  if (accelerator == "cpu") return torch::kCPU;
  if (accelerator == "auto") return cuda ? torch::Device(torch::kCUDA) : torch::Device(torch::kCPU);
  if (accelerator == "gpu" || accelerator == "cuda") {
    if (!cuda) throw std::invalid_argument("accelerator '" + accelerator + "' needs a CUDA device, and there is none");
    return torch::kCUDA;
  }
  throw std::invalid_argument("unknown accelerator '" + accelerator + "'; use \"cpu\", \"gpu\" or \"auto\"");
}

// The type is tested before the value: the integer 32 and the strings "32" and "32-true" pass,
// while the real 32.0 does not.
void check_precision(const nlohmann::ordered_json& precision) {
  const bool supported = (precision.is_number_integer() && precision.get<std::int64_t>() == 32) ||
                         (precision.is_string() && (precision == "32" || precision == "32-true"));
  if (!supported)
    throw std::invalid_argument("precision " + precision.dump() + " is not supported: training runs in 32-bit floats");
}

// Gradients are dropped rather than zeroed, so a parameter outside this batch's
// graph is not moved by the optimiser.
void clear_gradients(torch::optim::Optimizer& optimizer) {
  for (auto& group : optimizer.param_groups())
    for (auto& parameter : group.params())
      if (parameter.mutable_grad().defined()) parameter.mutable_grad().reset();
}

class SilentWarningHandler : public c10::WarningHandler {
public:
  void process(const c10::SourceLocation&, const std::string&, bool) override {}
};

// The first tensor's leading dimension counts as the batch size: 32 for a 32x10 tensor. An empty
// batch, an undefined tensor or a scalar counts as 1.
double batch_size_of(const Batch& batch) {
  if (batch.empty() || !batch.front().defined() || batch.front().dim() == 0) return 1.0;
  return static_cast<double>(batch.front().size(0));
}

}  // namespace

// Binds a model to the trainer for one fit or prediction.
class Trainer::Attachment {
public:
  // The check comes before any change, so a module that is already running keeps its trainer and
  // sink when this throws.
  Attachment(Trainer& trainer, LightningModule& module)
      : trainer_(trainer), module_(module), outer_sink_(module.log_sink_) {
    if (module.trainer_) throw std::logic_error(module.name() + " is already being run by a trainer");
    trainer.module_ = &module;
    trainer.hook_ = Hook::none;
    module.trainer_ = &trainer;
    module.log_sink_ = &trainer;
    module.to(trainer.device_);
  }
  // Runs on exceptions too, so a failed run leaves the module free for the next one.
  // trainer_.module_ stays set, which lets save_checkpoint work after the run; the module must
  // still exist then.
  ~Attachment() {
    module_.trainer_ = nullptr;
    module_.log_sink_ = outer_sink_;
    trainer_.hook_ = Hook::none;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

private:
  Trainer& trainer_;
  LightningModule& module_;
  LogSink* outer_sink_;
};

// device_ is chosen from options_, not from the moved-from parameter, so options_ has to be
// declared before device_.
Trainer::Trainer(TrainerOptions options)
    : options_(std::move(options)), device_(choose_device(options_.accelerator)) {
  if (options_.devices != 1)
    throw std::invalid_argument("devices=" + std::to_string(options_.devices) + " is not supported: training runs on one device");
  check_precision(options_.precision);
  if (options_.logger) throw std::invalid_argument("logger=true is not supported: there is no experiment logger");
  auto& callbacks = options_.callbacks;
  for (const auto& callback : callbacks) {
    if (!callback) throw std::invalid_argument("a trainer callback is null");
    if (!options_.enable_checkpointing && callback->role() == Callback::Role::checkpoint)
      throw std::invalid_argument("a checkpoint callback was given with enable_checkpointing=false");
  }
  // Checkpoint callbacks go last, in their given order, so that in each hook they run after the
  // others and save the state those have just updated. The null check above must come first,
  // because role() is called on every entry.
  std::stable_partition(callbacks.begin(), callbacks.end(),
                        [](const auto& callback) { return callback->role() != Callback::Role::checkpoint; });
}

Trainer::~Trainer() = default;

void Trainer::fit(LightningModule& module, LightningDataModule& datamodule, const std::string& ckpt_path) {
  Attachment attachment(*this, module);
  current_epoch_ = 0;
  epochs_completed_ = 0;
  global_step_ = 0;
  should_stop_ = false;
  train_results_ = LoopResults(true);
  validation_results_ = LoopResults(false);
  // Null until the first epoch starts: metrics read during setup are then empty rather than those
  // of an earlier fit.
  active_results_ = nullptr;
  callback_metrics_.clear();
  progress_bar_metrics_.clear();

  datamodule.setup("fit");
  for (const auto& callback : options_.callbacks) callback->setup(*this, module, "fit");
  const std::optional<DataLoader> train_loader = datamodule.train_dataloader();
  if (!train_loader) throw std::logic_error("the data module defines no train_dataloader");
  const std::optional<DataLoader> val_loader = datamodule.val_dataloader();

  // The Attachment has already moved the module to its device, so the optimisers are built over
  // the parameters that training will use.
  OptimizerConfig config = module.configure_optimizers();
  for (const auto& optimizer : config.optimizers)
    if (!optimizer) throw std::logic_error(module.name() + ".configure_optimizers returned a null optimiser");
  optimizers_ = std::move(config.optimizers);
  lr_scheduler_ = std::move(config.lr_scheduler);
  // Resuming loads into existing optimisers and scheduler, and over what the callbacks' setup
  // prepared, so it has to follow all of these.
  if (!ckpt_path.empty()) resume(ckpt_path);

  if (train_loader->size() == 0) {
    std::cerr << "Trainer: the training data hold no batch; no epoch runs" << std::endl;
    return;
  }
  module.train();
  while (current_epoch_ < options_.max_epochs && !should_stop_) {
    run_training_epoch(*train_loader);
    if (lr_scheduler_) lr_scheduler_->step();
    // Counted before validation, so that a checkpoint written there marks this epoch as done.
    // During validation of epoch 4 it records epoch 4 with 5 completed, and a resumed fit starts
    // at epoch 5. One written during the epoch's batches records 4 completed, and epoch 4 runs
    // again.
    ++epochs_completed_;
    if (val_loader && val_loader->size() > 0) run_validation(*val_loader);
    run_train_epoch_end();
    ++current_epoch_;
  }
}

// One pass over the loader, with one optimiser step per batch whose training_step returns a
// defined loss. For an undefined loss the parameters and global_step_ stay as they are, but the
// batch-end callbacks still run.
void Trainer::run_training_epoch(const DataLoader& loader) {
  train_results_.begin_epoch();
  active_results_ = &train_results_;
  epoch_view_ = false;
  std::int64_t batch_idx = 0;
  for (auto it = loader.begin(); it != loader.end(); ++it, ++batch_idx) {
    const Batch batch = to_device(*it);
    batch_size_ = batch_size_of(batch);
    hook_ = Hook::train_batch;
    train_results_.begin_batch();
    for (const auto& callback : options_.callbacks) callback->on_train_batch_start(*this, *module_, batch, batch_idx);
    const torch::Tensor loss = module_->training_step(batch, batch_idx);
    if (loss.defined()) {
      // backward adds to existing gradients, so those of all optimisers are cleared first.
      // Clearing here rather than after the step leaves the gradients readable in
      // on_train_batch_end.
      for (const auto& optimizer : optimizers_) clear_gradients(*optimizer);
      loss.backward();
      for (const auto& optimizer : optimizers_) optimizer->step();
      if (lr_scheduler_) lr_scheduler_->optimizer_step();
      // Counts batches that were trained on, not optimiser calls: with two optimisers it still
      // grows by one.
      ++global_step_;
      train_results_.keep_batch();
    } else {
      train_results_.drop_batch();
    }
    for (const auto& callback : options_.callbacks)
      callback->on_train_batch_end(*this, *module_, loss, batch, batch_idx);
    hook_ = Hook::none;
    refresh_metrics();
    // Ends only the batch loop; fit still validates and calls the epoch-end hooks before it sees
    // should_stop_ and leaves.
    if (should_stop_) break;
  }
}

// Evaluates the whole loader without gradients and in eval mode, a state that also covers the
// validation callbacks. Train mode and the training results are restored at the end, for the
// epoch-end hooks and the next epoch.
void Trainer::run_validation(const DataLoader& loader) {
  torch::NoGradGuard no_grad;
  module_->eval();
  validation_results_.begin_epoch();
  active_results_ = &validation_results_;
  epoch_view_ = false;
  std::int64_t batch_idx = 0;
  for (auto it = loader.begin(); it != loader.end(); ++it, ++batch_idx) {
    const Batch batch = to_device(*it);
    batch_size_ = batch_size_of(batch);
    hook_ = Hook::validation_batch;
    validation_results_.begin_batch();
    if (module_->validation_step(batch, batch_idx).defined())
      validation_results_.keep_batch();
    else
      validation_results_.drop_batch();
    hook_ = Hook::none;
    refresh_metrics();
  }
  epoch_view_ = true;
  hook_ = Hook::validation_epoch_end;
  for (const auto& callback : options_.callbacks) callback->on_validation_epoch_end(*this, *module_);
  hook_ = Hook::none;
  refresh_metrics();
  // Logging is closed by now, so these callbacks see the epoch's final values, including those
  // logged in on_validation_epoch_end. active_results_ must still point to the validation results,
  // because reading the metrics publishes them again.
  for (const auto& callback : options_.callbacks) callback->on_validation_end(*this, *module_);
  module_->train();
  active_results_ = &train_results_;
  epoch_view_ = false;
}

void Trainer::run_train_epoch_end() {
  active_results_ = &train_results_;
  epoch_view_ = true;
  refresh_metrics();
  // The order of the list puts only checkpoint callbacks last. Other callbacks that are not plain
  // may stand before plain ones, hence two passes: plain first, then the rest.
  hook_ = Hook::train_epoch_end;
  // Callbacks that watch a metric see what the others logged at this point.
  for (bool monitoring : {false, true})
    for (const auto& callback : options_.callbacks)
      if ((callback->role() != Callback::Role::plain) == monitoring) callback->on_train_epoch_end(*this, *module_);
  hook_ = Hook::none;
  refresh_metrics();
}

std::vector<std::vector<torch::Tensor>> Trainer::predict(LightningModule& module, LightningDataModule& datamodule,
                                                         const std::string& ckpt_path) {
  Attachment attachment(*this, module);
  // Set after the Attachment, whose constructor resets hook_; from here on log throws. Prediction
  // calls no callbacks and takes only the weights from a checkpoint, not its optimiser or counter
  // state.
  hook_ = Hook::predict;
  datamodule.setup("predict");
  const std::optional<DataLoader> loader = datamodule.predict_dataloader();
  if (!loader) throw std::logic_error("the data module defines no predict_dataloader");
  if (!ckpt_path.empty()) {
    const Checkpoint checkpoint = read_checkpoint(ckpt_path);
    try {
      load_module_state_dict(module, checkpoint.state_dict);
    } catch (const std::invalid_argument& error) {
      throw CheckpointError("cannot predict with " + ckpt_path + ": " + error.what());
    }
  }
  // Remembered so that a module handed over in eval mode is not returned in train mode.
  const bool was_training = module.is_training();
  module.eval();
  torch::NoGradGuard no_grad;
  std::vector<std::vector<torch::Tensor>> outputs;
  outputs.reserve(static_cast<std::size_t>(loader->size()));
  std::int64_t batch_idx = 0;
  for (auto it = loader->begin(); it != loader->end(); ++it, ++batch_idx)
    outputs.push_back(module.predict_step(to_device(*it), batch_idx));
  module.train(was_training);
  return outputs;
}

void Trainer::save_checkpoint(const std::filesystem::path& path) const {
  if (!module_) throw std::logic_error("save_checkpoint: the trainer has run no model");
  Checkpoint checkpoint;
  checkpoint.state_dict = module_state_dict(*module_);
  checkpoint.hyper_parameters = module_->hparams();
  checkpoint.epoch = current_epoch_;
  checkpoint.global_step = global_step_;
  for (const auto& optimizer : optimizers_) checkpoint.optimizer_states.push_back(save_optimizer_state(*optimizer));
  if (lr_scheduler_) checkpoint.lr_schedulers.push_back(lr_scheduler_->state_dict());
  // A callback with an empty key has no state to save. Keys must differ between callbacks, since a
  // later one would overwrite an earlier one's entry.
  for (const auto& callback : options_.callbacks) {
    const std::string key = callback->state_key();
    if (!key.empty()) checkpoint.callbacks[key] = callback->state_dict();
  }
  checkpoint.epochs_completed = epochs_completed_;
  write_checkpoint(path, checkpoint);
}

// Needs module_, optimizers_ and lr_scheduler_ of the new fit in place. The counts of optimisers
// and schedules must match the file's, and std::invalid_argument from a loader is turned into a
// CheckpointError that names the file.
void Trainer::resume(const std::string& ckpt_path) {
  const Checkpoint checkpoint = read_checkpoint(ckpt_path);
  auto fail = [&](const std::string& problem) -> void {
    throw CheckpointError("cannot resume from " + ckpt_path + ": " + problem);
  };
  try {
    load_module_state_dict(*module_, checkpoint.state_dict);
    if (checkpoint.optimizer_states.size() != optimizers_.size())
      fail("it holds " + std::to_string(checkpoint.optimizer_states.size()) + " optimiser states, the model has " +
           std::to_string(optimizers_.size()) + " optimisers");
    for (std::size_t i = 0; i < optimizers_.size(); ++i)
      load_optimizer_state(*optimizers_[i], checkpoint.optimizer_states[i]);
    if (checkpoint.lr_schedulers.size() != (lr_scheduler_ ? 1u : 0u))
      fail("it holds " + std::to_string(checkpoint.lr_schedulers.size()) + " learning-rate schedules, the model has " +
           (lr_scheduler_ ? "1" : "0"));
    if (lr_scheduler_) lr_scheduler_->load_state_dict(checkpoint.lr_schedulers.front());
    for (const auto& callback : options_.callbacks) {
      const std::string key = callback->state_key();
      // contains comes first because operator[] on a const json requires the key to exist. A
      // callback that the file does not know keeps the state it has after setup.
      if (!key.empty() && checkpoint.callbacks.contains(key)) callback->load_state_dict(checkpoint.callbacks[key]);
    }
  } catch (const std::invalid_argument& error) {
    fail(error.what());
  }
  // Without a stored count, the saved epoch is taken as finished: epoch 4 gives 5 completed, and
  // training goes on with epoch 5.
  epochs_completed_ = checkpoint.epochs_completed.value_or(checkpoint.epoch + 1);
  current_epoch_ = epochs_completed_;
  global_step_ = checkpoint.global_step;
}

// The batch is taken by value, so replacing its tensors leaves the caller's list untouched.
Batch Trainer::to_device(Batch batch) const {
  if (device_.is_cpu()) return batch;
  for (auto& tensor : batch) tensor = tensor.to(device_);
  return batch;
}

// The running hook, not the caller, decides whether a value joins the training or the validation
// results.
void Trainer::log(const std::string& name, double value, const LogOptions& options) {
  LoopResults* results = nullptr;
  switch (hook_) {
    case Hook::train_batch:
    case Hook::train_epoch_end: results = &train_results_; break;
    case Hook::validation_batch:
    case Hook::validation_epoch_end: results = &validation_results_; break;
    case Hook::none:
    case Hook::predict:
      throw std::logic_error("log('" + name + "') outside a training or validation step or hook");
  }
  const bool in_batch = hook_ == Hook::train_batch || hook_ == Hook::validation_batch;
  MetricMeta meta;
  // Unset options depend on the hook: a training batch gives on_step only, any other permitted
  // hook on_epoch only. Setting just on_epoch=true in a training batch therefore keeps both.
  meta.on_step = options.on_step.value_or(hook_ == Hook::train_batch);
  meta.on_epoch = options.on_epoch.value_or(hook_ != Hook::train_batch);
  meta.prog_bar = options.prog_bar;
  if (!meta.on_step && !meta.on_epoch)
    throw std::invalid_argument("log('" + name + "') with on_step and on_epoch both false keeps nothing");
  if (meta.on_step && !in_batch)
    throw std::logic_error("log('" + name + "', on_step=true) in an epoch-end hook, which has no step");
  // An explicit batch_size wins. Otherwise a value logged in a batch of 32 weighs 32, and one from
  // an epoch-end hook weighs 1, because batch_size_ still holds the last batch's size there.
  const double weight = options.batch_size ? static_cast<double>(*options.batch_size) : in_batch ? batch_size_ : 1.0;
  results->add(name, value, meta, weight);
}

void Trainer::refresh_metrics() const {
  if (active_results_) active_results_->publish(epoch_view_, callback_metrics_, progress_bar_metrics_);
}

// Publishes again on each read, so a callback sees values logged earlier in the same hook. The
// reference is to a member that later refreshes and the next fit change.
const MetricMap& Trainer::callback_metrics() const {
  refresh_metrics();
  return callback_metrics_;
}

const MetricMap& Trainer::progress_bar_metrics() const {
  refresh_metrics();
  return progress_bar_metrics_;
}

void silence_torch_warnings_if_disabled() {
  const char* flag = std::getenv("TORCH_DISABLE_WARNINGS");
  // Only the exact value "1" silences warnings; "true" or an unset variable leaves them on.
  if (!flag || std::string(flag) != "1") return;
  // Static because LibTorch keeps the pointer and uses it after this function returns.
  static SilentWarningHandler handler;
  c10::Warning::set_warning_handler(&handler);
}

}  // namespace trainer
