/*
 * Drives the workbench through its own widgets: it moves wells, checks the current well and the
 * curves, sets up the learning panel, then runs the training and the prediction one after the
 * other. The order matters, since each step works on what the earlier ones left in the lists. A
 * step that cannot be taken throws through fail(), so no later step runs on a half-made choice.
 */
#include "tests/test_end_to_end_road.h"

#include "quarlo_ui/main_window.h"
#include "quarlo_ui/widgets/learning_panel.h"
#include "quarlo_ui/widgets/well_picker.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>

#include <stdexcept>

namespace quarlo::testing {

namespace {

[[noreturn]] void fail(const std::string& step) { throw std::runtime_error("road: " + step); }

QListWidgetItem* item_named(QListWidget* list, const std::string& name, const char* list_name) {
  const auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
  if (found.isEmpty()) fail(std::string("no item ") + name + " in " + list_name);
  return found.front();
}

// Checks one curve per call, so the caller's order becomes the order of checking, which decides
// the tracks.
void check_curve(WellPicker& picker, const std::string& curve) {
  for (int row = 0; row < picker.QT_curves->rowCount(); ++row) {
    if (picker.QT_curves->item(row, 0)->text().toStdString() == curve) {
      picker.QT_curves->item(row, 0)->setCheckState(Qt::Checked);
      return;
    }
  }
  fail("no curve " + curve + " in the curve table");
}

void run_and_wait(LearningPanel& panel, QPushButton* button, const char* run, int timeout_ms) {
  button->click();
  // The click must have started the run by the time it returns. If not, the status bar text goes
  // into the error to show why.
  if (!panel.run_active()) fail(std::string(run) + " did not start: " + panel.statusBar->currentMessage().toStdString());
  // qWaitFor keeps handling events while it polls, so the run can report its end to the panel.
  if (!QTest::qWaitFor([&] { return !panel.run_active(); }, timeout_ms))
    fail(std::string(run) + " did not end within " + std::to_string(timeout_ms) + " ms");
}

// False both for an unchecked model and for one that is not in the table.
bool model_checked(const LearningPanel& panel, const std::string& model_name) {
  for (int row = 0; row < panel.QT_models->rowCount(); ++row) {
    const QTableWidgetItem* name = panel.QT_models->item(row, COL_NAME);
    if (name && name->text().toStdString() == model_name) return name->checkState() == Qt::Checked;
  }
  return false;
}

}  // namespace

RoadSeen walk_road(MainWindow& window, const RoadChoices& choices) {
  WellPicker& picker = *window.selectPanel;
  LearningPanel& panel = *window.dlPanel;

  for (const auto& well : choices.wells)
    item_named(picker.QLW_available, well, "the available wells")->setData(Qt::UserRole, WellPicker::mark);
  picker.QPB_to_selected->click();
  // Looked up only after the click, which is what puts the well into this list.
  item_named(picker.QLW_selected, choices.current_well, "the selected wells")->setCheckState(Qt::Checked);
  for (const auto& curve : choices.curves) check_curve(picker, curve);

  // setCurrentText silently keeps the old choice of a non-editable box when the text is not in it,
  // so the entry is looked for first.
  if (panel.QCB_model->findText("QuarloModel_Lightning") < 0) fail("no model type QuarloModel_Lightning");
  panel.QCB_model->setCurrentText("QuarloModel_Lightning");
  for (const auto& curve : choices.targets)
    item_named(panel.QLW_target_curves, curve, "the target curves")->setCheckState(Qt::Checked);
  panel.QSB_epochs->setValue(choices.epochs);
  panel.QLE_new_model_name->setText(QString::fromStdString(choices.model_name));

  RoadSeen seen;
  run_and_wait(panel, panel.QPB_start_train, "the training", choices.run_timeout_ms);
  // Read between the runs, because the prediction puts its own message there.
  seen.status_after_training = window.statusBar->currentMessage();
  seen.model_checked_after_training = model_checked(panel, choices.model_name);
  run_and_wait(panel, panel.QPB_apply_current, "the prediction", choices.run_timeout_ms);
  seen.status_after_prediction = window.statusBar->currentMessage();
  seen.log = panel.QTE_log->toPlainText();
  return seen;
}

}  // namespace quarlo::testing
