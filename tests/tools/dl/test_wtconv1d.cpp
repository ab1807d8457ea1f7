/*
 * Checks the wavelet convolution layer: its Haar split and the inverse, its forward pass, its
 * trained parameters and the settings it refuses. decompose and reconstruct are tested on their
 * own, and forward is held against forward_direct, which has to give the same result level by
 * level. No layer is shared between tests, and those that judge values from random input seed
 * torch's generator first.
 */
#include "quarlo_ui/tools/dl/WTConv/wtconv1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

namespace quarlo {
namespace {

WTConv1d make_layer(int64_t channels, int64_t levels, int64_t stride = 1) {
  return WTConv1d(WTConv1dOptions(channels, channels).kernel_size(3).stride(stride).wt_levels(levels));
}

TEST(WTConv1d, FirstLevelHoldsHaarBandsOfThePaddedSignal) {
  auto layer = make_layer(1, 1);
  const auto levels = layer->decompose(torch::tensor({1.f, 2.f, 3.f, 4.f, 5.f}).view({1, 1, 5}));
  ASSERT_EQ(levels.size(), 1u);
  // Each band entry covers two samples: the first row holds their sum times s, the second their
  // difference, first minus second. 3 and 4 give 7s and -s, and 5 with the zero gives 5s in both.
  const float s = 1.f / std::sqrt(2.f);
  // The odd sample pairs with a padded zero.
  const auto expected = torch::tensor({{3.f * s, 7.f * s, 5.f * s}, {-s, -s, 5.f * s}}).view({1, 1, 2, 3});
  EXPECT_TRUE(torch::allclose(levels[0], expected, 0, 1e-6)) << levels[0];
}

// Exact up to float rounding: a lossy or misaligned inverse would be off by the
// size of the signal itself.
TEST(WTConv1d, DecompositionInvertsExactlyForEvenAndOddLengths) {
  torch::manual_seed(1);
  for (const int64_t levels : {1, 3, 5}) {
    auto layer = make_layer(3, levels);
    for (const int64_t length : {1, 2, 7, 8, 63, 100, 257}) {
      const auto x = torch::randn({2, 3, length});
      const auto bands = layer->decompose(x);
      ASSERT_EQ(static_cast<int64_t>(bands.size()), levels);
      // The length has to be passed in because the bands do not tell it: 7 samples padded to 8,
      // and 8 samples, both give 4 positions at the first level.
      const auto back = layer->reconstruct(bands, length);
      ASSERT_EQ(back.sizes(), x.sizes()) << "levels " << levels << ", length " << length;
      EXPECT_TRUE(torch::allclose(back, x, 0, 1e-5)) << "levels " << levels << ", length " << length;
    }
  }
}

TEST(WTConv1d, OutputKeepsTheShapeForEveryLength) {
  auto layer = make_layer(3, 3);
  torch::NoGradGuard no_grad;
  for (int64_t length = 1; length <= 300; ++length) {
    const auto y = layer->forward(torch::randn({2, 3, length}));
    ASSERT_EQ(y.sizes(), torch::IntArrayRef({2, 3, length})) << "length " << length;
  }
}

TEST(WTConv1d, PolyphaseForwardEqualsTheLevelByLevelComputation) {
  torch::manual_seed(4);
  // Besides sparing the graph, the guard permits copy_ into the parameters: torch rejects in-place
  // writes to leaf tensors that require gradients.
  torch::NoGradGuard no_grad;
  for (const int64_t levels : {0, 1, 3, 4}) {
    // Kernel 2 is the even case, where keeping the length takes one padded sample that cannot be
    // split over both ends.
    for (const int64_t kernel : {1, 2, 3, 5}) {
      auto layer = WTConv1d(WTConv1dOptions(3, 3).kernel_size(kernel).wt_levels(levels));
      // Learned weights away from their initial values, so every path counts.
      for (auto& p : layer->parameters()) p.copy_(torch::randn_like(p));
      for (const int64_t length : {1, 2, 5, 8, 13, 16, 31, 100}) {
        const auto x = torch::randn({2, 3, length});
        EXPECT_TRUE(torch::allclose(layer->forward(x), layer->forward_direct(x), 1e-4, 1e-4))
            << "levels " << levels << ", kernel " << kernel << ", length " << length;
      }
    }
  }
}

TEST(WTConv1d, StrideKeepsEveryStrideThSample) {
  auto layer = make_layer(2, 2, 3);
  torch::NoGradGuard no_grad;
  // The expected size is length / 3 rounded up: 7 samples keep numbers 0, 3 and 6, and 10 samples
  // also keep number 9.
  for (const auto& [length, expected] :
       std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {7, 3}, {9, 3}, {10, 4}})
    EXPECT_EQ(layer->forward(torch::randn({1, 2, length})).size(2), expected) << "length " << length;
}

TEST(WTConv1d, ChannelsNeverMix) {
  torch::manual_seed(2);
  auto layer = make_layer(4, 3);
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({2, 4, 37});
  auto changed = x.clone();
  // select returns a view, so this writes into changed, while the clone leaves x as it was.
  changed.select(1, 2).add_(torch::randn({2, 37}));
  const auto before = layer->forward(x);
  const auto after = layer->forward(changed);
  // equal allows no tolerance, and channel 2 is required to differ, so a layer that ignores its
  // input fails too.
  for (int64_t c = 0; c < 4; ++c)
    EXPECT_EQ(torch::equal(before.select(1, c), after.select(1, c)), c != 2) << "channel " << c;
}

TEST(WTConv1d, EveryLearnedPathReachesTheOutput) {
  torch::manual_seed(3);
  auto layer = make_layer(2, 3);
  layer->forward(torch::randn({2, 2, 50})).square().sum().backward();
  for (const auto& p : layer->named_parameters()) {
    // A parameter the pass does not use has no gradient tensor at all, so this is checked before
    // the sum is read.
    ASSERT_TRUE(p.value().grad().defined()) << p.key();
    EXPECT_GT(p.value().grad().abs().sum().item<double>(), 0.0) << p.key();
  }
}

TEST(WTConv1d, HaarFiltersAreBuffersOutsideTheTrainedParameters) {
  auto layer = make_layer(2, 2);
  std::set<std::string> parameters;
  for (const auto& p : layer->named_parameters()) parameters.insert(p.key());
  // Two levels give two wavelet weights and two scales, without a wavelet bias. An optimizer built
  // from parameters() trains these and leaves the filters below as they are.
  EXPECT_EQ(parameters, (std::set<std::string>{"base_scale", "base_conv.weight", "base_conv.bias",
                                               "wavelet_convs.0.weight", "wavelet_convs.1.weight",
                                               "wavelet_scales.0", "wavelet_scales.1"}));
  std::set<std::string> buffers;
  for (const auto& b : layer->named_buffers()) buffers.insert(b.key());
  EXPECT_EQ(buffers, (std::set<std::string>{"wt_filter", "iwt_filter"}));
}

TEST(WTConv1d, RejectsSettingsItCannotHonour) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[] { WTConv1d(WTConv1dOptions(4, 8)); },
       "WTConv1d: input and output channel counts must be equal (got 4 and 8)."},
      {[] { WTConv1d(WTConv1dOptions(0, 0)); }, "WTConv1d: needs at least one channel (got 0)."},
      {[] { WTConv1d(WTConv1dOptions(4, 4).wt_type("db2")); },
       "WTConv1d: unsupported wavelet \"db2\"; only \"db1\" (Haar) is available."},
      {[] { WTConv1d(WTConv1dOptions(4, 4).wt_levels(-1)); },
       "WTConv1d: wt_levels must not be negative (got -1)."},
      {[] { WTConv1d(WTConv1dOptions(4, 4).kernel_size(0)); },
       "WTConv1d: kernel_size must be at least 1 (got 0)."},
      {[] { WTConv1d(WTConv1dOptions(4, 4).stride(0)); }, "WTConv1d: stride must be at least 1 (got 0)."},
  };
  for (const auto& [build, message] : cases) {
    try {
      build();
      // Not fatal, so the remaining cases still run; an exception of another type leaves the loop
      // and fails the test.
      ADD_FAILURE() << "no error, expected: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace quarlo
