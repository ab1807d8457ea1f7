#pragma once
// The process's one platform connection and its one data service. The rest of the
// workbench reaches both only through the functions here.

#include "quarlo_ui/services/well_service.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

class QWidget;

namespace quarlo {

// Loads the data service and the project chooser (and with it the platform) once.
void ensure_db_loaded();

// What the module keeps for the life of the process.
struct DbState {
  std::shared_ptr<pybo::PyBOProject> GLOBAL_PYBO_PROJECT;
  std::optional<std::string> GLOBAL_DB_NAME;
  std::optional<std::string> GLOBAL_PROJECT_NAME;
  std::shared_ptr<WellService> GLOBAL_DATASERVICE;
  // The data service's text-folder mode; a developer sets it before the first service call.
  bool GLOBAL_DATASERVICE_IS_MY = false;
};

// The process-wide state, for the developer switch and for tests.
DbState& db_state();

// The result of ensure_pybo_project: false only when the user cancelled the chooser.
struct EnsuredProject {
  std::shared_ptr<pybo::PyBOProject> project;  // null in the text-folder mode
  bool text_folder_mode = false;
  explicit operator bool() const { return project != nullptr || text_folder_mode; }
};

// The stored project; else asks for one with the chooser (parented to `parent`) and stores
// the choice, two empty names on cancel. In the text-folder mode stores nothing.
EnsuredProject ensure_pybo_project(QWidget* parent = nullptr);

// Stores both names; when neither is absent, builds the data service for them (loading the
// whole project) and makes it and its project the process-wide ones. A failed build leaves
// the names stored and the service and project as they were.
void reset_pybo_project(std::optional<std::string> db_name = std::nullopt,
                        std::optional<std::string> project_name = std::nullopt);

// (database name, project name) exactly as stored.
std::pair<std::optional<std::string>, std::optional<std::string>> get_pybo_connection_selection();

// The process-wide data service, built from the stored names on the first call; never null.
// A failed build stores nothing and the next call tries again.
std::shared_ptr<WellService> get_data_service();

}  // namespace quarlo
