// The start-up as the entry program runs it: run_main with a command line, in a process that
// has no Qt application of its own yet.

#include "quarlo_ui/main_window.h"

#include "quarlo_ui/services/services.h"
#include "quarlo_ui/tools/dl/train_runner.h"
#include "quarlo_ui/widgets/learning_panel.h"
#include "quarlo_ui/widgets/well_picker.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"
#include "tests/support/test_support.h"
#include "tests/test_main_window_session.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <atomic>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using quarlo::testing::launch;
using quarlo::testing::LaunchSession;

// First in the program: once a test has loaded the platform, it stays loaded.
TEST(LaunchWithoutPlatform, AMissingPlatformVariableEndsWithStatusOneAndItsName) {
  // The folder helper runs before NGP is removed, so the missing variable, and not a missing
  // folder, is what the start-up trips over.
  quarlo::testing::TempDir root;
  quarlo::testing::make_platform_folders(root.path());
  qunsetenv("NGP");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launch({"launcher"}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("NGP"), std::string::npos);
}

// Each test gets a fresh session record, a fake platform and a temporary folder. The session is a
// reference to one shared object that is reset here, so the callbacks that Qt runs inside `launch`
// and the checks after it look at the same counts.
class LaunchTest : public ::testing::Test {
public:
  void SetUp() override {
    quarlo::testing::use_fake_platform(platform);
    // The two databases share no project or well name, so a check on the selection or the wells
    // also tells which database was opened.
    platform->database("field").project("north").well("N-1").curve("GR", {1, 2, 3});
    platform->database("other").project("south").well("S-1").curve("GR", {4, 5});
  }

  // A launch file in a folder whose name holds the marker, as the platform writes it.
  std::string launch_file(const std::string& bytes, const std::string& name = "launch.dat") {
    // On a POSIX system a backslash is an ordinary character, so this is one folder name that
    // contains the marker, not three nested folders.
    const auto file = dir / "GeoEastData\\DATA\\data" / name;
    quarlo::testing::write_file(file, bytes);
    return file.string();
  }

  LaunchSession& session = quarlo::testing::new_launch_session();
  std::shared_ptr<quarlo::testing::FakePlatform> platform = std::make_shared<quarlo::testing::FakePlatform>();
  quarlo::testing::TempDir dir;
};

TEST_F(LaunchTest, ALaunchFileOpensItsProjectWithoutTheChooserAndClosingEndsWithZero) {
  // This has to be set before `launch`, which blocks until the application has ended. Closing the
  // window from here is what lets it return.
  session.on_first_turn = [] {
    quarlo::MainWindow* window = quarlo::testing::the_main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->close();
  };
  // The `s` suffix keeps the zero bytes; a plain literal would end at the first one. Two zero
  // bytes stand between names: HDR, other and south give database other and project south, so a
  // leading name does no harm.
  EXPECT_EQ(launch({"launcher", launch_file("HDR\0\0other\0\0south\0\0"s), "ignored"}), 0);
  EXPECT_EQ(session.windows_shown, 1);
  EXPECT_EQ(session.choosers_shown, 0);
  EXPECT_EQ(quarlo::get_pybo_connection_selection(),
            std::make_pair(std::optional<std::string>("other"), std::optional<std::string>("south")));
  // The service still answers after the application has ended, and it lists the well S-1 in lower
  // case.
  EXPECT_EQ(quarlo::get_data_service()->list_wells(), std::vector<std::string>{"s-1"});
}

TEST_F(LaunchTest, WithoutALaunchFileFirstTheChooserAsksAndCancellingEndsWithZero) {
  // The driver is made inside the callback because it needs `qApp` as its parent, which does not
  // exist before run_main constructs it and which then deletes the driver.
  session.on_first_turn = [] {
    auto* driver = new quarlo::testing::ModalDriver;
    driver->setParent(qApp);
    driver->click_cancel();
  };
  // Only the first argument can name a launch file; one without the marker names none.
  const std::string later = launch_file("field\0\0north"s);
  // The first path differs from the marker in case alone and no such file exists. Were case
  // ignored, the launch would end with 1, as it does for a missing file. The second path is a
  // usable launch file, so showing the chooser proves that its position rules it out.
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
  // Writing a file inside creates the folder, so the path exists and holds the marker but cannot
  // be read as a launch file.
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
    // The status is kept until the capture has been ended, as GoogleTest allows one stderr capture
    // at a time.
    const int status = launch({"launcher", c.argument});
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.argument;
    EXPECT_NE(error.find(c.reported), std::string::npos) << error;
  }
  // The session is not reset between the cases, so this one check covers all five launches.
  EXPECT_FALSE(session.application_created);
}

// A training that runs until it is asked to stop, or gives up after a minute.
class TrainingUntilStopped : public quarlo::LightningTrainWorker {
public:
  using LightningTrainWorker::LightningTrainWorker;
  // These are static because the panel's factory hands the worker over and the test keeps no
  // pointer to it, and atomic because the training thread writes them while the test's thread
  // reads them.
  static inline std::atomic<bool> saw_stop{false};
  static inline std::atomic<bool> ended{false};

protected:
  void run() override {
    QElapsedTimer clock;
    clock.start();
    while (!_should_stop() && clock.elapsed() < 60000) QThread::msleep(5);
    // The flag is read again because the loop can also end by the one-minute limit, in which case
    // this stays false and the test fails.
    saw_stop = _should_stop();
    // The rest of the epoch and its checkpoint.
    QThread::msleep(200);
    // Set after the pause, so a window that closed without waiting for the thread would leave it
    // false when `launch` returns.
    ended = true;
    emit finished(false, "[训练停止]");
  }
};

TEST_F(LaunchTest, ClosingTheWindowStopsATrainingAfterItsEpochAndEndsOnlyWhenItsThreadHas) {
  session.on_first_turn = [] {
    quarlo::MainWindow* window = quarlo::testing::the_main_window();
    ASSERT_NE(window, nullptr);
    quarlo::WellPicker& picker = *window->selectPanel;
    quarlo::LearningPanel& panel = *window->dlPanel;
    picker.QLW_available->item(0)->setData(Qt::UserRole, quarlo::WellPicker::mark);
    picker.QPB_to_selected->click();
    panel.QLW_target_curves->item(0)->setCheckState(Qt::Checked);
    panel.QLE_new_model_name->setText("m1");
    panel.set_worker_factory([](const std::string& stage, const nlohmann::ordered_json& cfg_dict) {
      return new TrainingUntilStopped(stage, cfg_dict);
    });
    panel.QPB_start_train->click();
    // Without a run in progress the close would have nothing to stop and the checks below would
    // prove nothing.
    ASSERT_TRUE(panel.run_active());
    window->close();
  };
  EXPECT_EQ(launch({"launcher", launch_file("field\0\0north"s)}), 0);
  EXPECT_TRUE(TrainingUntilStopped::ended);
  EXPECT_TRUE(TrainingUntilStopped::saw_stop);
}

}  // namespace
