#pragma once
// Network building blocks of the curve models, and a volume family of the same
// blocks. Curves are (batch, channels, samples), volumes (batch, channels, depth,
// height, width). A block's `groups` splits its channels into that many equal
// runs of consecutive channels that no layer of the block mixes; the encoders and
// decoders give their grouped stages one group per curve, so that each curve's
// private features stay apart.
//
// Children are registered under fixed names and in a fixed order: the names are
// the keys of the learned weights in checkpoints ("down_blocks.0.res_blocks.1.
// wt_block...", "mid.0.block1.0.weight", "fc.0.weight").
//
// Size checks throw std::invalid_argument; the encoders' and decoders' grouping
// checks throw AssertionError with a "[<class> grouped]" prefix. A group or head
// count of 0 is refused before anything divides by it.

#include "quarlo_ui/tools/dl/WTConv/wtconv1d.h"

#include <torch/torch.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

// The full shape of the tensor that entered each down block, in build order.
using StageShapes = std::vector<std::vector<int64_t>>;

struct EncoderOutput {
  torch::Tensor z;
  StageShapes shapes;
  // The output of the last grouped stage; defined only when it was asked for.
  torch::Tensor h_private;
};

struct DecoderOutput {
  torch::Tensor h;
  // The output of the last standard stage before the grouped ones; defined only
  // when it was asked for.
  torch::Tensor h_shared;
};

// Dropout of single elements, as torch::nn::Dropout, with the mask drawn in
// parallel: LibTorch draws it one element at a time, which made dropout a fifth
// of a training step. The draws hash the element index with a seed taken from
// LibTorch's default generator, so torch::manual_seed still repeats a run.
// Identity in evaluation mode. std::invalid_argument for p outside [0, 1].
class FastDropoutImpl : public torch::nn::Module {
 public:
  explicit FastDropoutImpl(double p = 0.5);
  torch::Tensor forward(const torch::Tensor& x);

  double p;
};
TORCH_MODULE(FastDropout);

// FastDropout's computation for layers that keep LibTorch's dropout modules and
// their own training flag; `x` itself when not training or p is 0. p in [0, 1].
torch::Tensor fast_dropout(const torch::Tensor& x, double p, bool training);

// ---------------------------------------------------------------------------
// Curve blocks

// PointNet-style global context: every channel's maximum over the length, joined
// after the local features. (B, C, L) -> (B, 2C, L).
class GlobalContextFuserImpl : public torch::nn::Module {
 public:
  torch::Tensor forward(const torch::Tensor& x);
};
TORCH_MODULE(GlobalContextFuser);

// A fresh group normalisation (eps 1e-5, learned scale and shift).
torch::nn::GroupNorm Normalize(int64_t in_channels, int64_t num_groups = 32);

class SwishImpl : public torch::nn::Module {
 public:
  torch::Tensor forward(const torch::Tensor& x);
};
TORCH_MODULE(Swish);

// A convolution that keeps the length with its defaults.
class Downsample1xImpl : public torch::nn::Module {
 public:
  explicit Downsample1xImpl(int64_t in_channels, int64_t groups = 1, int64_t kernel_size = 3,
                            int64_t stride = 1, int64_t padding = 1);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Conv1d conv{nullptr};
};
TORCH_MODULE(Downsample1x);

// Resampling then a convolution. out_channels none or 0 means in_channels.
class Upsample1xImpl : public torch::nn::Module {
 public:
  explicit Upsample1xImpl(int64_t in_channels, std::optional<int64_t> out_channels = std::nullopt,
                          int64_t groups = 1, int64_t kernel_size = 3, int64_t stride = 1,
                          int64_t padding = 1);
  // Nearest doubling without output_size, linear resampling to it otherwise.
  torch::Tensor forward(const torch::Tensor& x, std::optional<int64_t> output_size = std::nullopt);

  torch::nn::Conv1d conv{nullptr};
};
TORCH_MODULE(Upsample1x);

namespace block_layers {

// The layer kinds that set the curve family apart from the volume family; the
// blocks that both families share are written once over these.
struct Curve {
  static constexpr const char* suffix = "1D";
  using Conv = torch::nn::Conv1d;
  using ConvOptions = torch::nn::Conv1dOptions;
  using AdaptiveAvgPool = torch::nn::AdaptiveAvgPool1d;
  using AdaptiveAvgPoolOptions = torch::nn::AdaptiveAvgPool1dOptions;
  using Norm = torch::nn::GroupNorm;
  static Norm norm(int64_t channels, int64_t groups);
};

struct Volume {
  static constexpr const char* suffix = "3D";
  using Conv = torch::nn::Conv3d;
  using ConvOptions = torch::nn::Conv3dOptions;
  using AdaptiveAvgPool = torch::nn::AdaptiveAvgPool3d;
  using AdaptiveAvgPoolOptions = torch::nn::AdaptiveAvgPool3dOptions;
  using Norm = torch::nn::BatchNorm3d;
  static Norm norm(int64_t channels, int64_t groups);
};

}  // namespace block_layers

// Squeeze-and-excitation per channel group: each channel is scaled by a weight in
// (0, 1) computed from the mean activity of the channels of its own group.
template <class Layers>
class SEModuleImpl : public torch::nn::Module {
 public:
  explicit SEModuleImpl(int64_t channels, int64_t reduction_ratio = 16, int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x);

  int64_t groups = 1;
  int64_t channels_per_group = 0;
  // At least one per group.
  int64_t reduced_channels = 0;
  typename Layers::AdaptiveAvgPool avg_pool{nullptr};
  torch::nn::Sequential fc{nullptr};
};
using SEModule1DImpl = SEModuleImpl<block_layers::Curve>;
TORCH_MODULE(SEModule1D);

// Self-attention among the positions along the length, separately in every
// channel group, added to the input.
class AttnBlock1DImpl : public torch::nn::Module {
 public:
  explicit AttnBlock1DImpl(int64_t in_channels, int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x);

  int64_t in_channels;
  int64_t groups;
  int64_t channels_per_group;
  torch::nn::GroupNorm norm{nullptr};
  torch::nn::Conv1d q{nullptr};
  torch::nn::Conv1d k{nullptr};
  torch::nn::Conv1d v{nullptr};
  torch::nn::Conv1d proj_out{nullptr};
};
TORCH_MODULE(AttnBlock1D);

// An AttnBlock1D, or a parameter-free identity when using_sa is false.
torch::nn::AnyModule make_attn_1d(int64_t in_channels, bool using_sa = true, int64_t groups = 1);

struct ResnetBlockOptions {
  ResnetBlockOptions(int64_t in_channels, double dropout);

  TORCH_ARG(int64_t, in_channels);
  // None or 0 means in_channels.
  TORCH_ARG(std::optional<int64_t>, out_channels) = std::nullopt;
  TORCH_ARG(int64_t, kernel_size) = 3;
  TORCH_ARG(int64_t, stride) = 1;
  TORCH_ARG(int64_t, padding) = 1;
  TORCH_ARG(double, dropout);
  TORCH_ARG(bool, use_se) = false;
  TORCH_ARG(int64_t, groups) = 1;
};
using ResnetBlock1DOptions = ResnetBlockOptions;

// Pre-activation residual block: normalise, activate, convolve, twice, with an
// optional squeeze-and-excitation, added to a shortcut of the input.
template <class Layers>
class ResnetBlockImpl : public torch::nn::Module {
 public:
  using Options = ResnetBlockOptions;
  explicit ResnetBlockImpl(const ResnetBlockOptions& options);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential block1{nullptr};
  torch::nn::Sequential block2{nullptr};
  torch::nn::AnyModule se_module;
  torch::nn::AnyModule shortcut;
};
using ResnetBlock1DImpl = ResnetBlockImpl<block_layers::Curve>;
TORCH_MODULE(ResnetBlock1D);

struct WTResnetBlock1DOptions {
  WTResnetBlock1DOptions(int64_t in_channels, double dropout);

  TORCH_ARG(int64_t, in_channels);
  // None or 0 means in_channels.
  TORCH_ARG(std::optional<int64_t>, out_channels) = std::nullopt;
  // Both reach only the wavelet convolution.
  TORCH_ARG(int64_t, kernel_size) = 3;
  TORCH_ARG(int64_t, stride) = 1;
  TORCH_ARG(double, dropout);
  TORCH_ARG(bool, use_se) = false;
  TORCH_ARG(int64_t, wt_levels) = 3;
  TORCH_ARG(std::string, wt_type) = "db1";
  TORCH_ARG(int64_t, groups) = 1;
};

// A ResNet block that replaces the first standard convolution with a WTConv1d
// layer. It handles channel changes by using a 1x1 convolution before the
// WTConv1d layer, since the wavelet convolution is channel-separable and needs
// equal input and output channel counts.
class WTResnetBlock1DImpl : public torch::nn::Module {
 public:
  using Options = WTResnetBlock1DOptions;
  explicit WTResnetBlock1DImpl(const WTResnetBlock1DOptions& options);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::GroupNorm norm1{nullptr};
  torch::nn::SiLU act1{nullptr};
  torch::nn::Conv1d conv1{nullptr};
  WTConv1d wt_block{nullptr};
  torch::nn::Sequential block2{nullptr};
  torch::nn::AnyModule se_module;
  torch::nn::AnyModule shortcut;
};
TORCH_MODULE(WTResnetBlock1D);

// The residual block of the curve stages: the one place that chooses it.
using Block1D = WTResnetBlock1D;

// One encoder level: a residual stack with a shortcut around it, optional
// attention, then a length-keeping convolution (an identity when same is true).
class DownsampleBlock1DImpl : public torch::nn::Module {
 public:
  DownsampleBlock1DImpl(int64_t in_channels, int64_t out_channels, double dropout, bool use_se,
                        int64_t num_res_blocks, bool use_attn = false, int64_t groups = 1, bool same = false);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential res_blocks{nullptr};
  torch::nn::AnyModule shortcut;
  torch::nn::AnyModule attn;
  torch::nn::AnyModule downsample;
};
TORCH_MODULE(DownsampleBlock1D);

// One decoder level: resampling on the input width, then a residual stack with a
// shortcut around it and optional attention.
class UpsampleBlock1DImpl : public torch::nn::Module {
 public:
  UpsampleBlock1DImpl(int64_t in_channels, int64_t out_channels, double dropout, bool use_se,
                      int64_t num_res_blocks, bool use_attn = false, int64_t groups = 1, bool same = false);
  // With same true the input passes unresampled and output_size is ignored.
  torch::Tensor forward(const torch::Tensor& x, std::optional<int64_t> output_size = std::nullopt);

  torch::nn::Sequential res_blocks{nullptr};
  torch::nn::AnyModule shortcut;
  torch::nn::AnyModule attn;
  // Empty when same is true; "upsample" is then a parameter-free identity.
  Upsample1x upsample{nullptr};
};
TORCH_MODULE(UpsampleBlock1D);

struct Encoder1DOptions {
  Encoder1DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks, int64_t in_channels,
                   int64_t z_channels, bool use_se, bool use_sa, double dropout);

  // Base channel count; a multiple of in_channels when any stage is grouped.
  TORCH_ARG(int64_t, ch_base);
  // One channel multiplier per down block.
  TORCH_ARG(std::vector<int64_t>, ch_mult);
  // Residual blocks in each down block.
  TORCH_ARG(int64_t, num_res_blocks);
  // Curve channels of the input.
  TORCH_ARG(int64_t, in_channels);
  // Channels of the latent output.
  TORCH_ARG(int64_t, z_channels);
  // Squeeze-and-excitation in every residual block.
  TORCH_ARG(bool, use_se);
  // Self-attention in the middle stage.
  TORCH_ARG(bool, use_sa);
  // Positions in ch_mult, from 0, whose down block carries attention.
  TORCH_ARG(std::vector<int64_t>, attn_levels) = {};
  // Stages 1 to this value, counted from the input, are grouped: 1 is conv_in,
  // k + 2 down block k, n + 2 the middle and n + 3 the output stage (n the number
  // of multipliers). 0 groups nothing, n + 3 everything.
  TORCH_ARG(int64_t, last_grouped_stage) = 0;
  TORCH_ARG(double, dropout);
  // The down blocks skip their closing length-keeping convolution.
  TORCH_ARG(bool, same) = false;
};

class Encoder1DImpl : public torch::nn::Module {
 public:
  explicit Encoder1DImpl(const Encoder1DOptions& options);
  // z is (B, z_channels, L) for x of (B, in_channels, L). std::out_of_range when
  // h_private is asked for but no stage carries the number last_grouped_stage.
  EncoderOutput forward(const torch::Tensor& x, bool get_h_private = false);

  int64_t last_grouped_stage;
  torch::nn::Conv1d conv_in{nullptr};
  torch::nn::ModuleList down_blocks;
  torch::nn::Sequential mid{nullptr};
  torch::nn::Sequential out{nullptr};
};
TORCH_MODULE(Encoder1D);

struct Decoder1DOptions {
  Decoder1DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks, double dropout,
                   int64_t out_channels, int64_t z_channels, bool use_se, bool use_sa);

  // Base channel count; a multiple of out_channels when any stage is grouped.
  TORCH_ARG(int64_t, ch_base);
  // One channel multiplier per up block, which are built last first; not empty.
  TORCH_ARG(std::vector<int64_t>, ch_mult);
  TORCH_ARG(int64_t, num_res_blocks);
  TORCH_ARG(double, dropout);
  // Curve channels of the output.
  TORCH_ARG(int64_t, out_channels);
  // Channels of the latent input.
  TORCH_ARG(int64_t, z_channels);
  TORCH_ARG(bool, use_se);
  TORCH_ARG(bool, use_sa);
  // Positions in ch_mult, from 0, whose up block carries attention.
  TORCH_ARG(std::vector<int64_t>, attn_levels) = {};
  // Stages 1 to this value, counted from the output, are grouped: 1 is the output
  // stage, 2 to n + 1 the up blocks from the output inwards, n + 2 the middle and
  // n + 3 conv_in. 0 groups nothing, n + 3 everything.
  TORCH_ARG(int64_t, last_ungrouped_stage) = 0;
};

class Decoder1DImpl : public torch::nn::Module {
 public:
  // std::out_of_range for an empty ch_mult.
  explicit Decoder1DImpl(const Decoder1DOptions& options);
  // h is (B, out_channels, S) with S the length in the first entry of shapes; the
  // last n entries of shapes are used. std::out_of_range for fewer entries than up
  // blocks, or when h_shared is asked for and no stage follows last_ungrouped_stage.
  DecoderOutput forward(const torch::Tensor& z, const StageShapes& shapes, bool get_h_shared = false);

  int64_t last_ungrouped_stage;
  torch::nn::Conv1d conv_in{nullptr};
  torch::nn::Sequential mid{nullptr};
  torch::nn::ModuleList up_blocks;
  torch::nn::Sequential out{nullptr};
};
TORCH_MODULE(Decoder1D);

// ---------------------------------------------------------------------------
// Volume blocks

// A fresh batch normalisation (eps 1e-5, learned scale and shift). num_groups is
// accepted for symmetry with Normalize and ignored.
torch::nn::BatchNorm3d Normalize3D(int64_t in_channels, int64_t num_groups = 32);

// Halves every spatial size, rounding up.
class Downsample3DImpl : public torch::nn::Module {
 public:
  explicit Downsample3DImpl(int64_t in_channels, int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Conv3d conv{nullptr};
};
TORCH_MODULE(Downsample3D);

// Resampling then a size-keeping convolution. out_channels none or 0 means
// in_channels.
class Upsample3DImpl : public torch::nn::Module {
 public:
  explicit Upsample3DImpl(int64_t in_channels, std::optional<int64_t> out_channels = std::nullopt,
                          int64_t groups = 1);
  // Nearest doubling without output_size, trilinear resampling to its (depth,
  // height, width) otherwise.
  torch::Tensor forward(const torch::Tensor& x,
                        std::optional<std::vector<int64_t>> output_size = std::nullopt);

  torch::nn::Conv3d conv{nullptr};
};
TORCH_MODULE(Upsample3D);

using SEModule3DImpl = SEModuleImpl<block_layers::Volume>;
TORCH_MODULE(SEModule3D);

// Standard multi-head self-attention block (DDPM-style) over all depth, height and
// width positions. in_channels: input channels; num_heads: number of attention
// heads. groups reaches only the normalisation, which ignores it.
class AttnBlock3DImpl : public torch::nn::Module {
 public:
  explicit AttnBlock3DImpl(int64_t in_channels, int64_t num_heads = 1, int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x);

  int64_t num_heads;
  int64_t head_dim;
  torch::nn::BatchNorm3d norm{nullptr};
  torch::nn::Conv3d qkv{nullptr};
  torch::nn::Conv3d proj_out{nullptr};
};
TORCH_MODULE(AttnBlock3D);

// An AttnBlock3D, or a parameter-free identity when using_sa is false.
torch::nn::AnyModule make_attn_3d(int64_t in_channels, int64_t num_heads = 1, bool using_sa = true,
                                  int64_t groups = 1);

using ResnetBlock3DOptions = ResnetBlockOptions;
using ResnetBlock3DImpl = ResnetBlockImpl<block_layers::Volume>;
TORCH_MODULE(ResnetBlock3D);

// The residual block of the volume stages: the one place that chooses it.
using Block3D = ResnetBlock3D;

// One volume encoder level: a residual stack with a shortcut around it, optional
// attention, then a halving of every spatial size.
class DownsampleBlock3DImpl : public torch::nn::Module {
 public:
  DownsampleBlock3DImpl(int64_t in_channels, int64_t out_channels, double dropout, bool use_se,
                        int64_t num_res_blocks, bool use_attn = false, int64_t num_heads = 1,
                        int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential res_blocks{nullptr};
  torch::nn::AnyModule shortcut;
  torch::nn::AnyModule attn;
  Downsample3D downsample{nullptr};
};
TORCH_MODULE(DownsampleBlock3D);

// One volume decoder level: resampling on the input width, then a residual stack
// with a shortcut around it and optional attention.
class UpsampleBlock3DImpl : public torch::nn::Module {
 public:
  UpsampleBlock3DImpl(int64_t in_channels, int64_t out_channels, double dropout, bool use_se,
                      int64_t num_res_blocks, bool use_attn = false, int64_t num_heads = 1,
                      int64_t groups = 1);
  torch::Tensor forward(const torch::Tensor& x,
                        std::optional<std::vector<int64_t>> output_size = std::nullopt);

  torch::nn::Sequential res_blocks{nullptr};
  torch::nn::AnyModule shortcut;
  torch::nn::AnyModule attn;
  Upsample3D upsample{nullptr};
};
TORCH_MODULE(UpsampleBlock3D);

// The volume version of Encoder1D, on the same stage scheme; every down stage
// halves the spatial sizes.
struct Encoder3DOptions {
  Encoder3DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks, double dropout,
                   int64_t in_channels, int64_t z_channels, bool use_se, bool use_sa);

  TORCH_ARG(int64_t, ch_base);
  TORCH_ARG(std::vector<int64_t>, ch_mult);
  TORCH_ARG(int64_t, num_res_blocks);
  TORCH_ARG(double, dropout);
  TORCH_ARG(int64_t, in_channels);
  TORCH_ARG(int64_t, z_channels);
  TORCH_ARG(bool, use_se);
  TORCH_ARG(bool, use_sa);
  TORCH_ARG(std::vector<int64_t>, attn_levels) = {};
  // Attention heads of every attention block.
  TORCH_ARG(int64_t, num_heads) = 1;
  // The last stage that uses grouped convolutions.
  TORCH_ARG(int64_t, last_grouped_stage) = 0;
};

class Encoder3DImpl : public torch::nn::Module {
 public:
  explicit Encoder3DImpl(const Encoder3DOptions& options);
  EncoderOutput forward(const torch::Tensor& x, bool get_h_private = false);

  int64_t last_grouped_stage;
  torch::nn::Conv3d conv_in{nullptr};
  torch::nn::ModuleList down_blocks;
  torch::nn::Sequential mid{nullptr};
  torch::nn::Sequential out{nullptr};
};
TORCH_MODULE(Encoder3D);

// The volume version of Decoder1D; every up stage resizes to a recorded
// (depth, height, width).
struct Decoder3DOptions {
  Decoder3DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks, double dropout,
                   int64_t out_channels, int64_t z_channels, bool use_se, bool use_sa);

  TORCH_ARG(int64_t, ch_base);
  TORCH_ARG(std::vector<int64_t>, ch_mult);
  TORCH_ARG(int64_t, num_res_blocks);
  TORCH_ARG(double, dropout);
  TORCH_ARG(int64_t, out_channels);
  TORCH_ARG(int64_t, z_channels);
  TORCH_ARG(bool, use_se);
  TORCH_ARG(bool, use_sa);
  TORCH_ARG(std::vector<int64_t>, attn_levels) = {};
  TORCH_ARG(int64_t, num_heads) = 1;
  // The last stage, counted from the output, that uses grouped convolutions.
  TORCH_ARG(int64_t, last_ungrouped_stage) = 0;
};

class Decoder3DImpl : public torch::nn::Module {
 public:
  explicit Decoder3DImpl(const Decoder3DOptions& options);
  DecoderOutput forward(const torch::Tensor& z, const StageShapes& shapes, bool get_h_shared = false);

  int64_t last_ungrouped_stage;
  torch::nn::Conv3d conv_in{nullptr};
  torch::nn::Sequential mid{nullptr};
  torch::nn::ModuleList up_blocks;
  torch::nn::Sequential out{nullptr};
};
TORCH_MODULE(Decoder3D);

}  // namespace quarlo
