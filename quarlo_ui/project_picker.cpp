/*
 * Prepares the platform once per process and lets the user pick a database and one of its
 * projects. The set-up checks the environment, registers folders, obtains the platform module and
 * makes the cache folder; the accessors and the dialog trigger it on first use. In the dialog,
 * choosing a database fills the project list, choosing a project tests the connection, and
 * accepting connects again and keeps the project object. Failures in these steps become status
 * text instead of leaving the handlers.
 */
#include "quarlo_ui/project_picker.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/slot_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// State shared by the whole process. The folder lists have their own mutex because they can be
// read and extended apart from the one-time set-up.
struct PlatformState {
  std::once_flag loaded;
  std::shared_ptr<pybo::PyBOModule> module;
  // A module handed in by install_pybo_module; when present, the set-up uses it instead of loading
  // the library.
  std::shared_ptr<pybo::PyBOModule> installed;
  std::string catch_path;
  std::vector<std::string> search_path;
  std::vector<std::string> dll_folders;
  std::mutex folders_mutex;
};

PlatformState& platform_state() {
  // Built on first use, so code that runs during static initialisation can reach it too.
  static PlatformState state;
  return state;
}

std::string required_environment(const char* name) {
  // Only an unset variable throws; one set to empty text passes and gives an empty string.
  if (!qEnvironmentVariableIsSet(name)) throw KeyError(name);
  return qEnvironmentVariable(name).toStdString();
}

fs::path path_from_text(const std::string& text) { return fs::u8path(text); }

fs::path program_folder() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    // A result that fills the whole buffer means the path was cut off. The buffer then doubles,
    // from 260 to 520 characters and so on, until the path fits with room to spare.
    if (length < buffer.size()) return fs::path(buffer.substr(0, length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// The system's registration of an extra folder for the platform's DLLs. Elsewhere than on
// Windows it only records the folder, refusing one that does not exist as Windows does.
void add_dll_directory(const std::string& folder) {
#ifdef _WIN32
  const std::wstring wide = path_from_text(folder).wstring();
  if (AddDllDirectory(wide.c_str()) == nullptr)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "AddDllDirectory " + folder);
#else
  if (!fs::is_directory(path_from_text(folder)))
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "cannot add DLL folder " + folder);
#endif
  // Reached only when the folder was accepted, so the list holds no refused folder.
  auto& state = platform_state();
  std::lock_guard lock(state.folders_mutex);
  state.dll_folders.push_back(folder);
}

void append_module_search_path(const std::string& folder) {
  auto& state = platform_state();
  std::lock_guard lock(state.folders_mutex);
  state.search_path.push_back(folder);
}

void silence_library_warnings() {
  // QT_LOGGING_RULES still overrides this filter, for a developer who needs the warnings.
  QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false"));
  // Read by the modules hosting LibTorch, which install a silent warning handler, and
  // inherited by every process started later.
  qputenv("PYTHONWARNINGS", "ignore");
  qputenv("TORCHVISION_DISABLE_WARNINGS", "1");
  qputenv("TORCH_DISABLE_WARNINGS", "1");
}

// Runs inside call_once, so it must use platform_state() directly: calling pybo() or CATCH_PATH()
// from here would enter the same call_once again and hang. If a step throws, the next caller
// repeats the set-up from the top.
void run_platform_setup() {
  auto& state = platform_state();
  // Comes first so that the settings are in place when the platform module is loaded.
  silence_library_warnings();

  const std::string ngp = required_environment("NGP");
  // With NGP set to "/opt/ngp" this records "/opt/ngp/libso/iecopy". The folders come before the
  // module load, since registering them afterwards could not help it.
  append_module_search_path(ngp + "/libso/iecopy");
  add_dll_directory(ngp + "/libso/ndp");
  add_dll_directory(ngp + "/libso/common");
  add_dll_directory(required_environment("GEOEAST") + "/bin");

  // A module kept from an earlier attempt that failed further down is not loaded again. The loaded
  // module belongs to its library, so the shared pointer gets a deleter that does nothing.
  if (!state.module) {
    state.module = state.installed ? state.installed
                                   : std::shared_ptr<pybo::PyBOModule>(&load_pybo_library(pybo_library_path()),
                                                                       [](pybo::PyBOModule*) {});
  }

  const std::string catch_path = required_environment("NGP_DBDATA_PATH") + "/catch_zq";
  const fs::path folder = path_from_text(catch_path);
  // Looks at the entry itself without following it, so a link already standing there counts as
  // present and is left alone.
  if (fs::symlink_status(folder).type() == fs::file_type::not_found) fs::create_directories(folder);
  state.catch_path = catch_path;
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const QString& status_colour(const QString& status_type) {
  static const std::map<QString, QString> colors = {
      {QStringLiteral("info"), QStringLiteral("#666666")},
      {QStringLiteral("loading"), QStringLiteral("#0066cc")},
      {QStringLiteral("success"), QStringLiteral("#28a745")},
      {QStringLiteral("error"), QStringLiteral("#dc3545")},
      {QStringLiteral("warning"), QStringLiteral("#fd7e14")},
  };
  const auto found = colors.find(status_type);
  // An unknown type gets the colour of "info".
  return found != colors.end() ? found->second : colors.at(QStringLiteral("info"));
}

// Runs `body`; on any failure runs `on_failure` with the failure's text, outside the catch so
// that a message box it opens does not run inside exception handling.
template <class Body, class OnFailure>
void guarded(Body body, OnFailure on_failure) {
  // Holds a copy of the text, because the exception that owns the original is gone once the catch
  // block ends.
  QString failure;
  try {
    body();
    return;
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  on_failure(failure);
}

std::shared_ptr<pybo::PyBOSystemRoot> system_root(const QString& db_name) {
  return pybo().systemRootInstance(db_name.toStdString());
}

// A Qt application held only for one call, for callers that have none.
class CallApplication {
public:
  CallApplication() {
    // An application that already exists is used as it is; app_ then stays empty and nothing is
    // torn down afterwards.
    if (QApplication::instance()) return;
    program_ = (program_folder() / "quarlo").string();
    argv_[0] = program_.data();
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

private:
  // QApplication keeps using argc and argv for as long as it lives. These members are declared
  // before app_ and are therefore destroyed after it; moving app_ up would break that.
  std::string program_;
  int argc_ = 1;
  // The second entry is the null pointer that ends an argument list.
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace

void ensure_project_picker_loaded() { std::call_once(platform_state().loaded, run_platform_setup); }

// Gives a reference without a share in ownership. install_pybo_module can replace the module, so
// fetch it anew for each use rather than storing the reference.
pybo::PyBOModule& pybo() {
  ensure_project_picker_loaded();
  return *platform_state().module;
}

const std::string& CATCH_PATH() {
  ensure_project_picker_loaded();
  return platform_state().catch_path;
}

fs::path pybo_library_path() {
#ifdef _WIN32
  return program_folder() / "PyBO39.dll";
#else
  return program_folder() / "libPyBO39.so";
#endif
}

pybo::PyBOModule& load_pybo_library(const fs::path& library_file) {
  const std::string where = library_file.u8string();
  if (!fs::is_regular_file(library_file))
    throw EnvironmentError("cannot load the platform module: " + where + " does not exist");
  // The library stays loaded for the life of the process: the module lives in it.
  QLibrary library(QString::fromStdString(where));
  if (!library.load())
    throw EnvironmentError("cannot load the platform module " + where + ": " + library.errorString().toStdString());
  using Entry = pybo::PyBOModule* (*)();
  // The cast is not checked at run time: the exported function must take no arguments and return a
  // module pointer.
  const auto entry = reinterpret_cast<Entry>(library.resolve(kPyBOModuleEntry));
  if (!entry) throw EnvironmentError("the platform module " + where + " exports no " + kPyBOModuleEntry + "()");
  pybo::PyBOModule* module = entry();
  if (!module) throw EnvironmentError("the platform module " + where + " gave no module from " + kPyBOModuleEntry + "()");
  return *module;
}

// Before the set-up this only stores the module for it to find; afterwards it replaces the one in
// use at once.
void install_pybo_module(std::shared_ptr<pybo::PyBOModule> module) {
  auto& state = platform_state();
  state.installed = module;
  if (state.module) state.module = std::move(module);
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// folders.
std::vector<std::string> module_search_path() {
  auto& state = platform_state();
  std::lock_guard lock(state.folders_mutex);
  return state.search_path;
}

std::vector<std::string> dll_search_folders() {
  auto& state = platform_state();
  std::lock_guard lock(state.folders_mutex);
  return state.dll_folders;
}

CPyBOProjectDialog::CPyBOProjectDialog(QWidget* parent) : QDialog(parent) {
  // A failed set-up throws out of the constructor, whereas failures while loading the lists show
  // up in the status line.
  ensure_project_picker_loaded();
  setWindowTitle(QStringLiteral("数据库和项目选择"));
  resize(280, 120);
  setModal(true);
  _setup_ui();
  // Connected before the lists are loaded, because the project list is filled only through the
  // database box's change signal.
  _connect_signals();
  _load_initial_data();
}

// Empty until the user confirms. Use it only after exec() returned Accepted, since a failed
// attempt also leaves names here.
std::pair<std::string, std::string> CPyBOProjectDialog::get_selection() const {
  return {selected_database, selected_project};
}

std::shared_ptr<pybo::PyBOProject> CPyBOProjectDialog::get_pybo_project() const { return selected_pybo_project; }

void CPyBOProjectDialog::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);
  layout->setContentsMargins(10, 10, 10, 8);

  auto* group = new QGroupBox(QStringLiteral("连接设置"), this);
  auto* form = new QFormLayout(group);
  form->setSpacing(8);
  form->setContentsMargins(8, 8, 8, 8);
  combo_database = new QComboBox(group);
  combo_database->setMinimumWidth(150);
  form->addRow(QStringLiteral("数据库:"), combo_database);
  combo_project = new QComboBox(group);
  combo_project->setMinimumWidth(150);
  form->addRow(QStringLiteral("项目:"), combo_project);
  layout->addWidget(group);

  auto* row = new QHBoxLayout();
  lbl_status = new QLabel(QStringLiteral("正在加载数据库列表..."), this);
  lbl_status->setStyleSheet(QStringLiteral("color: #0066cc;"));
  row->addWidget(lbl_status);
  row->addStretch(1);
  btn_cancel = new QPushButton(QStringLiteral("取消"), this);
  row->addWidget(btn_cancel);
  btn_ok = new QPushButton(QStringLiteral("确定"), this);
  btn_ok->setDefault(true);
  // Stays disabled until both boxes hold a text.
  btn_ok->setEnabled(false);
  row->addWidget(btn_ok);
  layout->addLayout(row);
}

void CPyBOProjectDialog::_connect_signals() {
  connect(combo_database, &QComboBox::currentTextChanged, this,
          guarded_slot("[CPyBOProjectDialog]", [this](const QString& text) { _on_database_changed(text); }));
  connect(combo_project, &QComboBox::currentTextChanged, this,
          guarded_slot("[CPyBOProjectDialog]", [this](const QString& text) { _on_project_changed(text); }));
  connect(btn_ok, &QPushButton::clicked, this,
          guarded_slot("[CPyBOProjectDialog]", [this](bool) { _on_accept(); }));
  connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CPyBOProjectDialog::_load_initial_data() {
  guarded(
      [this] {
        const auto dpConfig = pybo().newDataProviderConfig();
        const auto dbsConfig = pybo().newDbsConf();
        if (!dpConfig || !dbsConfig) throw EnvironmentError("平台未提供数据库配置对象");
        // Either configuration failing to load stops here, before the boxes are touched.
        if (!dbsConfig->Load() || !dpConfig->Load()) throw std::invalid_argument("数据库配置对象初始化失败！");
        combo_database->clear();
        QStringList names;
        for (const auto& name : dpConfig->listofDpnames()) names << qtext(name);
        // Adding to an empty box selects its first entry, which runs _on_database_changed within
        // this call. Selecting the default below runs it again when the default is another entry;
        // a default that is not in the list changes nothing.
        combo_database->addItems(names);
        combo_database->setCurrentText(qtext(dpConfig->getDefaultDataprovider()));
        _update_status(QStringLiteral("数据库列表加载完成"), QStringLiteral("success"));
      },
      [this](const QString& message) { _update_status(QStringLiteral("加载失败：") + message, QStringLiteral("error")); });
}

// Replaces the project list with that of the new database. An empty list or a failure leaves the
// project box empty and OK disabled, so projects of the previous database cannot be confirmed with
// the new one.
void CPyBOProjectDialog::_on_database_changed(const QString& db_name) {
  // Clearing the database box arrives here as an empty name.
  if (db_name.isEmpty()) {
    combo_project->clear();
    btn_ok->setEnabled(false);
    return;
  }
  guarded(
      [&] {
        _update_status(QStringLiteral("正在加载项目列表..."), QStringLiteral("loading"));
        const auto sys_obj = system_root(db_name);
        if (!sys_obj) throw EnvironmentError("无法连接到数据库 " + db_name.toStdString());
        QStringList projects;
        for (const auto& project : sys_obj->listProject()) {
          // One null entry fails the whole list instead of being skipped.
          if (!project) throw EnvironmentError("数据库 " + db_name.toStdString() + " 的项目列表含有空的项目对象");
          projects << qtext(project->getName());
        }
        if (projects.isEmpty()) {
          _update_status(QStringLiteral("无法获取项目列表"), QStringLiteral("error"));
          combo_project->clear();
          btn_ok->setEnabled(false);
          return;
        }
        // The names were all collected first, so the box changes only once the listing has
        // succeeded. Clearing and filling it trigger _on_project_changed, which starts the
        // connection test for the first project.
        combo_project->clear();
        combo_project->addItems(projects);
        combo_project->setCurrentIndex(0);
        _update_status(QStringLiteral("项目列表加载完成"), QStringLiteral("success"));
        _update_ok_button();
      },
      [this](const QString& message) {
        _update_status(QStringLiteral("加载项目失败：") + message, QStringLiteral("error"));
        combo_project->clear();
        btn_ok->setEnabled(false);
      });
}

void CPyBOProjectDialog::_on_project_changed(const QString& project_name) {
  _update_ok_button();
  // The empty text sent when the box is cleared only updates the button; there is no project to
  // test.
  if (!project_name.isEmpty()) _preload_connection_test();
}

void CPyBOProjectDialog::_update_ok_button() {
  const bool db_selected = !combo_database->currentText().isEmpty();
  const bool project_selected = !combo_project->currentText().isEmpty();
  btn_ok->setEnabled(db_selected && project_selected);
}

// Opens the database and project once and drops the result, changing only the status line. A
// failed test leaves OK enabled, as _on_accept makes its own connection and reports its own
// errors.
void CPyBOProjectDialog::_preload_connection_test() {
  guarded(
      [this] {
        _update_status(QStringLiteral("正在预加载测试连接..."), QStringLiteral("loading"));
        const auto root = system_root(combo_database->currentText());
        if (!root) {
          _update_status(QStringLiteral("预加载失败：无法连接到数据库"), QStringLiteral("error"));
          return;
        }
        if (!root->getProject(combo_project->currentText().toStdString())) {
          _update_status(QStringLiteral("预加载失败：无法获取项目"), QStringLiteral("error"));
          return;
        }
        _update_status(QStringLiteral("预加载成功：连接可用"), QStringLiteral("success"));
      },
      [this](const QString& message) { _update_status(QStringLiteral("预加载错误：") + message, QStringLiteral("error")); });
}

void CPyBOProjectDialog::_on_accept() {
  selected_database = combo_database->currentText().toStdString();
  selected_project = combo_project->currentText().toStdString();
  if (selected_database.empty() || selected_project.empty()) {
    QMessageBox::warning(this, QStringLiteral("选择错误"), QStringLiteral("请选择数据库和项目"));
    return;
  }
  guarded(
      [this] {
        _update_status(QStringLiteral("正在连接数据库..."), QStringLiteral("loading"));
        // Disabled during the attempt; the failure branch enables it again for another try, while
        // success closes the dialog.
        btn_ok->setEnabled(false);
        const auto root = pybo().systemRootInstance(selected_database);
        if (!root) throw EnvironmentError("无法连接到数据库 " + selected_database);
        auto project = root->getProject(selected_project);
        if (!project) throw EnvironmentError("无法获取项目 " + selected_project);
        // Stored only after both the database and the project were obtained, so an accepted dialog
        // has a project object.
        selected_pybo_project = std::move(project);
        _update_status(QStringLiteral("连接成功"), QStringLiteral("success"));
        accept();
      },
      [this](const QString& message) {
        _update_status(QStringLiteral("连接错误：") + message, QStringLiteral("error"));
        btn_ok->setEnabled(true);
        QMessageBox::critical(this, QStringLiteral("连接错误"), QStringLiteral("连接数据库时发生错误：") + message);
      });
}

void CPyBOProjectDialog::_update_status(const QString& message, const QString& status_type) {
  lbl_status->setText(message);
  lbl_status->setStyleSheet(QStringLiteral("color: ") + status_colour(status_type) + QStringLiteral(";"));
}

ProjectSelection show_CPyBOProjectDialog(QWidget* parent) {
  ensure_project_picker_loaded();
  // Declared before the dialog and so destroyed after it: a widget needs a living QApplication for
  // its whole life.
  const CallApplication application;
  CPyBOProjectDialog dialog(parent);
  // Cancelling or closing the dialog gives a default selection with nothing filled in.
  if (dialog.exec() != QDialog::Accepted) return {};
  const auto [db_name, project_name] = dialog.get_selection();
  return {dialog.get_pybo_project(), db_name, project_name};
}

}  // namespace quarlo
