#pragma once
// The workbench's one window: the well selection panel on the left, the curve plotter in the
// middle and the deep-learning panel in a tab on the right, wired so that every change of the
// wells or curves redraws the plot. Also the start-up: the project named on the command line,
// the window and the event loop.

#include <QMainWindow>

#include <filesystem>
#include <memory>
#include <vector>

class QGroupBox;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QWidget;

namespace quarlo {

class CurvePlotter;
class LearningPanel;
class WellPicker;
struct DataReady;

// Loads what the window uses, in this order: the connection and data service (with the
// platform set-up), then the deep-learning panel, which fills the model registry.
void ensure_main_window_loaded();

class MainWindow : public QMainWindow {
  Q_OBJECT

public:
  // Asks for the platform project when none is stored yet; throws ExitApplication(0) when the
  // user cancels. Errors of the data service reach the caller.
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The window's status bar, which both panels write to as well.
  QStatusBar* statusBar = nullptr;
  QSplitter* split_main = nullptr;
  QSplitter* split_left = nullptr;
  QSplitter* split_right = nullptr;
  QGroupBox* well_group = nullptr;
  QWidget* plotter_panel = nullptr;
  QGroupBox* method_group = nullptr;
  // Held without a Qt parent; its group boxes live in the well group.
  std::unique_ptr<WellPicker> selectPanel;
  CurvePlotter* _plotter = nullptr;
  QTabWidget* tab_methods = nullptr;
  LearningPanel* dlPanel = nullptr;

private:
  void _link_database();
  void _setup_ui();
  void _create_left_panel();
  void _create_middle_panel();
  void _create_right_panel();
  void _setup_splitter_ratios();
  void _connect_signals();

  void _on_set_train_val_names();
  void _on_viz_changed();
  void _show_placeholder();
  // Draws a current-well prediction over the measured curves of the same names, when its well
  // is the well on screen; says so in the status bar otherwise.
  void _on_predict_data_viz(const DataReady& data_ready);
};

// Stores the database and project of the launch file that the first argument names, when it
// names one (it holds "GeoEastData\DATA\data"), loading the whole project. Reading and loading
// errors reach the caller.
void set_pybo_project_from_argv(const std::vector<std::filesystem::path>& arguments);

// The start-up: the command-line project, the Qt application with the whole command line, the
// window and the event loop. When the loop ends, a training still running is asked to stop
// after its current epoch, and every run's thread is waited for. Returns the loop's result, 0
// when the user cancels the project chooser, and 1 after printing a start-up error.
int run_main(int argc, char** argv);

}  // namespace quarlo
