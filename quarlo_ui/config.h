#pragma once
// The main window's first size and the stretch of its splitters, chosen for a 1920 × 1080
// screen: the window leaves room for the taskbar, and width beyond what the well lists need
// goes mostly to the plot and the deep-learning tab.

#include <array>

namespace quarlo {

struct UIConfig {
  // Width and height in pixels.
  static constexpr std::array<int, 2> WINDOW_SIZE{1800, 980};
  // Stretch of the left column and of the plot-and-methods column.
  static constexpr std::array<int, 2> SPLIT_RATIO{1, 4};
  // Stretch of the well group and of a second left pane, which the window does not have.
  static constexpr std::array<int, 2> LEFT_SPLIT_RATIO{1, 1};
};

}  // namespace quarlo
