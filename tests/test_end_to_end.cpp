// The whole road in one process: the workbench started from a launch file on a small in-memory
// project, wells selected, curves drawn, a curve model trained for one epoch and the current
// well predicted, its prediction drawn over the measured curves, and the window closed.

#include "quarlo_ui/main_window.h"

#include "quarlo_ui/widgets/curve_plotter.h"
#include "tests/services/fake_platform.h"
#include "tests/support/test_support.h"
#include "tests/test_end_to_end_road.h"
#include "tests/test_main_window_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Names = std::vector<std::string>;

// Shared by depths and values, which must pair up sample by sample.
constexpr int kSamples = 400;

// A smooth log with a gap of the platform's null in the middle.
std::vector<double> curve(double phase, double scale) {
  std::vector<double> samples(kSamples);
  // The bracket stays between 0.7 and 3.3, so the values are positive: a scale of 40 gives 28 to
  // 132, far from the null.
  for (int i = 0; i < kSamples; ++i) samples[i] = scale * (2.0 + std::sin(phase + i * 0.05) + 0.3 * std::sin(i * 0.31));
  for (int i = 180; i < 200; ++i) samples[i] = -9999.0;
  return samples;
}

TEST(EndToEnd, FromALaunchFileThroughOneEpochOfTrainingToTheOverlayOfTheCurrentWell) {
  auto platform = std::make_shared<quarlo::testing::FakePlatform>();
  // Set before launch() below, so that the workbench finds this project.
  quarlo::testing::use_fake_platform(platform);
  auto& project = platform->database("field").project("north");
  std::vector<double> depth(kSamples);
  // Runs from 1500.0 to 1699.5.
  for (int i = 0; i < kSamples; ++i) depth[i] = 1500.0 + 0.5 * i;
  for (const auto& [well, phase] : std::vector<std::pair<std::string, double>>{{"W-1", 0.0}, {"W-2", 1.0}, {"W-3", 2.0}}) {
    auto& w = project.well(well);
    for (const auto& [name, scale] : std::vector<std::pair<std::string, double>>{{"GR", 40}, {"DT", 30}, {"RT", 5}})
      w.curve(name, quarlo::testing::array_of(curve(phase + scale, scale)), quarlo::testing::array_of(depth));
  }
  quarlo::testing::TempDir dir;
  // The path carries the exact backslashed text that names_launch_file looks for. Where a
  // backslash is no separator, it is simply part of one folder name, which write_file creates.
  const auto launch_file = dir / "GeoEastData\\DATA\\data" / "launch.dat";
  quarlo::testing::write_file(launch_file, "field\0\0north\0\0"s);

  quarlo::testing::RoadChoices choices;
  // Lower case although the project stores upper case: the lists show lower-case names and the
  // road matches them exactly.
  choices.wells = {"w-1", "w-2", "w-3"};
  choices.current_well = "w-2";
  choices.curves = {"rt", "gr", "dt"};
  choices.targets = {"gr", "dt"};
  choices.model_name = "road_model";
  choices.epochs = 1;

  quarlo::testing::RoadSeen seen;
  std::vector<Names> tracks;
  std::vector<quarlo::CurveDataPG> overlays;
  // Runs while launch() is still active and fills the locals above by reference; they are checked
  // after it returns. The ASSERT inside leaves only this lambda, not the test.
  quarlo::testing::new_launch_session().on_first_turn = [&] {
    quarlo::MainWindow* window = quarlo::testing::the_main_window();
    ASSERT_NE(window, nullptr);
    // A failed step is recorded here, so the tracks are still read and the window is still closed.
    try {
      seen = quarlo::testing::walk_road(*window, choices);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    quarlo::CurvePlotter& plotter = *window->_plotter;
    // Names and overlay records are copied out before the window closes.
    for (int k = 0; k < plotter.num_slots(); ++k) {
      tracks.emplace_back();
      for (const QString& name : plotter.get_slot_curves(k)) {
        tracks.back().push_back(name.toStdString());
        if (name.endsWith("_pred")) overlays.push_back(*plotter.get_slot_CurveDataPG(k, name));
      }
    }
    window->close();
  };
  EXPECT_EQ(quarlo::testing::launch({"launcher", launch_file.string()}), 0);

  EXPECT_EQ(seen.status_after_training, "[训练完成]") << seen.log.toStdString();
  EXPECT_TRUE(seen.model_checked_after_training);
  EXPECT_EQ(seen.status_after_prediction, "[预测完成]") << seen.log.toStdString();
  // Tracks follow the order in which the curves were checked. rt was drawn but was no training
  // target, so it has no prediction beside it.
  EXPECT_EQ(tracks, std::vector<Names>({{"rt"}, {"gr", "gr_pred"}, {"dt", "dt_pred"}, {}, {}, {}}));
  ASSERT_EQ(overlays.size(), 2u);
  for (const auto& overlay : overlays) {
    EXPECT_EQ(std::get<quarlo::RgbColor>(overlay.color()), quarlo::RgbColor({214, 39, 40}));
    EXPECT_DOUBLE_EQ(overlay.line_width(), 2.0);
    EXPECT_EQ(overlay.value_data().size(), static_cast<std::size_t>(kSamples));
    // Predicted where the measured curve has its gap too.
    EXPECT_TRUE(std::isfinite(overlay.processed_value()[190])) << overlay.name().toStdString();
  }
}

}  // namespace
