/*
 * Keeps one platform project and one data service for the process in a single static DbState.
 * ensure_pybo_project fills the project from the chooser, reset_pybo_project replaces service and
 * project together, and get_data_service builds the service on first use from the names stored by
 * then. These functions run the set-up before they touch the state, which has no lock of its own.
 */
#include "quarlo_ui/services/db.h"

#include "quarlo_ui/project_picker.h"

#include <mutex>

namespace quarlo {

void ensure_db_loaded() {
  static std::once_flag loaded;
  // call_once counts only a run that returns; if the set-up throws, the next call runs it again.
  std::call_once(loaded, [] {
    ensure_well_service_loaded();
    ensure_project_picker_loaded();
  });
}

DbState& db_state() {
  static DbState state;
  return state;
}

EnsuredProject ensure_pybo_project(QWidget* parent) {
  ensure_db_loaded();
  DbState& state = db_state();
  if (state.GLOBAL_PYBO_PROJECT) return {state.GLOBAL_PYBO_PROJECT};
  if (!state.GLOBAL_DATASERVICE_IS_MY) {
    ProjectSelection selection = show_CPyBOProjectDialog(parent);
    state.GLOBAL_PYBO_PROJECT = std::move(selection.project);
    state.GLOBAL_DB_NAME = std::move(selection.db_name);
    state.GLOBAL_PROJECT_NAME = std::move(selection.project_name);
    if (state.GLOBAL_PYBO_PROJECT) return {state.GLOBAL_PYBO_PROJECT};
  }
  return {nullptr, state.GLOBAL_DATASERVICE_IS_MY};
}

void reset_pybo_project(std::optional<std::string> db_name, std::optional<std::string> project_name) {
  ensure_db_loaded();
  DbState& state = db_state();
  state.GLOBAL_DB_NAME = std::move(db_name);
  state.GLOBAL_PROJECT_NAME = std::move(project_name);
  if (!state.GLOBAL_DB_NAME || !state.GLOBAL_PROJECT_NAME) return;
  // Built into a local first: the constructor can throw, and only a finished service may replace
  // the shared one.
  auto service = std::make_shared<WellService>(state.GLOBAL_DB_NAME, state.GLOBAL_PROJECT_NAME);
  state.GLOBAL_PYBO_PROJECT = service->_bo_project();
  state.GLOBAL_DATASERVICE = std::move(service);
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_pybo_connection_selection() {
  ensure_db_loaded();
  return {db_state().GLOBAL_DB_NAME, db_state().GLOBAL_PROJECT_NAME};
}

std::shared_ptr<WellService> get_data_service() {
  ensure_db_loaded();
  DbState& state = db_state();
  if (!state.GLOBAL_DATASERVICE) {
    state.GLOBAL_DATASERVICE =
        state.GLOBAL_DATASERVICE_IS_MY
            ? std::make_shared<WellService>(std::nullopt, std::nullopt, true)
            : std::make_shared<WellService>(state.GLOBAL_DB_NAME, state.GLOBAL_PROJECT_NAME);
  }
  return state.GLOBAL_DATASERVICE;
}

}  // namespace quarlo
