#pragma once
// Runs the start-up as the entry program does, run_main with a command line, in a test process
// that has no Qt application of its own, and lets the test watch and act inside the application
// that run_main creates.

#include <functional>
#include <string>
#include <vector>

namespace quarlo {
class MainWindow;
}

namespace quarlo::testing {

// What a test saw of the application of the last launch.
struct LaunchSession {
  bool application_created = false;
  int windows_shown = 0;
  int choosers_shown = 0;
  // Runs on the application's first turn of an event loop: the chooser's, or else the main one.
  std::function<void()> on_first_turn = [] {};
};

// Starts a fresh session and returns it; `launch` fills it.
LaunchSession& new_launch_session();

// run_main with these arguments, the program first.
int launch(std::vector<std::string> arguments);

// The workbench's window among the application's top-level widgets, or null.
MainWindow* the_main_window();

}  // namespace quarlo::testing
