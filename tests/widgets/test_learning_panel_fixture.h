#pragma once
// What the deep-learning panel's tests share: a project on the in-memory platform, the panel
// embedded the way the main window embeds it, saved models written with the trainer's
// checkpoint writer, and a player that answers message boxes.

#include "quarlo_ui/tools/dl/cfg.h"
#include "quarlo_ui/widgets/learning_panel.h"
#include "tests/services/fake_platform.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QStatusBar;
class QVBoxLayout;
class QWidget;

namespace quarlo::testing {

using Names = std::vector<std::string>;

struct SeenBox {
  QString title;
  QString text;
  bool operator==(const SeenBox& other) const { return title == other.title && text == other.text; }
};
void PrintTo(const SeenBox& box, std::ostream* out);

// Answers each modal message box as it comes up, with the queued buttons in turn and then with
// the box's escape button (No, or OK), and records it.
class MessageBoxAnswers : public QObject {
 public:
  explicit MessageBoxAnswers(std::vector<QMessageBox::StandardButton> answers = {});
  const std::vector<SeenBox>& seen() const { return seen_; }

 private:
  void tick();

  QTimer timer_;
  std::vector<QMessageBox::StandardButton> answers_;
  std::size_t next_answer_ = 0;
  std::vector<SeenBox> seen_;
  QPointer<QMessageBox> answered_;
};

// A checkpoint of a model trained under `cfg`, as the trainer writes one: its saved
// hyper-parameters under `key` ("hyper_parameters", or "hparams" as older files have it),
// modified `age` before now.
void save_model_checkpoint(const std::filesystem::path& file, const QuarloTrainConfig& cfg,
                           const std::string& key = "hyper_parameters",
                           std::chrono::seconds age = std::chrono::seconds(0));

// A configuration as a training of `model_class` on `target_curves` saves it.
QuarloTrainConfig trained_cfg(
    const std::string& model_name, const Names& target_curves,
    const std::string& model_class = "quarlo_ui.tools.dl.learning_base.SimpleRegressor");

class LearningPanelTest : public ::testing::Test {
 public:
  void SetUp() override;

  // Builds the panel as the main window does: into a layout, with the window's status bar.
  void embed();

  std::filesystem::path models_root() const;
  // The row of the saved model named `name`, or -1.
  int model_row(const QString& name) const;
  // Checks or unchecks a saved model's box, as a click on it does.
  void set_model_checked(const QString& name, bool checked);
  void set_curve_checked(const QString& name, bool checked);
  // The target curves of the panel's list whose box is checked, top to bottom.
  Names checked_curve_items() const;
  // Whether the model type and the target curves are locked, as while a saved model is checked.
  bool controls_locked() const;
  // The controls show the default configuration, unlocked.
  void expect_defaults() const;

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::unique_ptr<QWidget> host;
  QVBoxLayout* layout = nullptr;
  QStatusBar* status = nullptr;
  std::unique_ptr<LearningPanel> panel;
};

}  // namespace quarlo::testing
