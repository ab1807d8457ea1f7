/*
 * Lets the user pick a saved model, set hyperparameters and target curves, and start a training or
 * prediction run. Checking a row of the model table loads that model's saved configuration into
 * the controls; a start button gathers the controls back into a configuration and hands it to a
 * worker. The worker reports through signals, and its finish signal clears the run state and
 * rebuilds the table from the folders on disk. That run state, a flag, the worker pointer and the
 * paths in use, is what blocks a second run and the deletion of a model in use.
 */
#include "quarlo_ui/widgets/learning_panel.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/slot_guard.h"
#include "quarlo_ui/tools/dl/model.h"
#include "quarlo_ui/widgets/saved_model_cfg.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QStringList>
#include <QTableWidget>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace quarlo {

namespace fs = std::filesystem;

namespace {

const char* const kContext = "[LearningPanel]";
const char* const kIdleStyle = "color: gray; padding: 5px; background: #f0f0f0; border: 1px solid #ccc;";
const char* const kActiveStyle = "color: black; padding: 5px; background: #e0ffe0; border: 1px solid #0a0;";
const char* const kNoTargetCurves = "未勾选目标曲线";
const char* const kCurveSeparator = "; ";
// Shown in the type box when there is no model class. It has no entry in _model_map, so choosing
// it leaves the configuration without a class.
const char* const kNoModelTypes = "无可用模型插件";

// Strings in this file hold paths as UTF-8. A plain fs::path constructor would read them in the
// platform's narrow encoding, which breaks non-ASCII names on Windows.
fs::path to_path(const std::string& text) { return fs::u8path(text); }

// An absolute `name` replaces `folder` altogether, as the path operator / does: "/m" joined with
// "/m/a" is "/m/a". _find_latest_ckpt_in can therefore be given a folder name or an absolute path.
std::string join_path(const std::string& folder, const std::string& name) {
  return (to_path(folder) / to_path(name)).u8string();
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The folder of a model trained under an empty name: "dlm_" and today's date.
std::string dated_model_folder_name() {
  return "dlm_" + QDate::currentDate().toString("yyyyMMdd").toStdString();
}

// One check shared by the whole process, created on first use so that it can be set before a panel
// exists.
std::function<bool()>& framework_check() {
  static std::function<bool()> check;
  return check;
}

// Checkpoints below `folder`: the folder's own files first, then each sub-folder in turn,
// depth first; linked folders are not entered.
void collect_checkpoints(const fs::path& folder, std::vector<fs::path>& found) {
  // Sub-folders wait until this folder's files are listed. The order matters to
  // _find_latest_ckpt_in, which keeps the first of several equally new files.
  std::vector<fs::path> subfolders;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) {
      // is_directory() follows links, so linked folders arrive here too; skipping them also avoids
      // endless recursion through a link that points back up.
      if (!entry.is_symlink()) subfolders.push_back(entry.path());
      continue;
    }
    const std::string name = entry.path().filename().u8string();
    const std::string ending = ".ckpt";
    // The length test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the ending. The match is case-sensitive: "a.ckpt" counts, "a.CKPT" does not.
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      found.push_back(entry.path());
  }
  for (const fs::path& subfolder : subfolders) collect_checkpoints(subfolder, found);
}

// Whether `path` is `folder` or lies below it, compared by their normal forms.
bool lies_within(const std::string& path, const std::string& folder) {
  // Works on the text of the paths only: the disk is not read and links are not resolved. Whole
  // parts are compared, so "/m/ab/x" does not lie within "/m/a", although the characters begin
  // alike.
  const fs::path inner = to_path(path).lexically_normal();
  const fs::path outer = to_path(folder).lexically_normal();
  auto inner_part = inner.begin();
  for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
    if (outer_part->empty()) continue;  // the empty last part of a folder that ends in a separator
    if (inner_part == inner.end() || *inner_part != *outer_part) return false;
  }
  return true;
}

// Whether `name` names one entry directly inside a folder.
bool is_direct_child_name(const std::string& name) {
  const fs::path path = to_path(name);
  // A name with a separator differs from its own last part: "a/b" against "b". The empty name, "."
  // and ".." would pass that comparison and are ruled out one by one.
  return !name.empty() && path.filename() == path && path != "." && path != "..";
}

// Clamps in 64 bits before narrowing, so a stored 5000000000 becomes the box's maximum instead of
// wrapping to some other int.
int clamped_to(const QSpinBox* box, std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, box->minimum(), box->maximum()));
}

// Two buttons side by side, made into the given members; `at_the_left` pushes them left.
QHBoxLayout* button_row(QPushButton*& first, const char* first_text, QPushButton*& second,
                        const char* second_text, bool at_the_left) {
  // The buttons have no parent yet; Qt gives them one when the row joins the layout of a widget.
  auto* row = new QHBoxLayout;
  first = new QPushButton(first_text);
  second = new QPushButton(second_text);
  row->addWidget(first);
  row->addWidget(second);
  if (at_the_left) row->addStretch(1);
  return row;
}

QLabel* selection_label() {
  auto* label = new QLabel(kNoTargetCurves);
  label->setStyleSheet(kIdleStyle);
  label->setWordWrap(false);
  return label;
}

}  // namespace

// Runs the load step of each module the panel draws on; the constructor calls it before anything
// else.
void ensure_learning_panel_loaded() {
  ensure_db_loaded();
  ensure_project_picker_loaded();
  ensure_cfg_loaded();
  ensure_train_runner_loaded();
  ensure_model_loaded();
}

// With no check installed the framework counts as present. The panel asks once, during
// construction, so a check has to be set before that.
bool training_framework_available() {
  const auto& check = framework_check();
  return check ? check() : true;
}

void set_training_framework_check(std::function<bool()> check) { framework_check() = std::move(check); }

ModelTypes model_types_of(const PluginMap& registry) {
  ModelTypes types;
  for (const auto& [key, cls] : registry) {
    auto model_class = std::dynamic_pointer_cast<const ModelClass>(cls);
    if (!model_class) continue;
    // "pkg.models.Net" is listed as "Net". A key without a dot stays whole, because npos + 1 is 0.
    // When two keys share the last part, the later one in the registry replaces the earlier.
    types.by_name[key.substr(key.rfind('.') + 1)] = std::move(model_class);
  }
  for (const auto& entry : types.by_name) types.names.push_back(entry.first);
  // Goes into the names only, so that the box is not empty while by_name stays free of a false
  // entry.
  if (types.names.empty()) types.names.push_back(kNoModelTypes);
  return types;
}

LearningPanel::LearningPanel(QWidget* parent, QBoxLayout* parent_layout, QStatusBar* statusBar)
    : QDialog(parent), statusBar(statusBar) {
  ensure_learning_panel_loaded();
  setWindowTitle("深度学习");
  resize(420, 640);
  // The order of these steps counts. The layout shows the model folder, so the folders come first;
  // signals need the widgets; and the controls are filled last, once the curve list and the type
  // box have their entries to choose from.
  _init_storage_dirs();
  _setup_ui(parent_layout);
  _connect_signals();
  _refresh_model_list();
  _init_data_from_pybo();
  _build_model_map();
  _apply_hparams_to_controls();
}

void LearningPanel::set_train_val_names(std::vector<std::string> train_val_names) {
  _train_val_names = std::move(train_val_names);
}

void LearningPanel::set_current_well_name(std::string current_well_name) {
  _current_well_name = std::move(current_well_name);
}

// Replaces the way workers are made; without a factory a LightningTrainWorker is created directly.
// The returned worker is connected and started at once, so it must not be null.
void LearningPanel::set_worker_factory(WorkerFactory factory) { _worker_factory = std::move(factory); }

// ---- frame ------------------------------------------------------------------------------

void LearningPanel::_init_storage_dirs() {
  const fs::path catch_path = to_path(CATCH_PATH());
  // Unlike the two sub-folders below, a failure here throws and ends the construction.
  if (!fs::exists(catch_path)) fs::create_directories(catch_path);
  DEFAULT_MODEL_DIR = join_path(CATCH_PATH(), "dl_models");
  DEFAULT_LOG_DIR = join_path(CATCH_PATH(), "dl_logs");
  // A folder that cannot be made shows up where it is used (the model table, a run).
  std::error_code error;
  fs::create_directories(to_path(DEFAULT_MODEL_DIR), error);
  if (!error) fs::create_directories(to_path(DEFAULT_LOG_DIR), error);
}

void LearningPanel::_init_data_from_pybo() {
  // A false answer leaves the constructor by exception, so the service is asked for wells and
  // curves only after a true one.
  if (!ensure_pybo_project(this)) throw ExitApplication(0);
  const auto service = get_data_service();
  _all_well_names = service->list_wells();
  set_curve_options(service->list_curves());
  // Starts as false, so that a check that throws before giving an answer counts as a missing
  // framework.
  bool available = false;
  run_guarded(kContext, [&] { available = training_framework_available(); });
  if (!available) QMessageBox::information(this, "提示", "未检测到 pytorch_lightning，训练示例可能不可用。");
}

void LearningPanel::_build_model_map() {
  const ModelTypes types = model_types_of(DLModelManager::AllPlugins());
  // The box holds plain text; this map is what turns the chosen name back into its class in
  // _collect_train_cfg.
  _model_map = types.by_name;
  for (const auto& name : types.names) QCB_model->addItem(qtext(name));
}

// ---- layout -----------------------------------------------------------------------------

void LearningPanel::_setup_ui(QBoxLayout* parent_layout) {
  // With a host layout the widgets go straight into it and no Close button is made. Without one
  // the panel is a dialog of its own, with its own layout and button.
  QBoxLayout* layout = parent_layout ? parent_layout : new QVBoxLayout(this);
  layout->addWidget(_create_model_select_group());
  layout->addWidget(_create_model_group());
  layout->addWidget(_create_train_group());
  QPB_progress = new QProgressBar;
  QPB_progress->setRange(0, 100);
  QPB_progress->setValue(0);
  layout->addWidget(QPB_progress);
  QL_status = new QLabel("状态: 就绪");
  layout->addWidget(QL_status);
  QTE_log = new QPlainTextEdit;
  QTE_log->setReadOnly(true);
  QTE_log->setPlaceholderText("训练与推理日志……");
  layout->addWidget(QTE_log, 1);
  // A status bar passed in by the caller is used as it is; one is made and placed here only when
  // none was given.
  if (!statusBar) {
    statusBar = new QStatusBar;
    layout->addWidget(statusBar);
  }
  if (!parent_layout) {
    button_box = new QDialogButtonBox(QDialogButtonBox::Close);
    layout->addWidget(button_box);
    // A Close button has the reject role, so pressing it arrives as rejected().
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  }
  statusBar->showMessage("就绪");
}

QGroupBox* LearningPanel::_create_model_select_group() {
  auto* group = new QGroupBox("模型选择区");
  auto* layout = new QVBoxLayout(group);
  QL_Catch_Path = new QLabel("缓存路径: " + qtext(DEFAULT_MODEL_DIR));
  QL_Catch_Path->setStyleSheet(
      "font-weight: bold; padding: 5px; background: #f0f0f0; border: 1px solid #ccc;");
  layout->addWidget(QL_Catch_Path);
  QT_models = new QTableWidget(0, 3);
  QT_models->setHorizontalHeaderLabels({"模型名称", "模型类型", "目标曲线"});
  QT_models->horizontalHeader()->setStretchLastSection(true);
  // A model is chosen by the check box in its name cell, not by selecting a row. Turning off the
  // edit triggers stops text editing but leaves the check boxes working.
  QT_models->setSelectionMode(QAbstractItemView::NoSelection);
  QT_models->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(QT_models);
  layout->addLayout(button_row(QPB_delete_model, "删除模型", QPB_refresh_models, "刷新模型", false));
  return group;
}

QGroupBox* LearningPanel::_create_model_group() {
  auto* group = new QGroupBox("模型与超参数");
  auto* layout = new QVBoxLayout(group);
  // Must run before the `cells` table below, which copies the control pointers it creates.
  _create_param_widgets();
  QLE_new_model_name = new QLineEdit;
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("模型名称"), 0, 0);
  grid->addWidget(QLE_new_model_name, 0, 1);
  const struct {
    const char* label;
    QWidget* control;
    int row;
    int pair;
  } cells[] = {{"模型类型", QCB_model, 1, 0}, {"学习率", QDSB_lr, 1, 1},     {"训练轮次", QSB_epochs, 2, 0},
               {"批次大小", QSB_batch, 2, 1}, {"收敛早停", QSB_early, 3, 0}, {"训练设备", QCB_devices, 3, 1}};
  for (const auto& cell : cells) {
    // Each pair takes two columns, label then control: pair 1 uses columns 2 and 3. Row 0 belongs
    // to the name field.
    grid->addWidget(new QLabel(cell.label), cell.row, 2 * cell.pair);
    grid->addWidget(cell.control, cell.row, 2 * cell.pair + 1);
  }
  layout->addLayout(grid);
  _create_target_curves_section(layout);
  return group;
}

void LearningPanel::_create_param_widgets() {
  QCB_model = new QComboBox;
  QDSB_lr = new QDoubleSpinBox;
  // Has to come before setRange, which rounds its limits to the current number of decimals. With
  // the default of two, the minimum of 0.000001 would turn into 0.
  QDSB_lr->setDecimals(6);
  QDSB_lr->setRange(0.000001, 1.0);
  QDSB_lr->setSingleStep(0.0001);
  const auto spin_box = [](int minimum, int maximum) {
    auto* box = new QSpinBox;
    box->setRange(minimum, maximum);
    return box;
  };
  // These limits also apply to values from a saved configuration, which pass through clamped_to
  // before they are shown.
  QSB_epochs = spin_box(1, 100000);
  QSB_batch = spin_box(1, 4096);
  QSB_early = spin_box(0, 1000);
  QCB_devices = new QComboBox;
  QCB_devices->addItems({"auto", "cpu", "gpu"});
}

void LearningPanel::_create_target_curves_section(QBoxLayout* parent_layout) {
  auto* section = new QVBoxLayout;
  section->addWidget(new QLabel("目标曲线"));
  QL_current_checked_curves = selection_label();
  section->addWidget(QL_current_checked_curves);
  QLW_target_curves = new QListWidget;
  QLW_target_curves->setMaximumHeight(100);
  section->addWidget(QLW_target_curves);
  section->addLayout(button_row(QPB_select_all_curves, "全选", QPB_unselect_all_curves, "全不选", true));
  parent_layout->addLayout(section);
}

QGroupBox* LearningPanel::_create_train_group() {
  auto* group = new QGroupBox("训练/推理");
  auto* grid = new QGridLayout(group);
  QPB_start_train = new QPushButton("开始训练");
  QPB_stop_train = new QPushButton("停止训练");
  QPB_apply_current = new QPushButton("应用到当前井");
  QPB_apply_all = new QPushButton("应用到所有井");
  grid->addWidget(QPB_start_train, 0, 0);
  grid->addWidget(QPB_stop_train, 0, 1);
  grid->addWidget(QPB_apply_current, 1, 0);
  grid->addWidget(QPB_apply_all, 1, 1);
  return group;
}

void LearningPanel::_connect_signals() {
  // Connects a button to a handler without arguments, dropping the checked flag of clicked().
  // Having `this` as the context object ends the connection together with the panel.
  const auto on_click = [this](QPushButton* button, void (LearningPanel::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            guarded_slot(kContext, [this, handler](bool) { (this->*handler)(); }));
  };
  on_click(QPB_delete_model, &LearningPanel::_delete_selected_model);
  // Connected by its own lambda, since refresh_model_table takes an optional name and does not fit
  // the handler type of on_click.
  connect(QPB_refresh_models, &QPushButton::clicked, this,
          guarded_slot(kContext, [this](bool) { refresh_model_table(); }));
  // cellChanged is also emitted for changes made by code, so the methods that alter the table
  // block its signals while they do.
  connect(QT_models, &QTableWidget::cellChanged, this,
          guarded_slot(kContext, [this](int row, int col) { _on_models_cell_changed(row, col); }));
  on_click(QPB_start_train, &LearningPanel::_on_click_start_train);
  on_click(QPB_stop_train, &LearningPanel::_on_click_stop_train);
  on_click(QPB_apply_current, &LearningPanel::_on_click_apply_current);
  on_click(QPB_apply_all, &LearningPanel::_on_click_apply_all);
  // The list's signals are not blocked when code checks a curve: this slot is what keeps
  // _checked_listWidgetItem in step with the boxes.
  connect(QLW_target_curves, &QListWidget::itemChanged, this,
          guarded_slot(kContext, [this](QListWidgetItem* item) { _on_target_curve_changed(item); }));
  on_click(QPB_select_all_curves, &LearningPanel::_select_all_target_curves);
  on_click(QPB_unselect_all_curves, &LearningPanel::_unselect_all_target_curves);
}

// ---- target curves ----------------------------------------------------------------------

void LearningPanel::set_curve_options(const std::vector<std::string>& curve_names) {
  // Rows are appended and not reordered, so the row numbers held in _checked_listWidgetItem stay
  // valid.
  for (const auto& name : curve_names) {
    auto* item = new QListWidgetItem(qtext(name));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    QLW_target_curves->addItem(item);
  }
}

void LearningPanel::_on_target_curve_changed(QListWidgetItem* item) {
  // The vector holds row numbers in the order of checking, and the target curves follow that
  // order: row 3 checked before row 0 gives 3, 0. itemChanged fires for other changes of an item
  // as well, hence the test for a row already listed.
  const int row = QLW_target_curves->row(item);
  const auto listed = std::find(_checked_listWidgetItem.begin(), _checked_listWidgetItem.end(), row);
  if (item->checkState() == Qt::Checked) {
    if (listed == _checked_listWidgetItem.end()) _checked_listWidgetItem.push_back(row);
  } else if (listed != _checked_listWidgetItem.end()) {
    _checked_listWidgetItem.erase(listed);
  }
  _update_target_curves_display();
}

void LearningPanel::_update_target_curves_display() {
  QString text;
  for (const auto& name : _get_selected_target_curves()) text += qtext(name) + kCurveSeparator;
  QL_current_checked_curves->setText(text.isEmpty() ? QString(kNoTargetCurves) : text);
  QL_current_checked_curves->setStyleSheet(text.isEmpty() ? kIdleStyle : kActiveStyle);
}

void LearningPanel::_select_all_target_curves() { _set_all_target_curves(true); }

void LearningPanel::_unselect_all_target_curves() { _set_all_target_curves(false); }

void LearningPanel::_set_all_target_curves(bool checked) {
  // Each box that really changes emits itemChanged, which updates the row list and the label.
  // Curves already checked keep their earlier place, and the rest follow in list order.
  for (int row = 0; row < QLW_target_curves->count(); ++row)
    QLW_target_curves->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

std::vector<std::string> LearningPanel::_get_selected_target_curves() const {
  // Read from the checked items, as the well picker reads its curves: a name holding "; "
  // stays one name.
  std::vector<std::string> names;
  for (const int row : _checked_listWidgetItem) {
    const QListWidgetItem* item = QLW_target_curves->item(row);
    if (item && item->checkState() == Qt::Checked) names.push_back(item->text().toStdString());
  }
  return names;
}

// ---- saved models -----------------------------------------------------------------------

std::optional<std::string> LearningPanel::_find_latest_ckpt_in(const std::string& name) const {
  // Accepts a folder name or an absolute path. A missing folder gives no result, whereas an error
  // while reading the folder or a file time is thrown.
  const fs::path folder = to_path(join_path(DEFAULT_MODEL_DIR, name));
  if (!fs::is_directory(folder)) return std::nullopt;
  std::vector<fs::path> found;
  collect_checkpoints(folder, found);
  // Points into `found`, which is not changed again while the pointer is in use.
  const fs::path* latest = nullptr;
  fs::file_time_type latest_time;
  for (const fs::path& path : found) {
    const fs::file_time_type time = fs::last_write_time(path);
    // Only a strictly newer file takes over, so among equal times the first one collected stays.
    if (!latest || time > latest_time) {
      latest = &path;
      latest_time = time;
    }
  }
  if (!latest) return std::nullopt;
  return latest->u8string();
}

// Yields either the configuration or the text of what went wrong. A folder without a checkpoint is
// thrown as an error too, so that it takes the same path as an unreadable file: logged once and
// returned as the reason.
LearningPanel::ModelCfgRead LearningPanel::_read_model_cfg_or_reason(const std::string& name) const {
  std::string reason;
  try {
    const auto checkpoint = _find_latest_ckpt_in(name);
    if (!checkpoint)
      throw std::runtime_error("模型目录 " + join_path(DEFAULT_MODEL_DIR, name) + " 中没有 .ckpt 文件");
    return read_saved_model_cfg(to_path(*checkpoint));
  } catch (const std::exception& error) {
    reason = error.what();
  }
  std::cerr << "读取模型配置失败: " << reason << std::endl;
  return reason;
}

// For callers that only need to know whether there is a configuration; the reason has already gone
// to stderr.
std::optional<QuarloTrainConfig> LearningPanel::_read_model_cfg(const std::string& name) const {
  ModelCfgRead read = _read_model_cfg_or_reason(name);
  if (auto* cfg = std::get_if<QuarloTrainConfig>(&read)) return std::move(*cfg);
  return std::nullopt;
}

void LearningPanel::_refresh_model_list() {
  // Filling cells emits cellChanged, which would load settings into the controls while the table
  // is half built.
  const QSignalBlocker blocker(QT_models);
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw. A failure ends the loop just as the end of the folder does,
  // and `error` tells the two apart afterwards.
  for (fs::directory_iterator entry(to_path(DEFAULT_MODEL_DIR), error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().u8string());
  if (error) {
    QT_models->setRowCount(0);
    const std::string message = "读取模型目录失败: " + DEFAULT_MODEL_DIR + ": " + error.message();
    std::cerr << message << std::endl;
    _set_status_bar(qtext(message));
    return;
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  QT_models->setRowCount(static_cast<int>(names.size()));
  int row = 0;
  for (const auto& name : names) {
    const auto cfg = _read_model_cfg(name);
    if (!cfg) {
      // The table starts with a row for each name and loses one at the bottom for each unreadable
      // model, while `row` moves on only after a filled one. Five names with two unreadable leave
      // rows 0 to 2, all filled.
      QT_models->setRowCount(QT_models->rowCount() - 1);
      continue;
    }
    auto* name_item = new QTableWidgetItem(qtext(name));
    name_item->setFlags(name_item->flags() | Qt::ItemIsUserCheckable);
    // New items start unchecked, so a rebuild loses the previous choice; refresh_model_table puts
    // it back.
    name_item->setCheckState(Qt::Unchecked);
    QT_models->setItem(row, COL_NAME, name_item);
    QT_models->setItem(row, COL_MODEL,
                       new QTableWidgetItem(cfg->model_class ? qtext(cfg->model_class->class_name()) : ""));
    QStringList targets;
    for (const auto& curve : cfg->target_curves) targets << qtext(curve);
    QT_models->setItem(row, COL_TARGETS, new QTableWidgetItem(targets.join(", ")));
    ++row;
  }
}

// Fills the controls from a saved configuration or, without one, from the defaults of
// QuarloTrainConfig. A saved model fixes its curves and its type, so those controls are disabled
// while one is loaded and enabled again for a new model.
void LearningPanel::_apply_hparams_to_controls(const std::optional<QuarloTrainConfig>& cfg_obj) {
  const QuarloTrainConfig cfg = cfg_obj.value_or(QuarloTrainConfig{});
  for (QWidget* control : std::initializer_list<QWidget*>{QLW_target_curves, QPB_select_all_curves,
                                                          QPB_unselect_all_curves, QCB_model})
    control->setEnabled(!cfg_obj);
  // The name decides the folder of the next run. With the saved name left in place, training goes
  // on in that name's folder; typing another one sends the result elsewhere.
  QLE_new_model_name->setText(qtext(cfg.model_name.empty() ? dated_model_folder_name() : cfg.model_name));
  PluginClassPtr model_class = cfg.model_class;
  if (!model_class && !DLModelManager::AllPlugins().empty())
    model_class = DLModelManager::AllPlugins().begin()->second;
  // findText returns -1 for a name the box does not hold, which leaves the box with nothing
  // chosen.
  QCB_model->setCurrentIndex(model_class ? QCB_model->findText(qtext(model_class->class_name())) : -1);
  QDSB_lr->setValue(cfg.lr);
  QSB_epochs->setValue(clamped_to(QSB_epochs, cfg.epochs));
  QSB_batch->setValue(clamped_to(QSB_batch, cfg.batch_size));
  QSB_early->setValue(clamped_to(QSB_early, cfg.early_stop_patience));
  QCB_devices->setCurrentIndex(QCB_devices->findText(qtext(cfg.devices)));
  // Clearing first empties the row list, so the checks below rebuild it in the order of the
  // configuration's curves.
  _unselect_all_target_curves();
  for (const auto& name : cfg.target_curves) {
    for (int row = 0; row < QLW_target_curves->count(); ++row) {
      QListWidgetItem* item = QLW_target_curves->item(row);
      // Only the first row with exactly this text is checked. A curve that the list does not offer
      // is passed over.
      if (item->text() != qtext(name)) continue;
      item->setCheckState(Qt::Checked);
      break;
    }
  }
  // Needed when no box changed its state, because itemChanged has then not refreshed the label.
  _update_target_curves_display();
}

void LearningPanel::_on_models_cell_changed(int row, int col) {
  if (col != COL_NAME) return;
  QTableWidgetItem* item = QT_models->item(row, col);
  if (!item) return;
  // Unchecking the model returns the controls to the defaults for a new one.
  if (item->checkState() != Qt::Checked) {
    _apply_hparams_to_controls();
    return;
  }
  {
    // Keeps at most one model checked. Unblocked, each box cleared here would call this slot again
    // and reset the controls.
    const QSignalBlocker blocker(QT_models);
    for (int other = 0; other < QT_models->rowCount(); ++other) {
      QTableWidgetItem* other_item = QT_models->item(other, COL_NAME);
      if (other != row && other_item && other_item->checkState() == Qt::Checked)
        other_item->setCheckState(Qt::Unchecked);
    }
  }
  ModelCfgRead read = _read_model_cfg_or_reason(item->text().toStdString());
  if (auto* cfg = std::get_if<QuarloTrainConfig>(&read)) {
    _apply_hparams_to_controls(*cfg);
    return;
  }
  // A run built on a model that cannot be read would fail; the row must not stay checked.
  {
    const QSignalBlocker blocker(QT_models);
    item->setCheckState(Qt::Unchecked);
  }
  _apply_hparams_to_controls();
  QMessageBox::warning(
      this, "模型不可用",
      QString("模型 '%1' 的配置无法读取: %2").arg(item->text(), qtext(std::get<std::string>(read))));
}

// Returns the first checked row, which is enough because _on_models_cell_changed leaves no more
// than one checked.
std::optional<std::string> LearningPanel::_get_selected_model_name() const {
  for (int row = 0; row < QT_models->rowCount(); ++row) {
    const QTableWidgetItem* item = QT_models->item(row, COL_NAME);
    if (item && item->checkState() == Qt::Checked) return item->text().toStdString();
  }
  return std::nullopt;
}

// The paths are the folder a run writes to and the checkpoint it started from. A run that
// continues "a" under the name "b" therefore protects both folders.
bool LearningPanel::_used_by_active_run(const std::string& folder) const {
  if (!_dl_training_active) return false;
  return std::any_of(_active_run_paths.begin(), _active_run_paths.end(),
                     [&](const std::string& path) { return !path.empty() && lies_within(path, folder); });
}

void LearningPanel::_delete_selected_model() {
  const auto name = _get_selected_model_name();
  if (!name) {
    QMessageBox::warning(this, "警告", "请先勾选要删除的模型");
    return;
  }
  const QString shown = qtext(*name);
  if (_used_by_active_run(join_path(DEFAULT_MODEL_DIR, *name))) {
    QMessageBox::warning(
        this, "警告", QString("模型 '%1' 正在被运行中的训练或推理使用，请等运行结束后再删除。").arg(shown));
    return;
  }
  const auto answer = QMessageBox::question(
      this, "确认删除", QString("确定要删除模型 '%1' 及其所有相关文件吗？\n\n此操作不可撤销！").arg(shown),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  try {
    // remove_all deletes recursively, so the name must not lead out of the model folder, as ".."
    // or "a/b" would.
    if (!is_direct_child_name(*name))
      throw std::invalid_argument("'" + *name + "' 不是模型目录 " + DEFAULT_MODEL_DIR + " 中的一项");
    const std::string folder = join_path(DEFAULT_MODEL_DIR, *name);
    // A link is an entry of its own: it exists even when its target does not, and it is
    // removed as a link.
    if (!fs::exists(fs::symlink_status(to_path(folder)))) {
      QMessageBox::warning(this, "警告", "模型目录不存在: " + qtext(folder));
      return;
    }
    fs::remove_all(to_path(folder));
    QMessageBox::information(this, "成功", QString("模型 '%1' 已删除").arg(shown));
    _refresh_model_list();
    // The rebuilt table has no checked row and its signals were blocked, so the deleted model's
    // settings have to be cleared from the controls here.
    _apply_hparams_to_controls();
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "错误", QString("删除模型失败: ") + error.what());
  }
}

// ---- runs -------------------------------------------------------------------------------

void LearningPanel::_warn(const QString& title, const QString& text, const QString& status) {
  // Returns nothing, which lets callers warn and leave with a single `return _warn(...)`. An empty
  // `status` keeps the text the status bar already shows.
  QMessageBox::warning(this, title, text);
  if (!status.isEmpty()) _set_status_bar(status);
}

void LearningPanel::_set_status_bar(const QString& message) {
  if (statusBar) statusBar->showMessage(message);
}

void LearningPanel::append_log(const QString& text) {
  QTE_log->appendPlainText(text);
  // Scrolls down after each entry, so the newest line comes into view even if the user had
  // scrolled up.
  QTE_log->verticalScrollBar()->setValue(QTE_log->verticalScrollBar()->maximum());
}

void LearningPanel::set_progress(double value) {
  // Written so that NaN shows as 0.
  const int shown = !(value > 0) ? 0 : value >= 100 ? 100 : static_cast<int>(value);
  // Fractions are cut off: 99.9 shows as 99, and the bar is full only from 100 on.
  QPB_progress->setValue(shown);
}

// Reads the controls first and then lets a checked base model override part of them. Throws when
// that model cannot be read, so no run starts from a half-filled configuration.
QuarloTrainConfig LearningPanel::_collect_train_cfg() const {
  const std::string typed_name = QLE_new_model_name->text().trimmed().toStdString();
  QuarloTrainConfig cfg;
  // An unnamed model is named after its dated folder, so its checkpoints carry a name too.
  cfg.model_name = typed_name.empty() ? dated_model_folder_name() : typed_name;
  cfg.target_curves = _get_selected_target_curves();
  cfg.base_model = _get_selected_model_name();
  const auto model_class = _model_map.find(QCB_model->currentText().toStdString());
  // Null when the box shows a name without a class, such as the placeholder text.
  cfg.model_class = model_class == _model_map.end() ? nullptr : model_class->second;
  cfg.lr = QDSB_lr->value();
  cfg.epochs = QSB_epochs->value();
  cfg.batch_size = QSB_batch->value();
  cfg.early_stop_patience = QSB_early->value();
  cfg.devices = QCB_devices->currentText().toStdString();
  // Follows the typed name, not the base model. With base "a" and name "b" the run starts from a
  // checkpoint of "a" and saves under "b".
  cfg.model_dir = join_path(DEFAULT_MODEL_DIR, cfg.model_name);
  cfg.log_dir = DEFAULT_LOG_DIR;
  cfg.train_val_names = _train_val_names;
  if (cfg.base_model) {
    const auto saved = _read_model_cfg(*cfg.base_model);
    if (!saved) throw std::runtime_error("模型 '" + *cfg.base_model + "' 的配置无法读取，运行未开始");
    // Taken from the saved configuration because the list can lack some of its curves, and those
    // could not be checked in the controls.
    cfg.target_curves = saved->target_curves;
    if (const auto checkpoint = _find_latest_ckpt_in(join_path(DEFAULT_MODEL_DIR, *cfg.base_model)))
      cfg.resume_from = *checkpoint;
  }
  return cfg;
}

bool LearningPanel::_model_name_accepted() {
  // Checked before _collect_train_cfg, which makes a folder path out of this name.
  const std::string name = QLE_new_model_name->text().trimmed().toStdString();
  // An empty name trains into the dated folder.
  if (name.empty()) return true;
  try {
    require_file_name_safe(name);
    return true;
  } catch (const std::invalid_argument& error) {
    _warn("模型名称无效", QString(error.what()) + "\n请改用其他名称后再开始。");
    return false;
  }
}

void LearningPanel::_on_click_start_train() {
  if (_get_selected_target_curves().empty())
    return _warn("缺少目标曲线", "请先在‘目标曲线’中勾选至少一条曲线后再开始训练。",
                 "缺少目标曲线，训练未开始");
  if (_train_val_names.empty())
    return _warn("缺少用于训练/验证的井", "请先在“井选择”中选择至少一个井后再开始训练。");
  if (!_model_name_accepted()) return;
  const QuarloTrainConfig cfg = _collect_train_cfg();
  // Kept for _on_click_stop_train, which needs the model's name. Prediction runs do not touch it.
  _last_train_cfg = cfg;
  _run_DL_worker("fit", cfg);
}

void LearningPanel::_on_click_apply_current() {
  if (_current_well_name.empty()) return _warn("缺少当前井", "请先在“井选择”中选择当前井后再开始训练。");
  _run_prediction("predict-current", {_current_well_name});
}

void LearningPanel::_on_click_apply_all() {
  if (_all_well_names.empty()) return _warn("缺少所有井", "请先在“井选择”中选择所有井后再开始训练。");
  _run_prediction("predict-all", _all_well_names);
}

void LearningPanel::_run_prediction(const std::string& stage, std::vector<std::string> wells) {
  if (!_model_name_accepted()) return;
  QuarloTrainConfig cfg = _collect_train_cfg();
  // A prediction uses the same configuration as training; the wells to predict take the place of
  // the training wells.
  cfg.train_val_names = std::move(wells);
  _run_DL_worker(stage, cfg);
}

bool LearningPanel::_new_model_folder_accepted(const QuarloTrainConfig& cfg) {
  // Training on in the base model's own folder is the expected way to continue it and needs no
  // question. The normal forms are compared so that "m/./a" and "m/a" count as the same folder.
  const bool continues_base =
      cfg.base_model && to_path(join_path(DEFAULT_MODEL_DIR, *cfg.base_model)).lexically_normal() ==
                            to_path(cfg.model_dir).lexically_normal();
  if (continues_base || !_find_latest_ckpt_in(cfg.model_dir)) return true;
  // The newest checkpoint is what the table shows and what a later run starts from, so a new
  // model trained here would hide the one already saved.
  const auto answer = QMessageBox::question(
      this, "模型已存在",
      QString("模型目录 '%1' 中已有保存的模型。\n\n在此目录训练新模型会取代原有模型，是否继续？")
          .arg(qtext(cfg.model_dir)),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  return answer == QMessageBox::Yes;
}

void LearningPanel::_run_DL_worker(const std::string& stage, const QuarloTrainConfig& cfg) {
  if (stage != "fit" && stage != "predict-current" && stage != "predict-all")
    throw std::invalid_argument("训练类型错误，必须为'fit'或'predict'");
  // The flag is set for predictions as well as for training, so a run of either kind blocks the
  // next one.
  if (_dl_training_active || (_dl_worker && _dl_worker->isRunning() && _dl_worker->stage() == "fit"))
    return _warn("已有训练在进行中", "请先停止已有训练再开始新的训练。", "已有训练在进行中");
  // Asked before a worker exists, so a refusal has nothing to undo. Predictions skip the question.
  if (stage == "fit" && !_new_model_folder_accepted(cfg)) return;
  try {
    LightningTrainWorker* worker = _worker_factory ? _worker_factory(stage, cfg.to_dict())
                                                   : new LightningTrainWorker(stage, cfg.to_dict());
    _dl_worker = worker;
    connect(worker, &LightningTrainWorker::log, this,
            guarded_slot(kContext, [this](const QString& text) { append_log(text); }));
    connect(worker, &LightningTrainWorker::progress, this,
            guarded_slot(kContext, [this](int value) { set_progress(value); }));
    connect(worker, &LightningTrainWorker::predict_data_ready, this, &LearningPanel::predict_data_ready);
    // `cfg` is captured by value: the reference belongs to the caller and is gone by the time the
    // worker finishes.
    connect(worker, &LightningTrainWorker::finished, this,
            guarded_slot(kContext, [this, cfg](bool success, const QString& msg) {
              _on_run_finished(cfg, success, msg);
            }));
    // Set before start(), so that even a very short run finds the state in place and its finish
    // handler clears it last.
    _dl_training_active = true;
    _active_run_paths = {cfg.model_dir, cfg.resume_from};
    worker->start();
    // QThread::start() returns nothing. A thread that is neither running nor finished never began,
    // while one that is already done is no failure.
    if (!worker->isRunning() && !worker->isFinished()) throw std::runtime_error("无法创建运行线程");
    _set_status_bar("开始训练");
  } catch (const std::exception& error) {
    // Takes back the run state, since no finish signal will come to clear it; otherwise later runs
    // would stay blocked.
    _dl_training_active = false;
    _active_run_paths.clear();
    // A worker whose thread never ran does not free itself.
    if (_dl_worker && !_dl_worker->isRunning() && !_dl_worker->isFinished()) _dl_worker->deleteLater();
    _set_status_bar(QString("启动训练失败: ") + error.what());
  }
}

void LearningPanel::_on_run_finished(const QuarloTrainConfig& cfg, bool success, const QString& msg) {
  // The state is cleared first, so a failure while refreshing the table cannot leave the panel
  // marked as busy.
  _dl_training_active = false;
  _dl_worker = nullptr;
  _active_run_paths.clear();
  _set_status_bar(msg);
  append_log(QString("[Finish] success=%1, msg=%2").arg(success ? "True" : "False", msg));
  // Checks the row of the model just used, which also loads its saved settings into the controls.
  run_guarded(kContext, [&] { refresh_model_table(cfg.model_name); });
}

void LearningPanel::_on_click_stop_train() {
  // Stops training only; a prediction runs on to its end.
  if (!_dl_worker || !_dl_worker->isRunning() || _dl_worker->stage() != "fit") return;
  // This is only a request. The run counts as active until its finish signal arrives, so starting
  // and deleting remain blocked until then.
  _dl_worker->request_stop();
  _set_status_bar("已请求停止训练");
  const std::string name = _last_train_cfg ? _last_train_cfg->model_name : std::string();
  if (!name.empty()) run_guarded(kContext, [&] { refresh_model_table(name); });
}

void LearningPanel::refresh_model_table(std::optional<std::string> select_name) {
  // Without a name the current choice is kept. It has to be read before the rebuild, which
  // unchecks all rows.
  if (!select_name) select_name = _get_selected_model_name();
  _refresh_model_list();
  if (!select_name || select_name->empty()) return;
  // Case is ignored, so "Net1" also finds the folder "net1"; the first match in table order is
  // taken. If nothing matches, no row is checked and the controls keep their values.
  const QString wanted = qtext(*select_name).toLower();
  for (int row = 0; row < QT_models->rowCount(); ++row) {
    QTableWidgetItem* item = QT_models->item(row, COL_NAME);
    if (!item || item->text().toLower() != wanted) continue;
    {
      // Blocked so that the handler does not run from the signal as well; the direct call below
      // loads the settings exactly once.
      const QSignalBlocker blocker(QT_models);
      item->setCheckState(Qt::Checked);
    }
    _on_models_cell_changed(row, COL_NAME);
    return;
  }
}

}  // namespace quarlo
