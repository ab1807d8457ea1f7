/*
 * Wraps the steady clock, a median and the process's peak memory for the benchmarks.
 */
#include "bench/bench_measure.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace quarlo::bench {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double ms_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return ms_since(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  // For 1, 2, 4, 9 half is 2, giving (2 + 4) / 2 = 3.
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  // The kernel reports kB: a line with 204800 yields 200 MiB.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}

}  // namespace quarlo::bench
