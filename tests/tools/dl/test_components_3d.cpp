/*
 * Checks the volume versions of the encoder, decoder, attention and resampling blocks. Two option
 * helpers describe a small matching pair, whose recorded shapes travel from the encoder to the
 * decoder so that odd sizes can be restored. Further tests compare intermediate features with
 * submodules run by hand, and attention with an explicit multi-head computation. The last one
 * holds a table of calls against a table of shapes.
 */
#include "quarlo_ui/tools/dl/components.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quarlo {
namespace {

// Base width 8, multipliers 1 and 2, 2 input and 4 latent channels. Both 2 and 4 fit the widths,
// so any limit used here builds; 0 leaves the encoder ungrouped.
Encoder3DOptions small_encoder(int64_t limit = 0) {
  return Encoder3DOptions(8, {1, 2}, 1, 0.0, 2, 4, false, false).last_grouped_stage(limit);
}

// Mirrors the encoder's widths, so its latent output and recorded shapes fit this decoder without
// conversion.
Decoder3DOptions small_decoder(int64_t limit = 0) {
  return Decoder3DOptions(8, {1, 2}, 1, 0.0, 2, 4, false, false).last_ungrouped_stage(limit);
}

TEST(Encoder3D, RoundTripRestoresOddSpatialSizes) {
  torch::manual_seed(11);
  Encoder3D encoder(small_encoder());
  Decoder3D decoder(small_decoder());
  const auto encoded = encoder(torch::randn({1, 2, 5, 6, 7}));
  // Halving rounds up: 5, 6, 7 becomes 3, 3, 4 and then 2, 2, 2. Only the sizes before each down
  // block are recorded; the last one is that of z.
  EXPECT_EQ(encoded.shapes, (StageShapes{{1, 8, 5, 6, 7}, {1, 8, 3, 3, 4}}));
  EXPECT_EQ(encoded.z.sizes(), torch::IntArrayRef({1, 4, 2, 2, 2}));
  // Doubling alone would turn 2 into 4 and miss the 3. The decoder therefore takes the recorded
  // sizes from the back, 3, 3, 4 first and 5, 6, 7 second.
  EXPECT_EQ(decoder(encoded.z, encoded.shapes).h.sizes(), torch::IntArrayRef({1, 2, 5, 6, 7}));
  // Weights are laid out as output channels, input channels per group, then the kernel. The
  // decoder starts at the widest level, 8 * 2 = 16, and narrows to 8 in up block 1, which is why
  // that block has a shortcut.
  EXPECT_EQ(decoder->conv_in->weight.sizes(), torch::IntArrayRef({16, 4, 3, 3, 3}));
  EXPECT_EQ(decoder->up_blocks->at<UpsampleBlock3DImpl>(0).upsample->conv->weight.size(0), 16);
  EXPECT_EQ(
      decoder->up_blocks->at<UpsampleBlock3DImpl>(1).shortcut.ptr()->named_parameters()["weight"].sizes(),
      torch::IntArrayRef({8, 16, 1, 1, 1}));
  EXPECT_EQ(decoder->named_parameters()["out.2.weight"].sizes(), torch::IntArrayRef({2, 8, 3, 3, 3}));
}

TEST(Encoder3D, GroupedStagesEndWhereTheLimitSays) {
  torch::manual_seed(12);
  torch::NoGradGuard no_grad;
  Encoder3D encoder(small_encoder(2));
  Decoder3D decoder(small_decoder(2));
  encoder->eval();
  decoder->eval();
  // Limit 2 covers conv_in and down block 0 in the encoder, but out and up block 1 in the decoder,
  // because decoder stages count from the output. The block on the far side of each limit must
  // have 1 group.
  EXPECT_EQ(encoder->conv_in->options.groups(), 2);
  EXPECT_EQ(encoder->down_blocks->at<DownsampleBlock3DImpl>(0).downsample->conv->options.groups(), 2);
  EXPECT_EQ(encoder->down_blocks->at<DownsampleBlock3DImpl>(1).downsample->conv->options.groups(), 1);
  EXPECT_EQ(decoder->up_blocks->at<UpsampleBlock3DImpl>(1).upsample->conv->options.groups(), 2);
  EXPECT_EQ(decoder->up_blocks->at<UpsampleBlock3DImpl>(0).upsample->conv->options.groups(), 1);

  const auto x = torch::randn({1, 2, 5, 6, 7});
  const auto encoded = encoder(x, true);
  const auto first_down = encoder->down_blocks->at<DownsampleBlock3DImpl>(0).forward(encoder->conv_in(x));
  EXPECT_TRUE(torch::equal(encoded.h_private, first_down));

  const auto decoded = decoder(encoded.z, encoded.shapes, true);
  // Up block 0 is the last ungrouped stage, so its output is the shared feature. It has to be
  // given 3, 3, 4, the last recorded shape, to match what the decoder does.
  const auto first_up = decoder->up_blocks->at<UpsampleBlock3DImpl>(0).forward(
      decoder->mid->forward(decoder->conv_in(encoded.z)), std::vector<int64_t>{3, 3, 4});
  EXPECT_TRUE(torch::equal(decoded.h_shared, first_up));
  // With limit 0 there is no grouped stage whose output could be returned, so asking for private
  // features throws.
  EXPECT_THROW(Encoder3D(small_encoder(0))(x, true), std::out_of_range);
}

// Unlike the encoder, limit 0 is valid here: the shared features are those before the first
// grouped stage, and without one that is the end of the decoder.
TEST(Decoder3D, SharedFeaturesOfAnUngroupedDecoderAreItsOutput) {
  torch::NoGradGuard no_grad;
  Decoder3D decoder(small_decoder(0));
  decoder->eval();
  const auto decoded =
      decoder(torch::randn({1, 4, 2, 2, 2}), StageShapes{{1, 8, 5, 6, 7}, {1, 8, 3, 3, 4}}, true);
  EXPECT_TRUE(torch::equal(decoded.h, decoded.h_shared));
}

TEST(AttnBlock3D, EqualsThePlainMultiHeadComputation) {
  torch::manual_seed(13);
  torch::NoGradGuard no_grad;
  AttnBlock3D block(8, 2);
  block->eval();
  const auto x = torch::randn({2, 8, 2, 3, 4});
  const auto parts = block->qkv(block->norm(x)).chunk(3, 1);
  // Batch 2, 2 heads, 8 / 2 = 4 channels per head and 2 * 3 * 4 = 24 positions. The queries carry
  // the scale 1 / sqrt(4) = 0.5, which has the same effect as scaling the scores.
  const std::vector<int64_t> heads{2, 2, 4, 24};
  const auto q = parts[0].reshape(heads) * 0.5, k = parts[1].reshape(heads), v = parts[2].reshape(heads);
  // n runs over queries and m over keys. Softmax on the last axis normalises over the keys, and
  // the next line sums the values over m.
  const auto weights = torch::softmax(torch::einsum("bhcn,bhcm->bhnm", {q, k}), -1);
  const auto attended = torch::einsum("bhnm,bhcm->bhcn", {weights, v}).reshape(x.sizes());
  EXPECT_TRUE(torch::allclose(block(x), x + block->proj_out(attended), 1e-5, 1e-5));

  // With a zero output projection the attention adds nothing, so the block must return its input
  // exactly. Changing parameters in place like this needs the gradient guard above.
  block->proj_out->weight.zero_();
  block->proj_out->bias.zero_();
  EXPECT_TRUE(torch::equal(block(x), x));
}

TEST(VolumeBlocks, OutputShapes) {
  torch::NoGradGuard no_grad;
  const auto x8 = torch::randn({2, 8, 3, 4, 5});
  const std::vector<std::pair<std::string, std::function<torch::Tensor()>>> runs{
      {"Downsample3D 1, 4, 5",
       [] {
         return Downsample3D(2)(torch::randn({1, 2, 1, 4, 5}));
       }},
      {"Downsample3D 2",
       [] {
         return Downsample3D(2)(torch::randn({1, 2, 2, 2, 2}));
       }},
      {"Upsample3D doubling", [&] { return Upsample3D(8)(x8); }},
      {"Upsample3D to a size",
       [&] {
         return Upsample3D(8)(x8, std::vector<int64_t>{5, 7, 9});
       }},
      {"Upsample3D out_channels 16", [&] { return Upsample3D(8, 16)(x8); }},
      {"Upsample3D out_channels 0", [&] { return Upsample3D(8, 0)(x8); }},
      {"ResnetBlock3D stride 2",
       [] {
         return ResnetBlock3D(ResnetBlock3DOptions(8, 0.0).stride(2))(torch::randn({1, 8, 5, 5, 5}));
       }},
      {"UpsampleBlock3D",
       [] {
         return UpsampleBlock3D(16, 8, 0.0, false, 1)(torch::randn({1, 16, 3, 3, 3}));
       }},
  };
  // Matched to runs by position. Downsampling rounds up, so 1, 4, 5 becomes 1, 2, 3 and a size of
  // 1 never reaches 0.
  const std::vector<std::vector<int64_t>> expected{{1, 2, 1, 2, 3}, {1, 2, 1, 1, 1},   {2, 8, 6, 8, 10},
                                                   {2, 8, 5, 7, 9}, {2, 16, 6, 8, 10}, {2, 8, 6, 8, 10},
                                                   {1, 8, 3, 3, 3}, {1, 8, 6, 6, 6}};
  for (size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(runs[i].second().sizes(), torch::IntArrayRef(expected[i])) << runs[i].first;
}

}  // namespace
}  // namespace quarlo
