/*
 * Checks the connection state shared by the whole process: the stored database and project names,
 * the cached project and the cached data service. The fixture installs a fresh in-memory platform
 * and empties that state before each test, and a ModalDriver plays the user when a chooser opens.
 * The tests call the connection functions in sequence and compare names, object identity and load
 * counts, to tell a reused result from a new load.
 */
#include "quarlo_ui/services/services.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quarlo::testing::FakePlatform;
using quarlo::testing::ModalDriver;
using ::testing::ElementsAre;
using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;

class ConnectionState : public ::testing::Test {
protected:
  void SetUp() override {
    quarlo::testing::use_fake_platform(platform);
    // The state outlives a test, so names or a service left by the one before would otherwise
    // decide what this one sees.
    quarlo::db_state() = {};
    platform->database("field").project("north").well("N1").curve("gr", {1, 2});
  }
  // A step left over or a modal window that no step waited for makes finished() false, so a test
  // that queues nothing also checks that no chooser opened.
  void TearDown() override { EXPECT_TRUE(driver.finished()); }

  int loads_of_field() const {
    const auto found = platform->instance_calls.find("field");
    // A database that was not asked for has no entry; find leaves the map unchanged, where
    // operator[] would add one.
    return found == platform->instance_calls.end() ? 0 : found->second;
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  ModalDriver driver;
};

TEST_F(ConnectionState, ACancelledChooserStoresEmptyNamesAndAsksAgain) {
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names());
  driver.click_cancel().click_cancel();
  EXPECT_FALSE(quarlo::ensure_pybo_project());
  // Cancelling stores empty strings, not nullopt, and these do not count as a choice: the next
  // call uses up the second queued click.
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names("", ""));
  EXPECT_EQ(quarlo::db_state().GLOBAL_PYBO_PROJECT, nullptr);
  EXPECT_FALSE(quarlo::ensure_pybo_project());
  EXPECT_EQ(driver.dialogs_seen(), 2);
}

TEST_F(ConnectionState, AConfirmedChooserIsServedWithoutAskingAgain) {
  driver.click_ok();
  const auto chosen = quarlo::ensure_pybo_project();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen.project->getName(), "north");
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names("field", "north"));

  EXPECT_EQ(quarlo::ensure_pybo_project().project, chosen.project);
  const auto service = quarlo::get_data_service();
  EXPECT_EQ(quarlo::get_data_service(), service);
  EXPECT_THAT(service->list_wells(), ElementsAre("n1"));
  EXPECT_EQ(driver.dialogs_seen(), 1);
}

TEST_F(ConnectionState, ResetWithBothNamesServesTheLoadedProject) {
  quarlo::reset_pybo_project("field", "north");
  // Counted after the reset, which loads the project itself, so the comparison at the end covers
  // only the calls in between.
  const int loads = loads_of_field();
  const auto service = quarlo::get_data_service();
  EXPECT_EQ(quarlo::ensure_pybo_project().project, service->_bo_project());
  EXPECT_EQ(quarlo::get_data_service(), service);
  EXPECT_EQ(loads_of_field(), loads);
}

TEST_F(ConnectionState, ResetWithoutBothNamesOnlyStoresThem) {
  quarlo::reset_pybo_project("field", std::nullopt);
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names("field", std::nullopt));
  EXPECT_EQ(quarlo::db_state().GLOBAL_DATASERVICE, nullptr);
  EXPECT_EQ(loads_of_field(), 0);
}

TEST_F(ConnectionState, AFailedResetKeepsTheNamesAndTheServiceBefore) {
  quarlo::reset_pybo_project("field", "north");
  const auto service = quarlo::get_data_service();
  // Project south does not exist, so the load fails after the names are stored: they say south
  // while service and project are still those of north.
  EXPECT_THROW(quarlo::reset_pybo_project("field", "south"), quarlo::EnvironmentError);
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names("field", "south"));
  EXPECT_EQ(quarlo::get_data_service(), service);
  EXPECT_EQ(quarlo::ensure_pybo_project().project, service->_bo_project());
}

TEST_F(ConnectionState, AFailedBuildStoresNothingAndIsTriedAgain) {
  // With the project name set below, both names are present but the platform has no archive
  // database yet; once it is added, the same call succeeds.
  quarlo::reset_pybo_project("archive", std::nullopt);
  quarlo::db_state().GLOBAL_PROJECT_NAME = "old";
  EXPECT_THROW(quarlo::get_data_service(), quarlo::EnvironmentError);
  EXPECT_EQ(quarlo::db_state().GLOBAL_DATASERVICE, nullptr);
  platform->database("archive").project("old");
  EXPECT_TRUE(quarlo::get_data_service()->list_wells().empty());
}

TEST_F(ConnectionState, TheTextFolderSwitchNeedsNoProject) {
  const quarlo::testing::TempDir folder;
  quarlo::testing::write_file(folder / "w9.txt", "title\nDEPTH GR\n1 2\n");
  quarlo::WELL_TEXT_FOLDER = folder.path().string();
  quarlo::db_state().GLOBAL_DATASERVICE_IS_MY = true;
  const auto ensured = quarlo::ensure_pybo_project();
  EXPECT_TRUE(ensured);
  // The result counts as success although its project is null, so callers in this mode must not
  // use the project.
  EXPECT_EQ(ensured.project, nullptr);
  EXPECT_EQ(quarlo::get_pybo_connection_selection(), Names());
  EXPECT_THAT(quarlo::get_data_service()->list_wells(), ElementsAre("w9"));
  EXPECT_TRUE(platform->instance_calls.empty());
}

}  // namespace
