/*
 * Checks how the main window ties the well picker, the curve plotter and the learning panel
 * together, on a fake platform with two small wells. The cases work the real widgets, then read
 * back what each track holds. Runs use a worker that ends at once, and prediction results are made
 * by hand and sent through the panel's own signal, so no model is trained. The project has to be
 * set before the window is constructed, or the constructor asks for one.
 */
#include "quarlo_ui/main_window.h"

#include "quarlo_ui/config.h"
#include "quarlo_ui/errors.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/tools/dl/train_runner.h"
#include "quarlo_ui/widgets/learning_panel.h"
#include "quarlo_ui/widgets/widgets.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using quarlo::CurveDataPG;
using quarlo::MainWindow;
using quarlo::testing::array_of;
using quarlo::testing::FakePlatform;
using Names = std::vector<std::string>;

// Stands in the GR samples below and is expected back as the null value of the drawn curves.
constexpr double kNull = -9999.0;

// Ends at once, as a prediction run does, without running one.
class InstantWorker : public quarlo::LightningTrainWorker {
public:
  using LightningTrainWorker::LightningTrainWorker;

protected:
  // Sends no prediction result, so a run with this worker puts no overlay in the tracks.
  void run() override { emit finished(true, "[预测完成]"); }
};

// A current-well prediction result: one well, one row per curve, the second layer unused.
quarlo::DataReady prediction(const std::vector<std::pair<std::string, std::vector<std::vector<float>>>>& wells,
                             const Names& curves, const std::string& usage = "predict-current") {
  quarlo::DataReady data{usage, curves, {}};
  for (const auto& [well, rows] : wells) {
    quarlo::WellPrediction layers;
    layers.rows = rows.size();
    // Takes the width from the first row, so a well needs at least one row and all its rows must
    // be equally long.
    layers.cols = rows.front().size();
    for (const auto& row : rows) layers.values.insert(layers.values.end(), row.begin(), row.end());
    // The rows lie one after another as the first layer, and the resize appends a second layer of
    // zeros: 3 rows of 6 samples give 18 values, then 36.
    layers.values.resize(2 * layers.rows * layers.cols, 0.0f);
    data.data_dict.emplace_back(well, std::move(layers));
  }
  return data;
}

// SetUp only fills the platform; a case calls build() itself, so it can prepare a dialog driver
// first or construct the window without a stored project.
class MainWindowTest : public ::testing::Test {
public:
  void SetUp() override {
    quarlo::testing::use_fake_platform(platform);
    auto& project = platform->database("field").project("north");
    // Depth stored from the bottom up, a null sample in GR, and eight curves.
    auto& deep = project.well("DEEP-1");
    const auto depth = array_of({1005, 1004, 1003, 1002, 1001, 1000});
    for (const char* name : {"GR", "RHOB", "NPHI", "DT", "RT", "SP", "CALI", "PE"})
      deep.curve(name, array_of({1, 2, kNull, 4, 5, 6}), depth);
    // Holds GR alone, at uneven depths, so that a missing curve can be tested and stored depths
    // can be told from evenly spread ones.
    project.well("SHORT-2").curve("GR", array_of({10, 20, 30}), array_of({10, 10.5, 12}));
  }

  void build() {
    // With the project stored first, the constructor opens no chooser.
    quarlo::reset_pybo_project("field", "north");
    window = std::make_unique<MainWindow>();
  }

  quarlo::WellPicker& picker() { return *window->selectPanel; }
  quarlo::LearningPanel& panel() { return *window->dlPanel; }
  quarlo::CurvePlotter& plotter() { return *window->_plotter; }

  // Finds the row by the lower-case name shown in the table. After a failure it returns 0, a row
  // the callers can still use.
  int curve_row(const std::string& curve) {
    for (int row = 0; row < picker().QT_curves->rowCount(); ++row)
      if (picker().QT_curves->item(row, 0)->text().toStdString() == curve) return row;
    ADD_FAILURE() << "no row for " << curve;
    return 0;
  }
  // The well must be listed, under its lower-case name. Checking it makes it the current well.
  void set_well_checked(const std::string& well, bool checked) {
    picker().QLW_available->findItems(QString::fromStdString(well), Qt::MatchExactly).front()->setCheckState(
        checked ? Qt::Checked : Qt::Unchecked);
  }
  void set_curves_checked(const Names& curves, bool checked) {
    for (const auto& curve : curves)
      picker().QT_curves->item(curve_row(curve), 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
  // Column 1 holds the colour box, column 2 the line width box.
  void choose(const std::string& curve, int column, int index) {
    qobject_cast<QComboBox*>(picker().QT_curves->cellWidget(curve_row(curve), column))->setCurrentIndex(index);
  }

  // The names each curve track holds, track by track.
  std::vector<Names> tracks() {
    std::vector<Names> names;
    for (int k = 0; k < plotter().num_slots(); ++k) {
      names.emplace_back();
      for (const QString& name : plotter().get_slot_curves(k)) names.back().push_back(name.toStdString());
    }
    return names;
  }
  CurveDataPG record(int track, const std::string& curve) {
    return *plotter().get_slot_CurveDataPG(track, QString::fromStdString(curve));
  }
  // Marks a well for the next click on QPB_to_selected, which moves the marked wells; this is
  // separate from the check box that picks the current well.
  void mark(const std::string& well) {
    picker().QLW_available->findItems(QString::fromStdString(well), Qt::MatchExactly).front()->setData(
        Qt::UserRole, quarlo::WellPicker::mark);
  }
  // The wells of the run that `button` starts now.
  Names wells_of_run_started_by(QPushButton* button) {
    Names wells;
    // The factory sees the configuration the panel built for the run, and the wells are read from
    // there. If the button starts no run, the wait ends at once and the list stays empty.
    panel().set_worker_factory([&](const std::string& stage, const nlohmann::ordered_json& cfg_dict) {
      wells = cfg_dict.at("train_val_names").get<Names>();
      return new InstantWorker(stage, cfg_dict);
    });
    button->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel().run_active(); }));
    // The factory refers to the local list, so it must be taken away before this function returns.
    panel().set_worker_factory({});
    return wells;
  }
  // Takes the same signal that a finished prediction uses, without needing a run.
  void deliver(const quarlo::DataReady& data) { emit panel().predict_data_ready(data); }

  void expect_placeholder() {
    EXPECT_EQ(plotter().well_name(), "请在井选择中勾选井");
    EXPECT_EQ(plotter().depth_range(), quarlo::DepthRange(2000.0, 2500.0));
    EXPECT_EQ(tracks(), std::vector<Names>(6));
  }

  // Declared before the window, so it is destroyed after it.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, BuildsTheThreeAreasAtOnceWhenAProjectIsStored) {
  quarlo::testing::ModalDriver driver;
  build();
  EXPECT_EQ(driver.dialogs_seen(), 0);
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(window->windowTitle(), "测井曲线补全");
  EXPECT_EQ(window->size(), QSize(quarlo::UIConfig::WINDOW_SIZE[0], quarlo::UIConfig::WINDOW_SIZE[1]));
  // The qualified call is needed because the window's own statusBar member hides the QMainWindow
  // function.
  EXPECT_EQ(window->statusBar, window->QMainWindow::statusBar());

  ASSERT_EQ(window->centralWidget(), window->split_main);
  ASSERT_EQ(window->split_main->count(), 2);
  EXPECT_EQ(window->split_main->widget(0), window->split_left);
  EXPECT_EQ(window->split_main->widget(1), window->split_right);
  ASSERT_EQ(window->split_left->count(), 1);
  EXPECT_EQ(window->split_left->widget(0), window->well_group);
  EXPECT_EQ(window->well_group->title(), "数据选择");
  EXPECT_TRUE(window->well_group->isAncestorOf(picker().QLW_available));
  EXPECT_TRUE(window->well_group->isAncestorOf(picker().QT_curves));
  EXPECT_EQ(picker().statusBar, window->statusBar);
  EXPECT_EQ(panel().parent(), window.get());
  EXPECT_EQ(panel().statusBar, window->statusBar);
  EXPECT_TRUE(window->tab_methods->widget(0)->isAncestorOf(panel().QT_models));
  EXPECT_TRUE(window->tab_methods->widget(0)->isAncestorOf(panel().QPB_start_train));
  ASSERT_EQ(window->split_right->count(), 2);
  EXPECT_EQ(window->split_right->widget(0), window->plotter_panel);
  EXPECT_EQ(window->_plotter->parentWidget(), window->plotter_panel);
  EXPECT_EQ(window->split_right->widget(1), window->method_group);
  EXPECT_EQ(window->method_group->title(), "方法选择");
  ASSERT_EQ(window->tab_methods->count(), 1);
  EXPECT_EQ(window->tab_methods->tabText(0), "深度学习");

  // Qt keeps a splitter's stretch factors in its widgets' size policies.
  EXPECT_EQ(window->split_main->widget(0)->sizePolicy().horizontalStretch(), quarlo::UIConfig::SPLIT_RATIO[0]);
  EXPECT_EQ(window->split_main->widget(1)->sizePolicy().horizontalStretch(), quarlo::UIConfig::SPLIT_RATIO[1]);
  EXPECT_EQ(window->plotter_panel->sizePolicy().horizontalStretch(), 2);
  EXPECT_EQ(window->method_group->sizePolicy().horizontalStretch(), 1);
  EXPECT_EQ(window->well_group->sizePolicy().verticalStretch(), quarlo::UIConfig::LEFT_SPLIT_RATIO[0]);

  expect_placeholder();
  // Construction alone does not show the window; that is left to the caller.
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, CancellingTheChooserEndsTheApplicationBeforeAnyPanelIsBuilt) {
  quarlo::testing::ModalDriver driver;
  // Set up beforehand, because the constructor does not return while the chooser is open.
  driver.click_cancel();
  try {
    MainWindow cancelled;
    ADD_FAILURE() << "the window was built";
  } catch (const quarlo::ExitApplication& exit) {
    EXPECT_EQ(exit.status(), 0);
  }
  EXPECT_EQ(driver.dialogs_seen(), 1);
  // A panel built after the cancel would have asked again or warned.
  EXPECT_TRUE(driver.finished());
  EXPECT_TRUE(driver.message_boxes().empty());
}

TEST_F(MainWindowTest, DrawsTheFirstSixCheckedCurvesInCheckOrder) {
  build();
  // All eight curves, in an order unlike the table's, so the result can only come from the order
  // of checking. The last two, nphi and rt, find no track.
  const Names checked = {"pe", "gr", "dt", "sp", "rhob", "cali", "nphi", "rt"};
  for (std::size_t k = 0; k < checked.size(); ++k) {
    // Curve k gets colour k and width k, so a setting that lands on the wrong curve shows up
    // below.
    choose(checked[k], 1, static_cast<int>(k));
    choose(checked[k], 2, static_cast<int>(k));
  }
  set_well_checked("deep-1", true);
  set_curves_checked(checked, true);

  EXPECT_EQ(plotter().well_name(), "deep-1");
  // First and last sample as stored, not sorted.
  EXPECT_EQ(plotter().depth_range(), quarlo::DepthRange(1005.0, 1000.0));
  EXPECT_EQ(tracks(), std::vector<Names>({{"pe"}, {"gr"}, {"dt"}, {"sp"}, {"rhob"}, {"cali"}}));
  const auto colors = picker().get_current_curve_colors();
  for (int k = 0; k < 6; ++k) {
    const CurveDataPG drawn = record(k, checked[static_cast<std::size_t>(k)]);
    EXPECT_EQ(std::get<QString>(drawn.color()).toStdString(), colors[static_cast<std::size_t>(k)]);
    // The widths are kept as text, the entries of the box, hence the conversion.
    EXPECT_DOUBLE_EQ(drawn.line_width(), std::stod(quarlo::WellPicker::CURVE_LINE_WIDTH[static_cast<std::size_t>(k)]));
    EXPECT_EQ(drawn.null_value(), std::optional<double>(kNull));
    // The null sample reaches the plot unchanged and becomes a gap there.
    EXPECT_EQ(*drawn.value_data().get_if<float>(), std::vector<float>({1, 2, kNull, 4, 5, 6}));
    EXPECT_TRUE(std::isnan(drawn.processed_value()[2]));
    EXPECT_EQ(*drawn.depth_data().to_float64(), std::vector<double>({1005, 1004, 1003, 1002, 1001, 1000}));
  }
}

TEST_F(MainWindowTest, ShowsThePlaceholderWithoutACurrentWellOrACheckedCurve) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr", "dt"}, true);
  // The well is still checked here; losing the last curve is enough to bring the placeholder back.
  set_curves_checked({"gr", "dt"}, false);
  expect_placeholder();
  set_curves_checked({"gr"}, true);
  ASSERT_EQ(plotter().well_name(), "deep-1");
  // Now the other way round: gr stays checked but no well is current.
  set_well_checked("deep-1", false);
  expect_placeholder();
}

TEST_F(MainWindowTest, AColourOrWidthChoiceRedrawsWithTheNewSetting) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr", "dt"}, true);
  choose("dt", 1, 3);
  // dt was checked second and so sits in track 1.
  EXPECT_EQ(std::get<QString>(record(1, "dt").color()), "#d62728");
  choose("dt", 2, 4);
  EXPECT_DOUBLE_EQ(record(1, "dt").line_width(), 3.0);
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr"}, {"dt"}, {}, {}, {}, {}}));
}

TEST_F(MainWindowTest, ACurveThatCannotBeReadLeavesAnEmptyCurveInItsTrack) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr", "dt"}, true);
  // short-2 holds GR only: the DT track gets an empty curve, GR is drawn on short-2's depths.
  set_well_checked("short-2", true);
  EXPECT_EQ(plotter().well_name(), "short-2");
  EXPECT_EQ(plotter().depth_range(), quarlo::DepthRange(10.0, 12.0));
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr"}, {"dt"}, {}, {}, {}, {}}));
  EXPECT_EQ(record(0, "gr").value_data().size(), 3u);
  EXPECT_EQ(record(1, "dt").value_data().size(), 0u);
  EXPECT_EQ(record(1, "dt").depth_data().size(), 0u);

  // No checked curve can be read: the canvas is not set up again and the empty curves join
  // what the tracks held.
  set_curves_checked({"gr"}, false);
  // Unchecking gr left only dt, whose empty curve went to track 0 beside the old gr. Now dt goes
  // to track 0 again, replacing itself, and rhob to track 1 beside the old dt.
  set_curves_checked({"rhob"}, true);
  EXPECT_EQ(plotter().well_name(), "short-2");
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr", "dt"}, {"dt", "rhob"}, {}, {}, {}, {}}));
  EXPECT_EQ(record(0, "dt").value_data().size(), 0u);
}

TEST_F(MainWindowTest, EveryMoveHandsTheSelectedListToThePanelInListOrder) {
  build();
  // Gives the training a target curve, so that only the wells decide whether it starts.
  panel().QLW_target_curves->item(0)->setCheckState(Qt::Checked);
  mark("deep-1");
  mark("short-2");
  picker().QPB_to_selected->click();
  ASSERT_EQ(picker().get_selected_wells().size(), 2u);
  EXPECT_EQ(wells_of_run_started_by(panel().QPB_start_train), picker().get_selected_wells());

  // Emptied, the panel refuses a training for want of wells.
  picker().QPB_all_to_available->click();
  quarlo::testing::ModalDriver driver;
  // Told in advance, because the click below does not return until the message box is closed.
  driver.close_message_box();
  panel().QPB_start_train->click();
  ASSERT_EQ(driver.message_boxes().size(), 1u);
  EXPECT_EQ(driver.message_boxes()[0].title, "缺少用于训练/验证的井");
}

TEST_F(MainWindowTest, TheRedrawTellsThePanelTheCurrentWellOnceACurveIsChecked) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr"}, true);
  // For a prediction of the current well, the run's list holds the well the panel was last told
  // about.
  EXPECT_EQ(wells_of_run_started_by(panel().QPB_apply_current), Names({"deep-1"}));
  // Neither another current well without a curve nor the placeholder tells the panel anything.
  set_curves_checked({"gr"}, false);
  set_well_checked("short-2", true);
  EXPECT_EQ(wells_of_run_started_by(panel().QPB_apply_current), Names({"deep-1"}));
  // This redraw has both a well and a curve, so the panel now learns of short-2.
  set_curves_checked({"gr"}, true);
  EXPECT_EQ(wells_of_run_started_by(panel().QPB_apply_current), Names({"short-2"}));
}

TEST_F(MainWindowTest, OverlaysAPredictionOfTheWellOnScreenInTheTracksOfItsCurves) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr", "rhob", "dt"}, true);
  // Rows are in the order of the curve names, not of the tracks: the row from 11 belongs to dt in
  // track 2, the row from 21 to gr in track 0. pe is not drawn, so its row is left out.
  const auto result = prediction({{"deep-1", {{11, 12, 13, 14, 15, 16}, {21, 22, 23, 24, 25, 26}, {0, 0, 0, 0, 0, 0}}}},
                                 {"dt", "gr", "pe"});
  deliver(result);
  // Delivered twice to show that an overlay replaces the one of the same name instead of adding
  // another.
  deliver(result);
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr", "gr_pred"}, {"rhob"}, {"dt", "dt_pred"}, {}, {}, {}}));
  const CurveDataPG gr_pred = record(0, "gr_pred");
  EXPECT_EQ(std::get<quarlo::RgbColor>(gr_pred.color()), quarlo::RgbColor({214, 39, 40}));
  EXPECT_DOUBLE_EQ(gr_pred.line_width(), 2.0);
  EXPECT_EQ(gr_pred.null_value(), std::optional<double>(kNull));
  EXPECT_EQ(*gr_pred.value_data().get_if<float>(), std::vector<float>({21, 22, 23, 24, 25, 26}));
  // The overlay takes over the depths of the measured curve it lies on, here from the bottom up.
  EXPECT_EQ(*gr_pred.depth_data().to_float64(), *record(0, "gr").depth_data().to_float64());
  EXPECT_EQ(*record(2, "dt_pred").value_data().get_if<float>(), std::vector<float>({11, 12, 13, 14, 15, 16}));

  // A further curve redraws all tracks from the measured data, and the overlays go with the old
  // drawing.
  set_curves_checked({"nphi"}, true);
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr"}, {"rhob"}, {"dt"}, {"nphi"}, {}, {}}));
}

TEST_F(MainWindowTest, DrawsNothingForAResultThatIsNotAPredictionOfTheWellOnScreen) {
  build();
  set_well_checked("deep-1", true);
  set_curves_checked({"gr"}, true);
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  // In turn: two wells at once, another usage, no well at all, and one well that is not on screen.
  const std::vector<quarlo::DataReady> results = {
      prediction({{"deep-1", {six}}, {"short-2", {{1, 2, 3}}}}, {"gr"}),
      prediction({{"deep-1", {six}}}, {"gr"}, "predict-all"),
      quarlo::DataReady{"predict-current", {"gr"}, {}},
      // A run started for another well, of as many samples: drawn here it would show curves
      // of short-2 as if they were deep-1's.
      prediction({{"short-2", {six}}}, {"gr"}),
  };
  for (const auto& result : results) deliver(result);
  EXPECT_EQ(tracks(), std::vector<Names>({{"gr"}, {}, {}, {}, {}, {}}));
  // The last result delivered is the one for short-2, so its message is what the status bar shows.
  EXPECT_EQ(window->statusBar->currentMessage(), "预测结果属于井 short-2，不是当前显示的井，未叠加显示");
}

TEST_F(MainWindowTest, AnOverlayOntoAnEmptyCurveSpreadsOverTheShownDepthRange) {
  build();
  // short-2 has no DT, so that track holds an empty curve without depths for the overlay to take
  // over.
  set_well_checked("short-2", true);
  set_curves_checked({"gr", "dt"}, true);
  deliver(prediction({{"short-2", {{7, 8, 9}, {4, 5, 6}}}}, {"dt", "gr"}));
  // Three samples over the shown range from 10 to 12 lie 1 apart. The gr overlay keeps the stored
  // 10.5 in the middle, as its measured curve has depths.
  EXPECT_EQ(*record(1, "dt_pred").depth_data().to_float64(), std::vector<double>({10, 11, 12}));
  EXPECT_EQ(*record(0, "gr_pred").depth_data().to_float64(), std::vector<double>({10, 10.5, 12}));
}

}  // namespace
