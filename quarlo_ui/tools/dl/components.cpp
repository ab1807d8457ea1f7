/*
 * Builds convolutional encoders and decoders for curves (one spatial axis) and volumes (three) on
 * LibTorch. Templates take a family, Curve or Volume, that supplies the convolution, pooling and
 * normalisation types, so both share one implementation of the stacks. build_encoder() and
 * build_decoder() assemble the stages, while run_encoder() and run_decoder() pass data through
 * them. Stages are numbered from the data side: with n levels, 1 is the encoder's first or the
 * decoder's last, and n + 3 is the one at the latent tensor z. Grouping and the h_private and
 * h_shared outputs go by these numbers. A decoder also needs the shapes its encoder recorded.
 */
#include "quarlo_ui/tools/dl/components.h"

#include "quarlo_ui/errors.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quarlo {

namespace {

namespace F = torch::nn::functional;
using block_layers::Curve;
using block_layers::Volume;

std::string str(int64_t value) { return std::to_string(value); }

// A size that is about to divide a channel count. LibTorch's grouped convolutions
// divide without checking, so a 0 would crash the process.
void require_nonzero(const std::string& owner, const std::string& name, int64_t value) {
  if (value == 0) throw std::invalid_argument(owner + ": " + name + " must not be 0.");
}

void require_divisible(int64_t channels, int64_t divisor, const char* channels_name,
                       const char* divisor_name) {
  // Callers run require_nonzero() on the divisor first, since a remainder by 0 is undefined. For
  // example, 10 channels and 4 groups leave 2 and throw.
  if (channels % divisor != 0)
    throw std::invalid_argument(std::string(channels_name) + " (" + str(channels) +
                                ") must be divisible by " + divisor_name + " (" + str(divisor) + ").");
}

bool contains(const std::vector<int64_t>& values, int64_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

int64_t out_or_in(const std::optional<int64_t>& out_channels, int64_t in_channels) {
  // Unset and 0 both mean "as many as the input", so nullopt or 0 with 64 input channels gives 64.
  return out_channels && *out_channels != 0 ? *out_channels : in_channels;
}

// The layer itself, or a parameter-free identity in its place.
template <class Make>
torch::nn::AnyModule layer_or_identity(bool wanted, Make make) {
  // `make` runs only when the layer is wanted, so the checks in an unused layer's constructor are
  // not made. The identity still fills the child's place, so forward() needs no branch.
  return wanted ? torch::nn::AnyModule(make()) : torch::nn::AnyModule(torch::nn::Identity());
}

// One template serves both families. The single kernel, stride and padding values apply to each
// spatial axis of the family's convolution.
template <class Layers>
typename Layers::Conv make_conv(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                                int64_t groups, int64_t stride = 1, int64_t padding = 0, bool bias = true) {
  return typename Layers::Conv(typename Layers::ConvOptions(in_channels, out_channels, kernel_size)
                                   .stride(stride)
                                   .padding(padding)
                                   .groups(groups)
                                   .bias(bias));
}

// Kernel 3, stride 1, padding 1: keeps the size.
template <class Layers>
typename Layers::Conv make_conv3(int64_t in_channels, int64_t out_channels, int64_t groups) {
  return make_conv<Layers>(in_channels, out_channels, 3, groups, 1, 1);
}

// The 1-wide convolution brings the input to the shape of the main path so that the two can be
// added. With stride 2 and length 10 it gives 5, the same as a 3-wide convolution with padding 1.
template <class Layers>
torch::nn::AnyModule shortcut_conv(bool needed, int64_t in_channels, int64_t out_channels, int64_t groups,
                                   int64_t stride = 1) {
  return layer_or_identity(needed,
                           [&] { return make_conv<Layers>(in_channels, out_channels, 1, groups, stride); });
}

// The residual stack of a down or up block, made of the family's stage block.
template <class Block>
torch::nn::Sequential residual_stack(int64_t in_channels, int64_t out_channels, double dropout, bool use_se,
                                     int64_t num_res_blocks, int64_t groups) {
  using Options = typename Block::ContainedType::Options;
  torch::nn::Sequential stack;
  // Zero or a negative count still gives one block, because the first block is the one that
  // changes the channel count. For 32 to 64 channels and 3 blocks, the steps are 32 to 64, 64 to
  // 64 and 64 to 64.
  const int64_t count = std::max<int64_t>(1, num_res_blocks);
  for (int64_t i = 0; i < count; ++i)
    stack->push_back(Block(Options(i == 0 ? in_channels : out_channels, dropout)
                               .out_channels(out_channels)
                               .use_se(use_se)
                               .groups(groups)));
  return stack;
}

}  // namespace

FastDropoutImpl::FastDropoutImpl(double p_) : p(p_) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  if (!(p >= 0.0 && p <= 1.0))
    throw std::invalid_argument("dropout probability has to be between 0 and 1, but got " +
                                std::to_string(p));
}

// is_training() follows the module's train() and eval() switches, so dropout stops in evaluation
// mode.
torch::Tensor FastDropoutImpl::forward(const torch::Tensor& x) { return fast_dropout(x, p, is_training()); }

torch::Tensor fast_dropout(const torch::Tensor& x, double p, bool training) {
  // Returns the input itself, not a copy, and draws no random number, so the generator's state
  // stays as it was.
  if (!training || p == 0.0) return x;
  // The hand-written loop below works on CPU memory; tensors on other devices use LibTorch's own
  // dropout.
  if (!x.device().is_cpu()) return torch::dropout(x, p, true);
  uint64_t seed = 0;
  {
    // Takes a single number from the default CPU generator per call, so torch::manual_seed() makes
    // the masks repeatable. The generator is shared, hence its mutex, which is released before the
    // parallel loop starts.
    at::Generator generator = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(generator.mutex());
    seed = at::check_generator<at::CPUGeneratorImpl>(generator)->random64();
  }
  // An element survives when the top 32 bits of its hash fall below this.
  const auto threshold = static_cast<uint64_t>(std::ldexp(1.0 - p, 32));
  // `x` may have gaps or permuted axes in memory. The contiguous mask does not, so a flat index
  // reaches each of its elements exactly once. Its memory starts uninitialised and the loop fills
  // all of it.
  torch::Tensor mask = torch::empty_like(x, torch::MemoryFormat::Contiguous);
  // This dispatch covers float and double; other element types throw.
  AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "FastDropout", [&] {
    // Survivors are scaled up to keep the expected value. With p = 0.25 the threshold is 0.75 *
    // 2^32 = 3221225472, so about three quarters survive, each times 1 / 0.75 = 1.333. At p = 1
    // the threshold is 0 and nothing survives; the 0.0 here avoids the division by zero.
    const auto kept = static_cast<scalar_t>(p < 1.0 ? 1.0 / (1.0 - p) : 0.0);
    scalar_t* out = mask.data_ptr<scalar_t>();
    // Up to 16384 elements are handled on the calling thread; larger masks may be split among
    // threads.
    at::parallel_for(0, mask.numel(), 1 << 14, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        // splitmix64 of the element index: independent of how the work is split.
        uint64_t h = seed + static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull;
        // The hash relies on multiplication wrapping round at 64 bits, which is defined only for
        // unsigned types.
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        h ^= h >> 31;
        out[i] = (h >> 32) < threshold ? kept : scalar_t(0);
      }
    });
  });
  // Autograd records this product, not the filling of the mask, so the gradient is scaled by the
  // same mask and is zero where an element was dropped.
  return x * mask;
}

// ---------------------------------------------------------------------------
// Curve blocks

torch::Tensor GlobalContextFuserImpl::forward(const torch::Tensor& x) {
  // Takes each channel's maximum over the whole length, repeats it at every position and appends
  // it as extra channels: (B, C, L) becomes (B, 2C, L).
  const torch::Tensor global_feature = F::adaptive_max_pool1d(x, F::AdaptiveMaxPool1dFuncOptions(1));
  return torch::cat({x, global_feature.expand_as(x)}, 1);
}

torch::nn::GroupNorm Normalize(int64_t in_channels, int64_t num_groups) {
  require_nonzero("Normalize", "num_groups", num_groups);
  // LibTorch would only find this out on the first forward pass.
  require_divisible(in_channels, num_groups, "num_channels", "num_groups");
  // GroupNormOptions takes the group count first, the reverse of this function's own parameter
  // order.
  return torch::nn::GroupNorm(torch::nn::GroupNormOptions(num_groups, in_channels).eps(1e-5).affine(true));
}

// Computes the same function as the torch::nn::SiLU used in the residual blocks.
torch::Tensor SwishImpl::forward(const torch::Tensor& x) { return x * torch::sigmoid(x); }

Downsample1xImpl::Downsample1xImpl(int64_t in_channels, int64_t groups, int64_t kernel_size, int64_t stride,
                                   int64_t padding) {
  // The convolution is made in the constructor's body, not in the initialiser list, so that this
  // check comes before it.
  require_nonzero("Downsample1x", "groups", groups);
  conv = register_module("conv",
                         make_conv<Curve>(in_channels, in_channels, kernel_size, groups, stride, padding));
}

torch::Tensor Downsample1xImpl::forward(const torch::Tensor& x) { return conv->forward(x); }

Upsample1xImpl::Upsample1xImpl(int64_t in_channels, std::optional<int64_t> out_channels, int64_t groups,
                               int64_t kernel_size, int64_t stride, int64_t padding) {
  require_nonzero("Upsample1x", "groups", groups);
  conv = register_module("conv", make_conv<Curve>(in_channels, out_or_in(out_channels, in_channels),
                                                  kernel_size, groups, stride, padding));
}

torch::Tensor Upsample1xImpl::forward(const torch::Tensor& x, std::optional<int64_t> output_size) {
  // A given size is reached by linear interpolation; without one the length is doubled by
  // repeating values. The size matters where doubling would miss: a length of 5 doubles to 10,
  // never to 9. The convolution runs after the resampling, at the new length.
  const torch::Tensor resampled =
      output_size
          ? F::interpolate(x, F::InterpolateFuncOptions()
                                  .size(std::vector<int64_t>{*output_size})
                                  .mode(torch::kLinear)
                                  .align_corners(false))
          : F::interpolate(
                x, F::InterpolateFuncOptions().scale_factor(std::vector<double>{2.0}).mode(torch::kNearest));
  return conv->forward(resampled);
}

torch::nn::GroupNorm block_layers::Curve::norm(int64_t channels, int64_t groups) {
  return Normalize(channels, groups);
}

// Takes a group count only so that shared templates can call both families alike; Normalize3D()
// ignores it.
torch::nn::BatchNorm3d block_layers::Volume::norm(int64_t channels, int64_t groups) {
  return Normalize3D(channels, groups);
}

template <class Layers>
SEModuleImpl<Layers>::SEModuleImpl(int64_t channels, int64_t reduction_ratio, int64_t groups_) {
  const std::string owner = std::string("SEModule") + Layers::suffix;
  // The order of the checks matters: `groups` and `reduction_ratio` both have to be known to be
  // non-zero before anything is divided by them.
  require_nonzero(owner, "groups", groups_);
  require_divisible(channels, groups_, "channels", "groups");
  require_nonzero(owner, "reduction_ratio", reduction_ratio);
  groups = groups_;
  channels_per_group = channels / groups;
  // Reduces within each group and multiplies back, so the result is always a multiple of `groups`,
  // as the grouped convolutions need. 64 channels in 4 groups with ratio 16 give 16 / 16 = 1 per
  // group, so 4. In 8 groups, 8 / 16 cuts to 0, is raised to 1 and gives 8.
  reduced_channels = std::max<int64_t>(1, channels_per_group / reduction_ratio) * groups;
  avg_pool = register_module("avg_pool",
                             typename Layers::AdaptiveAvgPool(typename Layers::AdaptiveAvgPoolOptions(1)));
  // Both convolutions are grouped, so the gates of a group depend on that group's channels alone.
  fc = register_module(
      "fc", torch::nn::Sequential(make_conv<Layers>(channels, reduced_channels, 1, groups, 1, 0, false),
                                  torch::nn::ReLU(torch::nn::ReLUOptions().inplace(true)),
                                  make_conv<Layers>(reduced_channels, channels, 1, groups, 1, 0, false),
                                  torch::nn::Sigmoid()));
}

template <class Layers>
torch::Tensor SEModuleImpl<Layers>::forward(const torch::Tensor& x) {
  // Pooling leaves one value per channel, and the sigmoid turns the result into a gate between 0
  // and 1. The gate has size 1 on the spatial axes and broadcasts over `x`.
  return x * fc->forward(avg_pool->forward(x));
}

// Self-attention along the length, done separately in each channel group. The normalisation and
// the four 1-wide convolutions are grouped too, so no information crosses between groups.
AttnBlock1DImpl::AttnBlock1DImpl(int64_t in_channels_, int64_t groups_) {
  require_nonzero("AttnBlock1D", "groups", groups_);
  require_divisible(in_channels_, groups_, "in_channels", "groups");
  in_channels = in_channels_;
  groups = groups_;
  channels_per_group = in_channels / groups;
  norm = register_module("norm", Normalize(in_channels, groups));
  q = register_module("q", make_conv<Curve>(in_channels, in_channels, 1, groups));
  k = register_module("k", make_conv<Curve>(in_channels, in_channels, 1, groups));
  v = register_module("v", make_conv<Curve>(in_channels, in_channels, 1, groups));
  proj_out = register_module("proj_out", make_conv<Curve>(in_channels, in_channels, 1, groups));
}

torch::Tensor AttnBlock1DImpl::forward(const torch::Tensor& x) {
  const torch::Tensor h = norm->forward(x);
  const torch::Tensor query = q->forward(h);
  // The layout is (batch, channels, length). With batch 2, 8 channels, 4 groups and length 100,
  // `rows` below is (8, 2, 100).
  const int64_t batch = query.size(0);
  const int64_t channels = query.size(1);
  const int64_t length = query.size(2);
  // Every (batch item, group) pair becomes one row of the batched products.
  const std::vector<int64_t> rows{batch * groups, channels_per_group, length};
  // Dot products grow with the number of channels summed; dividing by the square root keeps the
  // softmax from saturating in wide groups.
  const double scale = 1.0 / std::sqrt(static_cast<double>(channels_per_group));
  // Gives a length by length matrix per row, in which line n holds the weights of the key
  // positions for query position n and sums to 1. Memory therefore grows with the square of the
  // length.
  const torch::Tensor weights =
      torch::softmax(torch::bmm(query.reshape(rows).transpose(1, 2) * scale, k->forward(h).reshape(rows)), 2);
  // The transpose puts the weights of query position n in column n, so column n of the product is
  // the weighted sum of the values for that position.
  const torch::Tensor attended = torch::bmm(v->forward(h).reshape(rows), weights.transpose(1, 2));
  // Undoes the split into groups before projecting. Adding the input makes the attention a
  // correction to `x`, so the shape has to stay the same.
  return x + proj_out->forward(attended.reshape({batch, channels, length}));
}

torch::nn::AnyModule make_attn_1d(int64_t in_channels, bool using_sa, int64_t groups) {
  // With `using_sa` false, neither the group count nor its fit to the channels is checked, since
  // no block is built.
  return layer_or_identity(using_sa, [&] { return AttnBlock1D(in_channels, groups); });
}

ResnetBlockOptions::ResnetBlockOptions(int64_t in_channels, double dropout)
    : in_channels_(in_channels), dropout_(dropout) {}

template <class Layers>
ResnetBlockImpl<Layers>::ResnetBlockImpl(const ResnetBlockOptions& o) {
  const int64_t groups = o.groups();
  require_nonzero(std::string("ResnetBlock") + Layers::suffix, "groups", groups);
  const int64_t in = o.in_channels();
  const int64_t out = out_or_in(o.out_channels(), in);
  // This half carries the changes of channels, kernel and stride. Normalisation and activation
  // come before the convolution, so they work on the `in` channels.
  block1 = register_module("block1", torch::nn::Sequential(Layers::norm(in, groups), torch::nn::SiLU(),
                                                           make_conv<Layers>(in, out, o.kernel_size(), groups,
                                                                             o.stride(), o.padding())));
  // Works on `out` channels and keeps the size, so the shortcut only has to match what the first
  // half changed.
  block2 = register_module(
      "block2", torch::nn::Sequential(Layers::norm(out, groups), torch::nn::SiLU(), FastDropout(o.dropout()),
                                      make_conv3<Layers>(out, out, groups)));
  se_module =
      layer_or_identity(o.use_se(), [&] { return std::make_shared<SEModuleImpl<Layers>>(out, 16, groups); });
  // An AnyModule is not a module itself, so the one it holds is registered. Without this, its
  // weights would be absent from parameters() and from the saved state.
  register_module("se_module", se_module.ptr());
  // The sum in forward() needs equal shapes, so a change of channels or a stride other than 1
  // calls for the convolution; otherwise the input passes unchanged.
  shortcut = shortcut_conv<Layers>(in != out || o.stride() != 1, in, out, groups, o.stride());
  register_module("shortcut", shortcut.ptr());
}

template <class Layers>
torch::Tensor ResnetBlockImpl<Layers>::forward(const torch::Tensor& x) {
  torch::Tensor h = block2->forward(block1->forward(x));
  // The gates act on the residual branch only; the shortcut is added afterwards and is not scaled.
  h = se_module.forward(h);
  return shortcut.forward(x) + h;
}

WTResnetBlock1DOptions::WTResnetBlock1DOptions(int64_t in_channels, double dropout)
    : in_channels_(in_channels), dropout_(dropout) {}

WTResnetBlock1DImpl::WTResnetBlock1DImpl(const WTResnetBlock1DOptions& o) {
  const int64_t groups = o.groups();
  require_nonzero("WTResnetBlock1D", "groups", groups);
  const int64_t in = o.in_channels();
  const int64_t out = out_or_in(o.out_channels(), in);
  norm1 = register_module("norm1", Normalize(in, groups));
  act1 = register_module("act1", torch::nn::SiLU());
  // Changes the channel count before `wt_block`, which is set up with `out` channels on both
  // sides.
  conv1 = register_module("conv1", make_conv<Curve>(in, out, 1, groups));
  wt_block = register_module("wt_block", WTConv1d(WTConv1dOptions(out, out)
                                                      .kernel_size(o.kernel_size())
                                                      .stride(o.stride())
                                                      .wt_levels(o.wt_levels())
                                                      .wt_type(o.wt_type())));
  // The last convolution is spelled out, not made by make_conv3(), because its padding mirrors the
  // signal at the ends. Mirroring by 1 needs a length of at least 2.
  block2 = register_module(
      "block2", torch::nn::Sequential(Normalize(out, groups), torch::nn::SiLU(), FastDropout(o.dropout()),
                                      torch::nn::Conv1d(torch::nn::Conv1dOptions(out, out, 3)
                                                            .padding(1)
                                                            .padding_mode(torch::kReflect)
                                                            .groups(groups))));
  se_module = layer_or_identity(o.use_se(), [&] { return SEModule1D(out, 16, groups); });
  register_module("se_module", se_module.ptr());
  shortcut = shortcut_conv<Curve>(in != out, in, out, groups);
  register_module("shortcut", shortcut.ptr());
}

torch::Tensor WTResnetBlock1DImpl::forward(const torch::Tensor& x) {
  const torch::Tensor shortcut_x = shortcut.forward(x);
  // The data goes through normalisation, activation and the 1-wide convolution, then `wt_block`,
  // then `block2`; the optional gates come last, before the sum.
  torch::Tensor h = conv1->forward(act1->forward(norm1->forward(x)));
  h = block2->forward(wt_block->forward(h));
  h = se_module.forward(h);
  return shortcut_x + h;
}

DownsampleBlock1DImpl::DownsampleBlock1DImpl(int64_t in_channels, int64_t out_channels, double dropout,
                                             bool use_se, int64_t num_res_blocks, bool use_attn,
                                             int64_t groups, bool same) {
  res_blocks = register_module("res_blocks", residual_stack<Block1D>(in_channels, out_channels, dropout,
                                                                     use_se, num_res_blocks, groups));
  // A second shortcut, around the whole stack, in addition to the one inside each block. It needs
  // the convolution only when the channel count changes.
  shortcut = shortcut_conv<Curve>(in_channels != out_channels, in_channels, out_channels, groups);
  register_module("shortcut", shortcut.ptr());
  attn = make_attn_1d(out_channels, use_attn, groups);
  register_module("attn", attn.ptr());
  // With `same` set, an identity takes the place of the convolution.
  downsample = layer_or_identity(!same, [&] { return Downsample1x(out_channels, groups, 3, 1, 1); });
  register_module("downsample", downsample.ptr());
}

torch::Tensor DownsampleBlock1DImpl::forward(const torch::Tensor& x) {
  torch::Tensor h = shortcut.forward(x) + res_blocks->forward(x);
  // Attention comes before the downsampling layer, so it sees the features as the residual sum
  // left them.
  return downsample.forward(attn.forward(h));
}

UpsampleBlock1DImpl::UpsampleBlock1DImpl(int64_t in_channels, int64_t out_channels, double dropout,
                                         bool use_se, int64_t num_res_blocks, bool use_attn, int64_t groups,
                                         bool same) {
  res_blocks = register_module("res_blocks", residual_stack<Block1D>(in_channels, out_channels, dropout,
                                                                     use_se, num_res_blocks, groups));
  shortcut = shortcut_conv<Curve>(in_channels != out_channels, in_channels, out_channels, groups);
  register_module("shortcut", shortcut.ptr());
  attn = make_attn_1d(out_channels, use_attn, groups);
  register_module("attn", attn.ptr());
  // With `same` set, the identity is registered only to keep the child's name. The `upsample`
  // member is not assigned, and forward() tests for that.
  if (same)
    register_module("upsample", torch::nn::Identity());
  else
    upsample = register_module("upsample", Upsample1x(in_channels, std::nullopt, groups, 3, 1, 1));
}

torch::Tensor UpsampleBlock1DImpl::forward(const torch::Tensor& x, std::optional<int64_t> output_size) {
  // Resampling comes first and keeps `in_channels`; the residual stack and its shortcut then
  // change the channels at the new length. Without an upsampling layer, `output_size` has no
  // effect.
  const torch::Tensor resampled = upsample ? upsample->forward(x, output_size) : x;
  return attn.forward(shortcut.forward(resampled) + res_blocks->forward(resampled));
}

// ---------------------------------------------------------------------------
// Encoder and decoder stacks of both families

namespace {

// What the stacks of both families share of their settings. `curves` is the
// encoder's input or the decoder's output channel count, and `limit` its
// grouping limit.
struct StackSettings {
  int64_t ch_base;
  // One multiplier per level; its length sets the number of down or up blocks.
  std::vector<int64_t> ch_mult;
  int64_t curves;
  int64_t z_channels;
  bool use_se;
  // Switches attention in the middle stage only; the down and up blocks go by `attn_levels`.
  bool use_sa;
  // Indices into `ch_mult`, counted from 0. An index that matches no level has no effect.
  std::vector<int64_t> attn_levels;
  // Stages numbered up to and including this one are grouped; 0 or less groups none.
  int64_t limit;
  double dropout;

  // The three extra stages are the input convolution, the middle and the output. A `ch_mult` of
  // {1, 2, 4} gives 6 stages.
  int64_t stage_count() const { return static_cast<int64_t>(ch_mult.size()) + 3; }
  int64_t width(size_t level) const { return ch_base * ch_mult[level]; }
  // Grouped stages take one group per curve.
  int64_t groups(int64_t stage) const { return limit >= stage ? curves : 1; }
};

template <class O>
StackSettings encoder_settings(const O& o) {
  // The values are matched to the fields by position, so this list has to follow the order of the
  // fields in StackSettings.
  return {o.ch_base(), o.ch_mult(),     o.in_channels(),        o.z_channels(), o.use_se(),
          o.use_sa(),  o.attn_levels(), o.last_grouped_stage(), o.dropout()};
}

template <class O>
StackSettings decoder_settings(const O& o) {
  // `last_ungrouped_stage` becomes the limit here, so the decoder stages numbered up to and
  // including it are the grouped ones.
  return {o.ch_base(), o.ch_mult(),     o.out_channels(),         o.z_channels(), o.use_se(),
          o.use_sa(),  o.attn_levels(), o.last_ungrouped_stage(), o.dropout()};
}

// Grouped stages need channel widths that are multiples of the curve count;
// ch_base covers every stage but the latent one.
void check_grouping(const std::string& owner, const char* curves_name, const StackSettings& s) {
  const std::string prefix = "[" + owner + " grouped] ";
  if (s.limit > 0) {
    require_nonzero(owner, curves_name, s.curves);
    // Level widths are `ch_base` times a whole multiplier, so this one test covers them. With 4
    // curves a `ch_base` of 32 passes, while 30 leaves 2 and throws.
    if (s.ch_base % s.curves != 0)
      throw AssertionError(prefix + "ch_base (" + str(s.ch_base) + ") must be a multiple of " + curves_name +
                           " (" + str(s.curves) + ").");
  }
  // The latent channels matter only when the stage next to z is grouped as well. `curves` cannot
  // be 0 here, since a limit equal to the stage count is above 0 and was checked in the branch
  // above.
  if (s.limit == s.stage_count() && s.z_channels % s.curves != 0)
    throw AssertionError(prefix + "z_channels (" + str(s.z_channels) + ") must be a multiple of " +
                         curves_name + " (" + str(s.curves) + ").");
}

// Plain residual blocks around an attention layer or an identity.
template <class Layers>
torch::nn::Sequential middle_stage(const StackSettings& s, int64_t width, int64_t groups,
                                   torch::nn::AnyModule attention) {
  // Each call makes a new block, so the two in the stage have weights of their own.
  const auto block = [&] {
    return std::make_shared<ResnetBlockImpl<Layers>>(
        ResnetBlockOptions(width, s.dropout).out_channels(width).use_se(s.use_se).groups(groups));
  };
  torch::nn::Sequential stage;
  stage->push_back(block());
  // An identity keeps position 1 when there is no attention, so the second block is child "2" in
  // the saved state either way.
  stage->push_back(std::move(attention));
  stage->push_back(block());
  return stage;
}

// The normalisation and the convolution take separate group counts because the encoder and the
// decoder choose them differently.
template <class Layers>
torch::nn::Sequential output_stage(int64_t in_channels, int64_t out_channels, int64_t norm_groups,
                                   int64_t conv_groups) {
  return torch::nn::Sequential(Layers::norm(in_channels, norm_groups), torch::nn::SiLU(),
                               make_conv3<Layers>(in_channels, out_channels, conv_groups));
}

// Registers an encoder's children: conv_in, down_blocks, mid, out.
// make_down(in, out, use_attn, groups) builds a down block of the family and
// make_attn(width, use, groups) the middle stage's attention.
template <class Layers, class MakeDown, class MakeAttn>
void build_encoder(torch::nn::Module& self, const std::string& owner, const StackSettings& s,
                   typename Layers::Conv& conv_in, torch::nn::ModuleList& down_blocks,
                   torch::nn::Sequential& mid, torch::nn::Sequential& out, MakeDown make_down,
                   MakeAttn make_attn) {
  // Checked first, so that a wrong setting fails with a message about the options before a layer
  // is built.
  check_grouping(owner, "in_channels", s);
  const int64_t n = static_cast<int64_t>(s.ch_mult.size());
  conv_in = self.register_module("conv_in", make_conv3<Layers>(s.curves, s.ch_base, s.groups(1)));
  // The list is registered while still empty. The registered child and `down_blocks` share one
  // object, so blocks added later belong to the module too.
  self.register_module("down_blocks", down_blocks);
  int64_t width = s.ch_base;
  for (int64_t i = 0; i < n; ++i) {
    // Level i is stage i + 2, as conv_in is stage 1. With `ch_base` 32 and multipliers {1, 2, 4},
    // the blocks go 32 to 32, 32 to 64 and 64 to 128.
    down_blocks->push_back(make_down(width, s.width(i), contains(s.attn_levels, i), s.groups(i + 2)));
    width = s.width(i);
  }
  // `width` now holds the last level's width, or `ch_base` if `ch_mult` is empty.
  mid = self.register_module(
      "mid", middle_stage<Layers>(s, width, s.groups(n + 2), make_attn(width, s.use_sa, s.groups(n + 2))));
  // The output normalisation takes its statistics over all channels even when
  // the stage is grouped.
  out = self.register_module("out", output_stage<Layers>(width, s.z_channels, 1, s.groups(n + 3)));
}

// Registers a decoder's children: conv_in, mid, up_blocks, out. make_up and
// make_attn as for build_encoder.
template <class Layers, class MakeUp, class MakeAttn>
void build_decoder(torch::nn::Module& self, const std::string& owner, const StackSettings& s,
                   typename Layers::Conv& conv_in, torch::nn::Sequential& mid,
                   torch::nn::ModuleList& up_blocks, torch::nn::Sequential& out, MakeUp make_up,
                   MakeAttn make_attn) {
  check_grouping(owner, "out_channels", s);
  // Must come before width(n - 1), which would index outside the empty list. The encoder has no
  // such need, as it starts from `ch_base`.
  if (s.ch_mult.empty()) throw std::out_of_range(owner + ": ch_mult must not be empty.");
  const int64_t n = static_cast<int64_t>(s.ch_mult.size());
  int64_t width = s.width(n - 1);
  // The decoder starts at the highest stage number, n + 3, and at the widest end of the list, the
  // last multiplier.
  conv_in = self.register_module("conv_in", make_conv3<Layers>(s.z_channels, width, s.groups(n + 3)));
  mid = self.register_module(
      "mid", middle_stage<Layers>(s, width, s.groups(n + 2), make_attn(width, s.use_sa, s.groups(n + 2))));
  self.register_module("up_blocks", up_blocks);
  // Walks the levels backwards, so a level has the same stage number as in the encoder. With
  // `ch_base` 32 and {1, 2, 4}, the blocks go 128 to 128, 128 to 64 and 64 to 32.
  for (int64_t i = n - 1; i >= 0; --i) {
    up_blocks->push_back(make_up(width, s.width(i), contains(s.attn_levels, i), s.groups(i + 2)));
    width = s.width(i);
  }
  // As stage 1, the output passes its group count to the normalisation as well as to the
  // convolution, unlike the encoder's output stage.
  out = self.register_module("out", output_stage<Layers>(width, s.curves, s.groups(1), s.groups(1)));
}

// Runs an encoder's stages in data order; stage s is numbered as in the options.
template <class DownImpl, class Stem>
EncoderOutput run_encoder(const std::string& owner, const torch::Tensor& x, bool get_h_private,
                          int64_t last_grouped_stage, Stem& conv_in, torch::nn::ModuleList& down_blocks,
                          torch::nn::Sequential& mid, torch::nn::Sequential& out) {
  const int64_t n = static_cast<int64_t>(down_blocks->size());
  EncoderOutput result;
  // Keeps the output of the stage asked for. Assigning a tensor shares its storage, so nothing is
  // copied.
  const auto after_stage = [&](int64_t stage, const torch::Tensor& h) {
    if (get_h_private && stage == last_grouped_stage) result.h_private = h;
  };
  torch::Tensor h = conv_in->forward(x);
  after_stage(1, h);
  for (int64_t i = 0; i < n; ++i) {
    // Recorded before the block runs, because this is the size the matching up block has to
    // restore. The list ends up with one entry per down block.
    result.shapes.push_back(h.sizes().vec());
    h = down_blocks->at<DownImpl>(i).forward(h);
    after_stage(i + 2, h);
  }
  h = mid->forward(h);
  after_stage(n + 2, h);
  h = out->forward(h);
  after_stage(n + 3, h);
  // Reached when the number matched no stage, for example 0 with nothing grouped. The test follows
  // the full pass, so the error comes only after the work is done.
  if (get_h_private && !result.h_private.defined())
    throw std::out_of_range(owner + ": no stage is numbered " + str(last_grouped_stage) +
                            " (they run from 1 to " + str(n + 3) + "), so there is no h_private.");
  result.z = h;
  return result;
}

// Runs a decoder's stages in data order. up_size(entry) turns an entry of shapes
// into the output size of an up block.
template <class UpImpl, class Stem, class UpSize>
DecoderOutput run_decoder(const std::string& owner, const torch::Tensor& z, const StageShapes& shapes,
                          bool get_h_shared, int64_t last_ungrouped_stage, Stem& conv_in,
                          torch::nn::Sequential& mid, torch::nn::ModuleList& up_blocks,
                          torch::nn::Sequential& out, UpSize up_size) {
  const int64_t n = static_cast<int64_t>(up_blocks->size());
  // Checked before the first layer runs. Extra entries are allowed: the last n are used and those
  // before them are ignored.
  if (static_cast<int64_t>(shapes.size()) < n)
    throw std::out_of_range(owner + ": shapes holds " + str(static_cast<int64_t>(shapes.size())) +
                            " entries, but the " + str(n) + " up blocks need one each.");
  DecoderOutput result;
  // h_shared is the output of the last standard stage, the one numbered after
  // the grouped ones.
  const auto after_stage = [&](int64_t stage, const torch::Tensor& h) {
    // With 3 levels and `last_ungrouped_stage` 2, this keeps the output of stage 3, which is up
    // block 1.
    if (get_h_shared && stage == last_ungrouped_stage + 1) result.h_shared = h;
  };
  torch::Tensor h = conv_in->forward(z);
  after_stage(n + 3, h);
  h = mid->forward(h);
  after_stage(n + 2, h);
  // Up block k restores the size that entered the encoder's down block n - 1 - k.
  for (int64_t k = 0; k < n; ++k) {
    // Reads the shapes from the end: block 0 takes the last entry, the size that entered the
    // encoder's deepest down block.
    h = up_blocks->at<UpImpl>(k).forward(h, up_size(shapes[shapes.size() - 1 - k]));
    // Stage numbers fall as the data moves on: with 3 levels the up blocks are stages 4, 3 and 2,
    // and the output is stage 1.
    after_stage(n + 1 - k, h);
  }
  h = out->forward(h);
  after_stage(1, h);
  // Happens when every stage is grouped: with 3 levels and a limit of 6, stage 7 would be needed.
  // A limit of 0 is fine and gives the output of stage 1.
  if (get_h_shared && !result.h_shared.defined())
    throw std::out_of_range(owner + ": no stage follows stage " + str(last_ungrouped_stage) +
                            " (they run from 1 to " + str(n + 3) + "), so there is no h_shared.");
  result.h = h;
  return result;
}

// The trailing `count` sizes of a recorded shape.
std::vector<int64_t> trailing_sizes(const std::vector<int64_t>& shape, size_t count,
                                    const std::string& owner) {
  // Guards the iterator arithmetic below, which would otherwise step in front of the first
  // element. A shape of (2, 64, 100) with count 1 gives {100}.
  if (shape.size() < count)
    throw std::out_of_range(owner + ": a recorded shape has " + str(static_cast<int64_t>(shape.size())) +
                            " sizes, fewer than the " + str(static_cast<int64_t>(count)) + " it needs.");
  return {shape.end() - static_cast<std::ptrdiff_t>(count), shape.end()};
}

}  // namespace

// `dropout` is the last argument here but the fourth in the other three option constructors.
// Numbers convert between the types implicitly, so a mixed-up order can still compile.
Encoder1DOptions::Encoder1DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks,
                                   int64_t in_channels, int64_t z_channels, bool use_se, bool use_sa,
                                   double dropout)
    : ch_base_(ch_base),
      ch_mult_(std::move(ch_mult)),
      num_res_blocks_(num_res_blocks),
      in_channels_(in_channels),
      z_channels_(z_channels),
      use_se_(use_se),
      use_sa_(use_sa),
      dropout_(dropout) {}

// The stage number is kept as a member because forward() needs it after the options are gone. The
// lambdas hold `o` by reference, which works because they are called only while the constructor
// runs.
Encoder1DImpl::Encoder1DImpl(const Encoder1DOptions& o) : last_grouped_stage(o.last_grouped_stage()) {
  build_encoder<Curve>(
      *this, "Encoder1D", encoder_settings(o), conv_in, down_blocks, mid, out,
      [&](int64_t in, int64_t width, bool use_attn, int64_t groups) {
        return DownsampleBlock1D(in, width, o.dropout(), o.use_se(), o.num_res_blocks(), use_attn, groups,
                                 o.same());
      },
      [](int64_t width, bool use, int64_t groups) { return make_attn_1d(width, use, groups); });
}

EncoderOutput Encoder1DImpl::forward(const torch::Tensor& x, bool get_h_private) {
  // The block type is named because ModuleList::at() needs the concrete class, and throws if the
  // stored module is of another one.
  return run_encoder<DownsampleBlock1DImpl>("Encoder1D", x, get_h_private, last_grouped_stage, conv_in,
                                            down_blocks, mid, out);
}

Decoder1DOptions::Decoder1DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks,
                                   double dropout, int64_t out_channels, int64_t z_channels, bool use_se,
                                   bool use_sa)
    : ch_base_(ch_base),
      ch_mult_(std::move(ch_mult)),
      num_res_blocks_(num_res_blocks),
      dropout_(dropout),
      out_channels_(out_channels),
      z_channels_(z_channels),
      use_se_(use_se),
      use_sa_(use_sa) {}

Decoder1DImpl::Decoder1DImpl(const Decoder1DOptions& o) : last_ungrouped_stage(o.last_ungrouped_stage()) {
  build_decoder<Curve>(
      *this, "Decoder1D", decoder_settings(o), conv_in, mid, up_blocks, out,
      [&](int64_t in, int64_t width, bool use_attn, int64_t groups) {
        return UpsampleBlock1D(in, width, o.dropout(), o.use_se(), o.num_res_blocks(), use_attn, groups);
      },
      [](int64_t width, bool use, int64_t groups) { return make_attn_1d(width, use, groups); });
}

DecoderOutput Decoder1DImpl::forward(const torch::Tensor& z, const StageShapes& shapes, bool get_h_shared) {
  return run_decoder<UpsampleBlock1DImpl>(
      "Decoder1D", z, shapes, get_h_shared, last_ungrouped_stage, conv_in, mid, up_blocks, out,
      [](const std::vector<int64_t>& shape) {
        // A curve has one spatial size, so only the last entry of the recorded (batch, channels,
        // length) is used.
        return std::optional<int64_t>(trailing_sizes(shape, 1, "Decoder1D").front());
      });
}

// ---------------------------------------------------------------------------
// Volume blocks

torch::nn::BatchNorm3d Normalize3D(int64_t in_channels, int64_t /*num_groups*/) {
  // Batch normalisation treats each channel by itself, so a group count would make no difference.
  // It uses the statistics of the batch in training and the running ones in evaluation.
  return torch::nn::BatchNorm3d(torch::nn::BatchNorm3dOptions(in_channels).eps(1e-5).affine(true));
}

Downsample3DImpl::Downsample3DImpl(int64_t in_channels, int64_t groups) {
  require_nonzero("Downsample3D", "groups", groups);
  // Kernel 3, stride 2 and padding 1 halve each axis, rounding up: 16 and 15 both give 8. The
  // original size cannot be told from the result, which is why the encoder records it.
  conv = register_module("conv", make_conv<Volume>(in_channels, in_channels, 3, groups, 2, 1));
}

torch::Tensor Downsample3DImpl::forward(const torch::Tensor& x) { return conv->forward(x); }

Upsample3DImpl::Upsample3DImpl(int64_t in_channels, std::optional<int64_t> out_channels, int64_t groups) {
  require_nonzero("Upsample3D", "groups", groups);
  conv =
      register_module("conv", make_conv3<Volume>(in_channels, out_or_in(out_channels, in_channels), groups));
}

torch::Tensor Upsample3DImpl::forward(const torch::Tensor& x,
                                      std::optional<std::vector<int64_t>> output_size) {
  // The given size holds depth, height and width. It is needed for odd sizes: 15 was reduced to 8,
  // and doubling would give 16.
  const torch::Tensor resampled =
      output_size
          ? F::interpolate(
                x,
                F::InterpolateFuncOptions().size(*output_size).mode(torch::kTrilinear).align_corners(false))
          : F::interpolate(x, F::InterpolateFuncOptions()
                                  .scale_factor(std::vector<double>{2.0, 2.0, 2.0})
                                  .mode(torch::kNearest));
  return conv->forward(resampled);
}

AttnBlock3DImpl::AttnBlock3DImpl(int64_t in_channels, int64_t num_heads_, int64_t groups) {
  require_nonzero("AttnBlock3D", "num_heads", num_heads_);
  // The heads share the channels evenly, so the remainder has to be 0: 64 channels and 4 heads
  // give 16 channels each.
  require_divisible(in_channels, num_heads_, "in_channels", "num_heads");
  num_heads = num_heads_;
  head_dim = in_channels / num_heads;
  norm = register_module("norm", Normalize3D(in_channels, groups));
  // One convolution makes query, key and value together, hence three times the channels. It and
  // the projection use a single group whatever `groups` is, so this block mixes all channels,
  // while AttnBlock1D keeps its groups apart.
  qkv = register_module("qkv", make_conv<Volume>(in_channels, in_channels * 3, 1, 1));
  proj_out = register_module("proj_out", make_conv<Volume>(in_channels, in_channels, 1, 1));
}

torch::Tensor AttnBlock3DImpl::forward(const torch::Tensor& x) {
  // The shape is indexed up to axis 4 below, so an unbatched volume has to be refused here.
  if (x.dim() != 5)
    throw std::invalid_argument(
        "AttnBlock3D: expects a (batch, channels, depth, height, width) tensor, got " + str(x.dim()) +
        " dimensions.");
  const std::vector<int64_t> shape = x.sizes().vec();
  // Flattens the three spatial axes into one list of positions. An input of (2, 64, 4, 8, 8) with
  // 4 heads becomes (2, 4, 16, 256), and each head's weights are 256 by 256.
  const std::vector<int64_t> heads{shape[0], num_heads, head_dim, shape[2] * shape[3] * shape[4]};
  // Split along the channels into query, key and value, in that order. The order is part of what
  // the saved weights mean, so changing it would break existing checkpoints.
  const std::vector<torch::Tensor> parts = qkv->forward(norm->forward(x)).chunk(3, 1);
  const torch::Tensor query = parts[0].reshape(heads) * (1.0 / std::sqrt(static_cast<double>(head_dim)));
  // (B, heads, N, N): the weight of key position m for query position n.
  const torch::Tensor weights = torch::softmax(query.transpose(2, 3).matmul(parts[1].reshape(heads)), -1);
  // The transpose lines up the weights of query position n with column n of the result, as in
  // AttnBlock1D.
  const torch::Tensor attended = parts[2].reshape(heads).matmul(weights.transpose(2, 3));
  return x + proj_out->forward(attended.reshape(shape));
}

torch::nn::AnyModule make_attn_3d(int64_t in_channels, int64_t num_heads, bool using_sa, int64_t groups) {
  return layer_or_identity(using_sa, [&] { return AttnBlock3D(in_channels, num_heads, groups); });
}

DownsampleBlock3DImpl::DownsampleBlock3DImpl(int64_t in_channels, int64_t out_channels, double dropout,
                                             bool use_se, int64_t num_res_blocks, bool use_attn,
                                             int64_t num_heads, int64_t groups) {
  res_blocks = register_module("res_blocks", residual_stack<Block3D>(in_channels, out_channels, dropout,
                                                                     use_se, num_res_blocks, groups));
  shortcut = shortcut_conv<Volume>(in_channels != out_channels, in_channels, out_channels, groups);
  register_module("shortcut", shortcut.ptr());
  attn = make_attn_3d(out_channels, num_heads, use_attn, groups);
  register_module("attn", attn.ptr());
  // Unlike in the curve block, there is no switch to leave the downsampling out, so the member is
  // a plain module and not an AnyModule.
  downsample = register_module("downsample", Downsample3D(out_channels, groups));
}

torch::Tensor DownsampleBlock3DImpl::forward(const torch::Tensor& x) {
  torch::Tensor h = shortcut.forward(x) + res_blocks->forward(x);
  // Attention runs at the full size of the block's input. Its weights grow with the square of the
  // number of voxels, so enabling it on early levels is costly.
  return downsample->forward(attn.forward(h));
}

UpsampleBlock3DImpl::UpsampleBlock3DImpl(int64_t in_channels, int64_t out_channels, double dropout,
                                         bool use_se, int64_t num_res_blocks, bool use_attn,
                                         int64_t num_heads, int64_t groups) {
  res_blocks = register_module("res_blocks", residual_stack<Block3D>(in_channels, out_channels, dropout,
                                                                     use_se, num_res_blocks, groups));
  shortcut = shortcut_conv<Volume>(in_channels != out_channels, in_channels, out_channels, groups);
  register_module("shortcut", shortcut.ptr());
  attn = make_attn_3d(out_channels, num_heads, use_attn, groups);
  register_module("attn", attn.ptr());
  // Keeps `in_channels`, because the residual stack after it expects them and makes the change to
  // `out_channels`.
  upsample = register_module("upsample", Upsample3D(in_channels, std::nullopt, groups));
}

torch::Tensor UpsampleBlock3DImpl::forward(const torch::Tensor& x,
                                           std::optional<std::vector<int64_t>> output_size) {
  // The size is not used again, so it is moved on instead of copied.
  const torch::Tensor resampled = upsample->forward(x, std::move(output_size));
  return attn.forward(shortcut.forward(resampled) + res_blocks->forward(resampled));
}

Encoder3DOptions::Encoder3DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks,
                                   double dropout, int64_t in_channels, int64_t z_channels, bool use_se,
                                   bool use_sa)
    : ch_base_(ch_base),
      ch_mult_(std::move(ch_mult)),
      num_res_blocks_(num_res_blocks),
      dropout_(dropout),
      in_channels_(in_channels),
      z_channels_(z_channels),
      use_se_(use_se),
      use_sa_(use_sa) {}

Encoder3DImpl::Encoder3DImpl(const Encoder3DOptions& o) : last_grouped_stage(o.last_grouped_stage()) {
  build_encoder<Volume>(
      *this, "Encoder3D", encoder_settings(o), conv_in, down_blocks, mid, out,
      [&](int64_t in, int64_t width, bool use_attn, int64_t groups) {
        return DownsampleBlock3D(in, width, o.dropout(), o.use_se(), o.num_res_blocks(), use_attn,
                                 o.num_heads(), groups);
      },
      [&](int64_t width, bool use, int64_t groups) {
        // build_encoder() knows nothing of heads, so this lambda adds the head count from the
        // options.
        return make_attn_3d(width, o.num_heads(), use, groups);
      });
}

EncoderOutput Encoder3DImpl::forward(const torch::Tensor& x, bool get_h_private) {
  return run_encoder<DownsampleBlock3DImpl>("Encoder3D", x, get_h_private, last_grouped_stage, conv_in,
                                            down_blocks, mid, out);
}

Decoder3DOptions::Decoder3DOptions(int64_t ch_base, std::vector<int64_t> ch_mult, int64_t num_res_blocks,
                                   double dropout, int64_t out_channels, int64_t z_channels, bool use_se,
                                   bool use_sa)
    : ch_base_(ch_base),
      ch_mult_(std::move(ch_mult)),
      num_res_blocks_(num_res_blocks),
      dropout_(dropout),
      out_channels_(out_channels),
      z_channels_(z_channels),
      use_se_(use_se),
      use_sa_(use_sa) {}

Decoder3DImpl::Decoder3DImpl(const Decoder3DOptions& o) : last_ungrouped_stage(o.last_ungrouped_stage()) {
  build_decoder<Volume>(
      *this, "Decoder3D", decoder_settings(o), conv_in, mid, up_blocks, out,
      [&](int64_t in, int64_t width, bool use_attn, int64_t groups) {
        return UpsampleBlock3D(in, width, o.dropout(), o.use_se(), o.num_res_blocks(), use_attn,
                               o.num_heads(), groups);
      },
      [&](int64_t width, bool use, int64_t groups) {
        return make_attn_3d(width, o.num_heads(), use, groups);
      });
}

DecoderOutput Decoder3DImpl::forward(const torch::Tensor& z, const StageShapes& shapes, bool get_h_shared) {
  return run_decoder<UpsampleBlock3DImpl>(
      "Decoder3D", z, shapes, get_h_shared, last_ungrouped_stage, conv_in, mid, up_blocks, out,
      [](const std::vector<int64_t>& shape) {
        // A volume needs the last three entries of the recorded shape: depth, height and width.
        return std::optional<std::vector<int64_t>>(trailing_sizes(shape, 3, "Decoder3D"));
      });
}

// The template members are defined in this source file, so other sources can link only to the
// versions instantiated here. A new layer family would need its own lines.
template class SEModuleImpl<block_layers::Curve>;
template class SEModuleImpl<block_layers::Volume>;
template class ResnetBlockImpl<block_layers::Curve>;
template class ResnetBlockImpl<block_layers::Volume>;

}  // namespace quarlo
