// Training and prediction of the curve model on real windows of the demo project.
// Within one run: optimiser steps through the Trainer against a bare loop of the
// same steps (bare, Trainer, bare, so that a drift of the machine's speed
// cancels); the plain form's steps (per-curve generator on LibTorch's defaults)
// against the fast form's (fused generator on the workbench's settings) and the
// fused form's on the defaults, on the same weights and batches, taken in turn;
// and the prediction of a long well as a straightforward build predicts it (the
// plain form, one chunk per batch, LibTorch's defaults) against the workbench's
// way (the fast form, batches of chunks), with the fused form's one chunk per
// batch between them, so that what batching alone gains shows too. The
// matrix-product rate is measured at both ends: the ratios within one run are
// what compare.

#include "bench/bench_cli.h"
#include "bench/bench_matmul.h"
#include "bench/bench_measure.h"
#include "bench/bench_platform.h"
#include "bench/bench_table.h"
#include "bench/bench_wells.h"
#include "quarlo_ui/services/well_service.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"
#include "quarlo_ui/tools/dl/model.h"
#include "trainer/checkpoint.h"
#include "trainer/tensor_memory_pool.h"
#include "trainer/trainer.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarlo::QuarloModel_Lightning;
using quarlo::QuarloModelImpl;
using quarlo::bench::fixed;
using quarlo::bench::matmul_gflops;
using quarlo::bench::matmul_ms;
using quarlo::bench::median;
using quarlo::bench::ms_since;
using quarlo::bench::peak_memory_mib;

namespace {

const char* const kUsage =
    "usage: bench_train [--demo DIR] [--curves LIST] [--batch N] [--steps N] [--warmup N] [--threads N]\n"
    "Trains the curve model QuarloModel_Lightning on windows of 100 samples of the demo\n"
    "project north_block (database demo_field) and predicts one 20,000-sample well.\n"
    "  --demo DIR     a folder written by demo_platform; without it one is generated into\n"
    "                 a temporary folder with the demo_platform program beside this one\n"
    "  --curves LIST  the target curves, comma-separated, a count that divides 30 (gr,dt,rhob)\n"
    "  --batch N      windows per training batch and chunks per prediction batch (64)\n"
    "  --steps N      timed optimiser steps per loop, at least 10 (10)\n"
    "  --warmup N     untimed steps before them, at least 3 (3)\n"
    "  --threads N    LibTorch threads of the workbench's settings (LibTorch's default)\n"
    "The plain form is the per-curve model on LibTorch's defaults (its thread count, the\n"
    "system allocator); the fast one is the fused model on the workbench's settings (its\n"
    "thread count, the tensor memory pool). The last three lines are\n"
    "\"fast_vs_plain_predict: <fast form batched / plain form one chunk per batch>\",\n"
    "\"fast_vs_plain_step: <median fast step / median plain step>\" and\n"
    "\"trainer_vs_bare_step: <median Trainer step / median bare step>\".\n";

const char* const kDatabase = "demo_field";
const char* const kProject = "north_block";
const std::int64_t kPredictedSamples = 20000;

struct Settings {
  fs::path demo;
  std::vector<std::string> curves{"gr", "dt", "rhob"};
  std::int64_t batch = 64;
  std::int64_t steps = 10;
  std::int64_t warmup = 3;
  std::int64_t threads = 0;
};

// The demo platform of the run: the given folder, or one generated for it.
class DemoPlatform {
 public:
  DemoPlatform(const fs::path& given, const fs::path& programs) {
    tree_.database = kDatabase;
    tree_.project = kProject;
    if (!given.empty()) {
      tree_.root = given;
    } else {
      if (!temporary_.isValid())
        throw std::runtime_error("cannot make a temporary folder for the demo platform");
      tree_.root = fs::path(temporary_.path().toStdString()) / "demo";
      const fs::path generator = programs / "demo_platform";
      if (QProcess::execute(QString::fromStdString(generator.string()),
                            {QString::fromStdString(tree_.root.string())}) != 0)
        throw std::runtime_error("cannot generate the demo platform with " + generator.string() +
                                 "; build demo_platform or pass --demo");
    }
    tree_.use();
  }

 private:
  QTemporaryDir temporary_;
  quarlo::bench::PlatformTree tree_;
};
// The same windows in the same order for every loop.
class FixedWindows : public trainer::Dataset {
 public:
  FixedWindows(std::shared_ptr<const trainer::Dataset> windows, std::vector<std::int64_t> order)
      : windows_(std::move(windows)), order_(std::move(order)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(order_.size()); }
  trainer::Batch get(std::int64_t index) const override {
    return windows_->get(order_.at(static_cast<std::size_t>(index)));
  }

 private:
  std::shared_ptr<const trainer::Dataset> windows_;
  std::vector<std::int64_t> order_;
};

class FixedBatches : public trainer::LightningDataModule {
 public:
  explicit FixedBatches(trainer::DataLoader loader) : loader_(std::move(loader)) {}
  std::optional<trainer::DataLoader> train_dataloader() override { return loader_; }

 private:
  trainer::DataLoader loader_;
};

// The time from one step's end to the next one's: fetching a batch and the step.
class StepClock : public trainer::Callback {
 public:
  void setup(trainer::Trainer&, trainer::LightningModule&, const std::string&) override {
    last_ = Clock::now();
  }
  void on_train_batch_end(trainer::Trainer&, trainer::LightningModule&, const torch::Tensor&,
                          const trainer::Batch&, std::int64_t) override {
    step_ms.push_back(ms_since(last_));
    last_ = Clock::now();
  }
  std::vector<double> step_ms;

 private:
  Clock::time_point last_;
};

std::vector<double> timed(std::vector<double> step_ms, std::int64_t warmup) {
  step_ms.erase(step_ms.begin(), step_ms.begin() + std::min<std::int64_t>(warmup, step_ms.size()));
  return step_ms;
}

std::vector<double> trainer_steps(quarlo::QuarloModel_Lightning& model, const trainer::DataLoader& loader,
                                  std::int64_t warmup) {
  auto clock = std::make_shared<StepClock>();
  trainer::TrainerOptions options;
  options.max_epochs = 1;
  options.accelerator = "cpu";
  options.callbacks = {clock};
  trainer::Trainer trainer(options);
  FixedBatches data(loader);
  trainer.fit(model, data);
  return timed(clock->step_ms, warmup);
}

// One optimiser step of a model outside the Trainer, with its own optimiser.
class BareStep {
 public:
  explicit BareStep(QuarloModel_Lightning& model) : model_(model), config_(model.configure_optimizers()) {
    model_.train();
  }
  void operator()(const trainer::Batch& batch, std::int64_t index) {
    const torch::Tensor loss = model_.training_step(batch, index);
    if (!loss.defined()) return;
    for (auto& parameter : model_.parameters()) parameter.mutable_grad().reset();
    loss.backward();
    config_.optimizers.front()->step();
  }

 private:
  QuarloModel_Lightning& model_;
  trainer::OptimizerConfig config_;
};

// Fetching each batch and its step, as the Trainer's steps are timed.
std::vector<double> bare_steps(QuarloModel_Lightning& model, const trainer::DataLoader& loader,
                               std::int64_t warmup) {
  BareStep step(model);
  std::vector<double> step_ms;
  std::int64_t index = 0;
  for (auto it = loader.begin(); it != loader.end(); ++it, ++index) {
    const auto start = Clock::now();
    step(*it, index);
    step_ms.push_back(ms_since(start));
  }
  return timed(step_ms, warmup);
}

// The process-wide CPU settings a run meets: LibTorch's defaults, as a plain
// build runs, or the workbench's (its thread count, LibTorch's own unless
// --threads gives one, and the tensor memory pool).
struct CpuSettings {
  int threads;
  bool pooled;
  void apply() const {
    torch::set_num_threads(threads);
    trainer::TensorMemoryPool::instance().set_enabled(pooled);
  }
};

// One form of the model under one setting, with its own optimiser.
struct Contender {
  QuarloModel_Lightning& model;
  CpuSettings settings;
  std::vector<double> step_ms;
};

// Every contender's step on each batch in turn, the order rotating from batch to
// batch, so that all meet the machine in the same state.
void steps_in_turn(std::vector<Contender>& contenders, const trainer::DataLoader& loader, std::int64_t warmup) {
  std::vector<BareStep> steps;
  for (auto& contender : contenders) steps.emplace_back(contender.model);
  const std::size_t count = contenders.size();
  std::size_t index = 0;
  for (auto it = loader.begin(); it != loader.end(); ++it, ++index) {
    const trainer::Batch batch = *it;
    for (std::size_t turn = 0; turn < count; ++turn) {
      const std::size_t which = (index + turn) % count;
      contenders[which].settings.apply();
      const auto start = Clock::now();
      steps[which](batch, static_cast<std::int64_t>(index));
      contenders[which].step_ms.push_back(ms_since(start));
    }
  }
  for (auto& contender : contenders) contender.step_ms = timed(contender.step_ms, warmup);
}

// The well's chunks one per batch, as the prediction loader served them before batches.
class OneChunkPerBatch : public trainer::LightningDataModule {
 public:
  explicit OneChunkPerBatch(quarlo::WellDataModule& data) : data_(data) {}
  void setup(const std::optional<std::string>& stage) override { data_.setup(stage); }
  std::optional<trainer::DataLoader> predict_dataloader() override {
    return trainer::DataLoader(data_.predict_dataset(), {1, false});
  }

 private:
  quarlo::WellDataModule& data_;
};

struct Prediction {
  double seconds = 0;
  std::size_t batches = 0;
  // The predictions in curve units joined along the samples.
  torch::Tensor joined;
};

Prediction predicted(QuarloModel_Lightning& model, trainer::LightningDataModule& data) {
  trainer::TrainerOptions options;
  options.accelerator = "cpu";
  trainer::Trainer predictor(options);
  const auto start = Clock::now();
  const auto outputs = predictor.predict(model, data);
  Prediction result{ms_since(start) / 1000.0, outputs.size(), {}};
  std::vector<torch::Tensor> parts;
  for (const auto& output : outputs) parts.push_back(output.at(0));
  result.joined = torch::cat(parts, 1);
  return result;
}

double largest_difference(const torch::Tensor& a, const torch::Tensor& b) {
  return (a - b).abs().max().item<double>();
}

int run(const Settings& s, const fs::path& programs) {
  const CpuSettings defaults{at::get_num_threads(), false};
  const CpuSettings workbench{s.threads > 0 ? static_cast<int>(s.threads) : defaults.threads, true};
  defaults.apply();
  torch::manual_seed(0);
  const double gflops_start = matmul_gflops(matmul_ms());

  const DemoPlatform platform(s.demo, programs);
  const quarlo::WellService service(kDatabase, kProject);
  const quarlo::WellArrays wells = quarlo::bench::wells_of(service, s.curves);
  if (wells.size() < 2)
    throw std::runtime_error("the demo project holds fewer than two wells with these curves");
  std::vector<std::string> names;
  for (const auto& well : wells) names.push_back(well.name);
  quarlo::WellDataModuleOptions data_options;
  data_options.train_val_names = names;
  data_options.batch_size = s.batch;
  quarlo::WellDataModule data(wells, s.curves, 100, 10, data_options);
  data.setup("fit");

  // The data path alone: one epoch of shuffled training batches.
  const trainer::DataLoader epoch = *data.train_dataloader();
  const auto epoch_start = Clock::now();
  std::int64_t windows = 0;
  for (auto it = epoch.begin(); it != epoch.end(); ++it) windows += (*it)[0].size(0);
  const double loader_windows_per_s = windows / (ms_since(epoch_start) / 1000.0);

  quarlo::ensure_model_loaded();
  quarlo::QuarloTrainConfig cfg;
  cfg.model_name = "bench";
  cfg.model_class = QuarloModel_Lightning::model_class();
  cfg.epochs = 1;
  cfg.batch_size = s.batch;
  cfg.target_curves = s.curves;
  cfg.train_val_names = names;
  cfg.devices = "cpu";
  const auto model = std::dynamic_pointer_cast<QuarloModel_Lightning>((*cfg.model_class)(
      {{"cfg_dict", cfg.to_dict()}, {"scaler_mean", *data.prop_mean()}, {"scaler_std", *data.prop_std()}}));
  // The same weights in another form.
  auto copy_of_model = [&](QuarloModelImpl::Form form) {
    auto copy = std::dynamic_pointer_cast<QuarloModel_Lightning>((*cfg.model_class)(model->hparams()));
    copy->model->form = form;
    trainer::load_module_state_dict(*copy, trainer::module_state_dict(*model));
    return copy;
  };
  const auto per_curve = copy_of_model(QuarloModelImpl::Form::per_curve);
  const auto fused_on_defaults = copy_of_model(QuarloModelImpl::Form::fused);
  std::int64_t parameters = 0;
  for (const auto& p : model->parameters()) parameters += p.numel();

  const std::int64_t batches = s.warmup + s.steps;
  const torch::Tensor order = torch::randperm(data.train_dataset()->size(), torch::kLong);
  const std::int64_t taken = std::min(batches * s.batch, order.numel());
  const trainer::DataLoader loader(
      std::make_shared<FixedWindows>(
          data.train_dataset(),
          std::vector<std::int64_t>(order.data_ptr<std::int64_t>(), order.data_ptr<std::int64_t>() + taken)),
      {s.batch, false});
  if (loader.size() < batches)
    throw std::runtime_error("the demo project holds too few windows for these steps");

  double evaluation_difference = 0;
  {
    torch::NoGradGuard no_grad;
    model->eval();
    per_curve->eval();
    const torch::Tensor x = (*loader.begin())[0];
    evaluation_difference = largest_difference(model->forward(x), per_curve->forward(x));
  }
  // The plain form on LibTorch's defaults, the fast one on the workbench's
  // settings, and the fused form on the defaults between them. One pooled
  // contender only: the pool keeps the working set of one run, as in the workbench.
  std::vector<Contender> contenders{
      {*per_curve, defaults, {}}, {*fused_on_defaults, defaults, {}}, {*model, workbench, {}}};
  steps_in_turn(contenders, loader, s.warmup);
  const double plain_ms = median(contenders[0].step_ms);
  const double fused_on_defaults_ms = median(contenders[1].step_ms);
  const double fast_ms = median(contenders[2].step_ms);

  workbench.apply();
  std::vector<double> bare = bare_steps(*model, loader, s.warmup);
  const std::vector<double> through_trainer = trainer_steps(*model, loader, s.warmup);
  const std::vector<double> bare_after = bare_steps(*model, loader, s.warmup);
  const double bare_ms = (median(bare) + median(bare_after)) / 2;
  const double trainer_ms = median(through_trainer);

  // One long well of real samples: the project's wells one after the other.
  std::vector<torch::Tensor> pieces;
  for (const auto& well : wells) pieces.push_back(well.array);
  const torch::Tensor all_samples = torch::cat(pieces);
  const torch::Tensor long_well = all_samples.narrow(0, 0, std::min(kPredictedSamples, all_samples.size(0)));
  quarlo::WellDataModuleOptions predict_options;
  predict_options.batch_size = s.batch;
  quarlo::WellDataModule predict_data({{"long", long_well}}, s.curves, 100, 10, predict_options);
  predict_data.SetScaler(*data.prop_mean(), *data.prop_std());
  OneChunkPerBatch chunkwise_data(predict_data);
  // Training moved the forms' weights apart: both predict with the fast form's.
  trainer::load_module_state_dict(*per_curve, trainer::module_state_dict(*model));
  auto predicted_on = [&](QuarloModel_Lightning& form, const CpuSettings& settings,
                          trainer::LightningDataModule& served) {
    settings.apply();
    return predicted(form, served);
  };
  predicted_on(*model, workbench, predict_data);
  const Prediction batched = predicted_on(*model, workbench, predict_data);
  const Prediction plain_chunkwise = predicted_on(*per_curve, defaults, chunkwise_data);
  const Prediction fused_chunkwise = predicted_on(*model, defaults, chunkwise_data);
  const Prediction batched_on_defaults = predicted_on(*model, defaults, predict_data);
  const Prediction fused_chunkwise_on_workbench = predicted_on(*model, workbench, chunkwise_data);
  const Prediction batched_after = predicted_on(*model, workbench, predict_data);
  const double batched_s = (batched.seconds + batched_after.seconds) / 2;

  defaults.apply();
  const double gflops_end = matmul_gflops(matmul_ms());
  std::printf("\nbench_train: QuarloModel_Lightning on the demo project %s/%s\n", kDatabase, kProject);
  std::printf(
      "  curves %s, batch %lld, windows of 100 samples; %lld timed steps per loop after %lld warm-up\n",
      quarlo::bench::joined(s.curves, ",").c_str(), static_cast<long long>(s.batch),
      static_cast<long long>(s.steps), static_cast<long long>(s.warmup));
  std::printf("  %zu wells, %lld training windows; %lld parameters\n", wells.size(),
              static_cast<long long>(data.train_dataset()->size()), static_cast<long long>(parameters));
  std::printf("  LibTorch defaults: %d threads, the system allocator; workbench: %d threads, tensor memory pool\n\n",
              defaults.threads, workbench.threads);
  const std::string well = std::to_string(long_well.size(0)) + "-sample well";
  quarlo::bench::Table({"measure", "value"})
      .add({"loader windows/s (one shuffled epoch)", fixed(loader_windows_per_s, 0)})
      .add({"step ms, per-curve form, LibTorch defaults (plain)", fixed(plain_ms)})
      .add({"step ms, fused form, LibTorch defaults", fixed(fused_on_defaults_ms)})
      .add({"step ms, fused form, workbench settings (fast)", fixed(fast_ms)})
      .add({"fused - per-curve largest difference, evaluation", fixed(evaluation_difference, 7)})
      .add({"training windows/s (Trainer, workbench settings)", fixed(1000.0 * s.batch / trainer_ms)})
      .add({"Trainer step ms (median)", fixed(trainer_ms)})
      .add({"bare step ms (median, before / after)", fixed(median(bare)) + " / " + fixed(median(bare_after))})
      .add({"predict " + well + ", plain form, one chunk per batch, LibTorch defaults s",
            fixed(plain_chunkwise.seconds, 2) + " (" + std::to_string(plain_chunkwise.batches) + " batches)"})
      .add({"predict " + well + ", fused form, one chunk per batch, LibTorch defaults s",
            fixed(fused_chunkwise.seconds, 2)})
      .add({"predict " + well + ", fused form, one chunk per batch, workbench settings s",
            fixed(fused_chunkwise_on_workbench.seconds, 2)})
      .add({"predict " + well + ", fused form, batched, LibTorch defaults s", fixed(batched_on_defaults.seconds, 2)})
      .add({"predict " + well + ", fast form, batched, workbench settings s (before / after)",
            fixed(batched.seconds, 2) + " / " + fixed(batched_after.seconds, 2) + " (" +
                std::to_string(batched.batches) + " batches)"})
      .add({"batched alone: fast / fused one chunk per batch, workbench settings",
            fixed(batched_s / fused_chunkwise_on_workbench.seconds, 3)})
      .add({"fast batched - plain one chunk per batch largest difference",
            fixed(largest_difference(batched.joined, plain_chunkwise.joined), 6)})
      .add({"fast batched - fused one chunk per batch largest difference",
            fixed(largest_difference(batched.joined, fused_chunkwise.joined), 6)})
      .add({"matmul GFLOP/s, LibTorch defaults (start / end)", fixed(gflops_start) + " / " + fixed(gflops_end)})
      .add({"peak memory MiB", fixed(peak_memory_mib(), 0)})
      .print();
  std::printf("fast_vs_plain_predict: %s\n", fixed(batched_s / plain_chunkwise.seconds, 3).c_str());
  std::printf("fast_vs_plain_step: %s\n", fixed(fast_ms / plain_ms, 3).c_str());
  std::printf("trainer_vs_bare_step: %s\n", fixed(trainer_ms / bare_ms, 3).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  quarlo::bench::Options options;
  options.folder("--demo", settings.demo)
      .list("--curves", settings.curves)
      .count("--batch", settings.batch, 1)
      .count("--steps", settings.steps, 10)
      .count("--warmup", settings.warmup, 3)
      .count("--threads", settings.threads, 1)
      .check([&] { quarlo::bench::require_curve_count_divides_base_width("--curves", settings.curves); });
  return quarlo::bench::bench_main(argc, argv, "bench_train", kUsage, options,
                                   [&] { return run(settings, fs::absolute(argv[0]).parent_path()); });
}
