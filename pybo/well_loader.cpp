#include "pybo/well_loader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace pybo {
namespace {

bool is_las_file(const std::filesystem::directory_entry& entry) {
  if (!entry.is_regular_file()) return false;
  std::string ending = entry.path().extension().u8string();
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ending == ".las";
}

std::vector<std::filesystem::path> well_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (is_las_file(entry)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

struct Outcome {
  std::optional<LasLog> log;
  std::string reason;
};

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

}  // namespace

std::vector<LasLog> load_project_wells(const std::filesystem::path& folder) {
  const std::vector<std::filesystem::path> files = well_files(folder);
  std::vector<Outcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  run_on_cores(files.size(), [&] {
    for (size_t i; (i = next++) < files.size();) {
      try {
        outcomes[i].log = read_las_file(files[i]);
      } catch (const std::exception& error) {
        outcomes[i].reason = error.what();
      }
    }
  });

  std::vector<LasLog> logs;
  logs.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].log) {
      logs.push_back(std::move(*outcomes[i].log));
    } else {
      const std::string line = "libPyBO39: well file \"" + files[i].u8string() + "\" left out: " + outcomes[i].reason + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return logs;
}

}  // namespace pybo
