#pragma once
// Wavelet convolution over curves: a learned depthwise convolution on the signal
// itself plus one on each level of a Haar decomposition, folded back by the exact
// inverse transform. The decomposition widens the receptive field cheaply, and
// every operation is per channel, so channels never mix: the grouped stages of
// the curve encoder rely on that to keep curves apart.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

struct WTConv1dOptions {
  WTConv1dOptions(int64_t in_channels, int64_t out_channels);

  // Must equal out_channels: the layer is channel-separable.
  TORCH_ARG(int64_t, in_channels);
  TORCH_ARG(int64_t, out_channels);
  // Kernel of every depthwise convolution; lengths are kept for any size.
  TORCH_ARG(int64_t, kernel_size) = 3;
  // Keeps every stride-th output sample; 1 keeps the input length.
  TORCH_ARG(int64_t, stride) = 1;
  // Haar levels; 0 leaves only the base convolution.
  TORCH_ARG(int64_t, wt_levels) = 1;
  // Only "db1" (Haar) is offered.
  TORCH_ARG(std::string, wt_type) = "db1";
};

class WTConv1dImpl : public torch::nn::Module {
 public:
  // std::invalid_argument for unequal or non-positive channel counts, a negative
  // level count, a kernel or stride below 1, or a wavelet other than "db1".
  explicit WTConv1dImpl(const WTConv1dOptions& options);

  // (B, C, L) -> (B, C, ceil(L / stride)) for every L >= 1.
  torch::Tensor forward(const torch::Tensor& x);

  // The same result computed level by level: decompose, filter each level, fold
  // back. forward gets it with one grouped convolution instead (see the source).
  torch::Tensor forward_direct(const torch::Tensor& x);

  // The Haar decomposition, level 0 first: level i holds the low and the high band
  // of level i's input, shaped (B, C, 2, ceil(L_i / 2)) with the low band at index
  // 0; level i + 1 decomposes the low band of level i. An odd length is padded with
  // one zero before it is halved.
  std::vector<torch::Tensor> decompose(const torch::Tensor& x) const;

  // The exact inverse of decompose for a signal of `length` samples: rebuilds it
  // from the deepest low band and every level's high band.
  torch::Tensor reconstruct(const std::vector<torch::Tensor>& levels, int64_t length) const;

  WTConv1dOptions options;
  // Depthwise convolution of the undecomposed signal and its learned scale, one
  // per channel, shaped (1, C, 1).
  torch::nn::Conv1d base_conv{nullptr};
  torch::Tensor base_scale;
  // Per level: a depthwise convolution over the 2C band channels (channel 2c is
  // the low band and 2c + 1 the high band of channel c) and its learned scale.
  torch::nn::ModuleList wavelet_convs;
  torch::nn::ParameterList wavelet_scales;
  // Fixed Haar filters, buffers so that no optimiser trains or decays them: rows
  // are the low-pass and the high-pass taps applied to each pair of samples.
  torch::Tensor wt_filter;
  torch::Tensor iwt_filter;

 private:
  // Per channel: the base kernel (C, 1, k), then per level the low-band and the
  // high-band kernel (2C, 1, k), each with its scale folded in.
  std::vector<torch::Tensor> effective_kernels();
  torch::Tensor effective_bias() const;
  // The layer without its bias, for any per-channel kernels.
  torch::Tensor linear_direct(const torch::Tensor& x, const std::vector<torch::Tensor>& kernels) const;
  torch::Tensor polyphase_map() const;
  torch::Tensor strided(const torch::Tensor& y) const;
  torch::Tensor analysis(const torch::Tensor& x) const;
  torch::Tensor synthesis(const torch::Tensor& low, const torch::Tensor& high, int64_t length) const;

  // From the effective kernels to the weight of forward's grouped convolution; a
  // constant of the settings, so it is neither a parameter nor saved.
  torch::Tensor polyphase_map_;
};
TORCH_MODULE(WTConv1d);

}  // namespace quarlo
