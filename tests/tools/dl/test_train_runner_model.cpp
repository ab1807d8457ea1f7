/*
 * Trains, stops, resumes and queries the curve model through its worker thread, on wells made up
 * from sine waves. related_well builds the samples, install_project makes them the process's
 * project, config_for describes a run as JSON, and run_worker returns the signals the run sent.
 * The checkpoint a fit leaves in a temporary folder carries its result to the later predict and
 * resume runs, so the fit has to come first. Wells are installed under upper-case names and asked
 * for in lower case.
 */
#include "quarlo_ui/tools/dl/model.h"
#include "quarlo_ui/tools/dl/train_runner.h"

#include "tests/support/test_support.h"
#include "tests/tools/dl/test_train_runner_support.h"
#include "trainer/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace fs = std::filesystem;
using quarlo::LightningTrainWorker;
using quarlo::testing::best_checkpoint_name;
using quarlo::testing::files_in;
using quarlo::testing::run_worker;
using quarlo::testing::SyntheticWell;
using quarlo::testing::TempDir;
using quarlo::testing::WorkerRun;
using ::testing::ElementsAre;
using json = nlohmann::ordered_json;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<std::string> kCurves{"gr", "dt", "rhob"};

// Three related curves that vary slowly: dt follows gr, rhob is a noisy mix of both.
SyntheticWell related_well(const std::string& name, int samples, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::uniform_real_distribution<double> phase(0.0, 6.28);
  const double p = phase(random), q = phase(random);
  std::vector<double> gr, dt, rhob;
  for (int i = 0; i < samples; ++i) {
    // a stays between -1.5 and 1.5, which keeps gr between 30 and 90. b is the faster wave shifted
    // by a quarter period, so dt is not just a scaled gr.
    const double a = std::sin(0.03 * i + p) + 0.5 * std::sin(0.011 * i + q);
    const double b = std::cos(0.03 * i + p);
    gr.push_back(60 + 20 * a);
    dt.push_back(90 - 10 * a + 5 * b);
    rhob.push_back(2.4 + 0.1 * (a + b) + noise(random));
  }
  return {name, {{"gr", gr}, {"dt", dt}, {"rhob", rhob}}};
}

json config_for(const fs::path& models, std::vector<std::string> wells, std::int64_t epochs) {
  quarlo::ensure_model_loaded();
  quarlo::QuarloTrainConfig cfg;
  cfg.model_name = "curves";
  cfg.model_class = quarlo::QuarloModel_Lightning::model_class();
  cfg.lr = 0.001;
  cfg.epochs = epochs;
  cfg.batch_size = 16;
  cfg.target_curves = kCurves;
  cfg.train_val_names = std::move(wells);
  cfg.devices = "cpu";
  cfg.model_dir = (models / "curves").string();
  return cfg.to_dict();
}

std::vector<std::string> kinds_of(const WorkerRun& run) {
  std::vector<std::string> kinds;
  for (const auto& received : run.received) kinds.push_back(received.kind);
  return kinds;
}

}  // namespace

TEST(QuarloModelWorker, TrainsPredictsStopsAndResumes) {
  std::vector<SyntheticWell> wells{related_well("A", 300, 1), related_well("B", 300, 2), related_well("C", 300, 3),
                                   related_well("SHORT", 80, 4), related_well("MID", 150, 5)};
  for (int i = 40; i < 70; ++i) wells[0].curves[1].second[i] = kNaN;
  quarlo::testing::install_project(wells);
  TempDir models;
  const fs::path folder = models / "curves";

  const WorkerRun fit = run_worker("fit", config_for(models.path(), {"a", "b", "c"}, 2));
  // Two epochs give a start log, then a log and a progress value for each epoch, 50 and 100, and a
  // second 100 before the end.
  EXPECT_THAT(kinds_of(fit), ElementsAre("log", "log", "progress", "log", "progress", "progress", "finished"));
  EXPECT_EQ(fit.received.front().text, "QuarloModel_Lightning [开始训练]\n");
  EXPECT_THAT(fit.progress(), ElementsAre(50, 100, 100));
  EXPECT_EQ(fit.last()->text, "[训练完成]");
  const std::string kept = best_checkpoint_name("curves", fit);
  // Just one checkpoint may remain, named after the epoch with the lowest reported loss, the
  // earlier one on a tie. Epoch 1 with a loss of 0.25 gives
  // curves-best-epoch=01-val_recon_loss=0.2500.ckpt.
  ASSERT_EQ(files_in(folder), std::set<std::string>{kept});

  json predict = config_for(models.path(), {"c", "short", "mid"}, 2);
  predict["resume_from"] = (folder / kept).string();
  const WorkerRun predicted = run_worker("predict-current", predict);
  EXPECT_THAT(kinds_of(predicted), ElementsAre("log", "data", "finished"));
  ASSERT_TRUE(predicted.data.has_value()) << predicted.last()->text;
  EXPECT_EQ(predicted.data->data_usage, "predict-current");
  EXPECT_EQ(predicted.data->curve_names, kCurves);
  std::vector<std::size_t> columns;
  for (const auto& [well, prediction] : predicted.data->data_dict) {
    EXPECT_EQ(prediction.rows, 3u) << well;
    columns.push_back(prediction.cols);
  }
  // C and MID get one column per sample, 300 and 150. The 80 samples of SHORT yield no columns,
  // yet the well keeps its entry with 3 rows.
  EXPECT_THAT(columns, ElementsAre(300u, 0u, 150u));

  json stopped = config_for(models.path(), {"a", "b", "c"}, 3);
  stopped["model_dir"] = (models / "stopped").string();
  // The stop is requested before the thread starts, and still one of the three epochs runs and
  // reports before the worker ends without success.
  const WorkerRun stop = run_worker("fit", stopped, [](LightningTrainWorker& worker) { worker.request_stop(); });
  EXPECT_EQ(stop.epochs().size(), 1u);
  EXPECT_EQ(stop.last()->text, "[训练停止]");
  EXPECT_FALSE(stop.last()->success);

  // The resumed run may replace the kept checkpoint with a better one.
  const std::int64_t saved_epoch = trainer::read_checkpoint(folder / kept).epoch;
  json resumed = config_for(models.path(), {"a", "b", "c"}, 3);
  resumed["resume_from"] = (folder / kept).string();
  const WorkerRun resume = run_worker("fit", resumed);
  ASSERT_GE(resume.received.size(), 2u);
  EXPECT_EQ(resume.received[1].text, "[断点恢复]: \n" + (folder / kept).string());
  const auto epochs = resume.epochs();
  ASSERT_FALSE(epochs.empty());
  // Epochs count from 0, and the configured 3 is a total, not an addition: a checkpoint of epoch 1
  // leaves just epoch 2 to run, one of epoch 0 leaves 1 and 2.
  EXPECT_EQ(epochs.front().first, saved_epoch + 1);
  EXPECT_EQ(epochs.back().first, 2);
  EXPECT_EQ(resume.last()->text, "[训练完成]");
}

TEST(QuarloModelWorker, LearnsRelatedCurvesAndFillsAGap) {
  std::vector<SyntheticWell> wells;
  std::vector<std::string> names;
  for (unsigned w = 0; w < 4; ++w) {
    wells.push_back(related_well("T" + std::to_string(w), 500, w + 1));
    names.push_back("t" + std::to_string(w));
  }
  wells.push_back(related_well("V", 400, 50));
  names.push_back("v");
  // A 64-sample gap in gr, in the middle of a well of one chunk; dt and rhob go on through it.
  SyntheticWell gapped = related_well("GAP", 199, 99);
  const std::vector<double> truth = gapped.curves[0].second;
  for (int i = 68; i < 132; ++i) gapped.curves[0].second[i] = kNaN;
  // GAP is in the project but not in names, so the model is not trained on it.
  wells.push_back(gapped);
  quarlo::testing::install_project(wells);
  TempDir models;
  // Fixes torch's random draws, since the bounds below could otherwise pass or fail by chance.
  torch::manual_seed(7);

  const WorkerRun fit = run_worker("fit", config_for(models.path(), names, 5));
  ASSERT_EQ(fit.last()->text, "[训练完成]") << fit.last()->text;
  const auto epochs = fit.epochs();
  ASSERT_EQ(epochs.size(), 5u);
  // The validation loss of random masks is noisy from epoch to epoch: its best is what falls.
  const auto best = std::min_element(epochs.begin(), epochs.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // The first epoch takes part in the search, so a run that does not improve compares a loss with
  // 0.8 times itself and fails.
  EXPECT_LT(best->second, 0.8 * epochs.front().second);

  json predict = config_for(models.path(), {"gap"}, 5);
  predict["resume_from"] = (models / "curves" / *files_in(models / "curves").begin()).string();
  const WorkerRun predicted = run_worker("predict-current", predict);
  ASSERT_TRUE(predicted.data.has_value()) << predicted.last()->text;
  const quarlo::WellPrediction& result = *predicted.data->find("gap");
  double mean = 0;
  int present = 0;
  // The baseline guesses the mean of the 135 samples present, 68 before the gap and 67 after it.
  for (int i = 0; i < 199; ++i)
    if (i < 68 || i >= 132) mean += truth[i], ++present;
  mean /= present;
  double model_error = 0, mean_error = 0;
  for (int i = 68; i < 132; ++i) {
    // Dividing each term by the 64 gap samples turns the sums into mean absolute errors, in the
    // units of gr.
    model_error += std::abs(result.at(0, 0, i) - truth[i]) / 64;
    mean_error += std::abs(mean - truth[i]) / 64;
  }
  // The model must beat the flat guess by more than a quarter: against a mean error of 16 it has
  // to stay below 12.
  EXPECT_LT(model_error, 0.75 * mean_error);
}
