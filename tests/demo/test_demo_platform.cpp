/*
 * Writes the demo platform into scratch folders and checks it from two sides. On disk, maps of
 * relative path to content show that the same seed gives the same bytes and that a folder in use
 * is left alone. Through the pybo module, the fixture's fresh tree is read back as databases,
 * wells and curves, whose samples are then correlated. The module finds the tree through
 * NGP_DBDATA_PATH.
 */
#include "demo/demo_tree.h"
#include "pybo/pybo.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace demo {
namespace {

namespace fs = std::filesystem;
using quarlo::testing::TempDir;
using quarlo::testing::write_file;

// Directories get an entry too, with empty content, so equal maps mean the same folder layout as
// well as the same files.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::ostringstream bytes;
    if (entry.is_regular_file()) bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files[fs::relative(entry.path(), root).string()] = bytes.str();
  }
  return files;
}

TEST(DemoPlatform, SameSeedSameBytesOtherSeedOtherWells) {
  TempDir dir;
  write_demo_platform(dir / "first", kDefaultSeed);
  // The trailing slash leaves this path without a file name; the comparison below drops the slash,
  // so both spellings must lead to the same folder.
  write_demo_platform(dir / "second/", kDefaultSeed);
  write_demo_platform(dir / "other", kDefaultSeed + 1);
  const auto first = files_below(dir / "first");
  EXPECT_EQ(first, files_below(dir / "second"));
  const std::string well = "databases/demo_field/north_block/NB-01.las";
  ASSERT_EQ(first.count(well), 1u);
  EXPECT_NE(first.at(well), files_below(dir / "other").at(well));
  EXPECT_FALSE(fs::exists(dir / "first.partial"));
}

TEST(DemoPlatform, NeverWritesIntoAFolderThatHoldsSomething) {
  TempDir dir;
  write_file(dir / "platform" / "databases" / "default_database.txt", "production\n");
  EXPECT_THROW(write_demo_platform(dir / "platform", kDefaultSeed), std::runtime_error);
  EXPECT_EQ(files_below(dir / "platform").at("databases/default_database.txt"), "production\n");
  // The two entries are the databases folder and the text file in it.
  EXPECT_EQ(files_below(dir / "platform").size(), 2u);
}

// Samples where every curve of interest was recorded and the hole is in gauge.
struct Sample {
  double gr, rhob, nphi, dt, cali;
};

// Pearson coefficient from sums gathered in one pass. The points (1, 2) and (2, 4) give (2 * 10 -
// 3 * 6) / sqrt(1 * 4) = 1. An empty vector gives 0 / 0, a NaN, which fails EXPECT_GT and
// EXPECT_LT alike.
double correlation(const std::vector<Sample>& samples, double (*x)(const Sample&), double (*y)(const Sample&)) {
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (const Sample& s : samples) {
    const double a = x(s), b = y(s);
    n += 1, sx += a, sy += b, sxx += a * a, syy += b * b, sxy += a * b;
  }
  return (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
}

class DemoStore : public ::testing::Test {
protected:
  void SetUp() override {
    write_demo_platform(dir_ / "platform", kDefaultSeed);
    setenv("NGP_DBDATA_PATH", (dir_ / "platform").c_str(), 1);
  }
  TempDir dir_;
  // Fetched before SetUp() sets the variable, so the module has to read the path when it is used,
  // not when it is obtained.
  pybo::PyBOModule* module_ = pybo_module();
};

TEST_F(DemoStore, HoldsTheDefaultDatabaseSecondAndReadableWells) {
  for (const char* folder : {"bin", "libso/iecopy", "libso/ndp", "libso/common"})
    EXPECT_TRUE(fs::is_directory(dir_ / "platform" / folder)) << folder;
  auto config = module_->newDataProviderConfig();
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->listofDpnames(), (std::vector<std::string>{"archive", kDefaultDatabase}));
  // The default is second in the list, so returning the first name would fail here.
  EXPECT_EQ(config->getDefaultDataprovider(), kDefaultDatabase);

  ::testing::internal::CaptureStderr();
  const auto wells = module_->systemRootInstance(kDefaultDatabase)->getProject(kDefaultProject)->listWell();
  const auto archive = module_->systemRootInstance("archive");
  std::vector<std::string> legacy_names;
  for (const auto& project : archive->listProject())
    for (const auto& well : project->listWell()) legacy_names.push_back(well->getName());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(legacy_names, (std::vector<std::string>{"L-61", "L-62", "PW-1", "PW-2", "PW-3"}));

  ASSERT_GE(wells.size(), 12u);
  const std::vector<std::string> expected = {"GR", "RHOB", "NPHI", "DT", "RT", "SP", "CALI", "PE"};
  for (const auto& well : wells) {
    SCOPED_TRACE(well->getName());
    std::vector<std::string> names;
    // Summed over all curves: a well needs one gap somewhere, not one in each curve.
    size_t missing = 0;
    for (const auto& uid : well->listUIDsOfWellCurve()) {
      const auto curve = well->getWellCurve(uid);
      names.push_back(curve->getName());
      missing += std::count(curve->getDataArray()->begin(), curve->getDataArray()->end(), -9999.0);
    }
    EXPECT_EQ(names, expected);
    EXPECT_GT(missing, 0u);
    const auto& depth = *well->getWellCurve(well->listUIDsOfWellCurve()[0])->getVerArray();
    EXPECT_GE(depth.size(), 5000u);
    EXPECT_LE(depth.size(), 20000u);
    // 0.125 is exact in binary, so depths on that grid subtract without rounding and can be
    // compared with ==.
    EXPECT_EQ(depth[1] - depth[0], 0.125);
  }
}

TEST_F(DemoStore, CurvesRelateAsInRealRocks) {
  std::vector<Sample> samples;
  for (const auto& well : module_->systemRootInstance(kDefaultDatabase)->getProject(kDefaultProject)->listWell()) {
    std::vector<pybo::Array> curves;
    for (const auto& uid : well->listUIDsOfWellCurve()) curves.push_back(well->getWellCurve(uid)->getDataArray());
    for (size_t i = 0; i < curves[0]->size(); ++i) {
      // The positions follow the curve order the test above expects: GR, RHOB, NPHI, DT and, at 6,
      // CALI. RT, SP and PE are not needed.
      const Sample s{(*curves[0])[i], (*curves[1])[i], (*curves[2])[i], (*curves[3])[i], (*curves[6])[i]};
      if (s.gr != -9999.0 && s.rhob != -9999.0 && s.nphi != -9999.0 && s.dt != -9999.0 && s.cali != -9999.0)
        samples.push_back(s);
    }
  }
  // The groups overlap, and gr from 45 to 90 is neither clean nor shale. Shale has no caliper
  // limit because the last check needs the washed-out samples that the 9.3 limit removes from the
  // other two.
  std::vector<Sample> in_gauge, clean, shale;
  for (const Sample& s : samples) {
    if (s.cali < 8.5 + 0.8) in_gauge.push_back(s);
    if (s.cali < 8.5 + 0.8 && s.gr < 45) clean.push_back(s);
    if (s.gr > 90) shale.push_back(s);
  }
  ASSERT_GT(clean.size(), 1000u);
  ASSERT_GT(shale.size(), 1000u);

  const auto gr = [](const Sample& s) { return s.gr; };
  const auto rhob = [](const Sample& s) { return s.rhob; };
  const auto nphi = [](const Sample& s) { return s.nphi; };
  const auto dt = [](const Sample& s) { return s.dt; };
  const auto cali = [](const Sample& s) { return s.cali; };
  // Neutron minus sandstone density porosity grows with the clay's bound water.
  const auto separation = [](const Sample& s) { return s.nphi - (2.65 - s.rhob) / 1.65; };
  EXPECT_GT(correlation(in_gauge, gr, separation), 0.4);
  EXPECT_LT(correlation(clean, rhob, nphi), -0.7);
  EXPECT_LT(correlation(in_gauge, dt, rhob), -0.5);
  EXPECT_LT(correlation(shale, cali, rhob), -0.5) << "washouts degrade the density";
}

}  // namespace
}  // namespace demo
