/*
 * These tests drive whole fits and predictions of a one-weight model and compare the results with
 * values worked out by hand or by a second run. Each test scripts what the model's steps log or
 * return, while a probe callback records what the trainer shows at its hooks. The data are short
 * unshuffled lines, so batch sizes, step counts and means can be computed exactly. Between them
 * the tests cover logging rules, skipped steps, stop requests, learning rates, resuming,
 * prediction and refused settings.
 */
#include "trainer/trainer.h"

#include "trainer/checkpoint.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using trainer::Batch;
using trainer::LogOptions;
using trainer::Trainer;
using trainer::TrainerOptions;

namespace {

// With both flags set, the trainer reports the value under the plain name and also with `_step`
// and `_epoch` added.
LogOptions step_and_epoch() {
  LogOptions options;
  options.on_step = true;
  options.on_epoch = true;
  return options;
}

LogOptions epoch_only() {
  LogOptions options;
  options.on_step = false;
  options.on_epoch = true;
  return options;
}

// Fits y = w x by mean squared error; each test scripts what the steps log.
class Scripted : public trainer::LightningModule {
public:
  Scripted() { weight = register_parameter("weight", torch::full({1}, 0.5)); }

  // The data have y = 2 x, so the loss is zero at a weight of 2, and the starting weight of 0.5
  // leaves gradients to work with.
  torch::Tensor loss_of(const Batch& batch) { return (weight * batch[0] - batch[1]).pow(2).mean(); }

  torch::Tensor training_step(const Batch& batch, std::int64_t batch_idx) override {
    // A script takes over the step completely, including the choice to return an undefined tensor,
    // which asks the trainer to skip the batch.
    if (on_training) return on_training(*this, batch, batch_idx);
    return loss_of(batch);
  }
  torch::Tensor validation_step(const Batch& batch, std::int64_t batch_idx) override {
    if (on_validation) return on_validation(*this, batch, batch_idx);
    return loss_of(batch);
  }
  std::vector<torch::Tensor> predict_step(const Batch& batch, std::int64_t) override {
    // Both modes are noted per batch, so a test can tell what held while the step ran and not just
    // before or after it.
    predicted_in_training_mode.push_back(is_training());
    predicted_with_grad.push_back(torch::GradMode::is_enabled());
    return {weight * batch[0]};
  }
  trainer::OptimizerConfig configure_optimizers() override {
    if (optimizers) return optimizers(*this);
    trainer::OptimizerConfig config;
    config.optimizers.push_back(std::make_shared<torch::optim::SGD>(parameters(), torch::optim::SGDOptions(0.1)));
    return config;
  }

  // Shares its storage with the registered parameter, so the optimizer's in-place updates can be
  // read here.
  torch::Tensor weight;
  // The scripts receive the module as an argument, so they need not capture it.
  std::function<torch::Tensor(Scripted&, const Batch&, std::int64_t)> on_training, on_validation;
  std::function<trainer::OptimizerConfig(Scripted&)> optimizers;
  std::vector<bool> predicted_in_training_mode, predicted_with_grad;
};

// x = 1, 2, ..., y = 2 x; no shuffling.
class LineData : public trainer::LightningDataModule {
public:
  LineData(std::int64_t train_rows, std::int64_t val_rows, std::int64_t batch_size)
      : train_(line(train_rows)), val_(val_rows ? line(val_rows) : nullptr), batch_size_(batch_size) {}

  std::optional<trainer::DataLoader> train_dataloader() override { return loader(train_); }
  std::optional<trainer::DataLoader> val_dataloader() override {
    // Zero validation rows leave `val_` null, and the fit then has no validation at all, as
    // opposed to an empty one.
    if (!val_) return std::nullopt;
    return loader(val_);
  }
  std::optional<trainer::DataLoader> predict_dataloader() override { return loader(train_); }

private:
  static std::shared_ptr<trainer::TensorDataset> line(std::int64_t rows) {
    // The end of `arange` is excluded, hence the extra one: three rows give x = 1, 2, 3 and y = 2,
    // 4, 6.
    const torch::Tensor x = torch::arange(1, rows + 1, torch::kFloat);
    return std::make_shared<trainer::TensorDataset>(std::vector<torch::Tensor>{x, 2 * x});
  }
  trainer::DataLoader loader(std::shared_ptr<trainer::TensorDataset> data) const {
    return trainer::DataLoader(std::move(data), {batch_size_, false});
  }
  std::shared_ptr<trainer::TensorDataset> train_, val_;
  std::int64_t batch_size_;
};

// Runs a function at chosen hooks and counts epochs, a state that resuming restores.
class Probe : public trainer::Callback {
public:
  void on_train_batch_start(Trainer& trainer, trainer::LightningModule&, const Batch&, std::int64_t batch_idx) override {
    if (at_batch_start) at_batch_start(trainer, batch_idx);
  }
  void on_train_batch_end(Trainer& trainer, trainer::LightningModule&, const torch::Tensor&, const Batch&,
                          std::int64_t batch_idx) override {
    // Takes the names after the very first batch, before any epoch-wide value can have been added.
    if (batch_idx == 0 && trainer.current_epoch() == 0) first_batch_metrics = trainer.callback_metrics().names();
  }
  void on_train_epoch_end(Trainer& trainer, trainer::LightningModule&) override {
    epochs_seen.push_back(trainer.current_epoch());
    ++epochs;
  }
  std::string state_key() const override { return "Probe"; }
  // Only the count is saved. `epochs_seen` is left out, so after a resume it lists just the epochs
  // this object saw, while `epochs` includes those before.
  nlohmann::ordered_json state_dict() const override { return {{"epochs", epochs}}; }
  void load_state_dict(const nlohmann::ordered_json& state) override { epochs = state.at("epochs"); }

  std::function<void(Trainer&, std::int64_t)> at_batch_start;
  std::vector<std::string> first_batch_metrics;
  std::vector<std::int64_t> epochs_seen;
  int epochs = 0;
};

TrainerOptions options_with(std::int64_t max_epochs, std::shared_ptr<trainer::Callback> callback = nullptr) {
  TrainerOptions options;
  options.max_epochs = max_epochs;
  options.accelerator = "cpu";
  if (callback) options.callbacks.push_back(std::move(callback));
  return options;
}

}  // namespace

TEST(Trainer, CallbackMetricsFollowTheLoggingRules) {
  Scripted module;
  // Batches of 2, 2 and 1 items log 0, 1 and 2. Weighted by size the mean is (0·2 + 1·2 + 2·1) / 5
  // = 0.8 for `a` and `c`. With the batch size forced to 1, `d` is (0 + 1 + 2) / 3 = 1. `b` has
  // the default settings for training and ends at its last value, 12.
  module.on_training = [](Scripted& m, const Batch& batch, std::int64_t i) {
    const double index = static_cast<double>(i);
    m.log("a", index, step_and_epoch());
    m.log("b", 10 + index);
    m.log("c", index, epoch_only());
    LogOptions unweighted = epoch_only();
    unweighted.batch_size = 1;
    m.log("d", index, unweighted);
    return m.loss_of(batch);
  };
  module.on_validation = [](Scripted& m, const Batch& batch, std::int64_t i) {
    // Validation logs per epoch by default: batches of 2 and 1 items give (0·2 + 1·1) / 3.
    m.log("v", static_cast<double>(i));
    LogOptions per_step;
    per_step.on_step = true;
    per_step.on_epoch = false;
    m.log("v_step_only", 5.0, per_step);
    return m.loss_of(batch);
  };
  auto probe = std::make_shared<Probe>();
  Trainer trainer(options_with(1, probe));
  LineData data(5, 3, 2);  // training batches of 2, 2, 1; validation of 2, 1
  trainer.fit(module, data);

  // After one batch the per-step values are there, while `c`, `d` and `a_epoch` wait for the end
  // of the epoch.
  EXPECT_EQ(probe->first_batch_metrics, (std::vector<std::string>{"a", "a_step", "b"}));
  const auto& metrics = trainer.callback_metrics();
  // The order is that of first appearance: `v` comes before `a_epoch` because validation finishes
  // before the training means are set. `v_step_only` is absent, as a validation value logged per
  // step only does not reach these metrics.
  EXPECT_EQ(metrics.names(), (std::vector<std::string>{"a", "a_step", "b", "v", "a_epoch", "c", "d"}));
  // During the epoch the plain name held the latest step's value, and the epoch mean replaced it
  // at the end.
  EXPECT_DOUBLE_EQ(*metrics.find("a"), 0.8) << "epoch mean weighted by batch size";
  EXPECT_DOUBLE_EQ(*metrics.find("a_epoch"), 0.8);
  EXPECT_DOUBLE_EQ(*metrics.find("a_step"), 2.0);
  EXPECT_DOUBLE_EQ(*metrics.find("b"), 12.0);
  EXPECT_DOUBLE_EQ(*metrics.find("c"), 0.8);
  EXPECT_DOUBLE_EQ(*metrics.find("d"), 1.0);
  EXPECT_DOUBLE_EQ(*metrics.find("v"), 1.0 / 3.0);
  EXPECT_EQ(trainer.current_epoch(), 1);
  EXPECT_EQ(trainer.global_step(), 3);
}

TEST(Trainer, AStepWithoutLossIsSkippedEntirely) {
  Scripted module;
  module.on_training = [](Scripted& m, const Batch& batch, std::int64_t i) {
    // The 100 is logged before the step gives up its loss, so it must be dropped afterwards. What
    // remains is 0 for two items and 2 for one, a mean of 2/3.
    m.log("a", i == 1 ? 100.0 : static_cast<double>(i), epoch_only());
    if (i == 1) {
      m.log("only_skipped", 1.0);
      return torch::Tensor();
    }
    return m.loss_of(batch);
  };
  module.on_validation = [](Scripted& m, const Batch&, std::int64_t i) {
    // The same rule in validation: the first batch's 100 is discarded and the mean is the second
    // batch's 1.0.
    m.log("v", i == 0 ? 100.0 : 1.0);
    return i == 0 ? torch::Tensor() : torch::zeros({});
  };
  Trainer trainer(options_with(1));
  LineData data(5, 3, 2);
  trainer.fit(module, data);

  // Three batches were served but the skipped one does not count as a step.
  EXPECT_EQ(trainer.global_step(), 2);
  const auto& metrics = trainer.callback_metrics();
  EXPECT_FALSE(metrics.contains("only_skipped"));
  EXPECT_DOUBLE_EQ(*metrics.find("a"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(*metrics.find("v"), 1.0);

  // Plain gradient descent over the first and the last batch only.
  torch::Tensor w = torch::full({1}, 0.5).requires_grad_();
  for (const auto& [x, y] : {std::pair{torch::tensor({1.0f, 2.0f}), torch::tensor({2.0f, 4.0f})},
                            std::pair{torch::tensor({5.0f}), torch::tensor({10.0f})}}) {
    const torch::Tensor loss = (w * x - y).pow(2).mean();
    // Worked through, the first batch has gradient -7.5 and moves w from 0.5 to 1.25, and the last
    // has gradient -37.5 and moves it to 5. Asking for the gradient directly leaves nothing
    // accumulated in `w` between rounds.
    const torch::Tensor grad = torch::autograd::grad({loss}, {w})[0];
    // Autograd refuses an in-place change to a leaf that requires gradients, so recording is off
    // for the update.
    torch::NoGradGuard no_grad;
    w -= 0.1 * grad;
  }
  EXPECT_TRUE(torch::allclose(module.weight, w));
}

TEST(Trainer, AStopRequestEndsTheFitAfterTheCurrentBatchAndItsEpochEnd) {
  Scripted module;
  auto probe = std::make_shared<Probe>();
  // Asked for at the start of the first batch, the stop still lets that batch train, hence one
  // step and one finished epoch below.
  probe->at_batch_start = [](Trainer& trainer, std::int64_t) { trainer.set_should_stop(true); };
  Trainer trainer(options_with(5, probe));
  LineData data(5, 3, 2);
  trainer.fit(module, data);

  EXPECT_EQ(trainer.global_step(), 1);
  EXPECT_EQ(probe->epochs_seen, std::vector<std::int64_t>{0}) << "the stopped epoch still ends";
  EXPECT_EQ(trainer.current_epoch(), 1);
}

TEST(Trainer, TheScheduleSetsEachEpochsRateAndWarmsUpOverTheFirstSteps) {
  // Values of 0.001 + 0.099 · (1 + cos(π · epoch / 4)) / 2 for epochs 0 to 4, for instance 0.0505
  // at epoch 2, where the cosine is zero.
  const std::vector<double> cosine{0.1, 0.08550178, 0.0505, 0.01549821, 0.001};
  for (const std::int64_t warmup : {0, 3}) {
    Scripted module;
    module.optimizers = [warmup](Scripted& m) {
      trainer::OptimizerConfig config;
      auto sgd = std::make_shared<torch::optim::SGD>(m.parameters(), torch::optim::SGDOptions(0.1));
      config.optimizers.push_back(sgd);
      config.lr_scheduler = std::make_shared<trainer::CosineAnnealingLR>(sgd, 4, 0.001, warmup);
      return config;
    };
    std::vector<double> rates;
    auto probe = std::make_shared<Probe>();
    probe->at_batch_start = [&rates](Trainer& trainer, std::int64_t) {
      // Read as the batch starts, so this is the rate its optimizer step will use.
      rates.push_back(trainer.optimizers().front()->param_groups().front().options().get_lr());
    };
    Trainer trainer(options_with(5, probe));
    // Four rows by two make two steps per epoch, which gives ten rates over five epochs and makes
    // `step / 2` the epoch.
    LineData data(4, 0, 2);
    trainer.fit(module, data);

    ASSERT_EQ(rates.size(), 10u);
    for (std::size_t step = 0; step < rates.size(); ++step) {
      // With a warm-up of 3 the factors are 1/3, 2/3 and then 1. The third step already belongs to
      // epoch 1, so the warm-up runs by steps across the epoch boundary while the cosine moves by
      // epochs.
      const double factor = warmup == 0 ? 1.0 : std::min(1.0, static_cast<double>(step + 1) / warmup);
      EXPECT_NEAR(rates[step], cosine[step / 2] * factor, 1e-7) << "warm-up " << warmup << " step " << step;
    }
  }
}

TEST(CosineAnnealingLR, AStateWithoutWarmUpEntriesResumesWithoutWarmUp) {
  auto weight = torch::zeros({1}, torch::requires_grad());
  auto sgd = std::make_shared<torch::optim::SGD>(std::vector<torch::Tensor>{weight}, torch::optim::SGDOptions(0.1));
  trainer::CosineAnnealingLR schedule(sgd, 4, 0.001, 10);
  // The constructor sets the rate at once: the first of ten warm-up steps takes a tenth of 0.1.
  EXPECT_NEAR(sgd->param_groups().front().options().get_lr(), 0.01, 1e-12);
  schedule.load_state_dict({{"T_max", 4}, {"eta_min", 0.001}, {"base_lrs", {0.1}}, {"last_epoch", 2}});
  // The state has no warm-up entry, so the 10 given to the constructor no longer applies and epoch
  // 2 gets its full cosine rate.
  EXPECT_NEAR(sgd->param_groups().front().options().get_lr(), 0.0505, 1e-12);
  EXPECT_THROW(schedule.load_state_dict({{"T_max", 4}, {"eta_min", 0.001}, {"base_lrs", {0.1}}, {"last_epoch", 2},
                                         {"warmup_steps", -1}}),
               std::invalid_argument);
}

TEST(Trainer, AResumedFitContinuesAsIfItHadNotStopped) {
  auto stateful = [](Scripted& m) {
    trainer::OptimizerConfig config;
    auto adam = std::make_shared<torch::optim::Adam>(m.parameters(), torch::optim::AdamOptions(0.05));
    config.optimizers.push_back(adam);
    // The warm-up outlasts the first half, so the resumed half continues it.
    config.lr_scheduler = std::make_shared<trainer::CosineAnnealingLR>(adam, 4, 0.005, 8);
    return config;
  };
  // Five rows by two make three steps per epoch, so the first half ends after six of the eight
  // warm-up steps and the resumed fit has two left.
  LineData data(5, 3, 2);

  Scripted straight;
  straight.optimizers = stateful;
  Trainer straight_trainer(options_with(4));
  straight_trainer.fit(straight, data);

  quarlo::testing::TempDir dir;
  const auto path = dir / "half.ckpt";
  {
    Scripted first_half;
    first_half.optimizers = stateful;
    // The probe is attached here so that its state, two epochs counted, is written into the
    // checkpoint.
    Trainer trainer(options_with(2, std::make_shared<Probe>()));
    trainer.fit(first_half, data);
    trainer.save_checkpoint(path);
  }
  Scripted resumed;
  resumed.optimizers = stateful;
  auto probe = std::make_shared<Probe>();
  // The limit of 4 counts epochs from the beginning, so the resumed fit runs epochs 2 and 3 only.
  Trainer trainer(options_with(4, probe));
  trainer.fit(resumed, data, path.string());

  EXPECT_EQ(probe->epochs_seen, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(probe->epochs, 4) << "the callback's state was restored";
  EXPECT_EQ(trainer.global_step(), straight_trainer.global_step());
  // A relative tolerance of zero leaves 1e-7 as an absolute bound. Losing Adam's moments, its step
  // count or the warm-up position on resume would change the later updates.
  EXPECT_TRUE(torch::allclose(resumed.weight, straight.weight, 0, 1e-7))
      << resumed.weight.item<float>() << " vs " << straight.weight.item<float>();
  // Guards against both runs agreeing merely because neither trained.
  EXPECT_NE(resumed.weight.item<float>(), 0.5f);
}

TEST(Trainer, PredictRunsEveryBatchInEvaluationModeWithoutGradients) {
  quarlo::testing::TempDir dir;
  Scripted trained;
  Trainer fit_trainer(options_with(1));
  LineData data(3, 0, 2);
  fit_trainer.fit(trained, data);
  fit_trainer.save_checkpoint(dir / "trained.ckpt");

  Scripted fresh;
  Trainer trainer(options_with(1));
  // The fresh model starts at 0.5, so matching the trained weight below requires that the
  // checkpoint was loaded before predicting.
  const auto outputs = trainer.predict(fresh, data, (dir / "trained.ckpt").string());
  ASSERT_EQ(outputs.size(), 2u);
  // Three rows by two put x = 3 alone in the second batch.
  EXPECT_TRUE(torch::allclose(outputs[1][0], trained.weight.detach() * 3.0));
  EXPECT_EQ(fresh.predicted_in_training_mode, (std::vector<bool>{false, false}));
  EXPECT_EQ(fresh.predicted_with_grad, (std::vector<bool>{false, false}));
  EXPECT_TRUE(fresh.is_training()) << "the model's mode is given back";
}

TEST(Trainer, RefusesOptionsAndLogCallsItCannotHonour) {
  struct OptionCase {
    const char* what;
    std::function<void(TrainerOptions&)> change;
  };
  for (const OptionCase& c : std::vector<OptionCase>{
           {"two devices", [](TrainerOptions& o) { o.devices = 2; }},
           {"half precision", [](TrainerOptions& o) { o.precision = "16-mixed"; }},
           {"a logger", [](TrainerOptions& o) { o.logger = true; }},
           {"an unknown accelerator", [](TrainerOptions& o) { o.accelerator = "tpu"; }},
       }) {
    // Each case starts from options that are accepted and changes one, so the exception can be put
    // down to that change.
    TrainerOptions options = options_with(1);
    c.change(options);
    EXPECT_THROW(Trainer{options}, std::invalid_argument) << c.what;
  }

  struct LogCase {
    const char* what;
    std::function<void(Scripted&)> log;
  };
  for (const LogCase& c : std::vector<LogCase>{
           {"neither per step nor per epoch",
            [](Scripted& m) {
              LogOptions none;
              none.on_step = false;
              none.on_epoch = false;
              m.log("x", 1.0, none);
            }},
           {"a value of two elements", [](Scripted& m) { m.log("x", torch::zeros({2})); }},
           {"one name with two settings",
            [](Scripted& m) {
              // The first call uses the training default, per step, and the second asks for an
              // epoch mean under the same name.
              m.log("x", 1.0);
              m.log("x", 1.0, epoch_only());
            }},
       }) {
    Scripted module;
    // Capturing `c` by reference is fine because the fit ends within this pass of the loop.
    module.on_training = [&c](Scripted& m, const Batch& batch, std::int64_t) {
      c.log(m);
      return m.loss_of(batch);
    };
    Trainer trainer(options_with(1));
    LineData data(2, 0, 2);
    // The bad log call happens inside a training step, so its exception has to travel out of
    // `fit`. The type is left open.
    EXPECT_ANY_THROW(trainer.fit(module, data)) << c.what;
  }
}
