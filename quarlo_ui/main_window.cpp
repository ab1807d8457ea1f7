/*
 * Builds the main window, keeps its plot in step with the well picker, and runs the program from
 * command line to exit status. Changes in the picker lead to a full redraw that fetches the curves
 * from the data service, while a finished prediction from the learning panel is added on top of
 * the curves already drawn. The constructor needs a connected project before it builds the panels,
 * and the panels before it connects their signals.
 */
#include "quarlo_ui/main_window.h"

#include "quarlo_ui/config.h"
#include "quarlo_ui/errors.h"
#include "quarlo_ui/launch_file.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/slot_guard.h"
#include "quarlo_ui/tools/dl/train_runner.h"
#include "quarlo_ui/widgets/learning_panel.h"
#include "quarlo_ui/widgets/widgets.h"

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace quarlo {

namespace {

const QString kPlaceholderTitle = QStringLiteral("请在井选择中勾选井");
// Depth range of the empty plot, first and last depth.
constexpr DepthRange kPlaceholderRange{2000.0, 2500.0};
// The platform's null: such samples reach the plot unchanged and are drawn as gaps.
constexpr double kNullValue = -9999.0;
// Keeps the overlay apart from the measured curve in the same slot: "GR" is overlaid as "GR_pred".
const QString kPredictionSuffix = QStringLiteral("_pred");
constexpr RgbColor kPredictionColor{214, 39, 40};
constexpr double kPredictionLineWidth = 2.0;

QString shown_name(const std::optional<std::string>& name) {
  return name ? QString::fromStdString(*name) : QStringLiteral("None");
}

// `count` depths from the first to the last of `range`, both included.
std::vector<double> evenly_spaced(const DepthRange& range, std::size_t count) {
  std::vector<double> depths(count);
  // A range of 2000 to 2500 with 501 depths gives 500 steps of 1.0. A single depth has no step and
  // sits at the start of the range.
  const double step = count > 1 ? (range.second - range.first) / static_cast<double>(count - 1) : 0.0;
  for (std::size_t i = 0; i < count; ++i) depths[i] = range.first + step * static_cast<double>(i);
  // Rounding in the multiplication could miss the end by a little, so it is set exactly.
  if (count > 1) depths.back() = range.second;
  return depths;
}

}  // namespace

void ensure_main_window_loaded() {
  static std::once_flag loaded;
  // If a step throws, the flag stays unset, so the error reaches the caller and a later call tries
  // again.
  std::call_once(loaded, [] {
    ensure_db_loaded();
    ensure_learning_panel_loaded();
  });
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  ensure_main_window_loaded();
  setWindowTitle(QStringLiteral("测井曲线补全"));
  resize(UIConfig::WINDOW_SIZE[0], UIConfig::WINDOW_SIZE[1]);
  // The member hides the inherited function of the same name, hence the qualified call. It must be
  // set before the next steps, which write messages through it.
  statusBar = QMainWindow::statusBar();
  _link_database();
  _setup_ui();
  _connect_signals();
}

// Defined here because the header only declares WellPicker, and the unique_ptr needs the full type
// to delete it.
MainWindow::~MainWindow() = default;

void MainWindow::_link_database() {
  // Leaves the constructor as an exception, so no half-built window is shown; run_main turns it
  // into exit status 0.
  if (!ensure_pybo_project(this)) throw ExitApplication(0);
  // Built once per process; a project that cannot be loaded throws and ends the start-up.
  get_data_service();
  const auto [db_name, project_name] = get_pybo_connection_selection();
  statusBar->showMessage(
      QStringLiteral("已连接：数据库 %1 / 项目 %2").arg(shown_name(db_name), shown_name(project_name)));
}

void MainWindow::_setup_ui() {
  // The splitters and panes are made without a parent; setCentralWidget and addWidget give them
  // one, and Qt then deletes them with the window.
  split_main = new QSplitter(Qt::Horizontal);
  setCentralWidget(split_main);
  split_left = new QSplitter(Qt::Vertical);
  split_main->addWidget(split_left);
  split_right = new QSplitter(Qt::Horizontal);
  split_main->addWidget(split_right);
  _create_left_panel();
  _create_middle_panel();
  _create_right_panel();
  _setup_splitter_ratios();
}

void MainWindow::_create_left_panel() {
  well_group = new QGroupBox(QStringLiteral("数据选择"));
  split_left->addWidget(well_group);
  auto* layout = new QVBoxLayout(well_group);
  statusBar->showMessage(QStringLiteral("就绪"));
  selectPanel = std::make_unique<WellPicker>(nullptr, layout, statusBar);
}

void MainWindow::_create_middle_panel() {
  plotter_panel = new QWidget;
  split_right->addWidget(plotter_panel);
  auto* layout = new QVBoxLayout(plotter_panel);
  _plotter = new CurvePlotter;
  layout->addWidget(_plotter);
  // Gives the plot a title and a depth range before a well is checked.
  _show_placeholder();
}

void MainWindow::_create_right_panel() {
  method_group = new QGroupBox(QStringLiteral("方法选择"));
  split_right->addWidget(method_group);
  auto* layout = new QVBoxLayout(method_group);
  tab_methods = new QTabWidget;
  layout->addWidget(tab_methods);
  auto* page = new QWidget;
  auto* page_layout = new QVBoxLayout(page);
  dlPanel = new LearningPanel(this, page_layout, statusBar);
  tab_methods->addTab(page, QStringLiteral("深度学习"));
}

void MainWindow::_setup_splitter_ratios() {
  split_main->setStretchFactor(0, UIConfig::SPLIT_RATIO[0]);
  split_main->setStretchFactor(1, UIConfig::SPLIT_RATIO[1]);
  // These positions follow the order in which the panels were added: the plot is 0 and the method
  // group 1, so the plot gets the larger share.
  split_right->setStretchFactor(0, 2);
  split_right->setStretchFactor(1, 1);
  split_left->setStretchFactor(0, UIConfig::LEFT_SPLIT_RATIO[0]);
  // The left column has one pane; Qt ignores a factor for a position without a widget.
  split_left->setStretchFactor(1, UIConfig::LEFT_SPLIT_RATIO[1]);
}

// Runs after both panels exist, so signals they send while being built do not reach the window.
// Naming the window as the receiver ends the connections when it is destroyed, which keeps the
// captured pointer valid.
void MainWindow::_connect_signals() {
  connect(selectPanel.get(), &WellPicker::checked_list_changed, this,
          guarded_slot("[MainWindow]", [this] { _on_viz_changed(); }));
  connect(selectPanel.get(), &WellPicker::move_list_changed, this,
          guarded_slot("[MainWindow]", [this] { _on_set_train_val_names(); }));
  connect(selectPanel.get(), &WellPicker::checked_table_changed, this,
          guarded_slot("[MainWindow]", [this] { _on_viz_changed(); }));
  connect(dlPanel, &LearningPanel::predict_data_ready, this,
          guarded_slot("[MainWindow]", [this](const DataReady& data_ready) { _on_predict_data_viz(data_ready); }));
}

void MainWindow::_on_set_train_val_names() { dlPanel->set_train_val_names(selectPanel->get_selected_wells()); }

void MainWindow::_show_placeholder() { _plotter->setup_canvas(kPlaceholderTitle, kPlaceholderRange); }

// Rebuilds the plot from the picker's current state rather than from the signal's data, so two
// different signals can share it. Names, colours and widths are parallel lists: entry k of each
// describes the curve in slot k.
void MainWindow::_on_viz_changed() {
  const std::string well = selectPanel->get_current_well_name();
  const std::vector<std::string> names = selectPanel->get_current_curve_names();
  const std::vector<std::string> colors = selectPanel->get_current_curve_colors();
  const std::vector<double> widths = selectPanel->get_current_curve_line_widths();
  // With nothing to draw, the learning panel keeps the well it was last given.
  if (well.empty() || names.empty()) {
    _show_placeholder();
    return;
  }
  const auto service = get_data_service();
  dlPanel->set_current_well_name(well);
  const QString title = QString::fromStdString(well);
  // Curves beyond the number of slots are not drawn: 5 names and 3 slots draw the first 3.
  const std::size_t drawn = std::min(names.size(), static_cast<std::size_t>(_plotter->num_slots()));
  bool set_range = true;
  for (std::size_t k = 0; k < drawn; ++k) {
    const int slot = static_cast<int>(k);
    const QString curve = QString::fromStdString(names[k]);
    // A colour or width list shorter than the names fails here and, unguarded, ends the redraw.
    const auto options = [&] { return CurveOptions{QString::fromStdString(colors.at(k)), kNullValue, widths.at(k)}; };
    // Each curve is fetched on its own, so a failure costs only that curve: it is logged, its slot
    // gets the name with no samples, and the loop goes on.
    try {
      WellCurveMatrix data = service->get_curves_data(well, {names[k]});
      // The first curve that has depths sets the title and the depth range; later curves are drawn
      // into that same range.
      if (set_range && data.depth && !data.depth->empty()) {
        _plotter->setup_canvas(title, {data.depth->front(), data.depth->back()});
        set_range = false;
      }
      // Only one curve was asked for, so the whole value buffer goes to this slot, moved rather
      // than copied.
      auto values = std::make_shared<const std::vector<float>>(std::move(data.curves.values));
      _plotter->add_curve_to_slot(slot, curve, data.depth, values, options());
    } catch (const std::exception& error) {
      std::cerr << "[MainWindow] " << well << " / " << names[k] << ": " << error.what() << std::endl;
      _plotter->add_curve_to_slot(slot, curve, SampleData{}, SampleData{}, options());
    }
  }
}

void MainWindow::_on_predict_data_viz(const DataReady& data_ready) {
  // Other usages and results for several wells are not drawn; the check also makes front() below
  // valid.
  if (data_ready.data_dict.size() != 1 || data_ready.data_usage != "predict-current") return;
  const auto& [well, prediction] = data_ready.data_dict.front();
  const QString well_name = QString::fromStdString(well);
  // A run started for one well may end after another well was put on screen.
  if (well_name != _plotter->well_name()) {
    statusBar->showMessage(QStringLiteral("预测结果属于井 %1，不是当前显示的井，未叠加显示").arg(well_name));
    return;
  }
  const std::vector<std::string>& targets = data_ready.curve_names;
  // Row i of the prediction belongs to target i. The check comes before the loops because they
  // read the rows through raw pointers.
  if (prediction.rows < targets.size())
    throw std::invalid_argument("prediction of well " + well + " holds " + std::to_string(prediction.rows) +
                                " curves for " + std::to_string(targets.size()) + " target curves");
  // A target shown in several slots gets an overlay in each; one that is not on screen is skipped.
  for (int k = 0; k < _plotter->num_slots(); ++k) {
    const QStringList shown = _plotter->get_slot_curves(k);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const QString name = QString::fromStdString(targets[i]);
      if (!shown.contains(name)) continue;
      const CurveDataPG measured = *_plotter->get_slot_CurveDataPG(k, name);
      const float* predicted = prediction.row(0, i);
      // A measured curve without depths, such as one whose fetch failed, gives no positions for
      // the prediction, so its samples are spread evenly over the plot's range.
      SampleData depths = measured.depth_data().size() > 0
                              ? measured.depth_data()
                              : SampleData(evenly_spaced(*_plotter->depth_range(), prediction.cols));
      // The overlay takes over the measured curve's null value, so both use the same marker for
      // gaps.
      const CurveDataPG overlay(name + kPredictionSuffix, std::move(depths),
                                std::vector<float>(predicted, predicted + prediction.cols), kPredictionColor,
                                measured.null_value(), kPredictionLineWidth);
      _plotter->curve_slots().at(k)->add_curve(overlay);
    }
  }
}

void set_pybo_project_from_argv(const std::vector<std::filesystem::path>& arguments) {
  // Entry 0 is the program itself. Without a launch file nothing is stored, and the window's
  // constructor deals with the missing project.
  if (arguments.size() < 2 || !names_launch_file(arguments[1])) return;
  const LaunchProject project = launch_project(arguments[1]);
  reset_pybo_project(project.db_name, project.project_name);
}

int run_main(int argc, char** argv) {
  try {
    ensure_main_window_loaded();
    // Comes before the window, whose constructor looks for a stored project, and before
    // QApplication, which may remove the options it knows from argv.
    set_pybo_project_from_argv(command_line_arguments(argc, argv));
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    const int status = app.exec();
    // The loop has ended, but the window object still exists until this block is left, so its
    // panel can be asked.
    if (window.dlPanel->run_active()) {
      // The user's stop: a training ends after its current epoch, with its checkpoint whole.
      std::cerr << "[MainWindow] 窗口已关闭，等待运行结束" << std::endl;
      window.dlPanel->QPB_stop_train->click();
    }
    // Waits while the window and the application still exist; both are destroyed on return.
    wait_for_train_workers();
    return status;
  } catch (const ExitApplication& exit) {
    return exit.status();
  } catch (const KeyError& error) {
    std::cerr << "启动失败: KeyError: '" << error.what() << "'" << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "启动失败: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace quarlo
