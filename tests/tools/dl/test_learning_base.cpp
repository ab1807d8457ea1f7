/*
 * Exercises the simple regression model, its random data module and the progress callback by
 * running real fits on the CPU. The helpers build a configuration with a chosen number of curves,
 * create the model through its registered class and collect what the callback reports. Tests of
 * the model train on the random data, while those of percentages and report texts mostly use a
 * tiny module with one step per epoch to stay quick. The reports are read after the fit has ended.
 */
#include "quarlo_ui/tools/dl/learning_base.h"

#include "quarlo_ui/errors.h"
#include "tests/support/test_support.h"
#include "trainer/trainer.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

using nlohmann::ordered_json;
using quarlo::QuarloTrainConfig;
using quarlo::SimpleRegressor;
using quarlo::UiProgressCallback;
using quarlo::UiProgressCallbackOptions;

namespace {

// Only the number of curves matters to these tests, since it sets the model's width; the names C0,
// C1 and so on are placeholders and the other settings keep their defaults.
QuarloTrainConfig config_for(std::int64_t curves) {
  QuarloTrainConfig cfg;
  for (std::int64_t i = 0; i < curves; ++i) cfg.target_curves.push_back("C" + std::to_string(i));
  return cfg;
}

// Goes through the model class with keyword arguments instead of the constructor. The cast gives a
// null pointer if that class builds another type.
std::shared_ptr<SimpleRegressor> regressor(const QuarloTrainConfig& cfg) {
  return std::dynamic_pointer_cast<SimpleRegressor>((*SimpleRegressor::model_class())({{"cfg_dict", cfg.to_dict()}}));
}

trainer::TrainerOptions cpu_trainer(std::int64_t max_epochs, std::shared_ptr<trainer::Callback> callback) {
  trainer::TrainerOptions options;
  options.max_epochs = max_epochs;
  options.accelerator = "cpu";
  options.callbacks.push_back(std::move(callback));
  return options;
}

// One parameter and one batch per epoch, logging a fixed "train_loss" when asked:
// cheap epochs for the callback's arithmetic.
class OneStep : public trainer::LightningModule {
public:
  // Registration is what makes the weight show up in parameters(); without it the optimizer would
  // have nothing to update.
  explicit OneStep(bool logs) : logs_(logs) { weight = register_parameter("weight", torch::ones({1})); }
  torch::Tensor training_step(const trainer::Batch&, std::int64_t) override {
    if (logs_) {
      trainer::LogOptions options;
      // Logged per epoch only, so the metric appears once under its plain name. Logging per step
      // as well adds the _step and _epoch names seen in the SimpleRegressor report.
      options.on_step = false;
      options.on_epoch = true;
      log("train_loss", 0.123456, options);
    }
    return weight.pow(2).sum();
  }
  trainer::OptimizerConfig configure_optimizers() override {
    trainer::OptimizerConfig config;
    config.optimizers.push_back(std::make_shared<torch::optim::SGD>(parameters(), torch::optim::SGDOptions(0.01)));
    return config;
  }
  torch::Tensor weight;

private:
  bool logs_;
};

class OneRow : public trainer::LightningDataModule {
public:
  std::optional<trainer::DataLoader> train_dataloader() override {
    // A single row makes a single batch, so an epoch is one training step.
    return trainer::DataLoader(std::make_shared<trainer::TensorDataset>(std::vector<torch::Tensor>{torch::zeros({1})}));
  }
};

struct Reports {
  std::vector<std::string> logs;
  std::vector<int> progress;
  UiProgressCallbackOptions options(bool show_metrics) {
    UiProgressCallbackOptions options;
    options.show_metrics = show_metrics;
    // Both callbacks hold a pointer to this object. It must stay where it is and outlive the fit,
    // so do not copy or move a Reports between this call and the end of training.
    options.on_log = [this](const std::string& text) { logs.push_back(text); };
    options.on_progress = [this](int percent) { progress.push_back(percent); };
    return options;
  }
};

// Locals are destroyed in reverse order, so the trainer goes before the module, data and reports
// it works with.
Reports run_one_step_epochs(double total_epochs, std::int64_t epochs, bool logs, bool show_metrics) {
  Reports reports;
  OneStep module(logs);
  OneRow data;
  trainer::Trainer trainer(
      cpu_trainer(epochs, std::make_shared<UiProgressCallback>(total_epochs, reports.options(show_metrics))));
  trainer.fit(module, data);
  return reports;
}

}  // namespace

// Runs first: the registry holds only what loading the module put there.
TEST(LearningBase, SimpleRegressorIsTheFirstRegisteredModelClass) {
  quarlo::ensure_learning_base_loaded();
  const auto& models = quarlo::DLModelManager::AllPlugins();
  ASSERT_FALSE(models.empty());
  // The key is the dotted module path followed by the class name. The registered value must be the
  // very object model_class() returns, not an equal copy.
  EXPECT_EQ(models.begin()->first, "quarlo_ui.tools.dl.learning_base.SimpleRegressor");
  EXPECT_EQ(models.begin()->second, SimpleRegressor::model_class());
}

// Of the two unexpected arguments the message names the first, scaler_mean. A setting of the wrong
// type, text in place of a number, is refused during construction as well.
TEST(SimpleRegressor, TakesTheConfigurationDictionaryAlone) {
  const ordered_json cfg_dict = config_for(3).to_dict();
  try {
    (*SimpleRegressor::model_class())({{"cfg_dict", cfg_dict}, {"scaler_mean", {0.0}}, {"scaler_std", {1.0}}});
    ADD_FAILURE() << "the scaler keywords were accepted";
  } catch (const quarlo::TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "SimpleRegressor.__init__() got an unexpected keyword argument 'scaler_mean'");
  }
  ordered_json unreadable = cfg_dict;
  unreadable["epochs"] = "many";
  EXPECT_THROW((*SimpleRegressor::model_class())({{"cfg_dict", unreadable}}), std::invalid_argument);
}

TEST(SimpleRegressor, ItsWidthFollowsTheTargetCurves) {
  for (std::int64_t curves : {1, 3}) {
    const auto model = regressor(config_for(curves));
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const auto& entry : model->named_parameters()) shapes[entry.key()] = entry.value().sizes().vec();
    // Linear weights are stored as outputs by inputs, so 3 curves give 32 x 3 and then 3 x 32.
    // Index 1 has no parameters.
    EXPECT_EQ(shapes, (std::map<std::string, std::vector<std::int64_t>>{{"model.0.weight", {32, curves}},
                                                                          {"model.0.bias", {32}},
                                                                          {"model.2.weight", {curves, 32}},
                                                                          {"model.2.bias", {curves}}}));
    const auto out = model->forward(torch::randn({64, curves}));
    // With one curve the last dimension is dropped and the output is {64}, not {64, 1}. Code that
    // compares it with targets has to allow for that.
    const std::vector<std::int64_t> expected_shape =
        curves == 1 ? std::vector<std::int64_t>{64} : std::vector<std::int64_t>{64, curves};
    EXPECT_EQ(out.sizes().vec(), expected_shape);
    EXPECT_EQ(model->hparams(), (ordered_json{{"cfg_dict", config_for(curves).to_dict()}}));
  }
}

TEST(SimpleRegressor, OneTargetCurveIsComparedSampleBySample) {
  torch::manual_seed(5);
  const auto model = regressor(config_for(1));
  const torch::Tensor x = torch::randn({8, 1});
  const torch::Tensor y = torch::randn({8, 1});
  const double loss = model->training_step({x, y}, 0).item<double>();
  const torch::Tensor prediction = model->model->forward(x);
  const double per_sample = (prediction - y).pow(2).mean().item<double>();
  // Shows the mistake this test guards against: {8} minus {8, 1} broadcasts to {8, 8}, so each
  // prediction is compared with all 8 targets and the mean covers 64 differences.
  const double broadcast = (prediction.squeeze(-1) - y).pow(2).mean().item<double>();
  // Guards the test itself. If both losses happened to agree, the check below would pass for
  // either computation.
  ASSERT_GT(std::abs(broadcast - per_sample), 1e-3) << "the data would not tell the two apart";
  EXPECT_NEAR(loss, per_sample, 1e-6);
}

TEST(RandomDataModule, SetupIsReproducibleAndTheLastBatchKeepsTheRemainder) {
  quarlo::RandomDataModule data(config_for(3));
  // The data exists only after setup(), so asking for a loader earlier must fail.
  EXPECT_THROW(data.train_dataloader(), quarlo::AssertionError);
  data.setup();
  // Kept from before the second setup, so that its tensors can be compared with those present
  // afterwards.
  const auto first = data.train_dataset();
  data.setup("fit");
  ASSERT_EQ(first->tensors().size(), 2u);
  for (std::size_t member = 0; member < 2; ++member) {
    EXPECT_EQ(first->tensors()[member].sizes().vec(), (std::vector<std::int64_t>{10000, 3}));
    EXPECT_TRUE(torch::equal(first->tensors()[member], data.train_dataset()->tensors()[member]));
  }

  const auto loader = data.train_dataloader();
  std::map<std::int64_t, int> batches_by_size;
  for (const trainer::Batch& batch : *loader) {
    EXPECT_EQ(batch[0].sizes(), batch[1].sizes());
    ++batches_by_size[batch[0].size(0)];
  }
  // 10000 rows in batches of 64 give 156 full ones, 9984 rows, and one of 16. That makes 157 steps
  // per epoch, the number used in the training tests.
  EXPECT_EQ(batches_by_size, (std::map<std::int64_t, int>{{16, 1}, {64, 156}}));
}

TEST(SimpleRegressor, TrainsOnRandomDataReportingEachEpoch) {
  torch::manual_seed(0);
  const QuarloTrainConfig cfg = config_for(3);
  const auto model = regressor(cfg);
  quarlo::RandomDataModule data(cfg);
  Reports reports;
  trainer::Trainer trainer(cpu_trainer(3, std::make_shared<UiProgressCallback>(3, reports.options(true))));
  trainer.fit(*model, data);

  // Fractions are cut off, not rounded: 2 / 3 gives 66.
  EXPECT_EQ(reports.progress, (std::vector<int>{33, 66, 100}));
  ASSERT_EQ(reports.logs.size(), 3u);
  // The whole text must match, including the space after the last metric. The step value is not
  // captured because it differs from the epoch mean.
  const std::regex report(R"(Epoch\[(\d)\]\ntrain_loss:(\d+\.\d{4}) train_loss_step:\d+\.\d{4} train_loss_epoch:(\d+\.\d{4}) )");
  std::vector<double> losses;
  for (std::size_t epoch = 0; epoch < reports.logs.size(); ++epoch) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reports.logs[epoch], match, report)) << reports.logs[epoch];
    EXPECT_EQ(match[1], std::to_string(epoch));
    EXPECT_EQ(match[2], match[3]) << "the epoch mean is shown under both names";
    losses.push_back(std::stod(match[2]));
  }
  EXPECT_LT(losses[1], losses[0]);
  EXPECT_LT(losses[2], losses[1]);
  EXPECT_LT(losses[2], 0.5 * losses[0]);
  EXPECT_EQ(trainer.global_step(), 3 * 157);

  quarlo::testing::TempDir dir;
  trainer.save_checkpoint(dir / "simple.ckpt");
  // No configuration is passed in, so the checkpoint must carry the hyperparameters needed to
  // rebuild the network. Equal outputs for the probe then show that the weights came back exactly.
  const auto restored = SimpleRegressor::model_class()->load_from_checkpoint((dir / "simple.ckpt").string());
  EXPECT_EQ(restored->hparams(), (ordered_json{{"cfg_dict", cfg.to_dict()}}));
  const torch::Tensor probe = torch::randn({5, 3});
  EXPECT_TRUE(torch::equal(restored->forward(probe), model->forward(probe)));
}

TEST(UiProgressCallback, StopRequestEndsTheFitAfterTheCurrentEpoch) {
  for (int stop_at : {1, 2}) {
    const QuarloTrainConfig cfg = config_for(2);
    const auto model = regressor(cfg);
    quarlo::RandomDataModule data(cfg);
    int asked = 0;
    Reports reports;
    UiProgressCallbackOptions options = reports.options(false);
    // Answers true on one call only, the one numbered stop_at. If the callback asked more than
    // once per epoch, training would end early and the step count below would be off.
    options.should_stop_fn = [&asked, stop_at] { return ++asked == stop_at; };
    trainer::Trainer trainer(cpu_trainer(5, std::make_shared<UiProgressCallback>(5, options)));
    trainer.fit(*model, data);

    EXPECT_EQ(asked, stop_at) << "asked once per epoch";
    // For stop_at 2 the trainer ends at epoch 2 after 2 * 157 = 314 steps, and the last report is
    // for index 1, since reports count from 0.
    EXPECT_EQ(trainer.current_epoch(), stop_at);
    EXPECT_EQ(trainer.global_step(), stop_at * 157) << "the stopped epoch ran to its end";
    EXPECT_EQ(reports.logs.back(), "Epoch[" + std::to_string(stop_at - 1) + "]\n");
  }
}

// The order of operations shows in floating point: 29 / 50 * 100 comes to just under 58 and is cut
// to 57, whereas 29 * 100 / 50 would give exactly 58.
TEST(UiProgressCallback, PercentagesDivideBeforeTheyMultiply) {
  struct Case {
    double total_epochs;
    std::int64_t epochs;
    std::map<std::size_t, int> expected;  // epoch index -> percentage
  };
  // A total of 7.9 counts as 7, so epoch 0 gives 14 and not 12. Running past the total stays at
  // 100, and a zero or negative total reports 100 from the first epoch. The maps may leave out
  // epochs, which are then not checked.
  const std::vector<Case> cases{
      {3, 3, {{0, 33}, {1, 66}, {2, 100}}},
      {7, 7, {{0, 14}, {1, 28}, {2, 42}, {3, 57}, {4, 71}, {5, 85}, {6, 100}}},
      {7.9, 7, {{0, 14}, {6, 100}}},
      {100, 100, {{28, 28}, {56, 56}, {57, 57}, {99, 100}}},
      {50, 29, {{28, 57}}},
      {3, 5, {{2, 100}, {3, 100}, {4, 100}}},
      {0, 2, {{0, 100}, {1, 100}}},
      {-4, 1, {{0, 100}}},
  };
  for (const Case& c : cases) {
    const Reports reports = run_one_step_epochs(c.total_epochs, c.epochs, false, false);
    ASSERT_EQ(reports.progress.size(), static_cast<std::size_t>(c.epochs));
    for (const auto& [index, percent] : c.expected)
      EXPECT_EQ(reports.progress[index], percent) << "epoch " << index << " of " << c.total_epochs;
  }
  // Not a number cannot be turned into an epoch count, so it is refused when the callback is
  // built.
  EXPECT_THROW(UiProgressCallback(std::nan("")), std::invalid_argument);
}

TEST(UiProgressCallback, ReportsTheEpochAndTheMetricsWithFourDecimals) {
  struct Case {
    bool logs, show_metrics;
    const char* last_report;
  };
  // Metrics appear only if the module logs them and the option is on; otherwise the report is the
  // epoch line alone. 0.123456 is rounded to 0.1235, not cut to 0.1234.
  for (const Case& c : {Case{true, true, "Epoch[3]\ntrain_loss:0.1235 "}, Case{true, false, "Epoch[3]\n"},
                        Case{false, true, "Epoch[3]\n"}}) {
    const Reports reports = run_one_step_epochs(4, 4, c.logs, c.show_metrics);
    ASSERT_EQ(reports.logs.size(), 4u);
    EXPECT_EQ(reports.logs.front(), c.show_metrics && c.logs ? "Epoch[0]\ntrain_loss:0.1235 " : "Epoch[0]\n");
    EXPECT_EQ(reports.logs.back(), c.last_report);
  }
}
