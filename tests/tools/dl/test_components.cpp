/*
 * Pins down the building blocks and the 1D encoder and decoder: parameter names, separation of
 * channel groups, attention values, output shapes, dropout and error texts. Small helpers assemble
 * the expected parameter names from a prefix and a block's suffixes, and the layout tests compare
 * them with what a built module registers. Grouping is checked from outside by altering one input
 * group at a time, and stage by stage by running the submodules by hand next to the full forward
 * pass. Encoder stages count from 1 at the input and decoder stages from 1 at the output; the
 * expected indices rest on that. No test uses a tensor or module made by another.
 */
#include "quarlo_ui/tools/dl/components.h"

#include "quarlo_ui/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quarlo {
namespace {

using Names = std::vector<std::string>;

// The order is that of registration, and callers compare whole lists, so moving a registration
// inside a module fails the layout tests even when every name stays the same.
std::vector<std::string> parameter_names(const torch::nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& p : module.named_parameters()) names.push_back(p.key());
  return names;
}

// Prefix and suffix are joined as given, so a prefix must bring its own trailing dot, and an empty
// prefix adds the suffixes unchanged. Names go to the end, which makes the order of the calls the
// expected order.
void append(Names& names, const std::string& prefix, const Names& suffixes) {
  for (const auto& suffix : suffixes) names.push_back(prefix + suffix);
}

const Names kWeightAndBias{"weight", "bias"};
const Names kAttention{"norm.weight", "norm.bias", "q.weight", "q.bias",          "k.weight",
                       "k.bias",      "v.weight",  "v.bias",   "proj_out.weight", "proj_out.bias"};
// Two weights without biases. Index 1 of the sequence holds no parameters, hence the gap from 0 to
// 2.
const Names kSqueeze{"se_module.fc.0.weight", "se_module.fc.2.weight"};

// A wavelet residual block with the stage blocks' three wavelet levels.
Names wavelet_block(bool use_se, bool shortcut) {
  // The order matters as much as the names: LibTorch lists a module's own parameters before those
  // of its children, so base_scale stands ahead of base_conv.
  Names names{"norm1.weight",
              "norm1.bias",
              "conv1.weight",
              "conv1.bias",
              "wt_block.base_scale",
              "wt_block.base_conv.weight",
              "wt_block.base_conv.bias",
              "wt_block.wavelet_convs.0.weight",
              "wt_block.wavelet_convs.1.weight",
              "wt_block.wavelet_convs.2.weight",
              "wt_block.wavelet_scales.0",
              "wt_block.wavelet_scales.1",
              "wt_block.wavelet_scales.2",
              "block2.0.weight",
              "block2.0.bias",
              "block2.3.weight",
              "block2.3.bias"};
  // When both optional parts are present, squeeze-and-excitation comes before the shortcut;
  // swapping these two lines would break the comparison for down block 1 of the encoder.
  if (use_se) append(names, "", kSqueeze);
  if (shortcut) append(names, "shortcut.", kWeightAndBias);
  return names;
}

// There is no shortcut flag because the middle blocks described here keep their width, 8 to 8 in
// both layout tests.
Names plain_block(bool use_se) {
  Names names{"block1.0.weight", "block1.0.bias", "block1.2.weight", "block1.2.bias",
              "block2.0.weight", "block2.0.bias", "block2.3.weight", "block2.3.bias"};
  if (use_se) append(names, "", kSqueeze);
  return names;
}

// Compares the full ordered list, so an extra, missing, renamed or reordered parameter fails.
// Saved weights are found by these names, which makes a change here a change of the checkpoint
// format.
TEST(Encoder1D, ParameterNamesFollowTheCheckpointLayout) {
  // Widths 2 -> 4 -> 4 -> 8, attention in down block 1 and in the middle.
  Encoder1D encoder(
      Encoder1DOptions(4, {1, 2}, 1, 2, 6, true, true, 0.0).attn_levels({1}).last_grouped_stage(2));
  Names expected;
  append(expected, "conv_in.", kWeightAndBias);
  append(expected, "down_blocks.0.res_blocks.0.", wavelet_block(true, false));
  append(expected, "down_blocks.0.downsample.conv.", kWeightAndBias);
  // The width grows from 4 to 8 here, so weights appear in two shortcuts: one inside the first
  // residual block and one belonging to the down block itself. Down block 0 stays at 4 and has
  // neither.
  append(expected, "down_blocks.1.res_blocks.0.", wavelet_block(true, true));
  append(expected, "down_blocks.1.shortcut.", kWeightAndBias);
  append(expected, "down_blocks.1.attn.", kAttention);
  append(expected, "down_blocks.1.downsample.conv.", kWeightAndBias);
  append(expected, "mid.0.", plain_block(true));
  append(expected, "mid.1.", kAttention);
  append(expected, "mid.2.", plain_block(true));
  append(expected, "out.0.", kWeightAndBias);
  append(expected, "out.2.", kWeightAndBias);
  EXPECT_EQ(parameter_names(*encoder), expected);
}

// With two residual blocks per up block, just the first one can change the width. In up block 1 it
// goes from 8 to 4 and needs a shortcut, while the second runs from 4 to 4 without one.
TEST(Decoder1D, ParameterNamesFollowTheCheckpointLayout) {
  // Up blocks run from multiplier index 1 (8 -> 8) to index 0 (8 -> 4, attention).
  Decoder1D decoder(
      Decoder1DOptions(4, {1, 2}, 2, 0.0, 2, 6, false, false).attn_levels({0}).last_ungrouped_stage(1));
  Names expected;
  append(expected, "conv_in.", kWeightAndBias);
  append(expected, "mid.0.", plain_block(false));
  // The index jumps from 0 to 2 because the middle attention is switched off: it adds no names but
  // still takes up index 1, so the second block is called the same with or without it.
  append(expected, "mid.2.", plain_block(false));
  append(expected, "up_blocks.0.res_blocks.0.", wavelet_block(false, false));
  append(expected, "up_blocks.0.res_blocks.1.", wavelet_block(false, false));
  append(expected, "up_blocks.0.upsample.conv.", kWeightAndBias);
  append(expected, "up_blocks.1.res_blocks.0.", wavelet_block(false, true));
  append(expected, "up_blocks.1.res_blocks.1.", wavelet_block(false, false));
  append(expected, "up_blocks.1.shortcut.", kWeightAndBias);
  append(expected, "up_blocks.1.attn.", kAttention);
  append(expected, "up_blocks.1.upsample.conv.", kWeightAndBias);
  append(expected, "out.0.", kWeightAndBias);
  append(expected, "out.2.", kWeightAndBias);
  EXPECT_EQ(parameter_names(*decoder), expected);
}

// Changing the input channels of one group must change that group's output
// channels and leave every other group's output bit for bit the same.
void expect_groups_stay_apart(const std::string& what,
                              const std::function<torch::Tensor(const torch::Tensor&)>& run, int64_t groups,
                              int64_t in_channels, int64_t out_channels) {
  // Both channel counts must be multiples of the group count, and run must give equal results for
  // equal input, or differences would appear that have nothing to do with grouping.
  torch::NoGradGuard no_grad;
  const int64_t length = 24;
  const auto x = torch::randn({2, in_channels, length});
  const int64_t in_per_group = in_channels / groups;
  const int64_t out_per_group = out_channels / groups;
  for (int64_t changed_group = 0; changed_group < groups; ++changed_group) {
    auto changed = x.clone();
    // The narrowed view shares memory with the clone, so the in-place addition alters the clone
    // and leaves x as it was. With 12 channels in 3 groups, round 1 changes channels 4 to 7.
    changed.narrow(1, changed_group * in_per_group, in_per_group)
        .add_(torch::randn({2, in_per_group, length}));
    const auto before = run(x);
    const auto after = run(changed);
    // A wrong channel count would make the slices below meaningless or out of range, so this ends
    // the helper at once. It does not end the calling test, which goes on to the next module.
    ASSERT_EQ(before.size(1), out_channels) << what;
    for (int64_t g = 0; g < groups; ++g) {
      const bool same = torch::equal(before.narrow(1, g * out_per_group, out_per_group),
                                     after.narrow(1, g * out_per_group, out_per_group));
      // One expectation covers both directions. Equal output in the changed group would mean its
      // input is ignored; different output in another group would mean that channels mix.
      EXPECT_EQ(same, g != changed_group)
          << what << ": input group " << changed_group << ", output group " << g;
    }
  }
}

// Covers the grouped blocks one by one and then a whole encoder, since a single ungrouped layer
// anywhere on the path is enough to mix the curves.
TEST(GroupedStages, KeepEachCurvesChannelsApart) {
  torch::manual_seed(4);
  SEModule1D se(12, 4, 3);
  AttnBlock1D attention(12, 3);
  WTResnetBlock1D wavelet(WTResnetBlock1DOptions(6, 0.0).out_channels(12).use_se(true).groups(3));
  DownsampleBlock1D down(6, 12, 0.0, true, 2, true, 3);
  UpsampleBlock1D up(6, 12, 0.0, true, 1, true, 3);
  // Stage 2, down block 0, carries attention and squeeze-and-excitation.
  Encoder1D encoder(
      Encoder1DOptions(6, {1, 2}, 1, 3, 8, true, false, 0.0).attn_levels({0}).last_grouped_stage(2));
  // The holders have different types, so the loop reaches them through pointers to their common
  // base. The holders keep ownership. Evaluation mode has to be set before the comparisons, which
  // run each module repeatedly.
  for (torch::nn::Module* m : std::vector<torch::nn::Module*>{se.get(), attention.get(), wavelet.get(),
                                                              down.get(), up.get(), encoder.get()})
    m->eval();
  expect_groups_stay_apart(
      "SEModule1D", [&](const torch::Tensor& x) { return se(x); }, 3, 12, 12);
  expect_groups_stay_apart(
      "AttnBlock1D", [&](const torch::Tensor& x) { return attention(x); }, 3, 12, 12);
  expect_groups_stay_apart(
      "WTResnetBlock1D", [&](const torch::Tensor& x) { return wavelet(x); }, 3, 6, 12);
  expect_groups_stay_apart(
      "DownsampleBlock1D", [&](const torch::Tensor& x) { return down(x); }, 3, 6, 12);
  expect_groups_stay_apart(
      "UpsampleBlock1D", [&](const torch::Tensor& x) { return up(x, 30); }, 3, 6, 12);
  // Three curves with a base width of 6 give 2 private channels per curve, hence 3 channels in and
  // 6 out. Later stages are ungrouped and would mix the curves, so the check looks at h_private
  // and not at z.
  expect_groups_stay_apart(
      "Encoder1D private features", [&](const torch::Tensor& x) { return encoder(x, true).h_private; }, 3, 3,
      6);
}

// Attention written out per batch item and group, as the block defines it.
torch::Tensor reference_attention(AttnBlock1D& block, const torch::Tensor& x) {
  // The block's own norm, q, k, v and proj_out are reused, so both computations share their
  // weights and a difference can come only from the attention arithmetic between them.
  const auto h = block->norm(x);
  const auto q = block->q(h), k = block->k(h), v = block->v(h);
  const int64_t c = block->channels_per_group;
  // Starts uninitialised. The loops fill all of it because groups times channels per group equals
  // the channel count.
  auto attended = torch::empty_like(x);
  for (int64_t b = 0; b < x.size(0); ++b) {
    for (int64_t g = 0; g < block->groups; ++g) {
      const auto qg = q[b].narrow(0, g * c, c), kg = k[b].narrow(0, g * c, c), vg = v[b].narrow(0, g * c, c);
      // The product has one row per query position and one column per key position, and softmax
      // over dimension 1 makes each row sum to 1. With 12 channels in 3 groups, c is 4 and the
      // scores are divided by 2.
      const auto weights = torch::softmax(qg.t().matmul(kg) / std::sqrt(static_cast<double>(c)), 1);
      // Weights are transposed so that output position i sums the values over j with weight (i,
      // j). The copy writes through a view into attended; a plain assignment to the view would
      // not.
      attended[b].narrow(0, g * c, c).copy_(vg.matmul(weights.t()));
    }
  }
  return x + block->proj_out(attended);
}

TEST(AttnBlock1D, EqualsThePlainComputation) {
  torch::manual_seed(5);
  torch::NoGradGuard no_grad;
  // The pairs cover several channels per group (12 / 3 = 4), a single channel per group (8 / 8 =
  // 1) and no grouping at all.
  for (const auto& [channels, groups] : std::vector<std::pair<int64_t, int64_t>>{{12, 3}, {8, 8}, {6, 1}}) {
    AttnBlock1D block(channels, groups);
    const auto x = torch::randn({3, channels, 17});
    // Compared with a tolerance because the two routes may sum in a different order, which changes
    // the last floating-point digits.
    EXPECT_TRUE(torch::allclose(block(x), reference_attention(block, x), 1e-5, 1e-5))
        << channels << " channels in " << groups << " groups";
  }
}

// Only the curve count varies. With the limit at stage 2 the grouping ends long before the output,
// so 256 latent channels need not be a multiple of the count: 3 curves work although 256 / 3
// leaves 1.
Encoder1DOptions curve_model_encoder(int64_t curves) {
  return Encoder1DOptions(30, {1, 2, 4}, 2, curves, 256, true, false, 0.1)
      .attn_levels({})
      .last_grouped_stage(2)
      .same(true);
}

TEST(Encoder1D, CurveModelSettingsBuildForCurveCountsThatDivideTheBaseWidth) {
  torch::manual_seed(6);
  torch::NoGradGuard no_grad;
  for (const int64_t curves : {1, 2, 3, 5, 6}) {
    Encoder1D encoder(curve_model_encoder(curves));
    encoder->eval();
    const auto out = encoder(torch::randn({2, curves, 100}));
    EXPECT_EQ(out.z.sizes(), torch::IntArrayRef({2, 256, 100})) << curves << " curves";
    // Each entry is the shape entering a down block, not the one leaving it: 30, 30 and 60
    // channels for multipliers 1, 2 and 4. The length stays at 100 because same(true) switches off
    // the downsampling.
    EXPECT_EQ(out.shapes, (StageShapes{{2, 30, 100}, {2, 30, 100}, {2, 60, 100}})) << curves << " curves";
  }
  // 30 / 4 leaves 2, so the base width cannot be shared out evenly and construction must fail.
  // Reaching the next statement after the build counts as a failure.
  try {
    Encoder1D encoder(curve_model_encoder(4));
    ADD_FAILURE() << "4 curves built";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "[Encoder1D grouped] ch_base (30) must be a multiple of in_channels (4).");
  }
}

// Every stage output of an encoder, in data order (stage s at index s - 1).
std::vector<torch::Tensor> encoder_stage_outputs(Encoder1D& encoder, const torch::Tensor& x) {
  // Feeds each submodule the previous output, which is the plain path through the encoder without
  // any grouping logic of its own. With three multipliers it yields 6 tensors: conv_in, three down
  // blocks, mid and out.
  std::vector<torch::Tensor> outputs{encoder->conv_in(x)};
  for (size_t i = 0; i < encoder->down_blocks->size(); ++i)
    outputs.push_back(encoder->down_blocks->at<DownsampleBlock1DImpl>(i).forward(outputs.back()));
  outputs.push_back(encoder->mid->forward(outputs.back()));
  outputs.push_back(encoder->out->forward(outputs.back()));
  return outputs;
}

TEST(Encoder1D, PrivateFeaturesAreTheOutputOfTheLastGroupedStage) {
  torch::manual_seed(7);
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({2, 2, 20});
  // Stages run from 1 to 6 here, so 0 and 7 lie just outside. Both limits still build; the error
  // comes only when private features are requested. Limit 2 expects index 1, the output of down
  // block 0.
  for (int64_t limit = 0; limit <= 7; ++limit) {
    Encoder1D encoder(Encoder1DOptions(4, {1, 1, 2}, 1, 2, 4, false, false, 0.0).last_grouped_stage(limit));
    encoder->eval();
    if (limit == 0 || limit == 7) {
      EXPECT_THROW(encoder(x, true), std::out_of_range) << "limit " << limit;
      continue;
    }
    EXPECT_TRUE(torch::equal(encoder(x, true).h_private, encoder_stage_outputs(encoder, x)[limit - 1]))
        << "limit " << limit;
  }
}

TEST(Decoder1D, SharedFeaturesAreTheOutputOfTheStageBeforeTheGroupedOnes) {
  torch::manual_seed(8);
  torch::NoGradGuard no_grad;
  const auto z = torch::randn({2, 4, 20});
  const StageShapes shapes{{2, 4, 20}, {2, 4, 20}, {2, 8, 20}};
  // Stages 1 to limit, counted from the output, are the grouped ones, and the shared features are
  // what enters them. Limit 0 groups nothing, so they equal the final output; limit 6 groups every
  // stage, leaves no output before them and must throw.
  for (int64_t limit = 0; limit <= 6; ++limit) {
    Decoder1D decoder(Decoder1DOptions(4, {1, 1, 2}, 1, 0.0, 2, 4, false, false).last_ungrouped_stage(limit));
    decoder->eval();
    if (limit == 6) {
      EXPECT_THROW(decoder(z, shapes, true), std::out_of_range);
      continue;
    }
    // Stage outputs in data order: conv_in (stage 6), mid, up blocks 0 to 2, out (stage 1).
    std::vector<torch::Tensor> outputs;
    outputs.reserve(6);
    outputs.push_back(decoder->conv_in(z));
    outputs.push_back(decoder->mid->forward(outputs.back()));
    // The length is passed explicitly because an up block doubles it otherwise; 20 matches all
    // three entries of shapes.
    for (size_t k = 0; k < 3; ++k)
      outputs.push_back(decoder->up_blocks->at<UpsampleBlock1DImpl>(k).forward(outputs.back(), 20));
    outputs.push_back(decoder->out->forward(outputs.back()));
    const auto result = decoder(z, shapes, true);
    // The shared features come from stage limit + 1, which sits at index 6 - (limit + 1) = 5 -
    // limit. Limit 5 gives index 0, the output of conv_in.
    EXPECT_TRUE(torch::equal(result.h_shared, outputs[5 - limit])) << "limit " << limit;
    EXPECT_TRUE(torch::equal(result.h, outputs.back())) << "limit " << limit;
  }
}

// Two up blocks take two entries from the back: first length 30, then 20, which is the final
// length. The front entry, 11, goes unused. A single entry is too few for two blocks and must
// throw.
TEST(Decoder1D, ResamplesToTheLastEntriesOfShapesInReverse) {
  torch::NoGradGuard no_grad;
  Decoder1D decoder(Decoder1DOptions(4, {1, 2}, 1, 0.0, 3, 4, false, false));
  const auto z = torch::randn({1, 4, 9});
  EXPECT_EQ(decoder(z, StageShapes{{1, 4, 11}, {1, 4, 20}, {1, 4, 30}}).h.sizes(),
            torch::IntArrayRef({1, 3, 20}));
  EXPECT_THROW(decoder(z, StageShapes{{1, 4, 11}}), std::out_of_range);
}

TEST(CurveBlocks, OutputShapes) {
  torch::NoGradGuard no_grad;
  const auto x4 = torch::randn({2, 4, 10});
  const auto x8 = torch::randn({2, 8, 9});
  const auto x16 = torch::randn({2, 16, 50});
  // Paired by index with the expected list below, so a new case needs an entry at the same
  // position in both.
  const std::vector<std::pair<std::string, std::function<torch::Tensor()>>> runs{
      {"Upsample1x doubling", [&] { return Upsample1x(4)(x4); }},
      {"Upsample1x to a size", [&] { return Upsample1x(4)(x4, 10); }},
      {"Upsample1x out_channels 0", [&] { return Upsample1x(8, 0)(x8); }},
      {"Downsample1x", [&] { return Downsample1x(8)(x8); }},
      {"ResnetBlock1D stride 2", [&] { return ResnetBlock1D(ResnetBlock1DOptions(8, 0.0).stride(2))(x8); }},
      {"UpsampleBlock1D to a size", [&] { return UpsampleBlock1D(16, 8, 0.0, false, 2)(x16, 50); }},
      {"UpsampleBlock1D doubling", [&] { return UpsampleBlock1D(16, 8, 0.0, false, 2)(x16); }},
      {"UpsampleBlock1D same",
       [&] { return UpsampleBlock1D(16, 8, 0.0, false, 1, false, 1, true)(x16, 80); }},
      {"GlobalContextFuser", [&] { return GlobalContextFuser()(x4); }},
  };
  // Halving rounds up, so length 9 becomes 5. An out_channels of 0 falls back to the input width
  // of 8. With same set, the up block ignores the requested 80 and stays at 50. The context fuser
  // doubles 4 channels to 8.
  const std::vector<std::vector<int64_t>> expected{{2, 4, 20}, {2, 4, 10},  {2, 8, 18}, {2, 8, 9}, {2, 8, 5},
                                                   {2, 8, 50}, {2, 8, 100}, {2, 8, 50}, {2, 8, 10}};
  for (size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(runs[i].second().sizes(), torch::IntArrayRef(expected[i])) << runs[i].first;
}

TEST(GlobalContextFuser, AppendsEachChannelsMaximum) {
  const auto x = torch::randn({2, 3, 5});
  const auto y = GlobalContextFuser()(x);
  EXPECT_TRUE(torch::equal(y.narrow(1, 0, 3), x));
  // Max over the last dimension returns values and indices; the values keep a length of 1 and are
  // expanded, so each added channel is constant along the curve.
  EXPECT_TRUE(torch::equal(y.narrow(1, 3, 3), std::get<0>(x.max(2, true)).expand_as(x)));
}

// The reduction ratio is 16. 64 / 16 = 4 and 96 / 16 = 6 stand as they are, 16 / 16 = 1 is raised
// to 4 to serve four groups, and 8 / 16 rounds down to 0 and is raised to 1.
TEST(SEModule1D, KeepsAtLeastOneReducedChannelPerGroup) {
  for (const auto& [channels, groups, reduced] :
       std::vector<std::tuple<int64_t, int64_t, int64_t>>{{64, 1, 4}, {16, 4, 4}, {8, 1, 1}, {96, 3, 6}})
    EXPECT_EQ(SEModule1D(channels, 16, groups)->reduced_channels, reduced) << channels << " in " << groups;
}

// A request for 0 residual blocks still yields 1. Switched-off layers must stay free of
// parameters, or they would add names to the checkpoint.
TEST(StageBlocks, HoldAtLeastOneResidualBlockAndSwitchedOffLayersHoldNoParameters) {
  for (const auto& [requested, held] : std::vector<std::pair<int64_t, size_t>>{{0, 1}, {1, 1}, {3, 3}}) {
    EXPECT_EQ(DownsampleBlock1D(8, 16, 0.0, false, requested)->res_blocks->size(), held);
    EXPECT_EQ(DownsampleBlock3D(8, 16, 0.0, false, requested)->res_blocks->size(), held);
  }
  EXPECT_TRUE(make_attn_1d(16, false).ptr()->parameters().empty());
  EXPECT_TRUE(DownsampleBlock1D(8, 8, 0.0, false, 1, false, 1, true)->downsample.ptr()->parameters().empty());
  EXPECT_TRUE(UpsampleBlock1D(8, 8, 0.0, false, 1, false, 1, true)
                  ->named_children()["upsample"]
                  ->parameters()
                  .empty());
}

TEST(FastDropout, DropsTheRequestedShareAndScalesTheSurvivors) {
  for (const double p : {0.1, 0.5}) {
    torch::manual_seed(9);
    FastDropout dropout(p);
    // Ones make the result readable: a zero can come only from a drop, and a survivor shows its
    // scale directly, 2 for p = 0.5.
    const auto x = torch::ones({1000, 1000}, torch::requires_grad());
    const auto y = dropout(x);
    const auto dropped = (y == 0).to(torch::kFloat64).mean().item<double>();
    // With a million elements the standard deviation of the share is at most 0.0005, so 0.002 is
    // at least four of them.
    EXPECT_NEAR(dropped, p, 0.002) << "p " << p;
    EXPECT_TRUE(torch::allclose(y.masked_select(y != 0), torch::full({1}, 1.0 / (1.0 - p)))) << "p " << p;
    y.sum().backward();
    // For an input of ones the output equals mask times scale, which is also the gradient of the
    // sum, so backward must use the very mask drawn in forward.
    EXPECT_TRUE(torch::equal(x.grad(), y.detach())) << "p " << p;
  }
}

TEST(FastDropout, RepeatsUnderTheSameSeedAndDrawsAfreshOtherwise) {
  FastDropout dropout(0.3);
  const auto x = torch::randn({64, 30, 100});
  // The input is drawn before seeding, so the seed governs the dropout masks alone. Drawing
  // anything between the seed and the first call would break the repeat.
  torch::manual_seed(10);
  const auto first = dropout(x);
  const auto second = dropout(x);
  torch::manual_seed(10);
  EXPECT_TRUE(torch::equal(dropout(x), first));
  EXPECT_FALSE(torch::equal(second, first));
}

TEST(FastDropout, PassesEverythingInEvaluationAndNothingAtOne) {
  const auto x = torch::randn({4, 8, 10});
  FastDropout dropout(0.5);
  dropout->eval();
  EXPECT_TRUE(torch::equal(dropout(x), x));
  // At p = 1 the survivor scale 1 / (1 - p) would be infinite. Zero times infinity is NaN, which
  // never compares equal, so this also rules out that route.
  EXPECT_TRUE(torch::equal(FastDropout(1.0)(x), torch::zeros_like(x)));
}

// Stands for the exception type a case expects: std::invalid_argument, AssertionError or
// std::out_of_range, as matched by the handlers of the test below.
enum class Kind { Value, Assertion, Index };

struct BadBuild {
  std::function<void()> build;
  Kind kind;
  std::string message;
};

TEST(Blocks, RefuseBadSizesWithClearErrors) {
  // Zero divisors have their own cases and messages, since a remainder by zero is undefined in
  // C++. An outer block may report the name of an inner one: a down block with 0 groups fails in
  // its WTResnetBlock1D.
  const std::vector<BadBuild> cases{
      {[] { SEModule1D(8, 16, 3); }, Kind::Value, "channels (8) must be divisible by groups (3)."},
      {[] { AttnBlock1D(6, 4); }, Kind::Value, "in_channels (6) must be divisible by groups (4)."},
      {[] { SEModule3D(10, 16, 3); }, Kind::Value, "channels (10) must be divisible by groups (3)."},
      {[] { AttnBlock3D(6, 4); }, Kind::Value, "in_channels (6) must be divisible by num_heads (4)."},
      {[] { Normalize(8, 3); }, Kind::Value, "num_channels (8) must be divisible by num_groups (3)."},
      {[] { FastDropout(1.5); }, Kind::Value,
       "dropout probability has to be between 0 and 1, but got 1.500000"},
      {[] { SEModule1D(8, 16, 0); }, Kind::Value, "SEModule1D: groups must not be 0."},
      {[] { SEModule1D(8, 0); }, Kind::Value, "SEModule1D: reduction_ratio must not be 0."},
      {[] { AttnBlock1D(8, 0); }, Kind::Value, "AttnBlock1D: groups must not be 0."},
      {[] { AttnBlock3D(8, 0); }, Kind::Value, "AttnBlock3D: num_heads must not be 0."},
      {[] { Downsample1x(8, 0); }, Kind::Value, "Downsample1x: groups must not be 0."},
      {[] { Upsample1x(8, std::nullopt, 0); }, Kind::Value, "Upsample1x: groups must not be 0."},
      {[] { Downsample3D(8, 0); }, Kind::Value, "Downsample3D: groups must not be 0."},
      {[] { Upsample3D(8, std::nullopt, 0); }, Kind::Value, "Upsample3D: groups must not be 0."},
      {[] { ResnetBlock1D(ResnetBlock1DOptions(8, 0.0).groups(0)); }, Kind::Value,
       "ResnetBlock1D: groups must not be 0."},
      {[] { ResnetBlock3D(ResnetBlock3DOptions(8, 0.0).groups(0)); }, Kind::Value,
       "ResnetBlock3D: groups must not be 0."},
      {[] { DownsampleBlock1D(8, 16, 0.0, false, 1, false, 0); }, Kind::Value,
       "WTResnetBlock1D: groups must not be 0."},
      {[] {
         // Stage 1 is enough to trigger the base width check: 30 / 4 leaves 2. The latent check
         // applies only once the limit reaches the last stage, as in the next case with 4 stages
         // and limit 4.
         Encoder1D(Encoder1DOptions(30, {1, 2, 4}, 1, 4, 256, false, false, 0.0).last_grouped_stage(1));
       },
       Kind::Assertion, "[Encoder1D grouped] ch_base (30) must be a multiple of in_channels (4)."},
      {[] { Encoder1D(Encoder1DOptions(6, {1}, 1, 2, 5, false, false, 0.0).last_grouped_stage(4)); },
       Kind::Assertion, "[Encoder1D grouped] z_channels (5) must be a multiple of in_channels (2)."},
      {[] { Encoder1D(Encoder1DOptions(6, {1}, 1, 0, 5, false, false, 0.0).last_grouped_stage(1)); },
       Kind::Value, "Encoder1D: in_channels must not be 0."},
      {[] {
         Decoder1D(Decoder1DOptions(6, {1, 2}, 1, 0.0, 4, 8, false, false).last_ungrouped_stage(2));
       },
       Kind::Assertion, "[Decoder1D grouped] ch_base (6) must be a multiple of out_channels (4)."},
      {[] {
         // Two multipliers give 5 decoder stages, so limit 5 includes conv_in and brings in the
         // latent width: 8 / 3 leaves 2. The base width passes, 6 / 3 = 2, so the message must be
         // about z_channels.
         Decoder1D(Decoder1DOptions(6, {1, 2}, 1, 0.0, 3, 8, false, false).last_ungrouped_stage(5));
       },
       Kind::Assertion, "[Decoder1D grouped] z_channels (8) must be a multiple of out_channels (3)."},
      {[] { Decoder1D(Decoder1DOptions(6, {}, 1, 0.0, 3, 8, false, false)); }, Kind::Index,
       "Decoder1D: ch_mult must not be empty."},
      {[] {
         Encoder3D(Encoder3DOptions(8, {1, 2}, 1, 0.0, 3, 4, false, false).last_grouped_stage(1));
       },
       Kind::Assertion, "[Encoder3D grouped] ch_base (8) must be a multiple of in_channels (3)."},
      {[] {
         // Limit 5 is the encoder's output stage. The base width passes with 8 / 2 = 4, which
         // leaves the latent width, 5 / 2, as the one at fault.
         Encoder3D(Encoder3DOptions(8, {1, 2}, 1, 0.0, 2, 5, false, false).last_grouped_stage(5));
       },
       Kind::Assertion, "[Encoder3D grouped] z_channels (5) must be a multiple of in_channels (2)."},
      {[] {
         Decoder3D(Decoder3DOptions(8, {1, 2}, 1, 0.0, 3, 4, false, false).last_ungrouped_stage(2));
       },
       Kind::Assertion, "[Decoder3D grouped] ch_base (8) must be a multiple of out_channels (3)."},
      {[] {
         Decoder3D(Decoder3DOptions(8, {1, 2}, 1, 0.0, 2, 5, false, false).last_ungrouped_stage(5));
       },
       Kind::Assertion, "[Decoder3D grouped] z_channels (5) must be a multiple of out_channels (2)."},
  };
  // Each handler checks both kind and text, so the right message from the wrong type fails too. An
  // exception of a fourth type leaves the loop, and the remaining cases do not run.
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "built, expected: " << c.message;
    } catch (const AssertionError& e) {
      EXPECT_EQ(c.kind, Kind::Assertion) << e.what();
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, Kind::Value) << e.what();
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.kind, Kind::Index) << e.what();
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The same 30 and 4 that are refused with grouping must build when no limit is set, because
// nothing has to be split per curve.
TEST(Blocks, UngroupedStacksMakeNoGroupingCheck) {
  EXPECT_NO_THROW(Encoder1D(Encoder1DOptions(30, {1, 2, 4}, 1, 4, 256, false, false, 0.0)));
  EXPECT_NO_THROW(Decoder1D(Decoder1DOptions(30, {1, 2, 4}, 1, 0.0, 4, 256, false, false)));
}

}  // namespace
}  // namespace quarlo
