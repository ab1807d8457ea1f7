// The start-up as the entry program runs it: run_main with a command line, in a process that
// has no Qt application of its own yet. What happens inside the application is watched and
// driven from a routine that Qt calls when run_main creates it.

#include "quarlo_ui/main_window.h"

#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/services.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QStatusBar>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What the test saw of the application that run_main created.
struct Session {
  bool application_created = false;
  int windows_shown = 0;
  int choosers_shown = 0;
  // Runs on the application's first turn of an event loop.
  std::function<void()> on_first_turn = [] {};
};
Session session;

class ShowWatcher : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (qobject_cast<quarlo::MainWindow*>(watched)) ++session.windows_shown;
      if (qobject_cast<quarlo::CPyBOProjectDialog*>(watched)) ++session.choosers_shown;
    }
    return false;
  }
};

void on_application_created() {
  session.application_created = true;
  qApp->installEventFilter(new ShowWatcher(qApp));
  QMetaObject::invokeMethod(qApp, [] { session.on_first_turn(); }, Qt::QueuedConnection);
}

int launch(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return quarlo::run_main(static_cast<int>(arguments.size()), argv.data());
}

quarlo::MainWindow* the_window() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<quarlo::MainWindow*>(widget)) return window;
  return nullptr;
}

// First in the program: once a test has loaded the platform, it stays loaded.
TEST(LaunchWithoutPlatform, AMissingPlatformVariableEndsWithStatusOneAndItsName) {
  quarlo::testing::TempDir root;
  quarlo::testing::make_platform_folders(root.path());
  qunsetenv("NGP");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launch({"launcher"}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("NGP"), std::string::npos);
}

class LaunchTest : public ::testing::Test {
public:
  static void SetUpTestSuite() { qAddPreRoutine(on_application_created); }

  void SetUp() override {
    session = Session{};
    quarlo::testing::use_fake_platform(platform);
    platform->database("field").project("north").well("N-1").curve("GR", {1, 2, 3});
    platform->database("other").project("south").well("S-1").curve("GR", {4, 5});
  }

  // A launch file in a folder whose name holds the marker, as the platform writes it.
  std::string launch_file(const std::string& bytes, const std::string& name = "launch.dat") {
    const auto file = dir / "GeoEastData\\DATA\\data" / name;
    quarlo::testing::write_file(file, bytes);
    return file.string();
  }

  std::shared_ptr<quarlo::testing::FakePlatform> platform = std::make_shared<quarlo::testing::FakePlatform>();
  quarlo::testing::TempDir dir;
};

TEST_F(LaunchTest, ALaunchFileOpensItsProjectWithoutTheChooserAndClosingEndsWithZero) {
  session.on_first_turn = [] {
    quarlo::MainWindow* window = the_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->close();
  };
  EXPECT_EQ(launch({"launcher", launch_file("HDR\0\0other\0\0south\0\0"s), "ignored"}), 0);
  EXPECT_EQ(session.windows_shown, 1);
  EXPECT_EQ(session.choosers_shown, 0);
  EXPECT_EQ(quarlo::get_pybo_connection_selection(),
            std::make_pair(std::optional<std::string>("other"), std::optional<std::string>("south")));
  EXPECT_EQ(quarlo::get_data_service()->list_wells(), std::vector<std::string>{"s-1"});
}

TEST_F(LaunchTest, WithoutALaunchFileFirstTheChooserAsksAndCancellingEndsWithZero) {
  quarlo::testing::ModalDriver* driver = nullptr;
  session.on_first_turn = [&] {
    driver = new quarlo::testing::ModalDriver;
    driver->setParent(qApp);
    driver->click_cancel();
  };
  // Only the first argument can name a launch file; one without the marker names none.
  const std::string later = launch_file("field\0\0north"s);
  EXPECT_EQ(launch({"launcher", (dir / "geoeastdata\\data\\data" / "launch.dat").string(), later}), 0);
  EXPECT_EQ(session.choosers_shown, 1);
  EXPECT_EQ(session.windows_shown, 0);
}

TEST_F(LaunchTest, AStartUpErrorEndsWithStatusOneAndTheErrorBeforeAnyWindow) {
  struct Case {
    std::string argument;
    std::string reported;
  };
  const std::string folder = (dir / "GeoEastData\\DATA\\data" / "a folder").string();
  quarlo::testing::write_file(folder + "/inside", "");
  const std::string missing = (dir / "GeoEastData\\DATA\\data" / "missing.dat").string();
  const std::vector<Case> cases = {
      {launch_file("AB\0CD"s, "one-token.dat"), "one-token.dat"},
      {launch_file("", "empty.dat"), "empty.dat"},
      {missing, missing},
      {folder, folder},
      {launch_file("field\0\0nowhere"s), "nowhere"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const int status = launch({"launcher", c.argument});
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.argument;
    EXPECT_NE(error.find(c.reported), std::string::npos) << error;
  }
  EXPECT_FALSE(session.application_created);
}

}  // namespace
