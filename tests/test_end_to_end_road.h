#pragma once
// The whole road through the shown workbench, as a user walks it: move wells to the selected
// list, check the current well and its curves, train a curve model on those curves, predict
// the current well with the model the table then checks, and wait for the overlay.

#include <QString>

#include <string>
#include <vector>

namespace quarlo {
class MainWindow;
}

namespace quarlo::testing {

struct RoadChoices {
  std::vector<std::string> wells;   // highlighted and moved; the last one validates
  std::string current_well;
  std::vector<std::string> curves;   // checked in this order in the curve table
  std::vector<std::string> targets;  // checked in this order as the model's target curves
  std::string model_name;
  int epochs = 1;
  int run_timeout_ms = 600000;      // for each of the two runs; a guard against a hang, not a time limit
};

struct RoadSeen {
  QString status_after_training;
  bool model_checked_after_training = false;
  QString status_after_prediction;
  QString log;
};

// Throws std::runtime_error naming the step that could not be taken or did not end in time.
RoadSeen walk_road(MainWindow& window, const RoadChoices& choices);

}  // namespace quarlo::testing
