// Starts the workbench. Until the main window exists it opens the database-and-project
// chooser, loads the chosen project through the data service and prints what it holds.

#include "quarlo_ui/services/services.h"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  try {
    if (!quarlo::ensure_pybo_project()) {
      std::cout << "未选择数据库和项目" << std::endl;
      return 0;
    }
    const auto service = quarlo::get_data_service();
    const auto [db_name, project_name] = quarlo::get_pybo_connection_selection();
    std::cout << "数据库: " << db_name.value_or("") << "  项目: " << project_name.value_or("") << "\n"
              << "井: " << service->list_wells().size() << "  曲线: " << service->list_curves().size() << "\n";
    for (const auto& [well, curves] : service->boWells_curve_obj()) {
      std::cout << "  " << well << ": " << curves.size() - 1 << " 条曲线, " << curves.at("md")->size() << " 个深度点\n";
    }
    std::cout.flush();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "launcher: " << error.what() << std::endl;
    return 1;
  }
}
