// Makes the README's picture of the workbench: starts it from the launch file given as the
// first argument, walks the whole road on the demo project (four wells, six curves drawn, a
// curve model trained on two of them for a few epochs, the current well predicted) and saves
// a grab of the window, the prediction drawn in red, to the file given as the second argument.

#include "quarlo_ui/main_window.h"
#include "tests/test_end_to_end_road.h"
#include "tests/test_main_window_session.h"

#include <QPixmap>
#include <QTest>

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: workbench_screenshot LAUNCH_FILE PNG_FILE" << std::endl;
    return 2;
  }
  const QString picture = QString::fromLocal8Bit(argv[2]);
  int road_status = 0;
  quarlo::testing::new_launch_session().on_first_turn = [&] {
    quarlo::MainWindow* window = quarlo::testing::the_main_window();
    try {
      if (!window) throw std::runtime_error("no workbench window");
      quarlo::testing::RoadChoices choices;
      choices.wells = {"nb-01", "nb-02", "nb-04", "nb-03"};
      choices.current_well = "nb-02";
      choices.curves = {"gr", "rhob", "nphi", "dt", "rt", "sp"};
      choices.targets = {"gr", "dt"};
      choices.model_name = "demo_gr_dt";
      choices.epochs = 6;
      choices.run_timeout_ms = 1800000;
      const quarlo::testing::RoadSeen seen = quarlo::testing::walk_road(*window, choices);
      std::cout << seen.log.toStdString() << std::endl;
      QTest::qWait(500);
      if (!window->grab().save(picture)) throw std::runtime_error("cannot write " + picture.toStdString());
    } catch (const std::exception& error) {
      std::cerr << "workbench_screenshot: " << error.what() << std::endl;
      road_status = 1;
    }
    if (window) window->close();
  };
  const int status = quarlo::testing::launch({argv[0], argv[1]});
  return status != 0 ? status : road_status;
}
