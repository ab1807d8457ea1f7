/*
 * Runs the real start-up inside a test and records what it shows. `new_launch_session` resets the
 * one shared record and must come before `launch`, since it also registers the hook that Qt calls
 * when run_main constructs its application. The hook installs a filter that counts shown windows
 * and queues the test's callback for the first event loop.
 */
#include "tests/test_main_window_session.h"

#include "quarlo_ui/main_window.h"
#include "quarlo_ui/project_picker.h"

#include <QApplication>
#include <QEvent>

namespace quarlo::testing {

namespace {

LaunchSession session;

class ShowWatcher : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (qobject_cast<MainWindow*>(watched)) ++session.windows_shown;
      if (qobject_cast<CPyBOProjectDialog*>(watched)) ++session.choosers_shown;
    }
    return false;
  }
};

// Qt calls this while run_main constructs the application.
void on_application_created() {
  session.application_created = true;
  qApp->installEventFilter(new ShowWatcher(qApp));
  QMetaObject::invokeMethod(qApp, [] { session.on_first_turn(); }, Qt::QueuedConnection);
}

}  // namespace

LaunchSession& new_launch_session() {
  // A static, so the hook is registered once per process; a second registration would count each
  // window twice.
  static const bool registered = (qAddPreRoutine(on_application_created), true);
  (void)registered;
  session = LaunchSession{};
  return session;
}

int launch(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run_main(static_cast<int>(arguments.size()), argv.data());
}

MainWindow* the_main_window() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<MainWindow*>(widget)) return window;
  return nullptr;
}

}  // namespace quarlo::testing
