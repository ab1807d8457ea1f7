#pragma once
// The background run of one training or prediction, the record of a
// prediction's result, and a learning-rate callback.

#include "quarlo_ui/tools/dl/cfg.h"
#include "trainer/callback.h"

#include <QMetaType>
#include <QString>
#include <QThread>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarlo {

// Loads the modules a run needs (the model registry with the minimal
// regression model, the data service) once.
void ensure_train_runner_loaded();

// One well's prediction: two layers of `rows` x `cols` floats, stored row-major
// as (layer, row, column). Layer 0 holds the predicted curves in their own
// units, layer 1 the model's presence mask (1.0 where its input held a sample).
struct WellPrediction {
  static constexpr std::size_t layers = 2;
  // One per curve name.
  std::size_t rows = 0;
  // One per depth sample of the well; none for a well of fewer than 100 samples.
  std::size_t cols = 0;
  std::vector<float> values;

  const float* row(std::size_t layer, std::size_t r) const { return values.data() + (layer * rows + r) * cols; }
  float at(std::size_t layer, std::size_t r, std::size_t c) const { return row(layer, r)[c]; }
};

// The result of a prediction run.
struct DataReady {
  // Every prediction run gives "predict-current".
  std::string data_usage;
  // The target curves in configuration order: the rows of each well's layers.
  std::vector<std::string> curve_names;
  // One entry per well of the run, in the order of its well list.
  std::vector<std::pair<std::string, WellPrediction>> data_dict;

  // The entry of `well`, or null.
  const WellPrediction* find(const std::string& well) const;
};

// One run on a thread of its own: "fit" trains the configured model with
// checkpoints into model_dir, "predict-current" and "predict-all" predict every
// well of train_val_names from a checkpoint. `finished` is the last signal of
// every run, also of a failed one, whose error report goes to `log` first.
//
// Create it with new and start() it; it deletes itself once its thread has
// ended, so hold it in a QPointer and never delete it yourself. A worker that is
// never started is freed with deleteLater(). wait_for_train_workers() keeps the
// process alive until every run has ended.
class LightningTrainWorker : public QThread {
  Q_OBJECT

public:
  // Keeps the stage and its own configuration; what QuarloTrainConfig::from_dict
  // throws for `cfg_dict` reaches the caller.
  LightningTrainWorker(std::string stage, const nlohmann::ordered_json& cfg_dict, QObject* parent = nullptr);

  // Fixed for the worker's life: a prediction run's result carries its own stage.
  const std::string& stage() const { return stage_; }

  // Asks a training to end after the current epoch; safe from any thread.
  void request_stop();
  bool _should_stop() const;

signals:
  void log(const QString& text);
  // Training runs only: after each epoch, and 100 when a training completes.
  void progress(int percent);
  void finished(bool success, const QString& message);
  void predict_data_ready(const quarlo::DataReady& data);

protected:
  // Waits for a running thread, so that a worker deleted early (with its parent,
  // for instance) does not take the running thread with it.
  ~LightningTrainWorker() override;
  void run() override;

private:
  const std::string stage_;
  QuarloTrainConfig cfg_;
  std::atomic<bool> _stop_requested{false};
};

// Blocks until the thread of every worker of the process has ended. Call it on
// the interface thread, for instance before the process ends.
void wait_for_train_workers();

// Refuses a model name that cannot name the model's folder and files on every
// system (std::invalid_argument naming the name and what is wrong): empty after
// trimming, "." or "..", holding a path separator, a control character or one of
// < > : " | ? *, ending in a dot or a blank, a Windows device name (CON, PRN, AUX,
// NUL, COM1 to COM9, LPT1 to LPT9, with or without an ending), or so long that a
// file a run writes would exceed 255 bytes in UTF-8.
void require_file_name_safe(const std::string& model_name);

// Before each training batch sets every parameter group of the trainer's first
// optimiser to a rate on a cosine from 1.1 initial_lr at step 0 down to
// initial_lr / 10 at total_steps, and logs it as "learning_rate".
class CosineAnnealingLRCallback : public trainer::Callback {
public:
  // Prints "已初始化动态学习率回调，初始学习率: <initial_lr>, 总步数: <total_steps>".
  CosineAnnealingLRCallback(double initial_lr, std::int64_t total_steps);

  // initial_lr / 10 when total_steps is 0 or less.
  double get_lr(std::int64_t current_step) const;
  void on_train_batch_start(trainer::Trainer& trainer, trainer::LightningModule& pl_module, const trainer::Batch& batch,
                            std::int64_t batch_idx) override;

  const double initial_lr;
  const std::int64_t total_steps;
};

}  // namespace quarlo

Q_DECLARE_METATYPE(quarlo::DataReady)
