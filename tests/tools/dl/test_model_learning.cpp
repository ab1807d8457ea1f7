// The curve model at the settings a user starts with learns to fill hidden blocks of a
// real well: trained on the windows of one FORCE 2020 well, it fills blocks hidden in
// another well's windows far better than the training mean does.
#include "pybo/las_reader.h"
#include "quarlo_ui/tools/dl/cfg.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"
#include "quarlo_ui/tools/dl/model.h"
#include "tests/support/test_support.h"
#include "trainer/trainer.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSteps = 100;
constexpr std::int64_t kBatch = 8;
constexpr std::int64_t kBlockStart = 34;
constexpr std::int64_t kBlock = 32;

// The well's curves as (samples, curves), NaN where the file holds its null.
quarlo::WellArray well_of(const std::string& file, const std::string& name, const std::vector<std::string>& curves) {
  const pybo::LasLog log = pybo::read_las_file(quarlo::testing::force2020_dir() / file);
  std::vector<torch::Tensor> columns;
  for (const auto& curve : curves) {
    const auto found = std::find_if(log.curve_names.begin(), log.curve_names.end(),
                                    [&](const std::string& mnemonic) { return pybo::lower_ascii(mnemonic) == curve; });
    if (found == log.curve_names.end()) throw std::invalid_argument(file + " holds no curve " + curve);
    const pybo::Array& values = log.columns[static_cast<std::size_t>(found - log.curve_names.begin())];
    torch::Tensor column = torch::tensor(*values, torch::kDouble);
    columns.push_back(column.masked_fill(column == pybo::kPlatformNull, NAN).to(torch::kFloat));
  }
  return {name, torch::stack(columns, 1)};
}

// Stops the fit after a fixed number of optimiser steps.
class StopAfter : public trainer::Callback {
public:
  explicit StopAfter(std::int64_t steps) : steps_(steps) {}
  void on_train_batch_end(trainer::Trainer& trainer, trainer::LightningModule&, const torch::Tensor&,
                          const trainer::Batch&, std::int64_t) override {
    if (trainer.global_step() >= steps_) trainer.set_should_stop(true);
  }

private:
  std::int64_t steps_;
};

TEST(QuarloModelLearning, AtTheDefaultRateItFillsHiddenBlocksOfARealWellFarBetterThanTheMean) {
  QUARLO_REQUIRE_FORCE2020();
  torch::manual_seed(2020);
  const std::vector<std::string> curves{"gr", "rhob"};
  quarlo::WellDataModuleOptions data_options;
  data_options.train_val_names = std::vector<std::string>{"train a", "train b", "held out"};
  data_options.batch_size = kBatch;
  quarlo::WellDataModule data({well_of("31_2-7.las", "train a", curves), well_of("32_2-1.las", "train b", curves),
                               well_of("34_7-20.las", "held out", curves)},
                              curves, 100, 10, data_options);
  data.setup("fit");

  quarlo::ensure_model_loaded();
  quarlo::QuarloTrainConfig cfg;
  cfg.model_class = quarlo::QuarloModel_Lightning::model_class();
  cfg.target_curves = curves;
  cfg.batch_size = kBatch;
  ASSERT_DOUBLE_EQ(cfg.lr, 0.001) << "the default rate is what this test is about";
  const auto model = std::dynamic_pointer_cast<quarlo::QuarloModel_Lightning>((*cfg.model_class)(
      {{"cfg_dict", cfg.to_dict()}, {"scaler_mean", *data.prop_mean()}, {"scaler_std", *data.prop_std()}}));
  trainer::TrainerOptions options;
  options.max_epochs = cfg.epochs;
  options.accelerator = "cpu";
  options.callbacks = {std::make_shared<StopAfter>(kSteps)};
  trainer::Trainer trainer(options);
  // Validation windows are scored below, not after the epoch.
  struct TrainingOnly : trainer::LightningDataModule {
    explicit TrainingOnly(quarlo::WellDataModule& data) : data(data) {}
    std::optional<trainer::DataLoader> train_dataloader() override { return data.train_dataloader(); }
    quarlo::WellDataModule& data;
  } training_only(data);
  trainer.fit(*model, training_only);
  ASSERT_EQ(trainer.global_step(), kSteps);

  // Held-out windows in which both curves are present over the block and beside it.
  std::vector<torch::Tensor> windows;
  const auto& held_out = *data.val_dataset();
  for (std::int64_t i = 0; i < held_out.size(); i += 7) {
    const torch::Tensor window = held_out.get(i)[0];
    if (!torch::isnan(window.narrow(1, kBlockStart - 1, kBlock + 2)).any().item<bool>()) windows.push_back(window);
  }
  ASSERT_GE(windows.size(), 64u);
  const torch::Tensor truth = torch::stack(windows);
  torch::Tensor hidden = torch::zeros_like(truth, torch::kBool);
  hidden.narrow(2, kBlockStart, kBlock).fill_(true);
  model->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor masked = truth.masked_fill(hidden, NAN);
  const torch::Tensor filled = model->forward(masked, torch::isnan(masked));
  const double model_loss = (filled - truth).masked_select(hidden).pow(2).mean().item<double>();
  // Standardised with the training well's statistics, its mean is 0.
  const double mean_loss = truth.masked_select(hidden).pow(2).mean().item<double>();
  EXPECT_LT(model_loss, 0.5 * mean_loss) << "model " << model_loss << ", training mean " << mean_loss;
}

}  // namespace
