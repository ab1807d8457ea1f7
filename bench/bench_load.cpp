// Load time of the data service: one WellService built through the stand-in platform
// library, against a bare single-threaded read plus std::from_chars parse of the data
// sections of the same LAS files, measured in the same run (median of 3 after one warm-up
// of each, taken in turn).
//
//   bench_load [--root DIR --database NAME --project NAME]
//
// Without arguments it builds a temporary platform from ../shared/data/force2020: its eight
// wells copied eight times under new names. The last line is "load_vs_bare_parse: <ratio>".

#include "quarlo_ui/services/well_service.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kCopies = 8;
constexpr int kRuns = 3;

const char* const kUsage =
    "usage: bench_load [--root DIR --database NAME --project NAME]\n"
    "  --root DIR       a platform folder that serves as GEOEAST, NGP and NGP_DBDATA_PATH;\n"
    "                   DIR/databases/<database>/<project>/ holds the project's LAS files\n"
    "  --database NAME  the database to load\n"
    "  --project NAME   the project to load\n"
    "Without them: a temporary platform holding the wells of ../shared/data/force2020,\n"
    "each copied 8 times under a new name.\n";

struct Platform {
  fs::path root;
  std::string database;
  std::string project;
  fs::path project_folder() const { return root / "databases" / database / project; }
};

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) throw std::runtime_error("cannot read " + file.string());
  return bytes;
}

// The file's text with `suffix` appended to the value of its WELL entry.
std::string with_renamed_well(const std::string& text, const std::string& suffix, const fs::path& file) {
  for (std::size_t line = 0; line < text.size() && text.compare(line, 2, "~A") != 0;) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::size_t start = text.find_first_not_of(" \t", line);
    const std::size_t dot = text.find('.', start);
    const std::size_t colon = text.rfind(':', end);
    if (start < end && text.compare(start, 4, "WELL") == 0 && dot < colon && colon < end && colon > line) {
      const std::size_t value_end = text.find_last_not_of(" \t", colon - 1) + 1;
      return text.substr(0, value_end) + suffix + text.substr(value_end);
    }
    line = end + 1;
  }
  throw std::runtime_error(file.string() + " has no WELL entry");
}

// A platform tree in the temporary folder, removed with this object.
class Force2020Platform {
public:
  Force2020Platform() {
    const fs::path wells = fs::path(QUARLO_SOURCE_DIR).parent_path() / "shared" / "data" / "force2020";
    if (!fs::is_directory(wells))
      throw std::runtime_error(wells.string() + " is absent; pass --root, --database and --project");
    platform_ = {fs::temp_directory_path() / ("quarlo-bench-load-" + std::to_string(std::random_device{}())),
                 "force2020", "wells"};
    for (const char* folder : {"libso/iecopy", "libso/ndp", "libso/common", "bin"})
      fs::create_directories(platform_.root / folder);
    fs::create_directories(platform_.project_folder());
    for (const auto& entry : fs::directory_iterator(wells)) {
      if (entry.path().extension() != ".las") continue;
      const std::string text = read_bytes(entry.path());
      for (int copy = 1; copy <= kCopies; ++copy) {
        const std::string suffix = " copy " + std::to_string(copy);
        std::ofstream out(platform_.project_folder() / (entry.path().stem().string() + suffix + ".las"), std::ios::binary);
        out << with_renamed_well(text, suffix, entry.path());
        if (!out) throw std::runtime_error("cannot write the platform under " + platform_.root.string());
      }
    }
  }
  ~Force2020Platform() {
    std::error_code ignored;
    fs::remove_all(platform_.root, ignored);
  }
  const Platform& platform() const { return platform_; }

private:
  Platform platform_;
};

struct BareParse {
  std::size_t bytes = 0;
  std::size_t values = 0;
  double checksum = 0.0;
};

// Reads each file and parses every number after its ~A line, one file at a time.
BareParse bare_parse(const std::vector<fs::path>& files) {
  BareParse result;
  std::vector<double> values;
  for (const auto& file : files) {
    const std::string text = read_bytes(file);
    result.bytes += text.size();
    std::size_t data = 0;
    while (data < text.size() && text.compare(data, 2, "~A") != 0) data = std::min(text.find('\n', data), text.size() - 1) + 1;
    data = std::min(text.find('\n', data), text.size());
    values.clear();
    values.reserve((text.size() - data) / 12);
    const char* p = text.data() + data;
    const char* const end = text.data() + text.size();
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
      if (p == end) break;
      double value = 0.0;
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

struct Loaded {
  std::size_t wells = 0;
  std::size_t curves = 0;
  std::size_t samples = 0;
};

Loaded load(const Platform& platform) {
  const quarlo::WellService service(platform.database, platform.project);
  Loaded loaded{service.list_wells().size(), service.list_curves().size(), 0};
  for (const auto& [well, curves] : service.boWells_curve_obj())
    for (const auto& [name, samples] : curves)
      if (name != "md") loaded.samples += samples->size();
  return loaded;
}

template <class Work>
double seconds_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The process's peak resident memory in MiB, or a negative value where it is not known.
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}

int run(const Platform& platform) {
  const QByteArray root = QByteArray::fromStdString(platform.root.string());
  for (const char* name : {"GEOEAST", "NGP", "NGP_DBDATA_PATH"}) qputenv(name, root);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(platform.project_folder())) {
    std::string ending = entry.path().extension().string();
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && ending == ".las") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  Loaded loaded = load(platform);
  BareParse parsed = bare_parse(files);
  std::vector<double> load_seconds, bare_seconds;
  for (int run = 0; run < kRuns; ++run) {
    load_seconds.push_back(seconds_of([&] { loaded = load(platform); }));
    bare_seconds.push_back(seconds_of([&] { parsed = bare_parse(files); }));
  }
  const double load_time = median(load_seconds);
  const double bare_time = median(bare_seconds);
  const double peak = peak_memory_mib();

  std::printf("platform: %s  database: %s  project: %s\n", platform.root.string().c_str(), platform.database.c_str(),
              platform.project.c_str());
  std::printf("wells: %zu\ncurves: %zu\nsamples: %zu\n", loaded.wells, loaded.curves, loaded.samples);
  std::printf("las_text_mb: %.1f\n", static_cast<double>(parsed.bytes) / 1e6);
  std::printf("load_s_median: %.3f\nbare_parse_s_median: %.3f  (%zu values, checksum %.6g)\n", load_time, bare_time,
              parsed.values, parsed.checksum);
  std::printf("load_mb_per_s: %.1f\n", static_cast<double>(parsed.bytes) / 1e6 / load_time);
  if (peak >= 0 && loaded.samples > 0)
    std::printf("peak_memory_mib_per_million_samples: %.2f\n", peak / (static_cast<double>(loaded.samples) / 1e6));
  else
    std::printf("peak_memory_mib_per_million_samples: unknown\n");
  std::printf("load_vs_bare_parse: %.3f\n", load_time / bare_time);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Platform given;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc || (option != "--root" && option != "--database" && option != "--project")) {
      std::cerr << "bench_load: unknown or incomplete option " << option << "\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--root") given.root = value;
    if (option == "--database") given.database = value;
    if (option == "--project") given.project = value;
  }
  const bool any_given = !given.root.empty() || !given.database.empty() || !given.project.empty();
  if (any_given && (given.root.empty() || given.database.empty() || given.project.empty())) {
    std::cerr << "bench_load: --root, --database and --project go together\n" << kUsage;
    return 2;
  }
  try {
    if (any_given) return run(given);
    const Force2020Platform temporary;
    return run(temporary.platform());
  } catch (const std::exception& error) {
    std::cerr << "bench_load: " << error.what() << std::endl;
    return 1;
  }
}
