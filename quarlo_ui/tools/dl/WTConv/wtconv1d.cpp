#include "quarlo_ui/tools/dl/WTConv/wtconv1d.h"

#include <cmath>
#include <stdexcept>

namespace quarlo {

namespace {

// The wavelet paths start small so that a fresh layer behaves like its base
// convolution and learns how much of each scale to add.
constexpr double kInitialWaveletScale = 0.1;

void require(bool condition, const std::string& message) {
  if (!condition) throw std::invalid_argument("WTConv1d: " + message);
}

const WTConv1dOptions& checked(const WTConv1dOptions& options) {
  require(options.in_channels() == options.out_channels(),
          "input and output channel counts must be equal (got " + std::to_string(options.in_channels()) +
              " and " + std::to_string(options.out_channels()) + ").");
  require(options.in_channels() >= 1,
          "needs at least one channel (got " + std::to_string(options.in_channels()) + ").");
  require(options.wt_levels() >= 0,
          "wt_levels must not be negative (got " + std::to_string(options.wt_levels()) + ").");
  require(options.kernel_size() >= 1,
          "kernel_size must be at least 1 (got " + std::to_string(options.kernel_size()) + ").");
  require(options.stride() >= 1, "stride must be at least 1 (got " + std::to_string(options.stride()) + ").");
  require(options.wt_type() == "db1",
          "unsupported wavelet \"" + options.wt_type() + "\"; only \"db1\" (Haar) is available.");
  return options;
}

torch::nn::Conv1d depthwise_conv(int64_t channels, int64_t kernel_size, bool bias) {
  return torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, channels, kernel_size)
                               .padding(torch::kSame)
                               .groups(channels)
                               .bias(bias));
}

void require_curves(const torch::Tensor& x) {
  require(x.dim() == 3,
          "expects a (batch, channels, length) tensor, got " + std::to_string(x.dim()) + " dimensions.");
}

// The length of the signal that level i of a decomposition halved.
int64_t level_input_length(const std::vector<torch::Tensor>& levels, size_t i, int64_t length) {
  return i == 0 ? length : levels[i - 1].size(3);
}

torch::Tensor depthwise_same(const torch::Tensor& x, const torch::Tensor& kernel) {
  namespace F = torch::nn::functional;
  return F::conv1d(x, kernel, F::Conv1dFuncOptions().padding(torch::kSame).groups(x.size(1)));
}

// The polyphase form pays off while the period stays small; deeper
// decompositions run level by level.
constexpr int64_t kMaxPolyphaseLevels = 4;

// How far, in periods, an output period reaches to the left and to the right.
struct Reach {
  int64_t left;
  int64_t right;
  int64_t taps() const { return left + right + 1; }
};

// A level's kernel reaches as many coefficients to each side as its padding, and
// a coefficient of any level spans at most one period, aligned with the periods:
// so the reach in periods is the padding. "same" puts the odd half of an even
// kernel's padding on the right.
Reach reach_of(const WTConv1dOptions& options) {
  const int64_t left = (options.kernel_size() - 1) / 2;
  return {left, options.kernel_size() - 1 - left};
}

}  // namespace

WTConv1dOptions::WTConv1dOptions(int64_t in_channels, int64_t out_channels)
    : in_channels_(in_channels), out_channels_(out_channels) {}

WTConv1dImpl::WTConv1dImpl(const WTConv1dOptions& opts) : options(checked(opts)) {
  const int64_t channels = options.in_channels();
  base_conv = register_module("base_conv", depthwise_conv(channels, options.kernel_size(), true));
  base_scale = register_parameter("base_scale", torch::ones({1, channels, 1}));
  for (int64_t level = 0; level < options.wt_levels(); ++level) {
    wavelet_convs->push_back(depthwise_conv(2 * channels, options.kernel_size(), false));
    // append keeps the tensor's own requires_grad, which a fresh tensor lacks.
    wavelet_scales->append(torch::full({1, 2 * channels, 1}, kInitialWaveletScale).requires_grad_());
  }
  register_module("wavelet_convs", wavelet_convs);
  register_module("wavelet_scales", wavelet_scales);

  const double s = 1.0 / std::sqrt(2.0);
  wt_filter = register_buffer("wt_filter", torch::tensor({{s, s}, {s, -s}}, torch::kFloat32));
  // The Haar matrix is orthonormal and symmetric, so in this row form the
  // synthesis matrix equals the analysis one.
  iwt_filter = register_buffer("iwt_filter", wt_filter.clone());
  if (options.wt_levels() <= kMaxPolyphaseLevels) polyphase_map_ = polyphase_map();
}

torch::Tensor WTConv1dImpl::analysis(const torch::Tensor& x) const {
  const int64_t length = x.size(2);
  const torch::Tensor even = length % 2 == 0 ? x : torch::constant_pad_nd(x, {0, 1});
  const int64_t half = even.size(2) / 2;
  const torch::Tensor pairs = even.reshape({x.size(0), x.size(1), half, 2});
  return pairs.matmul(wt_filter.t()).transpose(2, 3).contiguous();
}

torch::Tensor WTConv1dImpl::synthesis(const torch::Tensor& low, const torch::Tensor& high,
                                      int64_t length) const {
  const torch::Tensor pairs = torch::stack({low, high}, -1).matmul(iwt_filter);
  return pairs.reshape({low.size(0), low.size(1), 2 * low.size(2)}).narrow(2, 0, length);
}

std::vector<torch::Tensor> WTConv1dImpl::decompose(const torch::Tensor& x) const {
  require_curves(x);
  std::vector<torch::Tensor> levels;
  torch::Tensor low = x;
  for (int64_t level = 0; level < options.wt_levels(); ++level) {
    levels.push_back(analysis(low));
    low = levels.back().select(2, 0);
  }
  return levels;
}

torch::Tensor WTConv1dImpl::reconstruct(const std::vector<torch::Tensor>& levels, int64_t length) const {
  require(!levels.empty(), "nothing to reconstruct from an empty decomposition.");
  torch::Tensor low = levels.back().select(2, 0);
  for (size_t i = levels.size(); i-- > 0;)
    low = synthesis(low, levels[i].select(2, 1), level_input_length(levels, i, length));
  return low;
}

std::vector<torch::Tensor> WTConv1dImpl::effective_kernels() {
  std::vector<torch::Tensor> kernels{base_conv->weight * base_scale.reshape({-1, 1, 1})};
  for (size_t i = 0; i < wavelet_convs->size(); ++i)
    kernels.push_back(wavelet_convs[i]->as<torch::nn::Conv1d>()->weight *
                      wavelet_scales[i].reshape({-1, 1, 1}));
  return kernels;
}

torch::Tensor WTConv1dImpl::effective_bias() const { return base_conv->bias * base_scale.reshape({-1}); }

torch::Tensor WTConv1dImpl::linear_direct(const torch::Tensor& x,
                                          const std::vector<torch::Tensor>& kernels) const {
  const std::vector<torch::Tensor> levels = decompose(x);
  const int64_t batch = x.size(0);
  const int64_t channels = x.size(1);
  // Each level's filtered bands, with the filtered reconstruction of all deeper
  // levels added to its low band, fold back into the level above.
  torch::Tensor from_below;
  for (size_t i = levels.size(); i-- > 0;) {
    const torch::Tensor& bands = levels[i];
    const torch::Tensor filtered =
        depthwise_same(bands.flatten(1, 2), kernels[i + 1]).view({batch, channels, 2, bands.size(3)});
    torch::Tensor low = filtered.select(2, 0);
    if (from_below.defined()) low = low + from_below;
    from_below = synthesis(low, filtered.select(2, 1), level_input_length(levels, i, x.size(2)));
  }
  const torch::Tensor y = depthwise_same(x, kernels[0]);
  return from_below.defined() ? y + from_below : y;
}

// The layer is linear, acts on each channel alone and is periodic with period
// P = 2^levels, since a level-i coefficient covers an aligned run of 2^i samples.
// Cut into periods, with the P phases of a channel as P channels, it is thus one
// convolution over periods, grouped by channel, from P phases to P phases. Its
// kernel is linear in the channel's effective kernels, so a fixed map, measured
// once here by sending impulses through the direct path, turns those into it.
torch::Tensor WTConv1dImpl::polyphase_map() const {
  torch::NoGradGuard no_grad;
  const int64_t k = options.kernel_size();
  const int64_t period = int64_t{1} << options.wt_levels();
  const int64_t kernel_entries = k * (1 + 2 * options.wt_levels());
  const Reach reach = reach_of(options);
  // Probe channel e carries kernel entry e alone: the base kernel's entries
  // first, then each level's low-band and high-band entries.
  const torch::Tensor basis = torch::eye(kernel_entries, wt_filter.options());
  std::vector<torch::Tensor> kernels{basis.narrow(1, 0, k).reshape({kernel_entries, 1, k})};
  for (int64_t level = 0; level < options.wt_levels(); ++level)
    kernels.push_back(basis.narrow(1, k + 2 * k * level, 2 * k).reshape({2 * kernel_entries, 1, k}));
  // Probe q has an impulse at phase q of period reach.right, so every output
  // period it reaches lies inside the probe.
  torch::Tensor probes = torch::zeros({period, kernel_entries, reach.taps() * period}, wt_filter.options());
  probes.narrow(2, reach.right * period, period)
      .copy_(torch::eye(period, wt_filter.options()).unsqueeze(1).expand({period, kernel_entries, period}));
  // Output period n of probe q is tap taps - 1 - n of a convolution that reads
  // periods n - reach.left to n + reach.right: (q, e, n, p) -> (e, p, q, tap),
  // the layout of a grouped convolution's weight.
  return linear_direct(probes, kernels)
      .view({period, kernel_entries, reach.taps(), period})
      .flip(2)
      .permute({1, 3, 0, 2})
      .reshape({kernel_entries, period * period * reach.taps()});
}

torch::Tensor WTConv1dImpl::strided(const torch::Tensor& y) const {
  return options.stride() > 1 ? y.slice(2, 0, y.size(2), options.stride()) : y;
}

torch::Tensor WTConv1dImpl::forward_direct(const torch::Tensor& x) {
  return strided(linear_direct(x, effective_kernels()) + effective_bias().view({1, -1, 1}));
}

torch::Tensor WTConv1dImpl::forward(const torch::Tensor& x) {
  require_curves(x);
  if (options.wt_levels() > kMaxPolyphaseLevels) return forward_direct(x);
  const int64_t period = int64_t{1} << options.wt_levels();
  const int64_t batch = x.size(0);
  const int64_t channels = x.size(1);
  const int64_t length = x.size(2);
  const int64_t periods = (length + period - 1) / period;
  const Reach reach = reach_of(options);

  std::vector<torch::Tensor> flat_kernels;
  for (const torch::Tensor& kernel : effective_kernels())
    flat_kernels.push_back(kernel.reshape({channels, -1}));
  const torch::Tensor weight = torch::cat(flat_kernels, 1)
                                   .matmul(polyphase_map_.to(x.options()))
                                   .view({channels * period, period, reach.taps()});
  // Zeros beyond the end are what the direct path pads with, level by level.
  const int64_t padded_periods = periods + reach.taps() - 1;
  const torch::Tensor phases =
      torch::constant_pad_nd(x, {reach.left * period, reach.right * period + periods * period - length})
          .view({batch, channels, padded_periods, period})
          .transpose(2, 3)
          .reshape({batch, channels * period, padded_periods});
  namespace F = torch::nn::functional;
  const torch::Tensor y =
      F::conv1d(phases, weight,
                F::Conv1dFuncOptions().bias(effective_bias().repeat_interleave(period)).groups(channels));
  return strided(y.view({batch, channels, period, periods})
                     .transpose(2, 3)
                     .reshape({batch, channels, periods * period})
                     .narrow(2, 0, length));
}

}  // namespace quarlo
