#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/well_service.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>

#include <cmath>
#include <stdexcept>

namespace {

using quarlo::CurveMatrix;
using quarlo::WellService;
using quarlo::testing::array_of;
using quarlo::testing::FakePlatform;
using quarlo::testing::FakeProject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the cols consecutive floats that start at row(i), so that the container matchers can be
// used on one curve.
std::vector<float> row_of(const CurveMatrix& matrix, std::size_t i) {
  return {matrix.row(i), matrix.row(i) + matrix.cols};
}

// NaN is not equal to itself, so an equality matcher could not recognise it.
MATCHER(IsNaN, "") { return std::isnan(arg); }

// The key of the KeyError that `call` throws, or "" when it throws none.
template <class Call>
std::string missing_key(Call call) {
  // Only KeyError is caught; another exception passes through and fails the test.
  try {
    call();
  } catch (const quarlo::KeyError& error) {
    return error.what();
  }
  return "";
}

class WellServiceTest : public ::testing::Test {
protected:
  void SetUp() override { quarlo::testing::use_fake_platform(platform); }

  // The wells are read during construction, so a test must arrange the project before it calls
  // this.
  WellService open() { return WellService("db", "p"); }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  // Initialised from platform, so it must be declared after it. It refers to an object which that
  // platform owns: a test that replaces platform has to take the project from the new one.
  FakeProject& project = platform->database("db").project("p");
};

TEST_F(WellServiceTest, KeysWellsAndCurvesInLowerCaseWithTheFirstCurvesDepthAsMd) {
  project.well("W-1").curve("GR", {10, 20, 30}).curve("AC", {1, 2, 3});
  const WellService service = open();
  EXPECT_THAT(service.list_wells(), ElementsAre("w-1"));
  EXPECT_THAT(service.get_well_curves("W-1"), ElementsAre("gr", "ac", "md"));
  EXPECT_THAT(service.get_well_curves("w-1"), ElementsAre("gr", "ac", "md"));
  // The depth entry md belongs to each well's curves but is not listed among the project's curve
  // names.
  EXPECT_THAT(service.list_curves(), UnorderedElementsAre("gr", "ac"));

  // The well name is lower-cased for the lookup but the curve keys are not: "GR" finds nothing,
  // just like "xx", and both give a row of NaN at their place in the request.
  const auto data = service.get_curves_data("W-1", {"gr", "xx", "ac", "GR"});
  EXPECT_THAT(*data.depth, ElementsAre(0, 1, 2));
  ASSERT_EQ(data.curves.rows, 4u);
  ASSERT_EQ(data.curves.cols, 3u);
  EXPECT_THAT(row_of(data.curves, 0), ElementsAre(10, 20, 30));
  EXPECT_THAT(row_of(data.curves, 1), ::testing::Each(IsNaN()));
  EXPECT_THAT(row_of(data.curves, 2), ElementsAre(1, 2, 3));
  EXPECT_THAT(row_of(data.curves, 3), ::testing::Each(IsNaN()));
}

TEST_F(WellServiceTest, SharesThePlatformsArraysWithoutCopies) {
  const auto samples = array_of({1.5, 2.5});
  const auto depth = array_of({100.0, 100.125});
  project.well("w").curve("gr", samples, depth);
  const WellService service = open();
  const auto& curves = service.boWells_curve_obj().at("w");
  // Arrays are handles here, so equality means the same array object and not merely equal samples.
  EXPECT_EQ(curves.at("gr"), samples);
  EXPECT_EQ(curves.at("md"), depth);
  EXPECT_EQ(service.get_curves_data("w", {"gr"}).depth, depth);
}

TEST_F(WellServiceTest, RepeatedAndDepthRequestsFillTheirRows) {
  project.well("w").curve("gr", array_of({7, 8}), array_of({100, 101}));
  // md can be requested like a curve, and a repeated key must fill each of its rows, not only the
  // first or the last.
  const auto data = open().get_curves_data("w", {"gr", "md", "gr"});
  EXPECT_THAT(row_of(data.curves, 0), ElementsAre(7, 8));
  EXPECT_THAT(row_of(data.curves, 1), ElementsAre(100, 101));
  EXPECT_THAT(row_of(data.curves, 2), ElementsAre(7, 8));
}

TEST_F(WellServiceTest, TheNullValueBecomesNaNOnlyInTheMatrix) {
  project.well("w").curve("gr", {-9999.0, 5.0, 0.1});
  const WellService service = open();
  const auto with_null = service.get_curves_data("w", {"gr"}, -9999.0);
  EXPECT_TRUE(std::isnan(with_null.curves.at(0, 0)));
  EXPECT_EQ(with_null.curves.at(0, 1), 5.0f);
  // Samples are doubles and the matrix holds floats, so 0.1 is expected as 0.1f.
  EXPECT_EQ(with_null.curves.at(0, 2), 0.1f);
  EXPECT_EQ(service.get_curves_data("w", {"gr"}).curves.at(0, 0), -9999.0f);
  // The replacement is done while the matrix is filled; the stored array is shared with the
  // platform and must keep its -9999.
  EXPECT_EQ(service.boWells_curve_obj().at("w").at("gr")->at(0), -9999.0);
}

TEST_F(WellServiceTest, RefusedRequestsNameWhatIsWrong) {
  project.well("W1").curve("gr", {1, 2, 3}).curve("short", array_of({1, 2}), array_of({0, 1}));
  const WellService service = open();
  struct Case {
    std::string well;
    std::vector<std::string> keys;
    std::string message;
  };
  // Messages give the well in lower case but the keys as requested. The depth is that of the first
  // curve, gr, with 3 samples, so short is refused for its 2 although its own depth also has 2.
  const Case value_errors[] = {
      {"W1", {"xx", "GR"}, "well w1 holds none of the requested curves ['xx', 'GR']"},
      {"W1", {}, "well w1 holds none of the requested curves []"},
      {"W1", {"gr", "short"}, "well w1: curve short has 2 samples, its depth has 3"},
  };
  for (const auto& [well, keys, message] : value_errors) {
    try {
      service.get_curves_data(well, keys);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // The key in the error is the lower-cased name that was looked up, not the one passed in.
  EXPECT_EQ(missing_key([&] { service.get_curves_data("NoSuchWell", {"gr"}); }), "nosuchwell");
  EXPECT_EQ(missing_key([&] { service.get_well_curves("NoSuchWell"); }), "nosuchwell");
  // Lengths are checked only for requested curves: the same well still serves gr although short
  // does not fit its depth.
  EXPECT_EQ(service.get_curves_data("w1", {"gr"}).curves.cols, 3u);
}

TEST_F(WellServiceTest, ACurveNamedMdGivesWayToTheDepth) {
  // Both the samples 9, 9 and the depth 0, 0 of the curve MD are ignored; md is the depth 50, 51
  // of the first curve.
  project.well("w").curve("gr", array_of({1, 2}), array_of({50, 51})).curve("MD", array_of({9, 9}), array_of({0, 0}));
  const WellService service = open();
  EXPECT_THAT(service.get_well_curves("w"), ElementsAre("gr", "md"));
  EXPECT_THAT(*service.boWells_curve_obj().at("w").at("md"), ElementsAre(50, 51));
}

TEST_F(WellServiceTest, AWellWhoseLowerCasedNameIsTakenIsReportedAndLeftOut) {
  project.well("A1").curve("gr", {1});
  project.well("b").curve("gr", {3}).curve("ac", {4}).curve("GR", {5});
  project.well("a1").curve("ac", {6});
  ::testing::internal::CaptureStderr();
  const WellService service = open();
  // The message names the project, the well that was left out and the one listed before it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WellService] 项目 p 的井 'a1' 与先列出的井 'A1' 小写后同名，未载入\n");
  EXPECT_THAT(service.boWells_curve_obj().keys(), ElementsAre("a1", "b"));
  EXPECT_EQ(service.boWells_obj().at("a1")->getName(), "A1");
  // The second well is left out whole: its curve ac is not merged into the first one.
  EXPECT_THAT(service.get_well_curves("a1"), ElementsAre("gr", "md"));
  EXPECT_THAT(*service.boWells_curve_obj().at("a1").at("gr"), ElementsAre(1));
  // Within a well the later of two curves that differ in case holds the entry.
  EXPECT_THAT(service.get_well_curves("b"), ElementsAre("gr", "ac", "md"));
  // The curve GR takes over the entry that gr made, so the key keeps its first place while its
  // samples change from 3 to 5.
  EXPECT_THAT(*service.boWells_curve_obj().at("b").at("gr"), ElementsAre(5));
}

TEST_F(WellServiceTest, NameListsAreStableCopiesAndIgnoreLaterSetters) {
  project.well("w1").curve("gr", {1}).curve("ac", {2});
  project.well("w2").curve("sp", {3});
  WellService service = open();
  auto wells = service.list_wells();
  const auto curves = service.list_curves();
  EXPECT_THAT(curves, UnorderedElementsAre("gr", "ac", "sp"));
  // The caller's list is a copy, so adding to it must not show up in the service.
  wells.push_back("changed");
  EXPECT_EQ(service.list_wells().size(), 2u);
  EXPECT_EQ(service.list_wells(), service.list_wells());

  quarlo::CurveMap replacement;
  replacement.set("rt", array_of({5}));
  // The given map replaces all curves of the well, md included, and the well name is lower-cased
  // first.
  service.set_well_data_to_DS("W1", replacement);
  EXPECT_THAT(service.get_well_curves("w1"), ElementsAre("rt"));
  // Curve names are fixed at load: rt does not appear, and gr and ac stay although no well holds
  // them any more.
  EXPECT_EQ(service.list_curves(), curves);
  // The replacement has no md, and a request needs the depth before it can build a matrix, so the
  // missing key is md and not rt.
  EXPECT_EQ(missing_key([&] { service.get_curves_data("w1", {"rt"}); }), "md");
}

TEST_F(WellServiceTest, AProjectWithoutWellsGivesEmptyLists) {
  const WellService service = open();
  EXPECT_TRUE(service.list_wells().empty());
  EXPECT_TRUE(service.list_curves().empty());
}

TEST_F(WellServiceTest, AWellWithoutCurvesIsKeptWithAnEmptyDepth) {
  project.well("empty");
  project.well("full").curve("gr", {1, 2});
  const WellService service = open();
  EXPECT_THAT(service.boWells_curve_obj().keys(), ElementsAre("empty", "full"));
  EXPECT_THAT(service.get_well_curves("empty"), ElementsAre("md"));
  EXPECT_THAT(service.list_curves(), ElementsAre("gr"));
  // One requested key gives one row, and the empty depth gives zero columns; this is a valid
  // result, not an error.
  const auto depth_only = service.get_curves_data("empty", {"md"});
  EXPECT_EQ(depth_only.curves.rows, 1u);
  EXPECT_EQ(depth_only.curves.cols, 0u);
  EXPECT_THROW(service.get_curves_data("empty", {"gr"}), std::invalid_argument);
}

TEST_F(WellServiceTest, FiltersWellsByCurvesAndBuildsDataSets) {
  project.well("w1").curve("gr", {1, 2}).curve("ac", {3, 4});
  project.well("w2").curve("ac", {5, 6, 7});
  const WellService service = open();

  ::testing::internal::CaptureStdout();
  // The first set holds the wells that have every requested curve, the second the rest; the same
  // split is printed, so the output is captured around the call.
  const auto [kept, others] = service.dataset_filter({"gr"});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(kept, UnorderedElementsAre("w1"));
  EXPECT_THAT(others, UnorderedElementsAre("w2"));
  EXPECT_EQ(printed, "只有以下井含有所有指定曲线：{'w1'}\n其他井将被过滤：{'w2'}\n");

  ::testing::internal::CaptureStdout();
  // Filtering is the default here: w2 has no gr and is left out instead of causing an error.
  const auto filtered = service.get_dataset({"gr"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(filtered.keys(), ElementsAre("w1"));
  EXPECT_EQ(filtered.at("w1").rows, 1u);

  // Without the filter each well is requested as it is, and w2 holds none of the curves, so its
  // refusal stops the whole call.
  EXPECT_THROW(service.get_dataset({"gr"}, false), std::invalid_argument);
  const auto all = service.get_dataset({"gr", "ac"}, false);
  EXPECT_THAT(all.keys(), UnorderedElementsAre("w1", "w2"));
  // One matching curve is enough for a request: w2 has ac, so its missing gr becomes a row of NaN.
  EXPECT_THAT(row_of(all.at("w2"), 0), ::testing::Each(IsNaN()));
  EXPECT_THAT(row_of(all.at("w2"), 1), ElementsAre(5, 6, 7));
}

TEST_F(WellServiceTest, ProcessReportsAFailingWellAndGoesOn) {
  project.well("good").curve("gr", {1, 2});
  project.well("bad").curve("gr", {3});
  project.well("other").curve("gr", {4});
  WellService service = open();
  const auto twice = [](const CurveMatrix& matrix) {
    // The well bad has a single sample, so this throws for it alone.
    if (matrix.cols < 2) throw std::runtime_error("too short");
    CurveMatrix doubled = matrix;
    for (float& v : doubled.values) v *= 2;
    return doubled;
  };
  ::testing::internal::CaptureStdout();
  // Only the listed wells are processed, so other gives no result. The name missing is passed over
  // without a warning, and the failure of bad is printed and does not stop the run.
  const auto results = service.process(twice, std::vector<std::string>{"good", "bad", "missing"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] 处理井 bad 失败: too short\n");
  EXPECT_THAT(results.keys(), ElementsAre("good"));
  EXPECT_THAT(row_of(results.at("good"), 0), ElementsAre(2, 4));
}

TEST_F(WellServiceTest, PlatformFailuresStopTheLoadWithAClearError) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&, FakeProject&)> arrange;
    std::optional<std::string> db, project_name;
    std::string message;
  };
  // The ids in the messages count from 0 in the order the curves were added: the null curve comes
  // after gr and is therefore uid-1, while null samples in the first curve are reported for uid-0.
  const Case cases[] = {
      {"unreachable database", [](FakePlatform&, FakeProject&) {}, "nodb", "p", "无法连接到数据库 nodb"},
      {"unknown project", [](FakePlatform&, FakeProject&) {}, "db", "nop", "无法获取项目 nop"},
      {"null well", [](FakePlatform&, FakeProject& p) { p.missing_well(); }, "db", "p", "平台未返回项目 p 的井"},
      {"null curve", [](FakePlatform&, FakeProject& p) { p.well("w").curve("gr", {1}).missing_curve(); }, "db", "p",
       "平台未返回井 w 的曲线 uid-1"},
      {"null samples",
       [](FakePlatform&, FakeProject& p) { p.well("w").curve("gr", nullptr, array_of({1})); }, "db", "p",
       "平台未返回井 w 的曲线 uid-0 的数据"},
      {"null depth", [](FakePlatform&, FakeProject& p) { p.well("w").curve("gr", array_of({1}), nullptr); }, "db",
       "p", "平台未返回井 w 的深度"},
  };
  for (const auto& c : cases) {
    platform = std::make_shared<FakePlatform>();
    // Installs the platform just made; the fixture's project member still belongs to the one
    // before, so the project for this case is fetched anew.
    SetUp();
    c.arrange(*platform, platform->database("db").project("p"));
    try {
      // Construction alone loads the project, so the temporary is enough to raise the error.
      WellService(c.db, c.project_name);
      ADD_FAILURE() << c.name;
    } catch (const quarlo::EnvironmentError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
}

TEST_F(WellServiceTest, WithoutBothNamesTheChooserPicksTheProject) {
  // The database db also exists, so a service that used its first argument instead of the user's
  // choice would not end up in other.
  platform->database("other").project("q").well("Q1").curve("gr", {1});
  quarlo::testing::ModalDriver driver;
  driver
      .on_dialog([](quarlo::CPyBOProjectDialog& dialog) { dialog.combo_database->setCurrentText("other"); })
      .click_ok();
  // The first queued step only changes the database and leaves the dialog open for the click.
  // Project q is not picked explicitly: it is the one selected after the change.
  const WellService service("db");
  ASSERT_TRUE(driver.finished());
  EXPECT_EQ(service.db_name(), "other");
  EXPECT_EQ(service.project_name(), "q");
  EXPECT_NE(service._bo_project(), nullptr);
  EXPECT_THAT(service.list_wells(), ElementsAre("q1"));

  // Without a choice there is nothing to load, so a cancelled chooser becomes an exception.
  driver.click_cancel();
  EXPECT_THROW(WellService(), quarlo::EnvironmentError);
  EXPECT_TRUE(driver.finished());
}

TEST_F(WellServiceTest, TheTextFolderModeReadsOneWellPerTable) {
  const quarlo::testing::TempDir folder;
  quarlo::testing::write_file(folder / "Well_7.txt", "title\nDEPTH GR\n1000.0 0.1\n1000.125 -9999\n");
  // Only the table files count as wells; this one has another extension and must not be read.
  quarlo::testing::write_file(folder / "notes.md", "not a well\n");
  quarlo::WELL_TEXT_FOLDER = folder.path().string();
  const WellService service(std::nullopt, std::nullopt, true);
  EXPECT_EQ(service._bo_project(), nullptr);
  EXPECT_THAT(service.list_wells(), ElementsAre("well_7"));
  // The DEPTH column is stored as md and keeps its place in the file, so it comes first here,
  // unlike in a platform well, where md follows the curves.
  EXPECT_THAT(service.get_well_curves("WELL_7"), ElementsAre("md", "gr"));
  // Samples pass through float on their way to double, so 0.1 becomes about 0.1000000015. The
  // value -9999 is stored as it is.
  EXPECT_THAT(*service.boWells_curve_obj().at("well_7").at("gr"), ElementsAre(double(0.1f), -9999.0));
  EXPECT_THAT(*service.boWells_curve_obj().at("well_7").at("md"), ElementsAre(1000.0, 1000.125));

  // One field that is not a number fails the whole load, although Well_7.txt in the same folder is
  // fine.
  quarlo::testing::write_file(folder / "bad.txt", "title\nDEPTH GR\n1000.0 abc\n");
  try {
    WellService(std::nullopt, std::nullopt, true);
    ADD_FAILURE() << "a non-number loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr("bad.txt: 'abc' in column gr is not a number"));
  }
}

// The data service over the stand-in library itself, on LAS files the test writes.
class WellServiceOnLasFiles : public ::testing::Test {
protected:
  void SetUp() override {
    quarlo::testing::make_platform_folders(root.path());
    // The deleter does nothing because the library keeps ownership of its module. Installing it
    // also replaces a fake platform that an earlier test left in this process, and it must happen
    // before the picker's set-up below.
    quarlo::install_pybo_module(std::shared_ptr<pybo::PyBOModule>(pybo_module(), [](pybo::PyBOModule*) {}));
    quarlo::ensure_project_picker_loaded();
  }

  const quarlo::testing::TempDir root;
};

TEST_F(WellServiceOnLasFiles, KeepsEveryColumnOfARepeatedMnemonic) {
  quarlo::testing::write_file(root / "databases" / "db" / "p" / "w-1.las",
                              "~Version\n VERS. 2.0 :\n WRAP. NO :\n~Well\n WELL. W-1 :\n"
                              "~Curve\n DEPT.M :\n RHO.G/C3 :\n RHO.G/C3 :\n GR.GAPI :\n RHO.G/C3 :\n gr.GAPI :\n"
                              "~A\n100 21 22 50 23 51\n101 24 25 60 26 61\n");
  const WellService service("db", "p");
  EXPECT_THAT(service.get_well_curves("W-1"), ElementsAre("rho:1", "rho:2", "gr:1", "rho:3", "gr:2", "md"));
  // The request groups the curves differently from the file, so rows matched by file position
  // would fail.
  const auto data = service.get_curves_data("w-1", {"rho:1", "rho:2", "rho:3", "gr:1", "gr:2"});
  EXPECT_THAT(*data.depth, ElementsAre(100, 101));
  EXPECT_THAT(row_of(data.curves, 0), ElementsAre(21, 24));
  EXPECT_THAT(row_of(data.curves, 1), ElementsAre(22, 25));
  EXPECT_THAT(row_of(data.curves, 2), ElementsAre(23, 26));
  EXPECT_THAT(row_of(data.curves, 3), ElementsAre(50, 60));
  EXPECT_THAT(row_of(data.curves, 4), ElementsAre(51, 61));
}

}  // namespace
