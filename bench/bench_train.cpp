// Training and prediction of the curve model on real windows of the demo project.
// Optimiser steps through the Trainer are timed against a bare loop of the same
// steps on the same model and batches in the same run (bare, Trainer, bare, so
// that a drift of the machine's speed cancels), and the matrix-product rate is
// measured at both ends: the ratios within one run are what compare.

#include "quarlo_ui/services/well_service.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"
#include "quarlo_ui/tools/dl/model.h"
#include "trainer/trainer.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kUsage =
    "usage: bench_train [--demo DIR] [--curves LIST] [--batch N] [--steps N] [--warmup N] [--threads N]\n"
    "Trains the curve model QuarloModel_Lightning on windows of 100 samples of the demo\n"
    "project north_block (database demo_field) and predicts one 20,000-sample well.\n"
    "  --demo DIR     a folder written by demo_platform; without it one is generated into\n"
    "                 a temporary folder with the demo_platform program beside this one\n"
    "  --curves LIST  the target curves, comma-separated, a count that divides 30 (gr,dt,rhob)\n"
    "  --batch N      windows per batch (64)\n"
    "  --steps N      timed optimiser steps per loop, at least 10 (10)\n"
    "  --warmup N     untimed steps before them, at least 3 (3)\n"
    "  --threads N    LibTorch threads (LibTorch's default)\n"
    "The last line is \"trainer_vs_bare_step: <median Trainer step / median bare step>\".\n";

const char* const kDatabase = "demo_field";
const char* const kProject = "north_block";
const std::int64_t kMatmulSize = 1024;
const std::int64_t kPredictedSamples = 20000;

struct Settings {
  std::string demo;
  std::vector<std::string> curves{"gr", "dt", "rhob"};
  std::int64_t batch = 64;
  std::int64_t steps = 10;
  std::int64_t warmup = 3;
  std::int64_t threads = 0;
};

std::int64_t count_of(const std::string& option, const std::string& text, std::int64_t least) {
  std::size_t used = 0;
  std::int64_t value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < least)
    throw std::invalid_argument(option + " takes a whole number of at least " + std::to_string(least) + ", not \"" +
                                text + "\"");
  return value;
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) names.push_back(name);
  if (names.empty() || 30 % names.size() != 0)
    throw std::invalid_argument("--curves needs a number of curves that divides 30, got \"" + list + "\"");
  return names;
}

Settings settings_from(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    const std::string value = argv[i + 1];
    if (option == "--demo")
      s.demo = value;
    else if (option == "--curves")
      s.curves = split_names(value);
    else if (option == "--batch")
      s.batch = count_of(option, value, 1);
    else if (option == "--steps")
      s.steps = count_of(option, value, 10);
    else if (option == "--warmup")
      s.warmup = count_of(option, value, 3);
    else if (option == "--threads")
      s.threads = count_of(option, value, 1);
    else
      throw std::invalid_argument("unknown option \"" + option + "\"");
  }
  return s;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// GFLOP/s of a 1024 x 1024 product: the median of ten after half a second of
// products, which the threads and clocks need to spin up.
double matmul_gflops() {
  torch::NoGradGuard no_grad;
  const torch::Tensor a = torch::randn({kMatmulSize, kMatmulSize}), b = torch::randn({kMatmulSize, kMatmulSize});
  for (const auto start = Clock::now(); ms_since(start) < 500;) torch::mm(a, b);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    torch::mm(a, b);
    ms.push_back(ms_since(start));
  }
  return 2.0 * kMatmulSize * kMatmulSize * kMatmulSize / (median_of(ms) * 1e6);
}

double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}

// A demo platform for the run: the given folder, or one generated for it.
class DemoPlatform {
public:
  DemoPlatform(const std::string& given, const fs::path& programs) {
    if (!given.empty()) {
      root_ = given;
    } else {
      if (!temporary_.isValid()) throw std::runtime_error("cannot make a temporary folder for the demo platform");
      root_ = fs::path(temporary_.path().toStdString()) / "demo";
      const fs::path generator = programs / "demo_platform";
      if (QProcess::execute(QString::fromStdString(generator.string()), {QString::fromStdString(root_.string())}) != 0)
        throw std::runtime_error("cannot generate the demo platform with " + generator.string() +
                                 "; build demo_platform or pass --demo");
    }
    const QByteArray root = QByteArray::fromStdString(root_.string());
    for (const char* name : {"GEOEAST", "NGP", "NGP_DBDATA_PATH"}) qputenv(name, root);
  }
  const fs::path& root() const { return root_; }

private:
  QTemporaryDir temporary_;
  fs::path root_;
};

// The project's wells as (samples, curves); wells without any of the curves are left out.
quarlo::WellArrays wells_of(const quarlo::WellService& service, const std::vector<std::string>& curves) {
  quarlo::WellArrays wells;
  for (const auto& name : service.list_wells()) {
    try {
      const quarlo::CurveMatrix matrix = service.get_curves_data(name, curves, -9999.0).curves;
      torch::Tensor values = torch::empty({static_cast<std::int64_t>(matrix.rows), static_cast<std::int64_t>(matrix.cols)});
      std::copy(matrix.values.begin(), matrix.values.end(), values.data_ptr<float>());
      wells.push_back({name, values.t().contiguous()});
    } catch (const std::invalid_argument&) {
    }
  }
  return wells;
}

// The same windows in the same order for every loop.
class FixedWindows : public trainer::Dataset {
public:
  FixedWindows(std::shared_ptr<const trainer::Dataset> windows, std::vector<std::int64_t> order)
      : windows_(std::move(windows)), order_(std::move(order)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(order_.size()); }
  trainer::Batch get(std::int64_t index) const override { return windows_->get(order_.at(static_cast<std::size_t>(index))); }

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
  void setup(trainer::Trainer&, trainer::LightningModule&, const std::string&) override { last_ = Clock::now(); }
  void on_train_batch_end(trainer::Trainer&, trainer::LightningModule&, const torch::Tensor&, const trainer::Batch&,
                          std::int64_t) override {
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

std::vector<double> bare_steps(quarlo::QuarloModel_Lightning& model, const trainer::DataLoader& loader,
                               std::int64_t warmup) {
  const trainer::OptimizerConfig config = model.configure_optimizers();
  torch::optim::Optimizer& optimizer = *config.optimizers.front();
  model.train();
  std::vector<double> step_ms;
  std::int64_t index = 0;
  auto last = Clock::now();
  for (auto it = loader.begin(); it != loader.end(); ++it, ++index) {
    const torch::Tensor loss = model.training_step(*it, index);
    if (loss.defined()) {
      for (auto& parameter : model.parameters()) parameter.mutable_grad().reset();
      loss.backward();
      optimizer.step();
    }
    step_ms.push_back(ms_since(last));
    last = Clock::now();
  }
  return timed(step_ms, warmup);
}

std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void row(const std::string& measure, const std::string& value) {
  std::printf("  %-40s %s\n", measure.c_str(), value.c_str());
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

int run(const Settings& s, const fs::path& programs) {
  if (s.threads > 0) torch::set_num_threads(static_cast<int>(s.threads));
  torch::manual_seed(0);
  const double gflops_start = matmul_gflops();

  const DemoPlatform platform(s.demo, programs);
  const quarlo::WellService service(kDatabase, kProject);
  const quarlo::WellArrays wells = wells_of(service, s.curves);
  if (wells.size() < 2) throw std::runtime_error("the demo project holds fewer than two wells with these curves");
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
  cfg.model_class = quarlo::QuarloModel_Lightning::model_class();
  cfg.epochs = 1;
  cfg.batch_size = s.batch;
  cfg.target_curves = s.curves;
  cfg.train_val_names = names;
  cfg.devices = "cpu";
  const auto model = std::dynamic_pointer_cast<quarlo::QuarloModel_Lightning>((*cfg.model_class)(
      {{"cfg_dict", cfg.to_dict()}, {"scaler_mean", *data.prop_mean()}, {"scaler_std", *data.prop_std()}}));
  std::int64_t parameters = 0;
  for (const auto& p : model->parameters()) parameters += p.numel();

  const std::int64_t batches = s.warmup + s.steps;
  const torch::Tensor order = torch::randperm(data.train_dataset()->size(), torch::kLong);
  const std::int64_t taken = std::min(batches * s.batch, order.numel());
  const trainer::DataLoader loader(
      std::make_shared<FixedWindows>(data.train_dataset(),
                                     std::vector<std::int64_t>(order.data_ptr<std::int64_t>(),
                                                               order.data_ptr<std::int64_t>() + taken)),
      {s.batch, false});
  if (loader.size() < batches) throw std::runtime_error("the demo project holds too few windows for these steps");

  std::vector<double> bare = bare_steps(*model, loader, s.warmup);
  const std::vector<double> through_trainer = trainer_steps(*model, loader, s.warmup);
  const std::vector<double> bare_after = bare_steps(*model, loader, s.warmup);
  const double bare_ms = (median_of(bare) + median_of(bare_after)) / 2;
  const double trainer_ms = median_of(through_trainer);

  // One long well of real samples: the project's wells one after the other.
  std::vector<torch::Tensor> pieces;
  for (const auto& well : wells) pieces.push_back(well.array);
  const torch::Tensor all_samples = torch::cat(pieces);
  const torch::Tensor long_well = all_samples.narrow(0, 0, std::min(kPredictedSamples, all_samples.size(0)));
  quarlo::WellDataModule predicted({{"long", long_well}}, s.curves, 100, 10);
  predicted.SetScaler(*data.prop_mean(), *data.prop_std());
  trainer::TrainerOptions predict_options;
  predict_options.accelerator = "cpu";
  trainer::Trainer predictor(predict_options);
  const auto predict_start = Clock::now();
  const auto chunks = predictor.predict(*model, predicted);
  const double predict_s = ms_since(predict_start) / 1000.0;

  const double gflops_end = matmul_gflops();
  std::printf("\nbench_train: QuarloModel_Lightning on the demo project %s/%s\n", kDatabase, kProject);
  std::printf("  curves %s, batch %lld, windows of 100 samples; %lld timed steps per loop after %lld warm-up\n",
              joined(s.curves).c_str(), static_cast<long long>(s.batch), static_cast<long long>(s.steps),
              static_cast<long long>(s.warmup));
  std::printf("  %zu wells, %lld training windows; %lld parameters; %d LibTorch threads\n\n", wells.size(),
              static_cast<long long>(data.train_dataset()->size()), static_cast<long long>(parameters),
              at::get_num_threads());
  row("measure", "value");
  row("loader windows/s (one shuffled epoch)", fixed(loader_windows_per_s, 0));
  row("training windows/s (Trainer)", fixed(1000.0 * s.batch / trainer_ms));
  row("Trainer step ms (median)", fixed(trainer_ms));
  row("bare step ms (median, before / after)", fixed(median_of(bare)) + " / " + fixed(median_of(bare_after)));
  row("matmul GFLOP/s (start / end)", fixed(gflops_start) + " / " + fixed(gflops_end));
  row("peak memory MiB", fixed(peak_memory_mib(), 0));
  row("predict " + std::to_string(long_well.size(0)) + "-sample well s", fixed(predict_s, 2) + " (" +
                                                                           std::to_string(chunks.size()) + " chunks)");
  std::printf("trainer_vs_bare_step: %s\n", fixed(trainer_ms / bare_ms, 3).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Settings settings;
  try {
    settings = settings_from(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::cerr << "bench_train: " << error.what() << "\n" << kUsage;
    return 2;
  }
  try {
    return run(settings, fs::absolute(argv[0]).parent_path());
  } catch (const std::exception& error) {
    std::cerr << "bench_train: " << error.what() << std::endl;
    return 1;
  }
}
