// The runs: the configuration a run gets, one run at a time, stopping, the end of a run, and
// the refusals that keep a run's folder safe.

#include "tests/widgets/test_learning_panel_fixture.h"

#include "quarlo_ui/services/services.h"

#include <QComboBox>
#include <QDate>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Button = QMessageBox::StandardButton;

// A worker whose run plays a script in place of a training or a prediction.
class ScriptedWorker : public LightningTrainWorker {
 public:
  using Script = std::function<void(ScriptedWorker&)>;
  // The base class gets the same dictionary that is parsed into `cfg`, so a script can read typed
  // values, such as the model folder, while the test compares the raw dictionary.
  ScriptedWorker(const std::string& stage, const json& cfg_dict, Script script)
      : LightningTrainWorker(stage, cfg_dict),
        cfg(QuarloTrainConfig::from_dict(cfg_dict)),
        script_(std::move(script)) {}

  // Holds the run until the test lets it go or a stop is requested.
  void hold() {
    while (!released && !_should_stop()) QThread::msleep(1);
  }
  const QuarloTrainConfig cfg;
  // Atomic because the test's thread sets it while the worker's thread polls it in hold().
  std::atomic<bool> released{false};

 protected:
  // Runs on the worker's own thread. Nothing else reports the end of the run, so a script has to
  // finish with finish_with, or the panel would stay active.
  void run() override { script_(*this); }

 private:
  Script script_;
};

// Qt signals are public, so a free function can emit this one. It is emitted on the worker's
// thread; over a default connection the panel receives it when the test's event loop runs, not
// during the call.
void finish_with(ScriptedWorker& worker, bool success, const QString& message) {
  emit worker.finished(success, message);
}

// The three vectors below are filled when the panel asks for a worker, so their sizes count the
// runs that were really started. They outlive a call to embed(), so tests that loop over cases
// have to clear them.
class RunsTest : public LearningPanelTest {
 public:
  // Every run plays `script`; the workers and their configurations are kept.
  void play(ScriptedWorker::Script script) {
    // The factory belongs to the current panel, so play() must come after embed(). A later call
    // replaces the script for the runs that follow.
    panel->set_worker_factory(
        [this, script](const std::string& stage, const json& cfg_dict) -> LightningTrainWorker* {
          stages.push_back(stage);
          configs.push_back(cfg_dict);
          auto* worker = new ScriptedWorker(stage, cfg_dict, script);
          // The worker has no parent and frees itself after its run; the QPointer stored here
          // turns null when that happens.
          workers.push_back(worker);
          return worker;
        });
  }
  // A panel ready to train on two wells and curve "gr", whose runs end at once with success.
  void ready_to_train(const QString& model_name) {
    embed();
    // A default that tests needing another script replace by calling play() again.
    play([](ScriptedWorker& worker) { finish_with(worker, true, "[训练完成]"); });
    panel->QLE_new_model_name->setText(model_name);
    set_curve_checked("gr", true);
    panel->set_train_val_names({"w1", "w2"});
    // "w2" is also among the training wells, so a prediction for the current well must yield just
    // {"w2"} and a training both names.
    panel->set_current_well_name("w2");
  }
  void wait_until_idle() {
    // qWaitFor keeps processing events, without which the queued end of the run would never
    // arrive. The 600000 ms (ten minutes) are an upper limit; the wait ends as soon as the panel
    // is idle.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !panel->run_active(); }, 600000));
  }
  // Lets every held run go and waits for the threads; the workers free themselves.
  void wait_for_workers() {
    // Workers that have already freed themselves are null and skipped. Releasing comes before
    // waiting, since a held worker would otherwise never end.
    for (const auto& worker : workers)
      if (worker) worker->released = true;
    wait_for_train_workers();
  }
  // Also covers a test that an ASSERT left early with a worker on hold; its thread must end before
  // the fixture's members go away.
  void TearDown() override { wait_for_workers(); }

  std::vector<std::string> stages;
  std::vector<json> configs;
  std::vector<QPointer<ScriptedWorker>> workers;
};

// The folder name the panel falls back to when no model name is typed.
QString today_folder() { return "dlm_" + QDate::currentDate().toString("yyyyMMdd"); }

// ---- the configuration of a run ---------------------------------------------------------

TEST_F(RunsTest, ATrainingTakesItsConfigurationFromTheControls) {
  struct Case {
    QString typed;
    std::string model_name;
    QString folder;
  };
  // The surrounding spaces and the tab are removed while the inner space stays. A name of nothing
  // but spaces counts as empty and gives the default with today's date.
  const std::vector<Case> cases = {
      {"  my model \t", "my model", "my model"},
      {"   ", today_folder().toStdString(), today_folder()},
  };
  for (const auto& c : cases) {
    configs.clear();
    // Builds a fresh panel for each case, so nothing set for the previous one carries over.
    ready_to_train(c.typed);
    set_curve_checked("rt", true);
    panel->QDSB_lr->setValue(0.02);
    panel->QSB_epochs->setValue(3);
    panel->QSB_batch->setValue(8);
    panel->QSB_early->setValue(2);
    panel->QCB_devices->setCurrentText("cpu");
    panel->QPB_start_train->click();
    wait_until_idle();
    ASSERT_EQ(configs.size(), 1u);
    const json& cfg = configs[0];
    EXPECT_EQ(stages, std::vector<std::string>{"fit"});
    EXPECT_EQ(cfg["model_name"], c.model_name);
    EXPECT_EQ(cfg["model_dir"], (models_root() / c.folder.toStdString()).u8string());
    EXPECT_EQ(cfg["model_class"], "quarlo_ui.tools.dl.learning_base.SimpleRegressor");
    // No saved model is checked, so there is no base model and, further down, no checkpoint to
    // resume from.
    EXPECT_EQ(cfg["base_model"], nullptr);
    EXPECT_EQ(cfg["target_curves"], json({"gr", "rt"}));
    EXPECT_EQ(cfg["train_val_names"], json({"w1", "w2"}));
    EXPECT_DOUBLE_EQ(cfg["lr"].get<double>(), 0.02);
    EXPECT_EQ(cfg["epochs"], 3);
    EXPECT_EQ(cfg["batch_size"], 8);
    EXPECT_EQ(cfg["early_stop_patience"], 2);
    EXPECT_EQ(cfg["devices"], "cpu");
    EXPECT_EQ(cfg["precision"], "32");
    EXPECT_EQ(cfg["log_dir"], (fs::u8path(panel->DEFAULT_LOG_DIR)).u8string());
    EXPECT_EQ(cfg["resume_from"], "");
    stages.clear();
    // Waiting comes before clearing, because the pointers in `workers` are what wait_for_workers
    // uses to release the runs.
    wait_for_workers();
    workers.clear();
  }
}

TEST_F(RunsTest, ACurveNameHoldingTheLabelsSeparatorStaysOneTarget) {
  ready_to_train("m");
  panel->set_curve_options({"a; b"});
  set_curve_checked("a; b", true);
  // The label joins names with "; ", so it reads as three names although two curves are checked.
  // Splitting it would give "gr", "a" and "b"; the configuration must therefore come from the list
  // itself.
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "gr; a; b; ");
  panel->QPB_start_train->click();
  wait_until_idle();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["target_curves"], json({"gr", "a; b"}));
}

TEST_F(RunsTest, RunsOnACheckedModelUseItsCurvesAndItsNewestCheckpoint) {
  save_model_checkpoint(models_root() / "saved" / "old.ckpt", trained_cfg("saved", {"rt", "gr"}),
                        "hyper_parameters", std::chrono::seconds(50));
  // Newer than the 50-second-old file beside it but one folder deeper. resume_from must point
  // here, while model_dir stays the model's top folder, "saved".
  const fs::path newest = models_root() / "saved" / "later" / "new.ckpt";
  save_model_checkpoint(newest, trained_cfg("saved", {"rt", "gr"}));
  // The name is left empty, so the "saved" found in the field below must come from checking the
  // model.
  ready_to_train("");
  set_model_checked("saved", true);
  ASSERT_EQ(panel->QLE_new_model_name->text(), "saved");
  // Each run has to end before the next click, because a second run would be refused.
  panel->QPB_apply_current->click();
  wait_until_idle();
  panel->QPB_apply_all->click();
  wait_until_idle();
  panel->QPB_start_train->click();
  wait_until_idle();
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(stages, (std::vector<std::string>{"predict-current", "predict-all", "fit"}));
  json all_wells = json::array();
  for (const auto& name : get_data_service()->list_wells()) all_wells.push_back(name);
  // Expected wells per run, in the order of the clicks: the current well, then the list from the
  // data service, then the training selection. The other fields compared in the loop are the same
  // for the three runs.
  const std::vector<json> wells = {json({"w2"}), all_wells, json({"w1", "w2"})};
  for (std::size_t i = 0; i < configs.size(); ++i) {
    EXPECT_EQ(configs[i]["base_model"], "saved") << i;
    // The model's own order, "rt" before "gr", although "gr" was checked by hand before the model
    // was.
    EXPECT_EQ(configs[i]["target_curves"], json({"rt", "gr"})) << i;
    EXPECT_EQ(configs[i]["resume_from"], newest.u8string()) << i;
    EXPECT_EQ(configs[i]["model_dir"], (models_root() / "saved").u8string()) << i;
    EXPECT_EQ(configs[i]["train_val_names"], wells[i]) << i;
  }
}

TEST_F(RunsTest, APredictionWithoutACheckedModelStartsAndReportsTheWorkersFailure) {
  ready_to_train("m");
  play([](ScriptedWorker& worker) {
    emit worker.log("未找到最优权重 ...");
    finish_with(worker, false, "未找到最优权重 ...");
  });
  panel->QPB_apply_current->click();
  // Can be checked without a race: the worker may already be done, but its result waits in the
  // event queue until wait_until_idle processes it. The same starting text is shown for a
  // prediction as for a training.
  EXPECT_EQ(status->currentMessage(), "开始训练");
  wait_until_idle();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["resume_from"], "");
  EXPECT_EQ(status->currentMessage(), "未找到最优权重 ...");
  // The worker's own log line comes first, then the closing line the panel adds. A failure message
  // sent both ways therefore appears in both.
  EXPECT_EQ(panel->QTE_log->toPlainText(),
            "未找到最优权重 ...\n[Finish] success=False, msg=未找到最优权重 ...");
}

// ---- the end of a run -------------------------------------------------------------------

TEST_F(RunsTest, TheEndOfARunIsLoggedAndTheTrainedModelCheckedAgain) {
  struct Case {
    QString typed;
    bool success;
    QString message;
    bool checked_again;
  };
  // An empty name has to lead back to the folder with today's date, and a failed run is checked
  // again too, provided that it left a checkpoint.
  const std::vector<Case> cases = {
      {"Trained", true, "[训练完成]", true},
      {"", true, "[训练完成]", true},
      {"Broken", false, "[错误步骤] 未知步骤\ntrace", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_root());
    fs::create_directories(models_root());
    ready_to_train(c.typed);
    // The case is captured by value because the script runs on another thread.
    play([c](ScriptedWorker& worker) {
      QuarloTrainConfig trained = worker.cfg;
      // Stands for the result of a training: it is written before the end is reported, so the
      // table finds it when the panel refreshes after the run.
      save_model_checkpoint(
          fs::u8path(worker.cfg.model_dir) / "trained-best-epoch=00-val_recon_loss=0.5000.ckpt", trained);
      emit worker.log("Epoch[0]");
      emit worker.progress(40);
      if (c.success) emit worker.progress(100);
      finish_with(worker, c.success, c.message);
    });
    panel->QPB_start_train->click();
    wait_until_idle();
    EXPECT_EQ(status->currentMessage(), c.message);
    EXPECT_EQ(panel->QTE_log->toPlainText(),
              "Epoch[0]\n[Finish] success=" + QString(c.success ? "True" : "False") + ", msg=" + c.message);
    // The bar keeps the last value reported, so a failed run stays at 40 and is neither reset nor
    // filled up.
    EXPECT_EQ(panel->QPB_progress->value(), c.success ? 100 : 40);
    ASSERT_EQ(panel->QT_models->rowCount(), 1);
    const QTableWidgetItem* row = panel->QT_models->item(0, COL_NAME);
    EXPECT_EQ(row->checkState() == Qt::Checked, c.checked_again) << c.typed.toStdString();
    EXPECT_EQ(panel->QCB_model->isEnabled(), !c.checked_again);
    wait_for_workers();
    workers.clear();
  }
}

TEST_F(RunsTest, PredictionResultsAreHandedOn) {
  ready_to_train("m");
  play([](ScriptedWorker& worker) {
    emit worker.predict_data_ready(DataReady{"predict-current", {"gr"}, {}});
    finish_with(worker, true, "[预测完成]");
  });
  // Must be connected before the click, since a spy records only what is emitted after its
  // creation.
  QSignalSpy results(panel.get(), &LearningPanel::predict_data_ready);
  panel->QPB_apply_current->click();
  wait_until_idle();
  ASSERT_EQ(results.count(), 1);
  const auto data = results[0][0].value<DataReady>();
  EXPECT_EQ(data.data_usage, "predict-current");
  EXPECT_EQ(data.curve_names, Names({"gr"}));
}

// ---- one run at a time and stopping -----------------------------------------------------

TEST_F(RunsTest, ASecondRunIsRefusedWhileOneIsActive) {
  ready_to_train("m");
  play([](ScriptedWorker& worker) {
    // Just the training is held. The prediction started at the end of the test uses the same
    // script and finishes at once.
    if (worker.stage() == "fit") worker.hold();
    finish_with(worker, true, "[训练完成]");
  });
  panel->QPB_start_train->click();
  ASSERT_TRUE(panel->run_active());
  for (QPushButton* button : {panel->QPB_start_train, panel->QPB_apply_current, panel->QPB_apply_all}) {
    // Cleared on each pass, so the text checked below must come from this click and not from the
    // previous button.
    status->showMessage("");
    MessageBoxAnswers boxes;
    button->click();
    EXPECT_EQ(boxes.seen(), (std::vector<SeenBox>{{"已有训练在进行中", "请先停止已有训练再开始新的训练。"}}));
    EXPECT_EQ(status->currentMessage(), "已有训练在进行中");
  }
  // The factory was not called for the refused clicks, so no worker was made that would have to be
  // freed.
  EXPECT_EQ(workers.size(), 1u);
  workers[0]->released = true;
  wait_until_idle();
  panel->QPB_apply_current->click();
  wait_until_idle();
  EXPECT_EQ(stages, (std::vector<std::string>{"fit", "predict-current"}));
}

TEST_F(RunsTest, TheStopButtonStopsATrainingOnly) {
  ready_to_train("m");
  const auto held = [](ScriptedWorker& worker) {
    worker.hold();
    // The script reports what it found after the hold: success if the test released it, failure if
    // a stop was requested. The final message thus tells which of the two ended the run.
    finish_with(worker, !worker._should_stop(), worker._should_stop() ? "[训练停止]" : "[预测完成]");
  };
  play(held);
  // No run: nothing happens.
  panel->QPB_stop_train->click();
  EXPECT_EQ(status->currentMessage(), "就绪");
  panel->QPB_apply_current->click();
  // A prediction does not react to the stop button: the status text is unchanged and the worker
  // sees no request, so the test has to release it by hand.
  panel->QPB_stop_train->click();
  EXPECT_EQ(status->currentMessage(), "开始训练");
  EXPECT_FALSE(workers[0]->_should_stop());
  workers[0]->released = true;
  wait_until_idle();
  panel->QPB_start_train->click();
  panel->QPB_stop_train->click();
  // Set directly by the click. Once the worker has noticed the request and ended, its own message
  // takes the place of this one.
  EXPECT_EQ(status->currentMessage(), "已请求停止训练");
  wait_until_idle();
  EXPECT_EQ(status->currentMessage(), "[训练停止]");
  EXPECT_TRUE(panel->QTE_log->toPlainText().endsWith("[Finish] success=False, msg=[训练停止]"));
}

TEST_F(RunsTest, AWorkerThatCannotStartLeavesThePanelIdle) {
  ready_to_train("m");
  // This factory does not record its workers, so the single entry counted at the end of the test
  // belongs to the second click.
  panel->set_worker_factory([](const std::string& stage, const json& cfg_dict) -> LightningTrainWorker* {
    auto* worker = new LightningTrainWorker(stage, cfg_dict);
    // No thread can run on a stack this small, so starting it fails.
    worker->setStackSize(1);
    return worker;
  });
  panel->QPB_start_train->click();
  EXPECT_TRUE(status->currentMessage().startsWith("启动训练失败: "))
      << status->currentMessage().toStdString();
  EXPECT_FALSE(panel->run_active());
  play([](ScriptedWorker& worker) { finish_with(worker, true, "[训练完成]"); });
  MessageBoxAnswers boxes;
  panel->QPB_start_train->click();
  // If the failed start had left the panel marked as active, this click would have opened the box
  // that refuses a second run.
  EXPECT_TRUE(boxes.seen().empty());
  EXPECT_EQ(status->currentMessage(), "开始训练");
  wait_until_idle();
  EXPECT_EQ(workers.size(), 1u);
}

// ---- keeping saved models safe ----------------------------------------------------------

TEST_F(RunsTest, ANewTrainingIntoAFolderWithASavedModelAsksFirst) {
  struct Case {
    QString typed;
    bool check_saved;
    std::vector<Button> answers;
    std::size_t questions;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"exists", false, {Button::No}, 1, 0},
      {"exists", false, {Button::Yes}, 1, 1},
      {"fresh", false, {}, 0, 1},
      {"exists", true, {}, 0, 1},             // training the checked model further
      {"EXISTS2", true, {Button::No}, 1, 0},  // the checked model, but another model's folder
  };
  for (const auto& c : cases) {
    fs::remove_all(models_root());
    save_model_checkpoint(models_root() / "exists" / "m.ckpt", trained_cfg("exists", {"gr"}));
    save_model_checkpoint(models_root() / "EXISTS2" / "m.ckpt", trained_cfg("EXISTS2", {"gr"}));
    ready_to_train("");
    // The order matters: checking a model writes its name into the field, so the name of the case
    // has to be typed afterwards.
    if (c.check_saved) set_model_checked("exists", true);
    panel->QLE_new_model_name->setText(c.typed);
    MessageBoxAnswers boxes(c.answers);
    panel->QPB_start_train->click();
    // Returns at once in the cases where the question was answered with No and no run was started.
    wait_until_idle();
    ASSERT_EQ(boxes.seen().size(), c.questions) << c.typed.toStdString();
    if (c.questions) {
      EXPECT_EQ(boxes.seen()[0].title, "模型已存在");
      EXPECT_TRUE(boxes.seen()[0].text.contains(
          QString::fromStdString((models_root() / c.typed.toStdString()).u8string())));
    }
    // Together with the number of questions this shows that No starts nothing, while Yes, or no
    // question at all, leads to exactly one run.
    EXPECT_EQ(workers.size(), c.runs) << c.typed.toStdString();
    wait_for_workers();
    workers.clear();
  }
}

TEST_F(RunsTest, TheFolderOfAnActiveRunCannotBeDeleted) {
  // The buttons are named by pointer to member because ready_to_train builds a new panel on each
  // pass; the address of a button taken before that would belong to the old panel.
  for (QPushButton* LearningPanel::*button :
       {&LearningPanel::QPB_start_train, &LearningPanel::QPB_apply_current}) {
    save_model_checkpoint(models_root() / "busy" / "m.ckpt", trained_cfg("busy", {"gr"}));
    ready_to_train("");
    play([](ScriptedWorker& worker) {
      worker.hold();
      finish_with(worker, true, "[训练完成]");
    });
    set_model_checked("busy", true);
    (panel.get()->*button)->click();
    ASSERT_TRUE(panel->run_active());
    // More answers than should be needed: if a confirmation were shown, it would get a Yes, the
    // deletion would go ahead, and the checks below would fail.
    MessageBoxAnswers boxes({Button::Yes, Button::Yes});
    panel->QPB_delete_model->click();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "警告");
    EXPECT_EQ(boxes.seen()[0].text, "模型 'busy' 正在被运行中的训练或推理使用，请等运行结束后再删除。");
    EXPECT_TRUE(fs::exists(models_root() / "busy" / "m.ckpt"));
    // Ends the worker's thread first. The panel still counts the run as active until the event
    // loop delivers the end of it, which the wait below takes care of.
    wait_for_workers();
    workers.clear();
    wait_until_idle();
  }
}

// ---- a real run -------------------------------------------------------------------------

TEST_F(RunsTest, TrainsACurveModelAndPredictsTheCurrentWellWithIt) {
  // No worker factory is set in this test, so the panel makes its own workers and the run really
  // trains.
  embed();
  panel->QLE_new_model_name->setText("real");
  panel->QCB_model->setCurrentText("QuarloModel_Lightning");
  panel->QSB_epochs->setValue(2);
  panel->QSB_batch->setValue(8);
  panel->QCB_devices->setCurrentText("cpu");
  set_curve_checked("gr", true);
  panel->set_train_val_names({"w1", "w2"});
  panel->QPB_start_train->click();
  wait_until_idle();
  EXPECT_EQ(status->currentMessage(), "[训练完成]");
  EXPECT_TRUE(panel->QTE_log->toPlainText().endsWith("\n[Finish] success=True, msg=[训练完成]"))
      << panel->QTE_log->toPlainText().toStdString();
  EXPECT_EQ(panel->QPB_progress->value(), 100);
  std::vector<std::string> checkpoints;
  for (const auto& entry : fs::directory_iterator(models_root() / "real"))
    checkpoints.push_back(entry.path().filename().string());
  // Two epochs must leave one file in the folder, without leftovers of earlier epochs or
  // temporaries.
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].rfind("real-best-epoch=", 0), 0u) << checkpoints[0];
  const int row = model_row("real");
  ASSERT_GE(row, 0);
  // The prediction below depends on this: the checked model supplies the curves and the
  // checkpoint.
  EXPECT_EQ(panel->QT_models->item(row, COL_NAME)->checkState(), Qt::Checked);
  EXPECT_EQ(panel->QT_models->item(row, COL_MODEL)->text(), "QuarloModel_Lightning");
  EXPECT_FALSE(panel->QCB_model->isEnabled());

  QSignalSpy results(panel.get(), &LearningPanel::predict_data_ready);
  panel->set_current_well_name("w2");
  panel->QPB_apply_current->click();
  wait_until_idle();
  EXPECT_EQ(status->currentMessage(), "[预测完成]");
  ASSERT_EQ(results.count(), 1);
  const auto data = results[0][0].value<DataReady>();
  EXPECT_EQ(data.curve_names, Names({"gr"}));
  // One entry, for the current well, although the model was trained on two.
  ASSERT_EQ(data.data_dict.size(), 1u);
  EXPECT_EQ(data.data_dict[0].first, "w2");
  EXPECT_EQ(data.data_dict[0].second.rows, 1u);
  EXPECT_EQ(data.data_dict[0].second.cols, 300u);
}

}  // namespace
}  // namespace quarlo::testing
