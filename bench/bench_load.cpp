// Load time of the data service: one WellService built through the stand-in platform
// library, against a bare single-threaded read plus std::from_chars parse of the data
// sections of the LAS files that the load kept, measured in the same run (median of 3
// after one warm-up of each, taken in turn).
//
// Without arguments it builds a temporary platform from ../shared/data/force2020: its eight
// wells copied eight times under new names.

#include "bench/bench_cli.h"
#include "bench/bench_measure.h"
#include "bench/bench_platform.h"
#include "bench/bench_table.h"
#include "pybo/las_reader.h"
#include "quarlo_ui/services/well_service.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

constexpr int kCopies = 8;
constexpr int kRuns = 3;

const char* const kUsage =
    "usage: bench_load [--root DIR --database NAME --project NAME]\n"
    "Times the load of one data service through the stand-in platform library against a\n"
    "bare read and parse of the data sections of the LAS files it kept (median of 3 after one\n"
    "warm-up).\n"
    "  --root DIR       a platform folder that serves as GEOEAST, NGP and NGP_DBDATA_PATH;\n"
    "                   DIR/databases/<database>/<project>/ holds the project's LAS files\n"
    "  --database NAME  the database to load\n"
    "  --project NAME   the project to load\n"
    "Without them: a temporary platform holding the wells of ../shared/data/force2020,\n"
    "each copied 8 times under a new name.\n"
    "The last line is \"load_vs_bare_parse: <load median / bare parse median>\".\n";

using quarlo::bench::fixed;
using quarlo::bench::median;
using quarlo::bench::ms_of;
using quarlo::bench::peak_memory_mib;
using quarlo::bench::PlatformTree;
using quarlo::bench::read_bytes;

// The file's text with `suffix` appended to the value of its WELL entry.
std::string with_renamed_well(const std::string& text, const std::string& suffix, const fs::path& file) {
  // Only header lines are scanned: the loop stops at the first line that begins with ~A, so a WELL
  // inside the data cannot match.
  for (std::size_t line = 0; line < text.size() && text.compare(line, 2, "~A") != 0;) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::size_t start = text.find_first_not_of(" \t", line);
    const std::size_t dot = text.find('.', start);
    // The search runs backwards from the line's end and can land on a colon of an earlier line,
    // which the colon > line test below rejects.
    const std::size_t colon = text.rfind(':', end);
    // start < end comes first because start can be npos, on which compare would throw. A blank
    // line fails it too, since its start is the newline itself.
    if (start < end && text.compare(start, 4, "WELL") == 0 && dot < colon && colon < end && colon > line) {
      // Blanks before the colon stay behind the suffix: with the suffix " copy 1", the line "WELL.
      // A-1  : NAME" becomes "WELL.  A-1 copy 1  : NAME". An empty value puts the suffix right
      // after the dot.
      const std::size_t value_end = text.find_last_not_of(" \t", colon - 1) + 1;
      return text.substr(0, value_end) + suffix + text.substr(value_end);
    }
    line = end + 1;
  }
  throw std::runtime_error(file.string() + " has no WELL entry");
}

// The real wells in a temporary platform, each copied under new names.
class Force2020Platform {
 public:
  Force2020Platform() : platform_("force2020", "wells") {
    const fs::path wells = quarlo::bench::force2020_folder();
    if (!fs::is_directory(wells))
      throw std::runtime_error(wells.string() + " is absent; pass --root, --database and --project");
    for (const auto& file : quarlo::bench::las_files_in(wells)) {
      const std::string text = read_bytes(file);
      for (int copy = 1; copy <= kCopies; ++copy) {
        // The same suffix goes into the file name and the WELL entry, so the copies of one well
        // differ in both.
        const std::string suffix = " copy " + std::to_string(copy);
        std::ofstream out(tree().project_folder() / (file.stem().string() + suffix + ".las"),
                          std::ios::binary);
        out << with_renamed_well(text, suffix, file);
        if (!out) throw std::runtime_error("cannot write the platform under " + tree().root.string());
      }
    }
  }
  const PlatformTree& tree() const { return platform_.tree(); }

 private:
  quarlo::bench::TemporaryPlatform platform_;
};

struct BareParse {
  std::size_t bytes = 0;
  std::size_t values = 0;
  // Sum of the parsed values; printing it in the table keeps the parse a used result that the
  // compiler cannot drop.
  double checksum = 0.0;
};

// Reads each file and parses every number after its ~A line, one file at a time.
BareParse bare_parse(const std::vector<fs::path>& files) {
  BareParse result;
  // Shared by the files of one call: clear keeps the capacity, so later files reallocate only when
  // they need more.
  std::vector<double> values;
  for (const auto& file : files) {
    const std::string text = read_bytes(file);
    result.bytes += text.size();
    std::size_t data = 0;
    // Steps from line start to line start. Without a further newline, size() - 1 + 1 gives size(),
    // which ends the loop; a file without a ~A line therefore adds its bytes but no values.
    while (data < text.size() && text.compare(data, 2, "~A") != 0)
      data = std::min(text.find('\n', data), text.size() - 1) + 1;
    data = std::min(text.find('\n', data), text.size());
    values.clear();
    // A guess of one value per 12 bytes, so 1,200,000 bytes of data reserve 100,000 places; a
    // denser file just makes the vector grow.
    values.reserve((text.size() - data) / 12);
    const char* p = text.data() + data;
    const char* const end = text.data() + text.size();
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
      if (p == end) break;
      double value = 0.0;
      // from_chars ignores the locale and skips no leading blanks, so the loop above has to
      // consume them first.
      const auto [stop, error] = std::from_chars(p, end, value);
      if (error != std::errc()) throw std::runtime_error(file.string() + ": a data value is not a number");
      values.push_back(value);
      p = stop;
    }
    result.values += values.size();
    for (const double v : values) result.checksum += v;
  }
  return result;
}

// The files the load keeps: those the stand-in's own reader accepts (the stand-in names
// each file it leaves out on standard error). A baseline that parsed more than the load
// read would measure nothing.
std::vector<fs::path> kept_files(const std::vector<fs::path>& files) {
  std::vector<fs::path> kept;
  for (const auto& file : files) {
    try {
      // The returned data is dropped; whether the call throws decides if the file is kept.
      pybo::read_las_file(file);
      kept.push_back(file);
    } catch (const std::exception&) {
    }
  }
  return kept;
}

struct Loaded {
  std::size_t wells = 0;
  std::size_t curves = 0;       // of all wells, "md" not counted
  std::size_t curve_names = 0;  // distinct
  std::size_t samples = 0;
};

Loaded load(const PlatformTree& platform) {
  // The service lives only inside this function, so a timed call covers its construction, the
  // counting below and its destruction.
  const quarlo::WellService service(platform.database, platform.project);
  Loaded loaded{service.list_wells().size(), 0, service.list_curves().size(), 0};
  for (const auto& [well, curves] : service.boWells_curve_obj())
    for (const auto& [name, samples] : curves) {
      if (name == "md") continue;
      ++loaded.curves;
      loaded.samples += samples->size();
    }
  return loaded;
}

int run(const PlatformTree& platform) {
  // Comes before the first load so that the library finds this tree in the environment.
  platform.use();
  const std::vector<fs::path> all_files = quarlo::bench::las_files_in(platform.project_folder());

  const std::vector<fs::path> files = kept_files(all_files);
  // Without files the bare parse would take almost no time and the final ratio would mean nothing.
  if (files.empty()) throw std::runtime_error("the load keeps no LAS file of " + platform.project_folder().string());
  // These two calls are the warm-up; their results are replaced by those of the timed runs.
  Loaded loaded = load(platform);
  BareParse parsed = bare_parse(files);
  std::vector<double> load_seconds, bare_seconds;
  // Load and parse alternate, so a drift in machine speed touches both medians alike.
  for (int run = 0; run < kRuns; ++run) {
    load_seconds.push_back(ms_of([&] { loaded = load(platform); }) / 1000.0);
    bare_seconds.push_back(ms_of([&] { parsed = bare_parse(files); }) / 1000.0);
  }
  const double load_time = median(load_seconds);
  const double bare_time = median(bare_seconds);
  // A high-water mark of the whole process: it includes the bare parse and the reading in
  // kept_files, not the load alone.
  const double peak = peak_memory_mib();

  std::printf("bench_load: platform %s, database %s, project %s\n", platform.root.string().c_str(),
              platform.database.c_str(), platform.project.c_str());
  std::printf("  %zu of %zu LAS files kept: %zu wells, %zu curves (%zu distinct names), %zu samples\n",
              files.size(), all_files.size(), loaded.wells, loaded.curves, loaded.curve_names, loaded.samples);
  std::printf("  %s MB of LAS text kept; median of %d loads after one warm-up\n\n",
              fixed(static_cast<double>(parsed.bytes) / 1e6).c_str(), kRuns);
  quarlo::bench::Table({"measure", "value"})
      .add({"data service load s", fixed(load_time, 3)})
      .add({"bare read and parse s", fixed(bare_time, 3)})
      .add({"bare parse values (checksum)",
            std::to_string(parsed.values) + " (" + fixed(parsed.checksum, 0) + ")"})
      .add({"load MB/s", fixed(static_cast<double>(parsed.bytes) / 1e6 / load_time)})
      .add({"peak memory MiB per million samples",
            peak >= 0 && loaded.samples > 0 ? fixed(peak / (static_cast<double>(loaded.samples) / 1e6), 2)
                                            : "unknown"})
      .print();
  // A load median of 2.4 s against 0.8 s of bare parse prints 3.000; below 1 the load was faster.
  std::printf("load_vs_bare_parse: %.3f\n", load_time / bare_time);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformTree given;
  quarlo::bench::Options options;
  options.folder("--root", given.root).text("--database", given.database).text("--project", given.project);
  options.check([&] {
    // Each comparison adds 0 or 1: --root and --project without --database give 2, which is
    // refused.
    const int count = !given.root.empty() + !given.database.empty() + !given.project.empty();
    if (count != 0 && count != 3) throw std::invalid_argument("--root, --database and --project go together");
  });
  return quarlo::bench::bench_main(argc, argv, "bench_load", kUsage, options, [&] {
    // The temporary Force2020Platform lives until the end of the full expression, so its folder
    // exists for the whole of run(). An empty root stands for all three being absent, as the check
    // above allows no other mix.
    return given.root.empty() ? run(Force2020Platform().tree()) : run(given);
  });
}
