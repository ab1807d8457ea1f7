#pragma once
// Runs of the training worker on small projects of the in-memory platform, with
// every signal recorded in the order it arrived.

#include "quarlo_ui/services/db.h"
#include "quarlo_ui/tools/dl/train_runner.h"
#include "tests/services/fake_platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarlo::testing {

struct SyntheticWell {
  std::string name;
  // Curve name and samples; NaN for a missing sample.
  std::vector<std::pair<std::string, std::vector<double>>> curves;
};

// Makes these wells the process's project and data service.
inline void install_project(const std::vector<SyntheticWell>& wells) {
  auto platform = std::make_shared<FakePlatform>();
  FakeProject& project = platform->database("field").project("north");
  for (const auto& well : wells) {
    FakeWell& fake = project.well(well.name);
    for (const auto& [curve, samples] : well.curves) fake.curve(curve, samples);
  }
  use_fake_platform(platform);
  db_state() = {};
  reset_pybo_project("field", "north");
}

struct Received {
  std::string kind;  // "log", "progress", "finished" or "data"
  std::string text;
  int percent = 0;
  bool success = false;
};

struct WorkerRun {
  std::vector<Received> received;
  std::optional<DataReady> data;
  // The worker deleted itself once its thread had ended.
  bool worker_deleted = false;

  const Received* last() const { return received.empty() ? nullptr : &received.back(); }
  std::vector<std::string> logs() const {
    std::vector<std::string> texts;
    for (const auto& signal : received)
      if (signal.kind == "log") texts.push_back(signal.text);
    return texts;
  }
  std::vector<int> progress() const {
    std::vector<int> percents;
    for (const auto& signal : received)
      if (signal.kind == "progress") percents.push_back(signal.percent);
    return percents;
  }
  // The epoch reports' epoch numbers and validation losses.
  std::vector<std::pair<int, double>> epochs() const {
    static const std::regex report(R"(^Epoch\[(\d+)\]\n[\s\S]*val_recon_loss:([0-9.]+|nan) )");
    std::vector<std::pair<int, double>> found;
    std::smatch match;
    for (const auto& text : logs())
      if (std::regex_search(text, match, report)) found.emplace_back(std::stoi(match[1]), std::stod(match[2]));
    return found;
  }
};

// Starts a worker, records its received through queued connections until its
// thread has ended, and lets it delete itself.
inline WorkerRun run_worker(const std::string& stage, const nlohmann::ordered_json& cfg_dict,
                      const std::function<void(LightningTrainWorker&)>& before_start = {}) {
  WorkerRun run;
  QObject receiver;
  auto* worker = new LightningTrainWorker(stage, cfg_dict);
  const QPointer<LightningTrainWorker> alive(worker);
  QObject::connect(worker, &LightningTrainWorker::log, &receiver,
                   [&](const QString& text) { run.received.push_back({"log", text.toStdString()}); });
  QObject::connect(worker, &LightningTrainWorker::progress, &receiver,
                   [&](int percent) { run.received.push_back({"progress", "", percent}); });
  QObject::connect(worker, &LightningTrainWorker::finished, &receiver, [&](bool success, const QString& message) {
    run.received.push_back({"finished", message.toStdString(), 0, success});
  });
  QObject::connect(worker, &LightningTrainWorker::predict_data_ready, &receiver, [&](const DataReady& data) {
    run.received.push_back({"data", ""});
    run.data = data;
  });
  QEventLoop loop;
  QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
  if (before_start) before_start(*worker);
  worker->start();
  loop.exec();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  run.worker_deleted = alive.isNull();
  return run;
}

inline std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The name the kept checkpoint of a run must have: the epoch of its lowest
// validation loss as the epoch reports show it.
inline std::string best_checkpoint_name(const std::string& model_name, const WorkerRun& run) {
  const auto epochs = run.epochs();
  if (epochs.empty()) return "no epoch report";
  auto best = epochs.front();
  for (const auto& epoch : epochs)
    if (epoch.second < best.second) best = epoch;
  char name[256];
  std::snprintf(name, sizeof name, "%s-best-epoch=%02d-val_recon_loss=%.4f.ckpt", model_name.c_str(), best.first,
                best.second);
  return name;
}

}  // namespace quarlo::testing
