// How the curve model's learning-rate warm-up decides whether it learns: the model is
// trained on the worker's windows (100 samples, stride 10, one pooled scaler) of a folder
// of real wells, once per warm-up length, from the same seed, so that every run sees the
// same weights, batches and masks. Every few optimiser steps it fills fixed hidden
// 32-sample blocks of validation windows, all curves at once and one curve beside the
// others, scored against the training mean and linear interpolation across the block.

#include "bench/bench_cli.h"
#include "bench/bench_platform.h"
#include "bench/bench_table.h"
#include "bench/bench_wells.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"
#include "quarlo_ui/tools/dl/model.h"
#include "trainer/tensor_memory_pool.h"
#include "trainer/trainer.h"

#include <torch/torch.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quarlo::QuarloModel_Lightning;
using quarlo::bench::fixed;

namespace {

// The defaults in brackets are typed by hand, so a change to a default in Settings has to be
// repeated here.
const char* const kUsage =
    "usage: bench_schedule [--wells DIR] [--curves LIST] [--lr R] [--warmups LIST] [--steps N]\n"
    "                      [--every N] [--batch N] [--blocks N] [--seed S] [--threads N]\n"
    "Trains QuarloModel_Lightning once per warm-up length on the windows of a folder of LAS\n"
    "wells (the last by name is left out, the last of the others validates, the rest train)\n"
    "and scores the filling of fixed hidden 32-sample blocks of validation windows.\n"
    "  --wells DIR     the folder of LAS files (../shared/data/force2020 beside the repository)\n"
    "  --curves LIST   target curves, a count that divides 30 (gr,rhob,nphi,dtc,cali)\n"
    "  --lr R          the peak learning rate (the configuration's default, 0.001)\n"
    "  --warmups LIST  warm-up lengths in optimiser steps, 0 for none (0,50,110,200)\n"
    "  --steps N       optimiser steps per run (120)\n"
    "  --every N       steps between scorings (20)\n"
    "  --batch N       windows per batch (64)\n"
    "  --blocks N      hidden blocks scored (256)\n"
    "  --seed S        seeds LibTorch's generator before each run and the blocks (2020)\n"
    "  --threads N     LibTorch threads (LibTorch's default)\n"
    "Losses are mean squared errors in standardised units over the hidden samples.\n"
    "The last line is \"hidden_all_loss_<warm-up>: <loss after the last step>\" of the\n"
    "last warm-up length.\n";

// Length of a hidden block. A window must hold at least kBlock + 2 samples, since interpolation
// needs one visible sample on each side; the 100-sample windows of run leave room for that.
constexpr std::int64_t kBlock = 32;

// The initial values are the defaults of the command line. threads = 0 means that run leaves
// LibTorch's own thread count alone.
struct Settings {
  fs::path wells = quarlo::bench::force2020_folder();
  std::vector<std::string> curves{"gr", "rhob", "nphi", "dtc", "cali"};
  double lr = quarlo::QuarloTrainConfig().lr;
  std::vector<std::int64_t> warmups{0, 50, 110, 200};
  std::int64_t steps = 120;
  std::int64_t every = 20;
  std::int64_t batch = 64;
  std::int64_t blocks = 256;
  std::int64_t seed = 2020;
  std::int64_t threads = 0;
};

// Validation windows with one block each in which every curve is present, and the
// sample on either side of it, so that all three methods score the same samples.
struct HiddenBlocks {
  torch::Tensor truth;       // (N, C, L)
  torch::Tensor all_hidden;  // every curve of the block
  torch::Tensor one_hidden;  // curve n % C of the block
  torch::Tensor linear;      // interpolation across the block, elsewhere the truth
};

// Picks blocks by drawing a random window and a random start, and rejecting the draw if a sample
// is missing. Draws are independent, so one window may appear more than once. Samples may still be
// missing outside the block and its two neighbours; they stay NaN in truth.
HiddenBlocks hidden_blocks(const trainer::Dataset& windows, std::int64_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<torch::Tensor> truth, all, one, linear;
  // Bounds the search, so that wells with few complete stretches end in the error below instead of
  // an endless loop: 256 blocks allow 256,000 draws.
  const std::int64_t attempts = 1000 * count;
  for (std::int64_t attempt = 0; attempt < attempts && static_cast<std::int64_t>(truth.size()) < count; ++attempt) {
    const auto index = std::uniform_int_distribution<std::int64_t>(0, windows.size() - 1)(random);
    const torch::Tensor window = windows.get(index)[0];
    const std::int64_t curves = window.size(0);
    // Keeps a neighbour on both sides. With 100 samples the start lies in 1 to 67; at 67 the block
    // covers samples 67 to 98 and sample 99 is the right neighbour.
    const std::int64_t start = std::uniform_int_distribution<std::int64_t>(1, window.size(1) - kBlock - 1)(random);
    const torch::Tensor around = window.narrow(1, start - 1, kBlock + 2);
    // Checks the neighbours as well as the block: a NaN in the block would leave no truth to score
    // against, and one beside it would spoil the whole interpolated line.
    if (torch::isnan(around).any().item<bool>()) continue;
    torch::Tensor block = torch::zeros_like(window, torch::kBool);
    block.narrow(1, start, kBlock).fill_(true);
    torch::Tensor single = torch::zeros_like(block);
    // Counts accepted blocks, not attempts, so the curves take turns evenly: with five curves,
    // blocks 0 to 4 hide curves 0 to 4 and block 5 hides curve 0 again.
    const std::int64_t curve = static_cast<std::int64_t>(truth.size()) % curves;
    single[curve].narrow(0, start, kBlock).fill_(true);
    // Weights run from 1/33 to 32/33, leaving 0 and 1 to the neighbours themselves. Between a left
    // value of 0 and a right value of 33 the block is filled with 1, 2, ..., 32.
    const torch::Tensor weights = torch::arange(1, kBlock + 1, torch::kFloat) / static_cast<double>(kBlock + 1);
    const torch::Tensor left = around.select(1, 0).unsqueeze(1), right = around.select(1, kBlock + 1).unsqueeze(1);
    // The clone is needed because copy_ writes in place and window itself is kept as the truth.
    torch::Tensor line = window.clone();
    line.narrow(1, start, kBlock).copy_(left + (right - left) * weights.unsqueeze(0));
    truth.push_back(window);
    all.push_back(block);
    one.push_back(single);
    linear.push_back(line);
  }
  if (static_cast<std::int64_t>(truth.size()) < count)
    throw std::runtime_error("the validation windows hold only " + std::to_string(truth.size()) + " of " +
                             std::to_string(count) + " blocks of " + std::to_string(kBlock + 2) +
                             " samples in which every curve is present");
  return {torch::stack(truth), torch::stack(all), torch::stack(one), torch::stack(linear)};
}

// Both selections run through the mask in the same order, so the values pair up. The mean is taken
// over all hidden samples of all blocks together, and NaNs outside the mask never enter it.
double mse_over(const torch::Tensor& filled, const torch::Tensor& truth, const torch::Tensor& hidden) {
  return (filled.masked_select(hidden) - truth.masked_select(hidden)).pow(2).mean().item<double>();
}

// The model's fill of the hidden samples, in evaluation mode, batch by batch.
double model_loss(QuarloModel_Lightning& model, const torch::Tensor& truth, const torch::Tensor& hidden,
                  std::int64_t batch) {
  torch::NoGradGuard no_grad;
  // Scoring happens in the middle of a fit, so the mode found here is put back afterwards;
  // otherwise training would go on in evaluation mode.
  const bool was_training = model.is_training();
  model.eval();
  std::vector<torch::Tensor> predictions;
  for (std::int64_t first = 0; first < truth.size(0); first += batch) {
    // The last batch may be smaller: 256 blocks in batches of 100 go through as 100, 100 and 56.
    const std::int64_t n = std::min(batch, truth.size(0) - first);
    // Hidden samples become NaN just like those missing from the well, so the mask passed to
    // forward marks both kinds. masked_fill returns a new tensor, which leaves truth intact for
    // the scoring.
    const torch::Tensor masked = truth.narrow(0, first, n).masked_fill(hidden.narrow(0, first, n), NAN);
    predictions.push_back(model.forward(masked, torch::isnan(masked)));
  }
  model.train(was_training);
  return mse_over(torch::cat(predictions), truth, hidden);
}

// One row of the results. train_loss is the mean over the steps since the previous reading and
// stays NaN in the first one, which no step precedes.
struct Reading {
  std::int64_t step = 0;
  double lr = 0.0;
  double train_loss = NAN;
  double all = NAN;
  double one = NAN;
};

// Scores the model before the first step and every `every` steps; stops the fit after
// `steps` steps; keeps each epoch's validation loss.
class Scorer : public trainer::Callback {
 public:
  // Keeps references only: the blocks and the settings must outlive the scorer, as they do in run.
  Scorer(const HiddenBlocks& blocks, const Settings& s) : blocks_(blocks), s_(s) {}

  void on_train_batch_start(trainer::Trainer& trainer, trainer::LightningModule& module, const trainer::Batch&,
                            std::int64_t) override {
    // readings is empty only before the first batch, so this yields a single reading of the
    // untrained model, the baseline of the run.
    if (readings.empty()) read(trainer, module);
  }
  void on_train_batch_end(trainer::Trainer& trainer, trainer::LightningModule& module, const torch::Tensor& loss,
                          const trainer::Batch&, std::int64_t) override {
    // A batch without a defined loss is left out of the training mean.
    if (loss.defined()) losses_.push_back(loss.item<double>());
    // The second condition adds a final reading when steps is not a multiple of every: with 50 and
    // 20 the readings come at 20, 40 and 50. If both hold, the model is still read once.
    if (trainer.global_step() % s_.every == 0 || trainer.global_step() >= s_.steps) read(trainer, module);
    if (trainer.global_step() >= s_.steps) trainer.set_should_stop(true);
  }
  void on_validation_end(trainer::Trainer& trainer, trainer::LightningModule&) override {
    for (const auto& [name, value] : trainer.callback_metrics())
      if (name == "val_recon_loss") {
        // The step is stored with the loss because run uses it to match the loss to a reading.
        val_losses.push_back({trainer.global_step(), value});
        std::printf("  epoch %lld ends at step %lld: val_recon_loss %.4f\n",
                    static_cast<long long>(trainer.current_epoch()), static_cast<long long>(trainer.global_step()),
                    value);
        std::fflush(stdout);
      }
  }

  std::vector<Reading> readings;
  std::vector<std::pair<std::int64_t, double>> val_losses;

 private:
  // Takes one reading and prints it at once, so that a long run shows its progress. A module of
  // another class makes the reference cast throw std::bad_cast.
  void read(trainer::Trainer& trainer, trainer::LightningModule& module) {
    auto& model = dynamic_cast<QuarloModel_Lightning&>(module);
    Reading r;
    r.step = trainer.global_step();
    r.lr = trainer.optimizers().front()->param_groups().front().options().get_lr();
    if (!losses_.empty()) {
      double sum = 0.0;
      for (double loss : losses_) sum += loss;
      r.train_loss = sum / static_cast<double>(losses_.size());
    }
    // Emptied at each reading so that the means do not overlap: with a reading every 20 steps, the
    // one at step 40 averages steps 21 to 40.
    losses_.clear();
    r.all = model_loss(model, blocks_.truth, blocks_.all_hidden, s_.batch);
    r.one = model_loss(model, blocks_.truth, blocks_.one_hidden, s_.batch);
    readings.push_back(r);
    std::printf("  warm-up %lld step %4lld  lr %.6f  train %.4f  hidden all %.4f  one %.4f\n",
                static_cast<long long>(model.warmup_steps), static_cast<long long>(r.step), r.lr, r.train_loss,
                r.all, r.one);
    std::fflush(stdout);
  }

  const HiddenBlocks& blocks_;
  const Settings& s_;
  std::vector<double> losses_;
};

// Prepares data, hidden blocks and the two reference methods once, then trains a new model for
// each warm-up length against them, so the rows of the table can be compared with one another.
int run(const Settings& s) {
  if (s.threads > 0) at::set_num_threads(static_cast<int>(s.threads));
  const quarlo::bench::TemporaryPlatform platform("bench", "wells");
  quarlo::bench::copy_las_files(s.wells, platform.tree());
  platform.tree().use();
  const quarlo::WellService service("bench", "wells");
  const std::vector<std::string> curves = quarlo::bench::service_curves(service, s.curves, s.wells.string());
  const quarlo::bench::Split split = quarlo::bench::split_wells(service);
  // Only these wells are loaded below, so the well left out by the split reaches neither the
  // windows nor the scaler.
  std::vector<std::string> names = split.training;
  names.push_back(split.validation);
  quarlo::WellDataModuleOptions data_options;
  data_options.train_val_names = names;
  data_options.batch_size = s.batch;
  quarlo::WellDataModule data(quarlo::bench::wells_of(service, curves, names), curves, 100, 10, data_options);
  data.setup("fit");
  // Chosen once, before any model exists, so all runs are scored on the same samples. The cast
  // keeps the low 32 bits of the seed, while torch::manual_seed further down gets all 64.
  const HiddenBlocks blocks = hidden_blocks(*data.val_dataset(), s.blocks, static_cast<std::uint32_t>(s.seed));
  // Zero stands for the training mean because the windows are standardised, so this loss is the
  // mean square of the hidden values.
  const double mean_all = mse_over(torch::zeros_like(blocks.truth), blocks.truth, blocks.all_hidden);
  const double mean_one = mse_over(torch::zeros_like(blocks.truth), blocks.truth, blocks.one_hidden);
  const double linear_all = mse_over(blocks.linear, blocks.truth, blocks.all_hidden);
  const double linear_one = mse_over(blocks.linear, blocks.truth, blocks.one_hidden);

  std::printf("bench_schedule: QuarloModel_Lightning on %s, lr %g, batch %lld, %lld steps, %d LibTorch threads\n",
              s.wells.string().c_str(), s.lr, static_cast<long long>(s.batch), static_cast<long long>(s.steps),
              at::get_num_threads());
  // Steps per epoch are rounded up to count a last, partly filled batch: 1000 windows in batches
  // of 64 give (1000 + 63) / 64 = 16.
  std::printf("  training: %s\n  validation: %s (%lld blocks of %lld samples)\n  curves: %s\n"
              "  training windows %lld, %lld steps per epoch\n",
              quarlo::bench::joined(split.training).c_str(), split.validation.c_str(),
              static_cast<long long>(s.blocks), static_cast<long long>(kBlock), quarlo::bench::joined(curves).c_str(),
              static_cast<long long>(data.train_dataset()->size()),
              static_cast<long long>((data.train_dataset()->size() + s.batch - 1) / s.batch));
  std::printf("  hidden all: mean %.4f, linear %.4f; hidden one: mean %.4f, linear %.4f\n", mean_all, linear_all,
              mean_one, linear_one);
  std::fflush(stdout);

  quarlo::ensure_model_loaded();
  quarlo::QuarloTrainConfig cfg;
  cfg.model_name = "schedule";
  cfg.model_class = QuarloModel_Lightning::model_class();
  cfg.lr = s.lr;
  cfg.batch_size = s.batch;
  cfg.target_curves = curves;
  cfg.train_val_names = names;
  cfg.devices = "cpu";
  quarlo::bench::Table table({"warm-up", "step", "lr", "train loss", "hidden all", "hidden one", "val loss"});
  double last = NAN;
  for (const std::int64_t warmup : s.warmups) {
    // Must be inside the loop and ahead of the model's construction: without it a second run would
    // carry on from the generator state the first one left, and start from other weights.
    torch::manual_seed(static_cast<std::uint64_t>(s.seed));
    const auto model = std::dynamic_pointer_cast<QuarloModel_Lightning>((*cfg.model_class)(
        {{"cfg_dict", cfg.to_dict()}, {"scaler_mean", *data.prop_mean()}, {"scaler_std", *data.prop_std()}}));
    // The one setting that differs between runs; it has to be in place before fit starts.
    model->warmup_steps = warmup;
    auto scorer = std::make_shared<Scorer>(blocks, s);
    trainer::TrainerOptions options;
    // The configuration's epochs set the cosine's length, as in the workbench.
    options.max_epochs = cfg.epochs;
    options.accelerator = "cpu";
    options.callbacks = {scorer};
    trainer::Trainer trainer(options);
    {
      // Lives only as long as the fit, hence the extra braces around the two lines.
      const trainer::TensorMemoryPoolScope pool;
      trainer.fit(*model, data);
    }
    for (const Reading& r : scorer->readings) {
      std::string val;
      // A validation loss gets into the table only if its epoch ended at the step of a reading. An
      // epoch ending at step 57 with readings at 40 and 60 shows in the progress output alone, and
      // the cell stays empty.
      for (const auto& [step, loss] : scorer->val_losses)
        if (step == r.step) val = fixed(loss, 4);
      table.add({std::to_string(warmup), std::to_string(r.step), fixed(r.lr, 6), fixed(r.train_loss, 4),
                 fixed(r.all, 4), fixed(r.one, 4), val});
    }
    // Overwritten by each run, so the closing line reports the final reading of the last warm-up
    // length.
    last = scorer->readings.back().all;
  }
  std::printf("\n");
  table.print();
  std::printf("hidden_all_loss_%lld: %.4f\n", static_cast<long long>(s.warmups.back()), last);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  quarlo::bench::Options options;
  // The number after a setting is the smallest value accepted. every must be at least 1 because
  // Scorer divides by it, and batch because model_loss advances by it; a warm-up of 0 is a valid
  // choice.
  options.folder("--wells", s.wells)
      .list("--curves", s.curves)
      .rate("--lr", s.lr)
      .counts("--warmups", s.warmups, 0)
      .count("--steps", s.steps, 1)
      .count("--every", s.every, 1)
      .count("--batch", s.batch, 1)
      .count("--blocks", s.blocks, 1)
      .count("--seed", s.seed, 0)
      .count("--threads", s.threads, 1)
      .check([&] { quarlo::bench::require_curve_count_divides_base_width("--curves", s.curves); });
  return quarlo::bench::bench_main(argc, argv, "bench_schedule", kUsage, options, [&] { return run(s); });
}
