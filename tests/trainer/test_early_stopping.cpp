/*
 * These tests run scripted fits whose logged values are fixed per epoch, and check when early
 * stopping ends them. The callback and a trainer are built for each fit, and the outcome is read
 * from the epoch the callback records and the number of epochs the trainer completed. One test
 * saves a checkpoint in a first fit and resumes from it, to show that the best value and the count
 * of epochs waited carry over.
 */
#include "trainer/early_stopping.h"

#include "tests/support/test_support.h"
#include "tests/trainer/scripted_fit.h"
#include "trainer/model_checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using trainer::EarlyStopping;
using trainer::EarlyStoppingOptions;
using trainer::testing::OneBatchData;
using trainer::testing::options_with;
using trainer::testing::ScriptedModel;
using ::testing::HasSubstr;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::shared_ptr<EarlyStopping> stopping(std::int64_t patience, const std::string& mode = "min") {
  return std::make_shared<EarlyStopping>(EarlyStoppingOptions{"train_loss", patience, mode});
}

}  // namespace

TEST(EarlyStopping, StopsAfterPatienceEpochsWithoutAStrictlyBetterValue) {
  struct Case {
    std::int64_t patience;
    std::string mode;
    std::vector<double> train_loss;
    std::int64_t epochs_run;
  };
  // In the first case 0.9 is the best at epoch 1, then 0.95 and 0.92 use up the patience of 2, so
  // four epochs run and 0.5 is not reached. In the second, an equal value counts as no
  // improvement.
  const std::vector<Case> cases{
      {2, "min", {1.0, 0.9, 0.95, 0.92, 0.5}, 4},
      {1, "min", {1.0, 1.0, 0.5}, 2},
      {2, "min", {3.0, 2.0, 1.0}, 3},
      {2, "max", {1.0, 2.0, 1.5, 1.2, 3.0}, 4},
      // A value that is not finite stops at once, whatever the patience.
      {5, "min", {1.0, kNaN, 0.5}, 2},
      {5, "min", {kInf, 0.5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.train_loss));
    ScriptedModel model({{"train_loss", c.train_loss}}, {});
    OneBatchData data;
    const auto callback = stopping(c.patience, c.mode);
    trainer::Trainer runner(options_with(static_cast<std::int64_t>(c.train_loss.size()), {callback}));
    runner.fit(model, data);
    EXPECT_EQ(runner.current_epoch(), c.epochs_run);
    const bool stopped = c.epochs_run < static_cast<std::int64_t>(c.train_loss.size());
    // Zero stands both for a fit that ran to its end and for a stop in epoch 0, as in the infinity
    // case, so the epoch count above is needed to tell them apart.
    EXPECT_EQ(callback->stopped_epoch(), stopped ? c.epochs_run - 1 : 0);
  }
}

TEST(EarlyStopping, AFitThatDoesNotLogTheValueFails) {
  ScriptedModel model({{"train_total_loss", {1.0}}}, {{"val_recon_loss", {1.0}}});
  OneBatchData data;
  trainer::Trainer runner(options_with(1, {stopping(3)}));
  try {
    runner.fit(model, data);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("Early stopping conditioned on metric `train_loss` which is not available."));
    // The message also has to name what was logged, so that a misspelt metric is easy to spot.
    EXPECT_THAT(error.what(), HasSubstr("`train_total_loss`"));
  }
}

TEST(EarlyStopping, AResumedFitKeepsCountingFromTheSavedState) {
  // Every epoch's checkpoint holds the early-stopping state of the epoch before:
  // after epoch 0, best 1.0 and no epoch waited.
  quarlo::testing::TempDir folder;
  trainer::ModelCheckpointOptions checkpoint;
  checkpoint.dirpath = folder.path().string();
  checkpoint.filename = "{epoch}";
  checkpoint.monitor = "val_recon_loss";
  // These values fall every epoch, so each epoch is the best so far and `epoch=1.ckpt` exists when
  // the first fit ends.
  const trainer::testing::Script validation{{"val_recon_loss", {0.5, 0.4, 0.3, 0.2, 0.1, 0.05}}};
  {
    ScriptedModel model({{"train_loss", {1.0, 1.5}}}, validation);
    OneBatchData data;
    trainer::Trainer runner(options_with(2, {stopping(2), std::make_shared<trainer::ModelCheckpoint>(checkpoint)}));
    runner.fit(model, data);
  }
  // 1.2 and 1.3 only improve on a best forgotten at resume.
  ScriptedModel model({{"train_loss", {0.0, 0.0, 1.2, 1.3, 0.1, 0.1}}}, validation);
  OneBatchData data;
  const auto callback = stopping(2);
  // Six is the total number of epochs, including the two already done, so the zeros at the start
  // of the script are not used.
  trainer::Trainer runner(options_with(6, {callback, std::make_shared<trainer::ModelCheckpoint>(checkpoint)}));
  runner.fit(model, data, (folder / "epoch=1.ckpt").string());
  // The restored best is 1.0 with no wait, so 1.2 in epoch 2 makes one epoch waited and 1.3 in
  // epoch 3 makes two, which ends the fit.
  EXPECT_EQ(callback->stopped_epoch(), 3);
  EXPECT_EQ(runner.current_epoch(), 4);
}

TEST(EarlyStopping, RefusesOptionsItCannotHonour) {
  EXPECT_THROW(EarlyStopping(EarlyStoppingOptions{"", 3, "min"}), std::invalid_argument);
  EXPECT_THROW(EarlyStopping(EarlyStoppingOptions{"train_loss", 3, "lowest"}), std::invalid_argument);
}
