/*
 * Times repeated 1024 x 1024 products on this machine and turns a time into a rate.
 */
#include "bench/bench_matmul.h"

#include "bench/bench_measure.h"

#include <torch/torch.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quarlo::bench {

namespace {
constexpr std::int64_t kSize = 1024;
}

double matmul_ms() {
  torch::NoGradGuard no_grad;
  const torch::Tensor a = torch::randn({kSize, kSize}), b = torch::randn({kSize, kSize});
  for (const auto start = std::chrono::steady_clock::now(); ms_since(start) < 500;) torch::mm(a, b);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(ms_of([&] { torch::mm(a, b); }));
  return median(ms);
}

// An n x n product costs about 2 n^3 operations, here 2.147e9, so 10 ms gives 214.7 GFLOP/s.
double matmul_gflops(double ms) { return 2.0 * kSize * kSize * kSize / (ms * 1e6); }

}  // namespace quarlo::bench
