/*
 * Tests the database and project dialog against a fake platform that counts the calls it gets.
 * Some tests construct the dialog directly, which already loads the lists, and then change its
 * combo boxes and read the status label and the OK button. Others go through
 * `show_CPyBOProjectDialog`, which blocks, so a `ModalDriver` must be given its steps beforehand
 * and carries them out while the dialog is open.
 */
#include "quarlo_ui/project_picker.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

using quarlo::CPyBOProjectDialog;
using quarlo::testing::FakePlatform;
using quarlo::testing::ModalDriver;

QStringList items(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

// Takes the colour out of a style sheet of the form "color: #28a745;": the part after the first
// space is "#28a745;", and dropping the last character leaves "#28a745". It depends on exactly one
// space and a closing semicolon.
QString colour_of(const QLabel* label) { return label->styleSheet().section(' ', 1).chopped(1); }

class ProjectDialog : public ::testing::Test {
protected:
  // Installs whatever `platform` points to at that moment. A test that puts a new fake there must
  // call this again, or the dialog would go on using the old one.
  void SetUp() override { quarlo::testing::use_fake_platform(platform); }

  // Two databases that list projects: "archive" first, then "field" with two projects.
  void two_databases(const std::string& default_database) {
    // The order of creation matters: the tests expect "archive" to be the first entry in the list,
    // and so the one loaded before the default is considered.
    platform->database("archive").project("old");
    auto& field = platform->database("field");
    field.project("north");
    field.project("south");
    platform->default_database = default_database;
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
};

TEST_F(ProjectDialog, ShowsItsLayoutAndTexts) {
  CPyBOProjectDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "数据库和项目选择");
  EXPECT_EQ(dialog.size(), QSize(280, 120));
  EXPECT_TRUE(dialog.isModal());
  const auto* group = dialog.findChild<QGroupBox*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), "连接设置");
  const auto* form = qobject_cast<QFormLayout*>(group->layout());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget())->text(), "数据库:");
  EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), dialog.combo_database);
  EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::LabelRole)->widget())->text(), "项目:");
  EXPECT_EQ(form->itemAt(1, QFormLayout::FieldRole)->widget(), dialog.combo_project);
  EXPECT_EQ(dialog.combo_database->minimumWidth(), 150);
  EXPECT_EQ(dialog.btn_cancel->text(), "取消");
  EXPECT_EQ(dialog.btn_ok->text(), "确定");
  EXPECT_TRUE(dialog.btn_ok->isDefault());
}

TEST_F(ProjectDialog, OpensOnTheDefaultDatabaseListedSecondAndItsFirstProject) {
  two_databases("field");
  // No event loop is needed: the lists, the selection and the status are complete when the
  // constructor returns.
  CPyBOProjectDialog dialog;
  EXPECT_EQ(dialog.combo_database->currentText(), "field");
  EXPECT_EQ(items(dialog.combo_project), QStringList({"north", "south"}));
  EXPECT_EQ(dialog.combo_project->currentText(), "north");
  EXPECT_TRUE(dialog.btn_ok->isEnabled());
  EXPECT_EQ(dialog.lbl_status->text(), "数据库列表加载完成");
  EXPECT_EQ(colour_of(dialog.lbl_status), "#28a745");
  // The first listed database was loaded and preloaded first, then the default.
  EXPECT_EQ(platform->instance_calls["archive"], 2);
  // Two calls per database are one for its project list and one for the preload of its first
  // project.
  EXPECT_EQ(platform->instance_calls["field"], 2);
}

TEST_F(ProjectDialog, KeepsTheFirstDatabaseWhenTheDefaultIsFirstOrUnlisted) {
  for (const std::string default_database : {"archive", "nowhere"}) {
    // A new fake for each pass starts the call counts at zero; with the old one the second pass
    // would find four calls for "archive" instead of two.
    platform = std::make_shared<FakePlatform>();
    SetUp();
    two_databases(default_database);
    CPyBOProjectDialog dialog;
    EXPECT_EQ(dialog.combo_database->currentText(), "archive") << default_database;
    EXPECT_EQ(dialog.combo_project->currentText(), "old") << default_database;
    EXPECT_EQ(platform->instance_calls["archive"], 2) << default_database;
    // Uses `count` because indexing the map would insert the key. No entry at all shows that
    // "field" was never opened.
    EXPECT_EQ(platform->instance_calls.count("field"), 0u) << default_database;
  }
}

TEST_F(ProjectDialog, AnEmptyDatabaseListLeavesNothingToConfirm) {
  // A default is named although nothing is listed. It must neither be added to the list nor be
  // contacted, as the empty call record confirms.
  platform->default_database = "field";
  CPyBOProjectDialog dialog;
  EXPECT_EQ(dialog.combo_database->count(), 0);
  EXPECT_EQ(dialog.combo_project->count(), 0);
  EXPECT_FALSE(dialog.btn_ok->isEnabled());
  EXPECT_EQ(dialog.lbl_status->text(), "数据库列表加载完成");
  EXPECT_TRUE(platform->instance_calls.empty());
}

TEST_F(ProjectDialog, ADatabaseWithoutProjectsClearsTheProjectsAndDisablesOk) {
  platform->database("empty");
  platform->database("field").project("north");
  CPyBOProjectDialog dialog;
  // "empty" is listed first and has no projects, yet the initial load ends with its own success
  // text. The complaint about the project list shows when the database is picked by hand, as
  // below.
  EXPECT_EQ(dialog.lbl_status->text(), "数据库列表加载完成");
  EXPECT_FALSE(dialog.btn_ok->isEnabled());

  // Going to "field" first fills the projects and enables OK, so the checks that follow show that
  // picking "empty" undoes both.
  dialog.combo_database->setCurrentText("field");
  EXPECT_TRUE(dialog.btn_ok->isEnabled());
  dialog.combo_database->setCurrentText("empty");
  EXPECT_EQ(dialog.combo_project->count(), 0);
  EXPECT_FALSE(dialog.btn_ok->isEnabled());
  EXPECT_EQ(dialog.lbl_status->text(), "无法获取项目列表");
  EXPECT_EQ(colour_of(dialog.lbl_status), "#dc3545");
}

TEST_F(ProjectDialog, AFailedConfigurationLoadShowsTheErrorAndListsNothing) {
  // The provider configuration fails in both passes. Whether the other one loads makes no
  // difference to the message, and the listed "field" must not appear in either case.
  for (const bool dbs_loads : {false, true}) {
    platform = std::make_shared<FakePlatform>();
    SetUp();
    platform->database("field").project("north");
    platform->dbs_conf_loads = dbs_loads;
    platform->provider_config_loads = false;
    CPyBOProjectDialog dialog;
    EXPECT_EQ(dialog.lbl_status->text(), "加载失败：数据库配置对象初始化失败！");
    EXPECT_EQ(colour_of(dialog.lbl_status), "#dc3545");
    EXPECT_EQ(dialog.combo_database->count(), 0);
    EXPECT_FALSE(dialog.btn_ok->isEnabled());
  }
}

TEST_F(ProjectDialog, ProjectListFailuresClearTheProjects) {
  platform->database("field").project("north");
  // Two kinds of failure: "gone" is listed but cannot be connected to, while "broken" fails with
  // an error whose text is shown after the prefix.
  platform->unreachable_database("gone");
  auto& broken = platform->database("broken");
  broken.project("p");
  broken.failure = "disk offline";
  CPyBOProjectDialog dialog;
  const std::pair<QString, QString> cases[] = {
      {"gone", "加载项目失败：无法连接到数据库 gone"},
      {"broken", "加载项目失败：disk offline"},
  };
  for (const auto& [database, status] : cases) {
    // Returning to "field" fills the project list again, so that an empty list after the next
    // change is the work of that failure and not left over from the previous case.
    dialog.combo_database->setCurrentText("field");
    dialog.combo_database->setCurrentText(database);
    EXPECT_EQ(dialog.lbl_status->text(), status);
    EXPECT_EQ(dialog.combo_project->count(), 0) << database.toStdString();
    EXPECT_FALSE(dialog.btn_ok->isEnabled()) << database.toStdString();
  }
}

TEST_F(ProjectDialog, APreloadFailureStaysOnScreenOnlyWhenPickedByHand) {
  auto& field = platform->database("field");
  field.project("north");
  field.project("locked");
  // The project stays in the list and can be selected; it fails when it is opened.
  field.unopenable = {"locked"};
  CPyBOProjectDialog dialog;
  dialog.combo_project->setCurrentText("locked");
  EXPECT_EQ(dialog.lbl_status->text(), "预加载失败：无法获取项目");
  // A failed preload is just a notice. The choice is still complete, and confirming makes its own
  // attempt to open the project.
  EXPECT_TRUE(dialog.btn_ok->isEnabled());
  dialog.combo_project->setCurrentText("north");
  EXPECT_EQ(dialog.lbl_status->text(), "预加载成功：连接可用");
}

TEST_F(ProjectDialog, StatusKindsHaveTheirColours) {
  CPyBOProjectDialog dialog;
  const std::pair<QString, QString> cases[] = {
      {"info", "#666666"},    {"loading", "#0066cc"}, {"success", "#28a745"},
      {"error", "#dc3545"},   {"warning", "#fd7e14"}, {"unknown", "#666666"},
  };
  // The whole style sheet is compared, which also pins the format `colour_of` takes apart. A kind
  // the dialog does not know gets the same grey as "info".
  for (const auto& [kind, colour] : cases) {
    dialog._update_status("x", kind);
    EXPECT_EQ(dialog.lbl_status->styleSheet(), "color: " + colour + ";");
  }
}

TEST_F(ProjectDialog, ConfirmingReturnsTheProjectOpenedAtConfirmation) {
  two_databases("field");
  // This must be the same root object the dialog gets from the platform, because the test reads
  // the call count from it and compares the returned project by pointer.
  const auto& field = *std::static_pointer_cast<quarlo::testing::FakeSystemRoot>(platform->systemRootInstance("field"));
  ModalDriver driver;
  driver.on_dialog([](CPyBOProjectDialog& dialog) { dialog.combo_project->setCurrentText("south"); });
  driver.click_ok();
  // Three opens are expected from here on: "north" when the dialog starts on "field", "south" when
  // it is picked, and "south" again on OK. The preload of "old" counts on the root of "archive".
  const int opened_before = field.getProject_calls;
  const auto selection = quarlo::show_CPyBOProjectDialog();
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(selection.project, field.project_object("south"));
  EXPECT_EQ(selection.db_name, "field");
  EXPECT_EQ(selection.project_name, "south");
  // The initial load's preloads, the hand-picked project's preload and the confirmation.
  EXPECT_EQ(field.getProject_calls - opened_before, 3);
}

TEST_F(ProjectDialog, AFailedConfirmationThenCancelReturnsNothing) {
  auto& field = platform->database("field");
  field.project("locked");
  field.unopenable = {"locked"};
  ModalDriver driver;
  // Filled from inside the driver's step, since the dialog is out of reach once the show function
  // has returned. Capturing by reference works because these locals outlive that call.
  QString status_after_failure;
  bool ok_after_failure = false;
  // The order follows the screen: OK fails and raises a message box, the box has to be closed, and
  // then the dialog is still open to be read and cancelled.
  driver.click_ok().close_message_box().on_dialog([&](CPyBOProjectDialog& dialog) {
    status_after_failure = dialog.lbl_status->text();
    ok_after_failure = dialog.btn_ok->isEnabled();
    QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
  });
  const auto selection = quarlo::show_CPyBOProjectDialog();
  ASSERT_TRUE(driver.finished());
  // Cancelling gives a null project and empty names, although a database and a project were still
  // selected in the dialog.
  EXPECT_EQ(selection.project, nullptr);
  EXPECT_EQ(selection.db_name, "");
  EXPECT_EQ(selection.project_name, "");
  ASSERT_EQ(driver.message_boxes().size(), 1u);
  EXPECT_EQ(driver.message_boxes()[0].title, "连接错误");
  EXPECT_EQ(driver.message_boxes()[0].text, "连接数据库时发生错误：无法获取项目 locked");
  EXPECT_EQ(status_after_failure, "连接错误：无法获取项目 locked");
  // OK stays enabled after the failure, so the user can try again or pick another project.
  EXPECT_TRUE(ok_after_failure);
}

TEST_F(ProjectDialog, ConfirmingWithoutANameWarnsAndCallsNothing) {
  ModalDriver driver;
  driver
      .on_dialog([](CPyBOProjectDialog& dialog) {
        // With no databases the button is disabled, so it is enabled by force to reach the check
        // for missing names behind it.
        dialog.btn_ok->setEnabled(true);
        QTest::mouseClick(dialog.btn_ok, Qt::LeftButton);
      })
      .close_message_box()
      .click_cancel();
  quarlo::show_CPyBOProjectDialog();
  ASSERT_TRUE(driver.finished());
  ASSERT_EQ(driver.message_boxes().size(), 1u);
  EXPECT_EQ(driver.message_boxes()[0].title, "选择错误");
  EXPECT_EQ(driver.message_boxes()[0].text, "请选择数据库和项目");
  EXPECT_TRUE(platform->instance_calls.empty());
}

}  // namespace
