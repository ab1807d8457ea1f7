#pragma once
// Clocks and summaries that every benchmark measures with.

#include <chrono>
#include <functional>
#include <vector>

namespace quarlo::bench {

// Milliseconds on the steady clock since `start`.
double ms_since(std::chrono::steady_clock::time_point start);

// Milliseconds that one call of `work` takes.
double ms_of(const std::function<void()>& work);

// The middle value, or the mean of the two middle values of an even count; `values` not empty.
double median(std::vector<double> values);

// The process's peak resident memory in MiB, or a negative value where it is not known.
double peak_memory_mib();

}  // namespace quarlo::bench
