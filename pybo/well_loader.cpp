/*
 * Turns a folder of LAS files into a list of logs. The folder is listed and sorted, the files are
 * parsed in parallel, and the results are then walked in sorted order on the calling thread. The
 * parsing threads share only a counter and write each result into its file's own slot, so names
 * and messages do not depend on which thread finishes first.
 */
#include "pybo/well_loader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace pybo {
namespace {

namespace fs = std::filesystem;

bool is_las_file(const fs::directory_entry& entry) {
  return entry.is_regular_file() && lower_ascii(entry.path().extension().u8string()) == ".las";
}

std::vector<fs::path> well_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (is_las_file(entry)) files.push_back(entry.path());
  // A directory iterator gives no fixed order, and the order decides which file keeps a contested
  // name.
  std::sort(files.begin(), files.end());
  return files;
}

struct Outcome {
  std::optional<LasLog> log;
  std::string reason;
};

// The caller is one of the workers: 3 tasks on 8 cores start 2 helpers, and 0 tasks start none,
// though worker still runs once. hardware_concurrency may return 0, hence the lower bound of 1.
void run_on_cores(size_t tasks, const std::function<void()>& worker) {
  const size_t wanted = std::min<size_t>(tasks, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than cores only makes the load slower.
  }
  worker();
  for (auto& helper : helpers) helper.join();
}

void report(const fs::path& file, const std::string& what) {
  const std::string line = "libPyBO39: well file \"" + file.u8string() + "\" " + what + "\n";
  std::fputs(line.c_str(), stderr);
}

// The well's own name where no earlier file holds it (in lower case, as the data service
// keys wells), else the file name without its ending, else that name with " (2)", " (3)", ...
// `taken` maps each lower-cased name given so far to its file.
void give_free_name(LasLog& log, const fs::path& file, std::unordered_map<std::string, fs::path>& taken) {
  const std::string stem = file.stem().u8string();
  std::string name = log.well_name;
  for (int copy = 1; taken.count(lower_ascii(name)) != 0; ++copy)
    name = copy == 1 ? stem : stem + " (" + std::to_string(copy) + ")";
  taken.emplace(lower_ascii(name), file);
  if (name == log.well_name) return;
  report(file, "served as well \"" + name + "\": the name \"" + log.well_name + "\" is taken by \"" +
                   taken.at(lower_ascii(log.well_name)).u8string() + "\"");
  // Assigned last, because the report above still needs the old name.
  log.well_name = std::move(name);
}

}  // namespace

std::vector<LasLog> load_project_wells(const fs::path& folder) {
  const std::vector<fs::path> files = well_files(folder);
  std::vector<Outcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  run_on_cores(files.size(), [&] {
    // The atomic step hands each index to one thread only.
    for (size_t i; (i = next++) < files.size();) {
      try {
        outcomes[i].log = read_las_file(files[i]);
      } catch (const std::exception& error) {
        // An exception leaving a thread's function would end the process, so its text waits here
        // for the ordered pass below.
        outcomes[i].reason = error.what();
      }
    }
  });

  std::vector<LasLog> logs;
  logs.reserve(files.size());
  std::unordered_map<std::string, fs::path> taken;
  for (size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].log) {
      give_free_name(*outcomes[i].log, files[i], taken);
      logs.push_back(std::move(*outcomes[i].log));
    } else {
      report(files[i], "left out: " + outcomes[i].reason);
    }
  }
  return logs;
}

}  // namespace pybo
