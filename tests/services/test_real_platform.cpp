// The chooser and the data service on the stand-in library: the real wells of
// ../shared/data/force2020 and the generated demo platform.
#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/well_service.h"
#include "tests/services/fake_platform.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace {

namespace fs = std::filesystem;
using quarlo::testing::TempDir;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro: in a helper
// function it would leave only the helper and the test would go on. The do-while makes it a single
// statement.
#define REQUIRE_STAND_IN()                                                                      \
  do {                                                                                          \
    if (!fs::exists(quarlo::pybo_library_path()))                                              \
      GTEST_SKIP() << quarlo::pybo_library_path() << " is not built; stand-in test skipped";   \
  } while (0)

// Points the platform's data path at `root`, whose folders the set-up needs.
void use_platform_root(const fs::path& root) {
  // This also sets the environment variables that point the platform at the folder, so it has to
  // come before the picker's set-up.
  quarlo::testing::make_platform_folders(root);
  quarlo::ensure_project_picker_loaded();
}

TEST(StandInPlatform, LoadsTheRealWellsWithLowerCasedNamesAndNullsAsNaN) {
  QUARLO_REQUIRE_FORCE2020();
  REQUIRE_STAND_IN();
  const TempDir root;
  // The folder names give the names to open: a folder under databases is a database, and a folder
  // in it is a project holding LAS files.
  const fs::path project = root / "databases" / "force2020" / "wells";
  fs::create_directories(project);
  for (const auto& entry : fs::directory_iterator(quarlo::testing::force2020_dir()))
    if (entry.path().extension() == ".las") fs::copy_file(entry.path(), project / entry.path().filename());
  use_platform_root(root.path());

  const quarlo::WellService service("force2020", "wells");
  const auto wells = service.list_wells();
  EXPECT_EQ(wells.size(), 8u);
  EXPECT_THAT(wells, ::testing::Contains("31/2-7"));
  EXPECT_THAT(wells, ::testing::Contains("16/1-6 a verdandi appr"));
  const auto curves = service.list_curves();
  EXPECT_THAT(curves, ::testing::IsSupersetOf({"gr", "rhob", "cali", "dtc", "nphi"}));
  // Lower-casing a key again must leave it unchanged; QString also covers letters outside ASCII.
  for (const auto& name : curves) EXPECT_EQ(name, QString::fromStdString(name).toLower().toStdString());

  // The first rows of 31_2-7.las: CALI is -999.25 at the first depth, GR 9.7745180130 at the second.
  const auto with_null = service.get_curves_data("31/2-7", {"cali", "gr"}, -9999.0);
  // Depth is checked to 1e-8, which a float could not hold at this size, while the matrix values
  // are floats and are compared as such.
  EXPECT_NEAR(with_null.depth->at(0), 353.30493164, 1e-8);
  EXPECT_TRUE(std::isnan(with_null.curves.at(0, 0)));
  EXPECT_FLOAT_EQ(with_null.curves.at(1, 1), 9.7745180130f);
  // The file's own null of -999.25 reaches the service as -9999, so -9999 is the value to pass as
  // the null value; without that argument it stays in the matrix as a number.
  EXPECT_EQ(service.get_curves_data("31/2-7", {"cali"}).curves.at(0, 0), -9999.0f);
}

TEST(StandInPlatform, TheChooserOpensOnTheDemoDefaultDatabaseAndItsFirstProject) {
  REQUIRE_STAND_IN();
  const QString generator = QString::fromStdString((quarlo::pybo_library_path().parent_path() / "demo_platform").string());
  if (!fs::exists(generator.toStdString())) GTEST_SKIP() << "demo_platform is not built; demo test skipped";
  const TempDir root;
  const fs::path demo = root / "demo";
  // This waits for the generator to end; a generator that cannot start or that crashes gives a
  // negative code, so it fails here as well.
  ASSERT_EQ(QProcess::execute(generator, {QString::fromStdString(demo.string())}), 0);
  use_platform_root(demo);

  // The dialog is built but not run modally, so no driver is needed: the lists, the selection and
  // the status must be ready once the constructor returns.
  quarlo::CPyBOProjectDialog dialog;
  EXPECT_EQ(dialog.combo_database->currentText(), "demo_field");
  EXPECT_EQ(dialog.combo_project->currentIndex(), 0);
  EXPECT_EQ(dialog.combo_project->currentText(), "north_block");
  EXPECT_EQ(dialog.lbl_status->text(), "数据库列表加载完成");
  EXPECT_TRUE(dialog.btn_ok->isEnabled());
}

}  // namespace
