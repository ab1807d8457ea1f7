/*
 * Sets up the surroundings for tests of the learning panel: a fake platform with three wells of
 * computed curves, an emptied models folder and a panel built into a host widget. SetUp() has to
 * run before embed(), because the panel reads the project and the folders while it is being built.
 * Message boxes stop the code that opens them, so a timer answers them from within their own event
 * loop. The other helpers write checkpoints for the panel to find, or change and read its rows and
 * items by name.
 */
#include "tests/widgets/test_learning_panel_fixture.h"

#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/services.h"
#include "trainer/checkpoint.h"

#include <torch/serialize.h>

#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <fstream>
#include <ostream>

namespace quarlo::testing {

namespace fs = std::filesystem;

// GoogleTest finds this overload by argument type and uses it to print readable boxes in failure
// messages.
void PrintTo(const SeenBox& box, std::ostream* out) {
  *out << '"' << box.title.toStdString() << "\" / \"" << box.text.toStdString() << '"';
}

MessageBoxAnswers::MessageBoxAnswers(std::vector<QMessageBox::StandardButton> answers)
    : answers_(std::move(answers)) {
  // exec() of a modal box runs an event loop of its own in which timers still fire, so the box can
  // be reached while the test code waits.
  timer_.setInterval(5);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start();
}

void MessageBoxAnswers::tick() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  // The box stays active until the queued click has run, so later ticks may see it again; without
  // this check it would be recorded twice and use up a second answer.
  if (!box || box == answered_) return;
  answered_ = box;
  seen_.push_back({box->windowTitle(), box->text()});
  // Answers are used in order, one per box; once they run out, each further box is dismissed by
  // its escape button.
  const QMessageBox::StandardButton answer =
      next_answer_ < answers_.size() ? answers_[next_answer_++] : QMessageBox::NoButton;
  // The click is queued so that tick() returns first. With the box as context, the call is dropped
  // if the box is destroyed before then.
  QTimer::singleShot(0, box, [box, answer] {
    // If the wanted button doesn't exist, reject() still closes the box, so a wrong answer can't
    // leave the test hanging.
    if (QAbstractButton* button = answer == QMessageBox::NoButton ? box->escapeButton() : box->button(answer))
      button->click();
    else
      box->reject();
  });
}

void save_model_checkpoint(const fs::path& file, const QuarloTrainConfig& cfg, const std::string& key,
                           std::chrono::seconds age) {
  // Each target curve gets a mean of 0 and a deviation of 1, so standard scaling would leave
  // values unchanged.
  nlohmann::ordered_json hparams = {{"cfg_dict", cfg.to_dict()},
                                    {"scaler_mean", std::vector<double>(cfg.target_curves.size(), 0.0)},
                                    {"scaler_std", std::vector<double>(cfg.target_curves.size(), 1.0)}};
  fs::create_directories(file.parent_path());
  if (key == "hyper_parameters") {
    trainer::Checkpoint checkpoint;
    checkpoint.hyper_parameters = hparams;
    trainer::write_checkpoint(file, checkpoint);
  } else {
    // Under another key the file is pickled by hand, with an empty state_dict beside the
    // parameters.
    c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
    root.insert("state_dict", c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get()));
    root.insert(key, trainer::json_to_ivalue(hparams));
    const std::vector<char> bytes = torch::pickle_save(root);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Must come after the write, which would set the time to now. The streams above are temporaries
  // and are closed by this point.
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

QuarloTrainConfig trained_cfg(const std::string& model_name, const Names& target_curves,
                              const std::string& model_class) {
  QuarloTrainConfig cfg;
  cfg.model_name = model_name;
  cfg.model_class = DLModelManager::model_class(model_class);
  // These settings differ from the values in expect_defaults(), so a test can tell loaded settings
  // from untouched ones.
  cfg.lr = 0.0025;
  cfg.epochs = 7;
  cfg.batch_size = 16;
  cfg.early_stop_patience = 3;
  cfg.devices = "cpu";
  cfg.target_curves = target_curves;
  cfg.train_val_names = {"w1", "w2"};
  return cfg;
}

void LearningPanelTest::SetUp() {
  use_fake_platform(platform);
  // The model classes register as the panel loads them, before a test adds its own.
  ensure_learning_panel_loaded();
  auto& project = platform->database("field").project("north");
  for (int w = 1; w <= 3; ++w) {
    std::vector<double> gr, dt, rt;
    for (int i = 0; i < 300; ++i) {
      // The well number shifts the phase, so the wells differ. RT is a fixed mix of the GR and DT
      // values just pushed: 60 and 90 give 10 + 18 - 9 = 19.
      const double x = 0.05 * i + w;
      gr.push_back(60 + 20 * std::sin(x));
      dt.push_back(90 + 10 * std::cos(x));
      rt.push_back(10 + 0.3 * gr.back() - 0.1 * dt.back());
    }
    project.well("W" + std::to_string(w)).curve("GR", gr).curve("DT", dt).curve("RT", rt);
  }
  reset_pybo_project("field", "north");
  // Clears what an earlier test left, including a plain file in the folder's place, which would
  // make create_directories() fail.
  fs::remove_all(models_root());
  fs::create_directories(models_root());
}

void LearningPanelTest::embed() {
  // The old panel goes before its host, which owns the layout and status bar that the panel was
  // given.
  panel.reset();
  host = std::make_unique<QWidget>();
  layout = new QVBoxLayout(host.get());
  status = new QStatusBar(host.get());
  panel = std::make_unique<LearningPanel>(nullptr, layout, status);
}

fs::path LearningPanelTest::models_root() const { return fs::u8path(CATCH_PATH()) / "dl_models"; }

int LearningPanelTest::model_row(const QString& name) const {
  for (int row = 0; row < panel->QT_models->rowCount(); ++row)
    if (panel->QT_models->item(row, COL_NAME)->text() == name) return row;
  // -1 means that no row has this name; callers must check it before using it as a row.
  return -1;
}

void LearningPanelTest::set_model_checked(const QString& name, bool checked) {
  const int row = model_row(name);
  // A fatal assertion leaves only this helper, so the calling test goes on with the failure
  // recorded.
  ASSERT_GE(row, 0) << name.toStdString();
  panel->QT_models->item(row, COL_NAME)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void LearningPanelTest::set_curve_checked(const QString& name, bool checked) {
  const auto items = panel->QLW_target_curves->findItems(name, Qt::MatchExactly);
  ASSERT_FALSE(items.isEmpty()) << name.toStdString();
  // Takes the first match when a name is listed more than once. Setting the state emits
  // itemChanged, as a user's click would.
  items.front()->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Gives names in row order, whereas the panel's label shows them in the order they were checked.
Names LearningPanelTest::checked_curve_items() const {
  Names names;
  for (int row = 0; row < panel->QLW_target_curves->count(); ++row)
    if (panel->QLW_target_curves->item(row)->checkState() == Qt::Checked)
      names.push_back(panel->QLW_target_curves->item(row)->text().toStdString());
  return names;
}

bool LearningPanelTest::controls_locked() const {
  // The model box sets the answer and the curve controls must agree with it; a mismatch fails the
  // test, but the value is still returned.
  const bool locked = !panel->QCB_model->isEnabled();
  for (const QWidget* control : std::initializer_list<const QWidget*>{
           panel->QLW_target_curves, panel->QPB_select_all_curves, panel->QPB_unselect_all_curves})
    EXPECT_EQ(!control->isEnabled(), locked);
  return locked;
}

void LearningPanelTest::expect_defaults() const {
  EXPECT_FALSE(controls_locked());
  EXPECT_EQ(panel->QLE_new_model_name->text(), "dlm_" + QDate::currentDate().toString("yyyyMMdd"));
  EXPECT_EQ(panel->QCB_model->currentText(), "SimpleRegressor");
  EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 0.001);
  EXPECT_EQ(panel->QSB_epochs->value(), 50);
  EXPECT_EQ(panel->QSB_batch->value(), 64);
  EXPECT_EQ(panel->QSB_early->value(), 0);
  EXPECT_EQ(panel->QCB_devices->currentText(), "auto");
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "未勾选目标曲线");
  EXPECT_TRUE(checked_curve_items().empty());
}

}  // namespace quarlo::testing
