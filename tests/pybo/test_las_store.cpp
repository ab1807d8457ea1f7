/*
 * Builds small trees of the form databases/database/project/well.las and reads them through the
 * pybo module. The tests follow the path a caller takes: configuration objects list the databases,
 * systemRootInstance opens one, getProject a folder in it, listWell parses the files there, and
 * curves are then fetched by id. Absent things come back as null or false, while files that are
 * left out or renamed are reported on stderr, which the tests capture.
 */
#include "pybo/pybo.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pybo {
namespace {

using quarlo::testing::TempDir;
using quarlo::testing::write_file;

// The parts are joined as they are, so each must bring its own newline. DEPT is written here, so
// each row starts with a depth and the curves argument names only the columns after it. An empty
// well entry leaves the file without a WELL line, and the well then takes its name from the file.
std::string well_file(const std::string& well_entry, const std::string& curves, const std::string& rows) {
  return "~Version\n VERS. 2.0 :\n WRAP. NO :\n~Well\n NULL. -999.25 :\n" + well_entry + "~Curve\n DEPT.M :\n" +
         curves + "~A\n" + rows;
}

// The second GR value equals the NULL entry, so that it must come out as -9999.0.
const std::string kTwoCurveWell =
    well_file(" WELL. 31/2-7 : WELL\n", " GR.GAPI :\n RHOB.G/C3 :\n", "100.0 50 2.3\n100.5 -999.25 2.4\n");

// A platform tree under a scratch folder, found through NGP_DBDATA_PATH.
class LasStore : public ::testing::Test {
protected:
  // Sets only the variable. The databases folder does not exist until a test puts something in it,
  // which the first test relies on.
  void SetUp() override { setenv("NGP_DBDATA_PATH", root_.path().c_str(), 1); }

  std::filesystem::path databases() const { return root_ / "databases"; }
  void add_folder(const std::filesystem::path& relative) {
    std::filesystem::create_directories(databases() / relative);
  }

  // Keeps the order of listProject(), so comparing the result checks the sorting too.
  std::vector<std::string> project_names(const std::string& database) {
    std::vector<std::string> names;
    for (const auto& project : module_->systemRootInstance(database)->listProject()) names.push_back(project->getName());
    return names;
  }

  TempDir root_;
  PyBOModule* module_ = pybo_module();
};

TEST_F(LasStore, ConfigurationsFailWithoutADatabasesFolder) {
  EXPECT_FALSE(module_->newDbsConf()->Load());
  EXPECT_FALSE(module_->newDataProviderConfig()->Load());
  unsetenv("NGP_DBDATA_PATH");
  // With the folder now present, the failures below can only come from the unset variable.
  add_folder("demo");
  EXPECT_FALSE(module_->newDbsConf()->Load());
  EXPECT_EQ(module_->systemRootInstance("demo"), nullptr);
}

TEST_F(LasStore, ListsDatabaseFoldersByNameAndFindsTheDefault) {
  add_folder("zeta");
  add_folder("alpha");
  // A plain file beside the folders must not be listed as a database.
  write_file(databases() / "notes.txt", "not a database");
  struct Case {
    const char* label;
    // No value means that the file does not exist, which is a different case from a file of
    // blanks, though both fall back to the first database by name.
    std::optional<std::string> default_file;
    std::string expected_default;
  };
  // Line ends and a byte-order mark are stripped from the name, but its folder is not looked up:
  // "gone" is returned as it stands, and a caller must expect systemRootInstance to give null for
  // it.
  const std::vector<Case> cases = {
      {"no default file", std::nullopt, "alpha"},
      {"named default", "zeta\r\n", "zeta"},
      {"blank default file", "  \n", "alpha"},
      {"unknown name is passed on", "\xEF\xBB\xBF" "gone\n", "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto default_file = databases() / "default_database.txt";
    // The cases share one tree, so the file of the previous case has to go; removing an absent
    // file is no error.
    std::filesystem::remove(default_file);
    if (c.default_file) write_file(default_file, *c.default_file);
    auto config = module_->newDataProviderConfig();
    ASSERT_TRUE(module_->newDbsConf()->Load());
    ASSERT_TRUE(config->Load());
    EXPECT_EQ(config->listofDpnames(), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(config->getDefaultDataprovider(), c.expected_default);
  }
}

TEST_F(LasStore, NamesOutsideTheTreeOrAbsentGiveNull) {
  add_folder("demo/block_b");
  add_folder("demo/block_a");
  write_file(root_ / "outside" / "w.las", kTwoCurveWell);
  write_file(databases() / "demo" / "loose.las", kTwoCurveWell);

  EXPECT_EQ(project_names("demo"), (std::vector<std::string>{"block_a", "block_b"}));
  // Several of these lead to folders that do exist, such as "../outside" and "demo/block_a". They
  // are refused because a database name must be a single folder directly below databases.
  for (const std::string name : {"missing", "", ".", "..", "../outside", "demo/block_a", "notes.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(module_->systemRootInstance(name), nullptr);
  }
  const auto root = module_->systemRootInstance("demo");
  // Seen from the database folder, "../../outside" is the existing folder made above, and
  // loose.las is a file and not a project.
  for (const std::string name : {"missing", "", "..", "../../outside", "loose.las"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root->getProject(name), nullptr);
  }
  EXPECT_EQ(root->getProject("block_a")->getName(), "block_a");
}

TEST_F(LasStore, LoadsWellsOnceAndLeavesOutUnreadableFilesWithOneLine) {
  const auto project = databases() / "demo" / "block";
  write_file(project / "b.las", kTwoCurveWell);
  // Covers the upper-case extension and, having no WELL entry, the name taken from the file.
  write_file(project / "a_well.LAS", well_file("", " GR.GAPI :\n", "7 1\n8 2\n9 3\n"));
  write_file(project / "depth only.las", well_file(" WELL. D-1 :\n", "", "1\n2\n"));
  write_file(project / "broken.las", well_file("", " GR.GAPI :\n", "7 1\n8\n"));
  write_file(project / "readme.txt", "not a well");
  write_file(project / "sub" / "hidden.las", kTwoCurveWell);

  const auto loaded = module_->systemRootInstance("demo")->getProject("block");
  ::testing::internal::CaptureStderr();
  const auto wells = loaded->listWell();
  // Inside the capture on purpose: a second parse would report broken.las again and make two
  // lines.
  const auto again = loaded->listWell();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find((project / "broken.las").string()), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 11 holds 1 values"), std::string::npos) << errors;

  ASSERT_EQ(wells.size(), 3u);
  // Wells come in the order of their file names; sorted by well name, 31/2-7 would be first.
  EXPECT_EQ(wells[0]->getName(), "a_well");
  EXPECT_EQ(wells[1]->getName(), "31/2-7");
  EXPECT_EQ(wells[2]->getName(), "D-1");
  // A file with depths alone is still a well, just one without curves.
  EXPECT_TRUE(wells[2]->listUIDsOfWellCurve().empty());

  const auto& well = *wells[1];
  std::vector<std::string> names;
  for (const auto& uid : well.listUIDsOfWellCurve()) names.push_back(well.getWellCurve(uid)->getName());
  // The depth is not listed as a curve; it is reached through getVerArray().
  EXPECT_EQ(names, (std::vector<std::string>{"GR", "RHOB"}));
  const auto gr = well.getWellCurve(well.listUIDsOfWellCurve()[0]);
  const auto rhob = well.getWellCurve(well.listUIDsOfWellCurve()[1]);
  EXPECT_EQ(*gr->getDataArray(), (std::vector<double>{50, -9999.0}));
  EXPECT_EQ(*gr->getVerArray(), (std::vector<double>{100.0, 100.5}));
  // This compares the pointers, not the values, so two equal copies would fail.
  EXPECT_EQ(gr->getVerArray(), rhob->getVerArray()) << "one shared depth array per well";
  EXPECT_EQ(well.getWellCurve("no such id"), nullptr);

  ASSERT_EQ(again.size(), wells.size());
  EXPECT_EQ(again[1]->getWellCurve(again[1]->listUIDsOfWellCurve()[0])->getDataArray(), gr->getDataArray())
      << "the project parses its files once";
}

// In file order, a.las keeps its name. b.las differs from it only in letter case and falls back to
// its file name, "b". c.las takes "W", so w.las, whose only name is its file name, clashes with it
// and becomes "w (2)".
TEST_F(LasStore, EveryFileIsAWellOfItsOwnWhenNamesCollide) {
  const auto project = databases() / "demo" / "runs";
  // Written out of order: the order of the file names decides who keeps a name.
  write_file(project / "w.las", well_file("", " GR.GAPI :\n", "1 30\n"));
  write_file(project / "b.las", well_file(" WELL. any et al oil well #12 :\n", " GR.GAPI :\n", "1 20\n"));
  write_file(project / "a.las", well_file(" WELL. ANY ET AL OIL WELL #12 :\n", " GR.GAPI :\n", "1 10\n"));
  write_file(project / "c.las", well_file(" WELL. W :\n", " GR.GAPI :\n", "1 40\n"));

  ::testing::internal::CaptureStderr();
  const auto wells = module_->systemRootInstance("demo")->getProject("runs")->listWell();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> names;
  std::vector<double> samples;
  for (const auto& well : wells) {
    names.push_back(well->getName());
    // Id "1" is the first curve after the depth. Its one sample differs in each file and so tells
    // which file the well came from.
    samples.push_back(well->getWellCurve("1")->getDataArray()->front());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ANY ET AL OIL WELL #12", "b", "W", "w (2)"}));
  EXPECT_EQ(samples, (std::vector<double>{10, 20, 40, 30}));

  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("libPyBO39: well file \"" + (project / "b.las").string() +
                        "\" served as well \"b\": the name \"any et al oil well #12\" is taken by \"" +
                        (project / "a.las").string() + "\"\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find((project / "w.las").string() + "\" served as well \"w (2)\": the name \"w\" is taken by \"" +
                        (project / "c.las").string()),
            std::string::npos)
      << errors;
}

TEST_F(LasStore, ReadsTheRealWells) {
  QUARLO_REQUIRE_FORCE2020();
  const auto project = databases() / "force" / "wells";
  std::filesystem::create_directories(project);
  // The iterator promises no order, so the fixed list of names below depends on the store sorting
  // the files itself.
  for (const auto& entry : std::filesystem::directory_iterator(quarlo::testing::force2020_dir()))
    if (entry.path().extension() == ".las") std::filesystem::copy_file(entry.path(), project / entry.path().filename());

  ::testing::internal::CaptureStderr();
  const auto wells = module_->systemRootInstance("force")->getProject("wells")->listWell();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> names;
  for (const auto& well : wells) names.push_back(well->getName());
  EXPECT_EQ(names, (std::vector<std::string>{"16/1-6 A Verdandi Appr", "16/2-11 A Johan Sverdrup Appr",
                                             "25/11-19 S  Balder Appr", "31/2-7", "31/3-3", "32/2-1", "34/7-20",
                                             "35/11-7"}));
  for (const auto& well : wells) {
    SCOPED_TRACE(well->getName());
    const auto uids = well->listUIDsOfWellCurve();
    ASSERT_GE(uids.size(), 14u);
    bool saw_null = false;
    for (const auto& uid : uids) {
      const auto curve = well->getWellCurve(uid);
      const auto& samples = *curve->getDataArray();
      ASSERT_EQ(samples.size(), curve->getVerArray()->size());
      EXPECT_GT(samples.size(), 6000u);
      EXPECT_EQ(std::count(samples.begin(), samples.end(), -999.25), 0) << curve->getName();
      // One missing sample anywhere in the well is enough. Together with the equal lengths above
      // it shows that nulls are replaced and not dropped.
      saw_null = saw_null || std::count(samples.begin(), samples.end(), -9999.0) > 0;
    }
    EXPECT_TRUE(saw_null);
  }
  // The first data line of 16_1-6 A: DEPT 140.09973504, ROP (sixth curve) 2.9242513180.
  const auto rop = wells[0]->getWellCurve(wells[0]->listUIDsOfWellCurve()[5]);
  // Index 5 is the sixth curve because the depth has no id in the list.
  EXPECT_EQ(rop->getName(), "ROP");
  EXPECT_DOUBLE_EQ(rop->getVerArray()->front(), 140.09973504);
  EXPECT_DOUBLE_EQ(rop->getDataArray()->front(), 2.9242513180);
}

}  // namespace
}  // namespace pybo
