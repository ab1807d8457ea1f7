#pragma once
// The process's platform set-up and the database-and-project chooser.
//
// ensure_project_picker_loaded() prepares the process for the platform once: library
// warnings off, the platform's folders registered, libPyBO39 loaded from the program's own
// folder, and the cache folder CATCH_PATH created. Everything that reaches the platform or
// the cache folder goes through it first.

#include "pybo/pybo.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace quarlo {

// Runs the platform set-up once. A missing NGP, GEOEAST or NGP_DBDATA_PATH throws a KeyError
// whose text is the variable's name; a platform folder that does not exist, a library that
// cannot be loaded or a cache folder that cannot be made throws the system's error. A failed
// set-up runs again on the next call.
void ensure_project_picker_loaded();

// The loaded platform module (runs the set-up first).
pybo::PyBOModule& pybo();

// NGP_DBDATA_PATH followed by "/catch_zq", joined as plain text (runs the set-up first).
const std::string& CATCH_PATH();

// The library file the set-up loads: libPyBO39 in the program's own folder.
std::filesystem::path pybo_library_path();

// Loads a platform module library and returns the module it exports. Throws EnvironmentError
// naming the file when it is missing, is no loadable library, or exports no module.
pybo::PyBOModule& load_pybo_library(const std::filesystem::path& library_file);

// For tests: the set-up takes this module in place of loading libPyBO39; installed after
// the set-up, it replaces the module that was loaded.
void install_pybo_module(std::shared_ptr<pybo::PyBOModule> module);

// The folders the set-up has made known, in the order registered: the module search path
// entries, and the folders in which the system looks for the platform's DLLs.
std::vector<std::string> module_search_path();
std::vector<std::string> dll_search_folders();

// What show_CPyBOProjectDialog returns: the project the dialog opened with the database and
// project names, or a null project and two empty names when the user did not confirm.
struct ProjectSelection {
  std::shared_ptr<pybo::PyBOProject> project;
  std::string db_name;
  std::string project_name;
};

// The modal dialog in which the user picks a database (data provider) and one of its projects.
// Building it performs the whole initial load from the platform.
class CPyBOProjectDialog : public QDialog {
  Q_OBJECT

public:
  explicit CPyBOProjectDialog(QWidget* parent = nullptr);

  // (selected_database, selected_project) as copied by the last press of OK.
  std::pair<std::string, std::string> get_selection() const;
  // The project of the last successful confirmation, or null.
  std::shared_ptr<pybo::PyBOProject> get_pybo_project() const;

  // Shows a status text in the colour of its kind ("info", "loading", "success", "error",
  // "warning"; any other kind shows as "info").
  void _update_status(const QString& message, const QString& status_type = QStringLiteral("info"));

  QComboBox* combo_database = nullptr;
  QComboBox* combo_project = nullptr;
  QLabel* lbl_status = nullptr;
  QPushButton* btn_cancel = nullptr;
  QPushButton* btn_ok = nullptr;

private:
  void _setup_ui();
  void _connect_signals();
  void _load_initial_data();
  void _on_database_changed(const QString& db_name);
  void _on_project_changed(const QString& project_name);
  void _update_ok_button();
  void _preload_connection_test();
  void _on_accept();

  std::string selected_database;
  std::string selected_project;
  std::shared_ptr<pybo::PyBOProject> selected_pybo_project;
};

// Shows the dialog modally (creating a Qt application for the call when there is none) and
// returns the confirmed selection, or a null project and two empty names.
ProjectSelection show_CPyBOProjectDialog(QWidget* parent = nullptr);

}  // namespace quarlo
