// Forward and backward of the curve model's encoder, the step the user waits for
// when training on a CPU, against the machine's matrix-product rate measured in
// the same run: this machine's speed drifts, so the ratio is what compares.

#include "bench/bench_cli.h"
#include "bench/bench_matmul.h"
#include "bench/bench_measure.h"
#include "bench/bench_table.h"
#include "quarlo_ui/tools/dl/components.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using quarlo::bench::fixed;
using quarlo::bench::matmul_gflops;
using quarlo::bench::matmul_ms;
using quarlo::bench::median;
using quarlo::bench::ms_of;

// Below this the products run on the reference BLAS, not OpenBLAS.
constexpr double kReferenceBlasGflops = 25.0;

// The defaults are repeated in kUsage, so a change here needs the same change there.
struct Settings {
  int64_t batch = 64;
  int64_t curves = 3;
  int64_t samples = 100;
  int64_t steps = 20;
  int64_t warmup = 3;
};

const char* const kUsage =
    "usage: bench_blocks [--batch N] [--curves N] [--samples N] [--steps N] [--warmup N]\n"
    "Times forward and backward of the curve model's encoder (ch_base 30, ch_mult\n"
    "[1, 2, 4], 2 residual blocks, z 256, squeeze-and-excitation, first two stages\n"
    "grouped per curve) and the 1024 x 1024 matrix-product rate in the same run.\n"
    "  --batch N    windows per batch (64)\n"
    "  --curves N   curves per window, a divisor of 30 (3)\n"
    "  --samples N  samples per window (100)\n"
    "  --steps N    timed steps (20)\n"
    "  --warmup N   untimed steps before them (3)\n"
    "The last line is \"encoder_step_ms: <median milliseconds per step>\".\n";

int run(const Settings& s) {
  // The fixed seed gives each run with the same settings the same weights and input.
  torch::manual_seed(0);
  // LibTorch settles its thread count on first use; before that the products
  // would run on OpenMP's default count and measure a different machine.
  const int threads = at::get_num_threads();
  // The product is timed before and after the steps, so a change of machine speed during the run
  // shows in the table and the ratio can use the mean of both.
  const double matmul_start = matmul_ms();

  // kUsage describes this configuration in words; the two have to change together.
  quarlo::Encoder1D encoder(quarlo::Encoder1DOptions(30, {1, 2, 4}, 2, s.curves, 256, true, false, 0.1)
                                .last_grouped_stage(2)
                                .same(true));
  // Training mode makes layers that behave differently in training and evaluation, such as
  // dropout, do their training work.
  encoder->train();
  int64_t parameters = 0;
  for (const auto& p : encoder->parameters()) parameters += p.numel();
  const auto x = torch::randn({s.batch, s.curves, s.samples});

  std::vector<double> forward, backward, step;
  // Warm-up rounds do the full work and only their times are dropped: with the defaults 23 rounds
  // run and 20 are kept.
  for (int64_t i = 0; i < s.warmup + s.steps; ++i) {
    // backward() adds to existing gradients, so they are cleared each round, outside both timed
    // parts.
    encoder->zero_grad();
    // Declared outside the lambdas because the loss carries the graph from the timed forward into
    // the timed backward.
    torch::Tensor loss;
    const double f = ms_of([&] { loss = encoder(x).z.square().mean(); });
    const double b = ms_of([&] { loss.backward(); });
    if (i < s.warmup) continue;
    forward.push_back(f);
    backward.push_back(b);
    // The sum is stored per round, so the step median is the median of sums, which can differ from
    // the sum of the two medians in the table.
    step.push_back(f + b);
  }
  const double matmul_end = matmul_ms();
  const double step_ms = median(step);

  std::printf("bench_blocks: curve-model encoder, forward and backward\n");
  std::printf("  batch %lld, curves %lld, samples %lld; %lld timed steps after %lld warm-up; %d threads\n",
              static_cast<long long>(s.batch), static_cast<long long>(s.curves),
              static_cast<long long>(s.samples), static_cast<long long>(s.steps),
              static_cast<long long>(s.warmup), threads);
  std::printf("  %lld parameters\n\n", static_cast<long long>(parameters));
  // The last row divides the step by the mean of both product times: a step of 120 ms with
  // products of 20 and 40 ms gives 120 / 30 = 4.00. A machine that slows both alike leaves this
  // figure as it is.
  quarlo::bench::Table({"measure", "value"})
      .add({"forward ms (median)", fixed(median(forward))})
      .add({"backward ms (median)", fixed(median(backward))})
      .add({"step ms (median)", fixed(step_ms)})
      .add({"step ms (min / max)", fixed(*std::min_element(step.begin(), step.end())) + " / " +
                                       fixed(*std::max_element(step.begin(), step.end()))})
      .add({"matmul GFLOP/s (start / end)",
            fixed(matmul_gflops(matmul_start)) + " / " + fixed(matmul_gflops(matmul_end))})
      .add({"step in 1024x1024 matmuls", fixed(step_ms / ((matmul_start + matmul_end) / 2), 2)})
      .print();
  // The longer time is the lower rate, so one slow reading, at the start or at the end, is enough
  // for the note.
  const double slowest_rate = matmul_gflops(std::max(matmul_start, matmul_end));
  if (slowest_rate < kReferenceBlasGflops)
    std::printf(
        "\nnote: matrix products ran at %s GFLOP/s, far below the 50 GFLOP/s of an optimised BLAS:\n"
        "LibTorch is probably on the reference BLAS (install libopenblas0-openmp).\n",
        fixed(slowest_rate).c_str());
  // kUsage promises this as the last line, so nothing may be printed after it.
  std::printf("encoder_step_ms: %s\n", fixed(step_ms, 2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  quarlo::bench::Options options;
  // The options keep references to the fields of s, which bench_main fills before it calls the
  // lambda that reads them. At least one timed step is required because min_element and
  // max_element are dereferenced; no warm-up at all is fine.
  options.count("--batch", s.batch, 1)
      .count("--curves", s.curves, 1)
      .count("--samples", s.samples, 1)
      .count("--steps", s.steps, 1)
      .count("--warmup", s.warmup, 0);
  return quarlo::bench::bench_main(argc, argv, "bench_blocks", kUsage, options, [&] { return run(s); });
}
