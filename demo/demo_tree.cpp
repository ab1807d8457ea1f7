/*
 * Plans the demo's projects and writes them to disk as a folder tree with LAS files. plan_projects
 * fixes the names, sites and seeds without touching the disk; write_tree then makes one field per
 * project and logs its wells through it. Randomness comes from derive_seed with a separate stream
 * number per purpose, so a project's plan does not depend on the draws of another.
 * write_demo_platform builds the tree beside its target and renames it at the end.
 */
#include "demo/demo_tree.h"

#include "demo/geology.h"
#include "demo/las_writer.h"
#include "demo/random.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace demo {
namespace {

// The file stem is kept apart from the well name in the header, because a name may hold characters
// a file name cannot, or be empty.
struct WellPlan {
  std::string file_stem;
  LasHeader header;
  WellSite site;
};

struct ProjectPlan {
  std::string database;
  std::string project;
  std::uint64_t field_seed;
  std::vector<std::string> curves;  // all the tools' curves when empty
  std::vector<WellPlan> wells;
};

// Snaps to the nearest multiple of the sampling step; were the step 0.5, 900.3 would become 900.5.
double on_depth_grid(double depth) { return std::round(depth / kDepthStep) * kDepthStep; }

std::string location_of(const WellSite& site) {
  char text[64];
  std::snprintf(text, sizeof text, "X %.2f KM, Y %.2f KM", site.east_km, site.north_km);
  return text;
}

WellPlan well_plan(const std::string& name, const std::string& file_stem, const std::string& field_name,
                   const WellSite& site) {
  return {file_stem, {name, field_name, location_of(site), site.bit_size}, site};
}

ProjectPlan north_block(std::uint64_t seed) {
  // Streams 1, 10 and 100 upwards belong to this project: the field, the site draws and the wells'
  // own seeds. archive_project follows the same pattern with its stream number, so stream 10 there
  // would repeat the seed of the site draws here.
  ProjectPlan plan{kDefaultDatabase, kDefaultProject, derive_seed(seed, 1), {}, {}};
  Random random(derive_seed(seed, 10));
  for (int w = 0; w < 13; ++w) {
    WellSite site;
    // Wells stand four to a row, 1.4 km apart: w = 5 is in column 1, row 1, around (-0.7, -0.7).
    // The shift of up to 0.3 km is less than half the distance, so neighbours keep their order.
    site.east_km = -2.1 + 1.4 * (w % 4) + random.uniform(-0.3, 0.3);
    site.north_km = -2.1 + 1.4 * (w / 4) + random.uniform(-0.3, 0.3);
    site.top_depth = on_depth_grid(random.uniform(900, 1300));
    site.samples = static_cast<std::size_t>(random.uniform(8000, 16000));
    site.seed = derive_seed(seed, 100 + static_cast<std::uint64_t>(w));
    const std::string name = (w < 9 ? "NB-0" : "NB-") + std::to_string(w + 1);
    plan.wells.push_back(well_plan(name, name, "NORTH BLOCK", site));
  }
  // A sidetrack leaves NB-05 some 300 m down and drifts east.
  WellSite sidetrack = plan.wells[4].site;
  // Index 4 is the well numbered 5. The site is a copy, so the parent stays unchanged and the bit
  // size carries over.
  sidetrack.east_km += 0.25;
  sidetrack.north_km += 0.1;
  sidetrack.top_depth = on_depth_grid(sidetrack.top_depth + 300);
  sidetrack.samples = 7000;
  sidetrack.seed = derive_seed(seed, 150);
  // The slash would be read as a folder separator in a path, hence the underscore in the file
  // stem.
  plan.wells.push_back(well_plan("NB-05/ST1", "NB-05_ST1", "NORTH BLOCK", sidetrack));
  return plan;
}

ProjectPlan archive_project(std::uint64_t seed, const std::string& project, std::uint64_t stream, int wells,
                            const std::string& prefix, double samples_low, double samples_high, double bit_size,
                            std::vector<std::string> curves) {
  ProjectPlan plan{"archive", project, derive_seed(seed, stream), std::move(curves), {}};
  Random random(derive_seed(seed, stream * 10));
  for (int w = 0; w < wells; ++w) {
    WellSite site;
    // Three wells lie around -1.5, 0 and 1.5 km east; two wells take the first two places.
    site.east_km = -1.5 + 1.5 * w + random.uniform(-0.2, 0.2);
    site.north_km = random.uniform(-1.0, 1.0);
    site.top_depth = on_depth_grid(random.uniform(950, 1150));
    site.samples = static_cast<std::size_t>(random.uniform(samples_low, samples_high));
    site.bit_size = bit_size;
    site.seed = derive_seed(seed, stream * 100 + static_cast<std::uint64_t>(w));
    // The number is appended directly, so the prefix "L-6" gives L-61 and L-62.
    const std::string name = prefix + std::to_string(w + 1);
    plan.wells.push_back(well_plan(name, name, project, site));
  }
  return plan;
}

std::vector<ProjectPlan> plan_projects(std::uint64_t seed) {
  std::vector<ProjectPlan> plans = {
      north_block(seed),
      archive_project(seed, "pilot_wells", 2, 3, "PW-", 6000, 9000, 8.5, {}),
      // Old logs: no density, neutron or PE, a wider hole, and one file without a WELL entry.
      archive_project(seed, "legacy_logs", 3, 2, "L-6", 4000, 6000, 12.25, {"GR", "SP", "RT", "CALI", "DT"}),
  };
  // This relies on legacy_logs being the last plan. Its last file is still called L-62, since the
  // file stem is left alone.
  plans.back().wells.back().header.well_name.clear();
  return plans;
}

void keep_curves(WellLogs& logs, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // The curves that stay keep their own order, not that of names, and a name that matches no curve
  // is ignored.
  logs.curves.erase(std::remove_if(logs.curves.begin(), logs.curves.end(),
                                   [&](const Curve& curve) {
                                     return std::find(names.begin(), names.end(), curve.mnemonic) == names.end();
                                   }),
                    logs.curves.end());
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so the check that follows also catches a disk that fills up late,
  // as well as a file that never opened.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

void write_tree(const fs::path& root, std::uint64_t seed) {
  for (const char* folder : {"bin", "libso/iecopy", "libso/ndp", "libso/common", "databases"})
    fs::create_directories(root / folder);
  write_text(root / "databases" / "default_database.txt", std::string(kDefaultDatabase) + "\n");
  for (const ProjectPlan& plan : plan_projects(seed)) {
    const fs::path folder = root / "databases" / plan.database / plan.project;
    fs::create_directories(folder);
    // The wells of a project share one field, which is what makes their layers correlate.
    const Field field = make_field(plan.field_seed);
    for (const WellPlan& well : plan.wells) {
      WellLogs logs = log_well(field, well.site);
      keep_curves(logs, plan.curves);
      write_las_file(folder / (well.file_stem + ".las"), well.header, logs);
    }
  }
  write_text(root / "demo_platform.txt",
             "Demo platform written by demo_platform with seed " + std::to_string(seed) +
                 ".\nGEOEAST, NGP and NGP_DBDATA_PATH may all name this folder: bin/ is GEOEAST/bin,\n"
                 "libso/ holds NGP's iecopy, ndp and common, databases/ is the well store.\n");
}

fs::path without_trailing_separator(fs::path folder) {
  folder = fs::absolute(folder).lexically_normal();
  // A path such as "out/" normalizes to one with an empty last part. Left so, the suffix added by
  // write_demo_platform would name "out/.partial", inside the target.
  return folder.has_filename() ? folder : folder.parent_path();
}

}  // namespace

void write_demo_platform(const fs::path& requested, std::uint64_t seed) {
  const fs::path folder = without_trailing_separator(requested);
  // is_directory has to be tested too, because is_empty is also true for a file of zero bytes.
  if (fs::exists(folder) && !(fs::is_directory(folder) && fs::is_empty(folder)))
    throw std::runtime_error(folder.u8string() + " exists and is not an empty folder; the demo platform is written "
                             "only into a new or empty folder");
  const fs::path partial = folder.u8string() + ".partial";
  // Clears what an interrupted run left behind; otherwise its files would mix with the new ones.
  fs::remove_all(partial);
  fs::create_directories(partial);
  write_tree(partial, seed);
  // remove deletes a folder only when it is empty, so files that appeared there in the meantime
  // cause an error and are not lost.
  if (fs::exists(folder)) fs::remove(folder);
  fs::rename(partial, folder);
}

}  // namespace demo
