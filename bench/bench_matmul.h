#pragma once
// The machine's matrix-product rate, the baseline that LibTorch benchmarks measure at both
// ends of a run, since these machines' speed drifts.

namespace quarlo::bench {

// Median milliseconds of a 1024 x 1024 float product, after half a second of products that
// the threads and clocks need to spin up.
double matmul_ms();

// The rate in GFLOP/s of a 1024 x 1024 product that took `ms`.
double matmul_gflops(double ms);

}  // namespace quarlo::bench
