/*
 * Drives the training worker through fits and predictions on synthetic wells and checks the
 * messages it sends, their order and the checkpoint files it leaves. The TrainWorker fixture
 * installs the wells and builds a configuration as JSON; a test alters entries of it, and
 * run_worker returns what was received. A tiny convolution stands in for a real model, and the
 * configuration's base_model entry tells it how to misbehave. Prediction and resume tests first
 * run a fit to obtain a checkpoint. Further tests cover the file name rule and the cosine learning
 * rate callback, the latter with a small module and trainer of its own.
 */
#include "quarlo_ui/tools/dl/train_runner.h"

#include "quarlo_ui/tools/dl/learning_base.h"
#include "tests/support/test_support.h"
#include "tests/tools/dl/test_train_runner_support.h"
#include "tests/trainer/scripted_fit.h"
#include "trainer/checkpoint.h"
#include "trainer/trainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using quarlo::DataReady;
using quarlo::LightningTrainWorker;
using quarlo::testing::best_checkpoint_name;
using quarlo::testing::files_in;
using quarlo::testing::WorkerRun;
using quarlo::testing::run_worker;
using quarlo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rebuilds each curve from its neighbourhood with one small convolution. The
// configuration's base_model picks a misbehaviour: "no_val_metric", "torch_error",
// "warn" or "slow".
class TinyCurveModel : public quarlo::DLModelManager {
public:
  // The arguments are saved as hyperparameters first, because predict_step reads the scaler values
  // back from there and the checkpoint carries them along with the configuration.
  explicit TinyCurveModel(const json& arguments) {
    save_hyperparameters(arguments);
    cfg = quarlo::QuarloTrainConfig::from_dict(arguments.at("cfg_dict"));
    behaviour = cfg.base_model.value_or("");
    const auto curves = static_cast<std::int64_t>(cfg.target_curves.size());
    // Kernel 5 with padding 2 keeps the window length (n + 4 - 4 = n), so the output lines up with
    // the input sample by sample.
    mix = register_module("mix", torch::nn::Conv1d(torch::nn::Conv1dOptions(curves, curves, 5).padding(2)));
  }

  static const quarlo::ModelClassPtr& model_class() {
    // The function-local static is built on the first call, and later calls return the same class
    // object.
    static const quarlo::ModelClassPtr cls = quarlo::define_model_class<TinyCurveModel>(
        "tests.train_runner", "TinyCurveModel",
        {{"cfg_dict", std::nullopt}, {"scaler_mean", json()}, {"scaler_std", json()}});
    return cls;
  }

  // Missing samples are fed to the convolution as 0, since one NaN would spread to its neighbours,
  // and are then left out of the mean, so the filler values are not scored as targets.
  torch::Tensor loss_of(const torch::Tensor& x) {
    const torch::Tensor present = ~torch::isnan(x);
    return (mix(torch::nan_to_num(x, 0.0)) - torch::nan_to_num(x, 0.0)).masked_select(present).square().mean();
  }

  torch::Tensor training_step(const trainer::Batch& batch, std::int64_t) override {
    // Joining the batch with its own flattened form mixes tensors of different dimension counts,
    // which makes LibTorch itself throw rather than the trainer.
    if (behaviour == "torch_error") return torch::cat({batch[0], batch[0].flatten()});
    if (behaviour == "warn") TORCH_WARN("tiny model warning");
    // The delay keeps the worker's thread busy long enough for a test to wait on it.
    if (behaviour == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const torch::Tensor loss = loss_of(batch[0]);
    trainer::LogOptions options;
    options.on_step = true;
    options.on_epoch = true;
    options.prog_bar = true;
    log("train_loss", loss, options);
    return loss;
  }
  torch::Tensor validation_step(const trainer::Batch& batch, std::int64_t) override {
    const torch::Tensor loss = loss_of(batch[0]);
    // This is the metric the checkpoint callback monitors, so leaving it out makes saving fail
    // after validation.
    if (behaviour != "no_val_metric") log("val_recon_loss", loss);
    return loss;
  }
  std::vector<torch::Tensor> predict_step(const trainer::Batch& batch, std::int64_t) override {
    const torch::Tensor x = batch[0];
    // Turns a list with one number per curve into a (curves, 1) tensor, which broadcasts over the
    // samples.
    const auto column = [&](const char* key) {
      return torch::tensor(hparams().at(key).get<std::vector<double>>(), torch::kFloat).unsqueeze(1);
    };
    // Index 0 drops the batch dimension, leaving (curves, samples).
    const torch::Tensor prediction = mix(torch::nan_to_num(x, 0.0))[0];
    // Multiplying by the deviation and adding the mean undoes the standardisation. The second
    // tensor marks which samples were present in the input.
    return {prediction * column("scaler_std") + column("scaler_mean"), ~torch::isnan(x[0])};
  }
  trainer::OptimizerConfig configure_optimizers() override {
    trainer::OptimizerConfig config;
    config.optimizers.push_back(std::make_shared<torch::optim::Adam>(parameters(), torch::optim::AdamOptions(cfg.lr)));
    return config;
  }

  quarlo::QuarloTrainConfig cfg;
  std::string behaviour;
  // An empty module holder, filled when the constructor registers the convolution.
  torch::nn::Conv1d mix{nullptr};
};

// The values stay within 1 of the level, so a test can recognise a curve's own units from the
// level alone.
std::vector<double> wave(int samples, double phase, double level) {
  std::vector<double> values;
  for (int i = 0; i < samples; ++i) values.push_back(level + std::sin(0.05 * i + phase));
  return values;
}

// The gap is half open: from 30 to 60 blanks samples 30 to 59. The curve is taken by value, so the
// caller's copy is not touched.
std::vector<double> with_gap(std::vector<double> values, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) values[i] = kNaN;
  return values;
}

// Two training wells, a validation well, a well shorter than a chunk, one that
// lacks a curve and one that holds only the platform's null.
class TrainWorker : public ::testing::Test {
protected:
  // The wells differ in length (260, 230 and 210 samples), so a prediction cut at the wrong place
  // shows up as a wrong column count. The configurations name them in lower case.
  void SetUp() override {
    quarlo::testing::install_project({
        {"W1", {{"gr", wave(260, 0.0, 50.0)}, {"dt", with_gap(wave(260, 1.0, 80.0), 30, 60)}}},
        {"W2", {{"gr", wave(230, 0.5, 55.0)}, {"dt", wave(230, 1.5, 85.0)}}},
        {"W3", {{"gr", wave(210, 0.2, 52.0)}, {"dt", wave(210, 1.2, 82.0)}}},
        {"S", {{"gr", wave(50, 0.0, 50.0)}, {"dt", wave(50, 0.0, 80.0)}}},
        {"NODT", {{"gr", wave(150, 0.0, 50.0)}}},
        {"NULLS", {{"gr", std::vector<double>(200, -9999.0)}, {"dt", std::vector<double>(200, -9999.0)}}},
    });
  }

  // Returns JSON rather than the typed configuration, so that a test can also put in values the
  // typed form could not hold, such as a word for the number of epochs.
  json config(const std::string& model_name = "m1", std::int64_t epochs = 3) const {
    quarlo::QuarloTrainConfig cfg;
    cfg.model_name = model_name;
    cfg.model_class = TinyCurveModel::model_class();
    cfg.lr = 0.01;
    cfg.epochs = epochs;
    cfg.batch_size = 8;
    cfg.target_curves = {"gr", "dt"};
    // For a fit the last name is the validation well and the ones before it are for training.
    cfg.train_val_names = {"w1", "w2", "w3"};
    cfg.devices = "cpu";
    // The folder follows the argument, not the model_name entry, so a test that later changes only
    // that entry keeps this folder.
    cfg.model_dir = (models / model_name).string();
    return cfg.to_dict();
  }

  // A finished fit of three epochs; its kept checkpoint.
  fs::path trained(const std::string& model_name = "m1") {
    const WorkerRun run = run_worker("fit", config(model_name));
    const auto files = files_in(models / model_name);
    // A fatal assertion cannot be used in a function that returns a value, so a failed count is
    // recorded here and an empty path is returned instead of reading a missing file name.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : models / model_name / *files.begin();
  }

  // GoogleTest builds the fixture anew for each test, so the files of one test are not counted by
  // another.
  TempDir models;
};

}  // namespace

TEST_F(TrainWorker, AFitReportsEachEpochAndKeepsTheBestCheckpoint) {
  const WorkerRun run = run_worker("fit", config());
  // Fatal, because the lines below index into the messages.
  ASSERT_GE(run.received.size(), 2u);
  EXPECT_EQ(run.received.front().text, "TinyCurveModel [开始训练]\n");
  // Progress is the finished share of the epochs, cut to whole percent: 1/3 gives 33, 2/3 gives
  // 66, 3/3 gives 100. The second 100 is sent just before the finishing message.
  EXPECT_THAT(run.progress(), ElementsAre(33, 66, 100, 100));
  const auto epochs = run.epochs();
  ASSERT_EQ(epochs.size(), 3u);
  // Epochs are counted from 0, so the third is number 2.
  EXPECT_EQ(epochs.back().first, 2);
  // The epoch reports come between start and end, each followed by its progress.
  EXPECT_EQ(run.received[1].kind, "log");
  EXPECT_EQ(run.received[2].kind, "progress");
  EXPECT_EQ(run.received[run.received.size() - 2].percent, 100);
  EXPECT_EQ(run.last()->kind, "finished");
  EXPECT_TRUE(run.last()->success);
  EXPECT_EQ(run.last()->text, "[训练完成]");
  EXPECT_EQ(files_in(models / "m1"), std::set<std::string>{best_checkpoint_name("m1", run)});
  EXPECT_TRUE(run.worker_deleted);

  const trainer::Checkpoint saved = trainer::read_checkpoint(models / "m1" / best_checkpoint_name("m1", run));
  EXPECT_EQ(saved.hyper_parameters.at("cfg_dict").at("model_name"), "m1");
  // One mean per target curve, gr and dt.
  EXPECT_EQ(saved.hyper_parameters.at("scaler_mean").size(), 2u);
}

TEST_F(TrainWorker, APredictionCutsTheJoinedChunksBackIntoWells) {
  const fs::path checkpoint = trained();
  // Both stages must give the same result, down to the usage name attached to the data.
  for (const std::string stage : {"predict-current", "predict-all"}) {
    json cfg = config();
    // Lists w3 twice and includes a well shorter than a chunk. The result has three entries in
    // order of first appearance, and the short well keeps its place with 0 columns.
    cfg["train_val_names"] = {"w3", "s", "w1", "w3"};
    cfg["resume_from"] = checkpoint.string();
    const WorkerRun run = run_worker(stage, cfg);
    // A start message, the data and the finishing message; if the run failed, the last text
    // explains why.
    ASSERT_EQ(run.received.size(), 3u) << run.received.back().text;
    EXPECT_EQ(run.received[0].text, "TinyCurveModel [开始预测]\n['w3', 's', 'w1', 'w3']:['gr', 'dt']……");
    EXPECT_EQ(run.received[1].kind, "data");
    EXPECT_EQ(run.received[2].text, "[预测完成]");
    EXPECT_TRUE(run.received[2].success);
    ASSERT_TRUE(run.data.has_value());
    const DataReady& data = *run.data;
    EXPECT_EQ(data.data_usage, "predict-current");
    EXPECT_THAT(data.curve_names, ElementsAre("gr", "dt"));
    ASSERT_EQ(data.data_dict.size(), 3u);
    std::vector<std::pair<std::string, std::size_t>> shapes;
    for (const auto& [well, prediction] : data.data_dict) {
      EXPECT_EQ(prediction.rows, 2u);
      // Two layers of rows by columns: layer 0 holds the predicted values, layer 1 is 1 where the
      // input was present and 0 where it was missing.
      EXPECT_EQ(prediction.values.size(), 2 * prediction.rows * prediction.cols);
      shapes.emplace_back(well, prediction.cols);
    }
    EXPECT_THAT(shapes, ElementsAre(std::pair{std::string("w3"), 210u}, std::pair{std::string("s"), 0u},
                                    std::pair{std::string("w1"), 260u}));
    // Each well keeps its own columns: w1's dt gap is where it is in w1, and
    // the first layer is in the curves' own units.
    const quarlo::WellPrediction& w1 = *data.find("w1");
    // The arguments are layer, curve and sample. Both edges of the gap are checked, because w1
    // follows w3 in the joined data and an offset error of one column would move them.
    EXPECT_EQ(w1.at(1, 1, 29), 1.0f);
    EXPECT_EQ(w1.at(1, 1, 30), 0.0f);
    EXPECT_EQ(w1.at(1, 1, 59), 0.0f);
    EXPECT_EQ(w1.at(1, 1, 60), 1.0f);
    // Sample 45 lies inside the dt gap, yet gr is present there, so the mask is kept per curve.
    EXPECT_EQ(w1.at(1, 0, 45), 1.0f);
    // The input here is 50 + sin(5), about 49.0. A value still standardised would lie near 0, far
    // outside the tolerance, which is wide because the fit is short.
    EXPECT_NEAR(w1.at(0, 0, 100), 50.0, 5.0);
  }
}

TEST_F(TrainWorker, APredictionWithoutCheckpointLooksForBestInTheModelsFolder) {
  const fs::path checkpoint = trained();
  struct Case {
    std::string model_name;
    fs::path expected;
  };
  // The model name is appended to the model folder, which already ends in m1, hence the doubled
  // m1. An empty name adds no level. The file created for the first case lies one level deeper, so
  // the second case still starts without a checkpoint.
  for (const Case& c : {Case{"m1", models / "m1" / "m1" / "best.ckpt"}, Case{"", models / "m1" / "best.ckpt"}}) {
    json cfg = config();
    cfg["model_name"] = c.model_name;
    const WorkerRun missing = run_worker("predict-current", cfg);
    // Only the error and the finishing message arrive: the search for the checkpoint fails before
    // the start message is sent.
    ASSERT_EQ(missing.received.size(), 2u);
    EXPECT_THAT(missing.received[0].text,
                HasSubstr("未找到最优权重 " + c.expected.string() + "，请先训练或在配置中指定 resume_from 路径"));
    EXPECT_FALSE(missing.last()->success);
    EXPECT_EQ(missing.last()->text, missing.received[0].text);

    fs::create_directories(c.expected.parent_path());
    // With a real checkpoint at the reported path the same configuration succeeds, which shows
    // that the path in the message is the one being read.
    fs::copy_file(checkpoint, c.expected);
    const WorkerRun found = run_worker("predict-current", cfg);
    EXPECT_EQ(found.last()->text, "[预测完成]");
  }
}

TEST_F(TrainWorker, AStopRequestEndsTheTrainingAfterTheCurrentEpoch) {
  const WorkerRun run = run_worker("fit", config("m1", 5), [](LightningTrainWorker& worker) { worker.request_stop(); });
  EXPECT_EQ(run.epochs().size(), 1u);
  // One epoch of five is 20 percent, and a stopped run sends no final 100.
  EXPECT_THAT(run.progress(), ElementsAre(20));
  EXPECT_EQ(run.last()->text, "[训练停止]");
  EXPECT_FALSE(run.last()->success);
  // The epoch that did finish still leaves its checkpoint.
  EXPECT_EQ(files_in(models / "m1").size(), 1u);
}

TEST_F(TrainWorker, AResumedFitContinuesAfterTheSavedEpoch) {
  const fs::path checkpoint = trained();
  // The kept checkpoint is the best one, not necessarily the last, so its epoch is read from the
  // file. If it is 2, the resumed run reports epochs 3 and 4.
  const int saved_epoch = static_cast<int>(trainer::read_checkpoint(checkpoint).epoch);
  json cfg = config("m1", 5);
  cfg["resume_from"] = checkpoint.string();
  const WorkerRun run = run_worker("fit", cfg);
  ASSERT_GE(run.received.size(), 2u);
  EXPECT_EQ(run.received[1].text, "[断点恢复]: \n" + checkpoint.string());
  const auto epochs = run.epochs();
  ASSERT_FALSE(epochs.empty());
  EXPECT_EQ(epochs.front().first, saved_epoch + 1);
  EXPECT_EQ(epochs.back().first, 4);
  EXPECT_EQ(run.last()->text, "[训练完成]");
  // The resumed run writes to the same folder, and still only one checkpoint remains there.
  EXPECT_EQ(files_in(models / "m1").size(), 1u);
}

TEST_F(TrainWorker, AFailedRunEndsWithItsErrorReport) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::vector<std::string> report;
  };
  // Each case changes one entry of a valid configuration and lists pieces its report must contain.
  // Errors that carry a source position are reported with file, function and code line; the others
  // are reported as an unknown step.
  const std::vector<Case> cases{
      {"unknown well", [](json& c) { c["train_val_names"] = {"w1", "nowhere", "w3"}; },
       {"[错误步骤] 未知步骤\n", "KeyError", "nowhere"}},
      {"minimal regression model",
       [](json& c) { c["model_class"] = quarlo::SimpleRegressor::model_class()->key(); },
       {"[错误步骤] 未知步骤\n", "unexpected keyword argument 'scaler_mean'"}},
      {"no validation sample", [](json& c) { c["train_val_names"] = {"w1", "w2", "nulls"}; },
       {"well_datasets.cpp:", " in setup_fit\n代码: ", "'nulls'", "val_recon_loss"}},
      {"no training sample of a curve", [](json& c) { c["train_val_names"] = {"nulls", "nodt", "w3"}; },
       {"well_datasets.cpp:", " in SetScaler\n代码: ", "'dt'", "['nulls', 'nodt']"}},
      {"unlogged validation loss", [](json& c) { c["base_model"] = "no_val_metric"; },
       {"model_checkpoint.cpp:", " in save_if_better\n代码: ", "could not find the monitored key"}},
      {"LibTorch error", [](json& c) { c["base_model"] = "torch_error"; },
       {"[错误步骤] 未知步骤 | ", "\n代码: \n", "c10::Error: Tensors must have same number of dimensions"}},
      {"missing resume file", [](json& c) { c["resume_from"] = "/nowhere/m1.ckpt"; },
       {"checkpoint file not found: /nowhere/m1.ckpt"}},
      {"unsupported precision", [](json& c) { c["precision"] = "16-mixed"; }, {"precision"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh configuration for each case keeps one change from leaking into the next.
    json cfg = config();
    c.change(cfg);
    const WorkerRun run = run_worker("fit", cfg);
    ASSERT_FALSE(run.received.empty());
    const std::string report = run.last()->text;
    EXPECT_EQ(run.last()->kind, "finished");
    EXPECT_FALSE(run.last()->success);
    EXPECT_EQ(run.received[run.received.size() - 2].text, report) << "the log gets the same report first";
    for (const auto& piece : c.report) EXPECT_THAT(report, HasSubstr(piece));
    EXPECT_THAT(report, ::testing::EndsWith("\n"));
    // Some cases fail before any epoch and others during training, so progress may be empty, but
    // it must not end at 100.
    EXPECT_TRUE(run.progress().empty() || run.progress().back() != 100);
    EXPECT_TRUE(files_in(models / "m1").empty());
  }
}

TEST_F(TrainWorker, TheReportQuotesTheLineThatFailed) {
  json cfg = config();
  cfg["base_model"] = "no_val_metric";
  // Kept in a named string because the match below holds iterators into it.
  const std::string report = run_worker("fit", cfg).last()->text;
  const std::smatch place = [&] {
    std::smatch match;
    // The groups are path, line number, function and quoted code.
    std::regex_search(report, match, std::regex(R"(\| (.+):(\d+) in (\S+)\n代码: (.*)\n)"));
    return match;
  }();
  // Four groups plus the whole match make 5; a failed search leaves the match empty.
  ASSERT_EQ(place.size(), 5u) << report;
  std::ifstream source(place[1].str());
  std::string line;
  // Line numbers count from 1, so reading that many lines leaves the reported one in the variable.
  for (int i = 0; i < std::stoi(place[2]); ++i) std::getline(source, line);
  // A substring check, since the quoted code need not carry the indentation of the source line.
  EXPECT_THAT(line, HasSubstr(place[4].str()));
  EXPECT_THAT(place[4].str(), HasSubstr("TRAINER_THROW"));
  EXPECT_THAT(report, HasSubstr("Traceback (most recent call last):\n  File \"" + place[1].str() + "\", line " +
                                place[2].str() + ", in save_if_better\n    " + place[4].str() + "\nstd::runtime_error: "));
}

TEST_F(TrainWorker, RefusesAModelNameThatCannotNameAFileBeforeTraining) {
  // Covers blank names, path parts, characters Windows forbids, control characters, a device name,
  // a trailing dot and excess length. Some literals are split because a hexadecimal escape takes
  // in following hex digits: without the split the letter b would become part of the escape.
  const std::vector<std::string> names{"",    "   ", ".",   "..",  "a/b", "a\\b",   "a:b",        "a*b",
                                       "a?b", "a|b", "a<b", "a\"b", "a\tb", "a\x7f" "b", "a\xc2\x85" "b", "con",
                                       "a.",  std::string(230, 'm')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    json cfg = config();
    cfg["model_name"] = name;
    const WorkerRun run = run_worker("fit", cfg);
    ASSERT_EQ(run.received.size(), 2u);
    EXPECT_THAT(run.last()->text, HasSubstr("不能用作文件名"));
    EXPECT_THAT(run.last()->text, HasSubstr(" in require_file_name_safe\n"));
  }
  // The refusal comes before anything is written, so not even a model folder appears.
  EXPECT_TRUE(files_in(models.path()).empty());
  // A name that is only odd is fine.
  const WorkerRun run = run_worker("fit", config(" 模型 {epoch} v1.0"));
  EXPECT_EQ(run.last()->text, "[训练完成]");
  const auto files = files_in(models / " 模型 {epoch} v1.0");
  ASSERT_EQ(files.size(), 1u);
  // The braces in the name are kept as text and not filled in as a placeholder, while the part
  // added after the name does carry the epoch.
  EXPECT_THAT(*files.begin(), StartsWith(" 模型 {epoch} v1.0-best-epoch="));
}

TEST(ModelFileNames, RefusesNamesThatWindowsOrTheLengthOfTheRunsFilesForbid) {
  std::string chinese_40, chinese_90;
  // The first 40 characters go to one string and the other 50 to the second; joining them
  // afterwards gives 90. Each takes 3 bytes in UTF-8, so the lengths are 120 and 270 bytes, and
  // the limit counts bytes.
  for (int i = 0; i < 90; ++i) (i < 40 ? chinese_40 : chinese_90) += "模";
  chinese_90 = chinese_40 + chinese_90;
  // An empty problem: the name is fine.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CON", "'CON' 是 Windows 保留的设备名"},
      {"con.txt", "'con' 是 Windows 保留的设备名"},
      {"Lpt3", "'Lpt3' 是 Windows 保留的设备名"},
      {"nUl", "'nUl' 是 Windows 保留的设备名"},
      {"COM9.tar.gz", "'COM9' 是 Windows 保留的设备名"},
      {"aux .log", "'aux' 是 Windows 保留的设备名"},
      {"prn", "'prn' 是 Windows 保留的设备名"},
      {"model.", "以点结尾，Windows 不允许这样的文件名"},
      {"model ", "以空格结尾，Windows 不允许这样的文件名"},
      {std::string(200, 'm'), "名称过长：占 200 字节（UTF-8）"},
      {std::string(300, 'm'), "名称过长：占 300 字节（UTF-8）"},
      {chinese_90, "名称过长：占 270 字节（UTF-8）"},
      {"CONSOLE", ""},
      {"COM10", ""},
      {"com0", ""},
      {"con-1", ""},
      {"nul模型", ""},
      {"a.b", ""},
      {std::string(100, 'm'), ""},
      {chinese_40, ""},
  };
  // Device names match without regard to case and by the part before the first dot, with trailing
  // spaces dropped: 'COM9.tar.gz' is refused as 'COM9' and 'aux .log' as 'aux'. Names that merely
  // begin like one, such as COM10 or CONSOLE, pass.
  for (const auto& [name, problem] : cases) {
    SCOPED_TRACE(name);
    if (problem.empty()) {
      EXPECT_NO_THROW(quarlo::require_file_name_safe(name));
      continue;
    }
    try {
      quarlo::require_file_name_safe(name);
      // Reached only when no exception came, which would otherwise pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr("模型名称 '" + name + "' 不能用作文件名：" + problem));
    }
  }
}

TEST_F(TrainWorker, TheLongestNameItAcceptsNamesEveryFileOfItsRun) {
  // Gives the refusal text, or an empty string for an accepted name.
  const auto refusal = [](const std::string& name) -> std::string {
    try {
      quarlo::require_file_name_safe(name);
      return {};
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
  };
  // Counts down from 255 to the first accepted length, so the test finds the limit instead of
  // repeating it.
  std::size_t longest = 255;
  while (longest > 0 && !refusal(std::string(longest, 'm')).empty()) --longest;
  // One byte more must be refused, with a message that states the same limit.
  EXPECT_THAT(refusal(std::string(longest + 1, 'm')), HasSubstr("名称最多 " + std::to_string(longest) + " 字节"));
  // A real run proves the limit: the checkpoint's name adds a suffix to the model name and must
  // still be accepted by the file system.
  const WorkerRun run = run_worker("fit", config(std::string(longest, 'm'), 1));
  EXPECT_EQ(run.last()->text, "[训练完成]");
  EXPECT_EQ(files_in(models / std::string(longest, 'm')).size(), 1u);
}

TEST_F(TrainWorker, AnUnknownStageEndsWithoutAnySignal) {
  // Not even a finishing message is sent for such a stage, but the worker is still deleted.
  const WorkerRun run = run_worker("test", config());
  EXPECT_TRUE(run.received.empty());
  EXPECT_TRUE(run.worker_deleted);
}

TEST_F(TrainWorker, TheConstructorPassesOnWhatTheConfigurationCannotRead) {
  json cfg = config();
  cfg["epochs"] = "many";
  // The error reaches the caller directly, since no thread has started that could report it. When
  // a constructor throws, the language releases the memory of the new expression.
  EXPECT_THROW(new LightningTrainWorker("fit", cfg), std::invalid_argument);
}

TEST_F(TrainWorker, WaitingForWorkersBlocksUntilTheirThreadsEnded) {
  json cfg = config("m1", 1);
  cfg["base_model"] = "slow";
  // Serves as the context of the connection, so a signal emitted in another thread is queued for
  // this one and runs only when events are processed here.
  QObject receiver;
  bool finished = false;
  auto* worker = new LightningTrainWorker("fit", cfg);
  QObject::connect(worker, &LightningTrainWorker::finished, &receiver, [&](bool, const QString&) { finished = true; });
  // Turns null when the worker is destroyed, which makes the deletion observable without touching
  // a dangling pointer.
  const QPointer<LightningTrainWorker> alive(worker);
  worker->start();
  quarlo::wait_for_train_workers();
  // The thread has ended, but the object must survive until this thread handles its events;
  // otherwise the next line would use a deleted worker.
  ASSERT_FALSE(alive.isNull());
  EXPECT_TRUE(worker->isFinished());
  QCoreApplication::processEvents();
  // Processing events outside a running event loop may leave deferred deletions pending, so they
  // are sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(alive.isNull());
}

TEST_F(TrainWorker, SilencesLibTorchWarningsWhenThePlatformTurnsThemOff) {
  // The unsilenced run comes first, so the second shows that the variable takes effect for a later
  // run in the same process.
  for (const bool silenced : {false, true}) {
    if (silenced)
      setenv("TORCH_DISABLE_WARNINGS", "1", 1);
    else
      unsetenv("TORCH_DISABLE_WARNINGS");
    json cfg = config("m1", 1);
    cfg["base_model"] = "warn";
    ::testing::internal::CaptureStderr();
    run_worker("fit", cfg);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // One comparison covers both directions: the warning must be absent when silenced and present
    // otherwise.
    EXPECT_EQ(printed.find("tiny model warning") == std::string::npos, silenced) << printed;
    // Removes the first run's checkpoint so that both runs start from an empty folder.
    fs::remove_all(models / "m1");
  }
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // follow.
  unsetenv("TORCH_DISABLE_WARNINGS");
}

TEST(CosineAnnealingLRCallback, FallsAlongACosineFromOnePointOneTimesTheRate) {
  ::testing::internal::CaptureStdout();
  const quarlo::CosineAnnealingLRCallback callback(0.001, 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "已初始化动态学习率回调，初始学习率: 0.001, 总步数: 1000\n");
  // The rate is the base times 0.1 + (1 + cos(pi * step / total)) / 2: factor 1.1 at step 0, 0.6
  // halfway and 0.1 at the end. Steps past the total stay at the end value.
  const std::vector<std::pair<std::int64_t, double>> cases{{0, 0.0011}, {500, 0.0006}, {1000, 0.0001}, {5000, 0.0001}};
  for (const auto& [step, rate] : cases) EXPECT_NEAR(callback.get_lr(step), rate, 1e-15) << step;
  ::testing::internal::CaptureStdout();
  // Without a positive total there is nothing to divide by, and the rate is the end value, 0.1 *
  // 0.5 = 0.05.
  for (const std::int64_t total : {0, -5}) EXPECT_DOUBLE_EQ(quarlo::CosineAnnealingLRCallback(0.5, total).get_lr(3), 0.05);
  ::testing::internal::GetCapturedStdout();
}

namespace {

// Two optimisers, the first with two parameter groups; `optimizers` false gives none.
class TwoOptimisers : public trainer::LightningModule {
public:
  explicit TwoOptimisers(bool optimizers) : optimizers_(optimizers) {
    a = register_parameter("a", torch::ones({1}));
    b = register_parameter("b", torch::ones({1}));
    c = register_parameter("c", torch::ones({1}));
  }
  torch::Tensor training_step(const trainer::Batch& batch, std::int64_t) override {
    return ((a + b + c) * batch[0]).square().mean();
  }
  trainer::OptimizerConfig configure_optimizers() override {
    trainer::OptimizerConfig config;
    // An empty configuration leaves the trainer without an optimiser, so the callback finds no
    // rate to set.
    if (!optimizers_) return config;
    // The groups carry no options of their own and take the rate of 0.5 given to the optimiser.
    std::vector<torch::optim::OptimizerParamGroup> groups{torch::optim::OptimizerParamGroup({a}),
                                                          torch::optim::OptimizerParamGroup({b})};
    config.optimizers.push_back(std::make_shared<torch::optim::SGD>(groups, torch::optim::SGDOptions(0.5)));
    config.optimizers.push_back(
        std::make_shared<torch::optim::SGD>(std::vector<torch::Tensor>{c}, torch::optim::SGDOptions(0.5)));
    return config;
  }
  torch::Tensor a, b, c;

private:
  bool optimizers_;
};

class ThreeBatches : public trainer::LightningDataModule {
public:
  std::optional<trainer::DataLoader> train_dataloader() override {
    // Three rows in batches of one give the three steps the rate check counts on.
    return trainer::DataLoader(std::make_shared<trainer::TensorDataset>(std::vector<torch::Tensor>{torch::ones({3, 1})}),
                               {1, false});
  }
};

}  // namespace

TEST(CosineAnnealingLRCallback, SetsEveryGroupOfTheFirstOptimiserBeforeEachBatch) {
  ::testing::internal::CaptureStdout();
  auto callback = std::make_shared<quarlo::CosineAnnealingLRCallback>(0.1, 4);
  ::testing::internal::GetCapturedStdout();
  const trainer::TrainerOptions options = trainer::testing::options_with(1, {callback});
  trainer::Trainer runner(options);
  TwoOptimisers model(true);
  ThreeBatches data;
  runner.fit(model, data);
  // The last of three batches ran at step 2.
  const double rate = callback->get_lr(2);
  for (const auto& group : runner.optimizers()[0]->param_groups()) EXPECT_DOUBLE_EQ(group.options().get_lr(), rate);
  // The second optimiser keeps its starting rate.
  EXPECT_DOUBLE_EQ(runner.optimizers()[1]->param_groups()[0].options().get_lr(), 0.5);
  EXPECT_DOUBLE_EQ(*runner.progress_bar_metrics().find("learning_rate"), rate);

  trainer::Trainer without(options);
  TwoOptimisers bare(false);
  // The fit must still run to its end, and no learning rate is logged.
  without.fit(bare, data);
  EXPECT_FALSE(without.callback_metrics().contains("learning_rate"));
}
