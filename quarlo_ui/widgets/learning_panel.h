#pragma once
// The deep-learning panel: the saved models under the cache folder, the model type and its
// hyper-parameters, the target curves, and the buttons that start a training or a prediction
// run on a worker thread and stop a training.

#include "quarlo_ui/tools/dl/cfg.h"
#include "quarlo_ui/tools/dl/train_runner.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QBoxLayout;
class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTableWidget;

namespace quarlo {

// Columns of the saved-model table.
constexpr int COL_NAME = 0;
constexpr int COL_MODEL = 1;
constexpr int COL_TARGETS = 2;

// Loads what the panel uses, in this order: the data service, the platform set-up, the
// configuration, the training worker (the minimal regression model registers here) and the
// curve models.
void ensure_learning_panel_loaded();

// Whether the training framework can be used. It is linked into the program, so this holds
// unless a test has put another check in place.
bool training_framework_available();
// For tests: the check the panel runs while it is built; an empty function restores the real one.
void set_training_framework_check(std::function<bool()> check);

// The registered model classes offered by class name (the text after the key's last ".");
// a later registration under the same class name replaces the earlier one.
struct ModelTypes {
  std::map<std::string, ModelClassPtr> by_name;
  // The class names in code-point order, or the one entry "无可用模型插件" when there are none.
  std::vector<std::string> names;
};
ModelTypes model_types_of(const PluginMap& registry);

class LearningPanel : public QDialog {
  Q_OBJECT

 public:
  // Makes the worker of each run (made with new; it frees itself once its thread has ended);
  // by default a LightningTrainWorker without a parent.
  using WorkerFactory =
      std::function<LightningTrainWorker*(const std::string& stage, const nlohmann::ordered_json& cfg_dict)>;

  // Embedded when `parent_layout` is given: the group boxes go into it and the panel object
  // itself is never shown. Without a status bar the panel makes one and appends it to the
  // layout in use. Throws ExitApplication when no platform project is chosen; errors of the
  // data service and a cache folder that cannot be made reach the caller.
  explicit LearningPanel(QWidget* parent = nullptr, QBoxLayout* parent_layout = nullptr,
                         QStatusBar* statusBar = nullptr);

  // The wells of a training run; the last one validates.
  void set_train_val_names(std::vector<std::string> train_val_names);
  // The well a current-well prediction predicts.
  void set_current_well_name(std::string current_well_name);

  // Refills the saved-model table and checks the row whose name equals `select_name` (or,
  // without one, the name checked now) ignoring letter case, back-filling its configuration.
  void refresh_model_table(std::optional<std::string> select_name = std::nullopt);

  // Appends the line to the run log and scrolls to it.
  void append_log(const QString& text);
  // Shows the value cut to an integer and clamped to 0..100.
  void set_progress(double value);

  // Whether a run has started and not yet reported its end.
  bool run_active() const { return _dl_training_active; }

  // For tests: replaces the maker of run workers.
  void set_worker_factory(WorkerFactory factory);

  // Appends one unchecked item per name to the target curve list.
  void set_curve_options(const std::vector<std::string>& curve_names);

  QStatusBar* statusBar = nullptr;
  std::string DEFAULT_MODEL_DIR;
  std::string DEFAULT_LOG_DIR;

  QDialogButtonBox* button_box = nullptr;  // stand-alone mode only
  QLabel* QL_Catch_Path = nullptr;
  QTableWidget* QT_models = nullptr;
  QPushButton* QPB_delete_model = nullptr;
  QPushButton* QPB_refresh_models = nullptr;
  QLineEdit* QLE_new_model_name = nullptr;
  QComboBox* QCB_model = nullptr;
  QDoubleSpinBox* QDSB_lr = nullptr;
  QSpinBox* QSB_epochs = nullptr;
  QSpinBox* QSB_batch = nullptr;
  QSpinBox* QSB_early = nullptr;
  QComboBox* QCB_devices = nullptr;
  QLabel* QL_current_checked_curves = nullptr;
  QListWidget* QLW_target_curves = nullptr;
  QPushButton* QPB_select_all_curves = nullptr;
  QPushButton* QPB_unselect_all_curves = nullptr;
  QPushButton* QPB_start_train = nullptr;
  QPushButton* QPB_stop_train = nullptr;
  QPushButton* QPB_apply_current = nullptr;
  QPushButton* QPB_apply_all = nullptr;
  QProgressBar* QPB_progress = nullptr;
  QLabel* QL_status = nullptr;
  QPlainTextEdit* QTE_log = nullptr;

 signals:
  void predict_data_ready(const quarlo::DataReady& data);

 private:
  // A saved model's configuration, or why it cannot be read.
  using ModelCfgRead = std::variant<QuarloTrainConfig, std::string>;

  void _init_storage_dirs();
  void _init_data_from_pybo();
  void _build_model_map();

  void _setup_ui(QBoxLayout* parent_layout);
  QGroupBox* _create_model_select_group();
  QGroupBox* _create_model_group();
  void _create_param_widgets();
  void _create_target_curves_section(QBoxLayout* parent_layout);
  QGroupBox* _create_train_group();
  void _connect_signals();

  void _on_target_curve_changed(QListWidgetItem* item);
  void _update_target_curves_display();
  void _select_all_target_curves();
  void _unselect_all_target_curves();
  void _set_all_target_curves(bool checked);
  std::vector<std::string> _get_selected_target_curves() const;

  std::optional<std::string> _find_latest_ckpt_in(const std::string& name) const;
  ModelCfgRead _read_model_cfg_or_reason(const std::string& name) const;
  std::optional<QuarloTrainConfig> _read_model_cfg(const std::string& name) const;
  void _refresh_model_list();
  void _apply_hparams_to_controls(const std::optional<QuarloTrainConfig>& cfg_obj = std::nullopt);
  void _on_models_cell_changed(int row, int col);
  void _delete_selected_model();
  bool _used_by_active_run(const std::string& folder) const;
  std::optional<std::string> _get_selected_model_name() const;

  void _on_click_start_train();
  void _on_click_stop_train();
  void _on_click_apply_current();
  void _on_click_apply_all();
  QuarloTrainConfig _collect_train_cfg() const;
  void _run_prediction(const std::string& stage, std::vector<std::string> wells);
  bool _model_name_accepted();
  bool _new_model_folder_accepted(const QuarloTrainConfig& cfg);
  void _run_DL_worker(const std::string& stage, const QuarloTrainConfig& cfg);
  void _on_run_finished(const QuarloTrainConfig& cfg, bool success, const QString& msg);
  void _set_status_bar(const QString& message);
  void _warn(const QString& title, const QString& text, const QString& status = QString());

  std::map<std::string, ModelClassPtr> _model_map;
  // Null once the run has reported its end; the worker frees itself when its thread ends.
  QPointer<LightningTrainWorker> _dl_worker;
  bool _dl_training_active = false;
  std::optional<QuarloTrainConfig> _last_train_cfg;
  // The folders the active run writes or reads: its model folder and its checkpoint.
  std::vector<std::string> _active_run_paths;
  std::string _current_well_name;
  std::vector<std::string> _all_well_names;
  std::vector<std::string> _train_val_names;
  // Rows of the checked target curves, in the order in which they were checked.
  std::vector<int> _checked_listWidgetItem;
  WorkerFactory _worker_factory;
};

}  // namespace quarlo
