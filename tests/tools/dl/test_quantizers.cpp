/*
 * Runs small codebooks through the vector quantizer and compares the results with values computed
 * independently in the test. In evaluation mode the tests look at the chosen codes, the loss, the
 * gradient and the perplexity, and confirm that the buffers stay as they were. In training mode
 * one forward pass is also an update of the codebook, so the expected codes are worked out from a
 * copy taken before the call.
 */
#include "quarlo_ui/tools/dl/quantizers.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <stdexcept>
#include <string>
#include <vector>

using quarlo::VectorQuantizerEMA;
using quarlo::VectorQuantizerEMAOptions;

namespace {

VectorQuantizerEMAOptions tracking(double decay) {
  VectorQuantizerEMAOptions options;
  options.decay = decay;
  options.track_indices = true;
  return options;
}

// Vectors near codes 0 and 2 only, so that code 1 stays unused.
torch::Tensor near_codes_0_and_2(const VectorQuantizerEMA& vq) {
  // Stacking copies the rows, so the batch keeps its values when a later training pass moves the
  // codebook.
  const torch::Tensor e = vq->embedding;
  return torch::stack({e[0] + 0.01, e[0] - 0.03, e[2] + 0.02}).view({1, 3, vq->embedding_dim});
}

std::vector<torch::Tensor> buffers_of(const VectorQuantizerEMA& vq) {
  std::vector<torch::Tensor> copies;
  // The clone matters: a buffer's value shares storage with the module, so an uncloned snapshot
  // would follow an in-place update and compare equal to itself.
  for (const auto& buffer : vq->named_buffers()) copies.push_back(buffer.value().clone());
  return copies;
}

}  // namespace

TEST(VectorQuantizerEMA, StateIsThreeNamedBuffersAndNoParameter) {
  VectorQuantizerEMA vq(8, 4, 0.25);
  EXPECT_EQ(vq->named_buffers().keys(), (std::vector<std::string>{"embedding", "ema_cluster_size", "ema_w"}));
  EXPECT_TRUE(vq->parameters().empty());
  EXPECT_EQ(vq->embedding.sizes(), (std::vector<int64_t>{8, 4}));
}

TEST(VectorQuantizerEMA, PicksTheNearestCodeAndPassesGradientsStraightThrough) {
  torch::manual_seed(3);
  VectorQuantizerEMA vq(16, 5, 0.25, tracking(0.99));
  vq->eval();
  const torch::Tensor inputs = torch::randn({2, 7, 5}, torch::requires_grad());
  const auto out = vq(inputs);

  ASSERT_EQ(out.indices.sizes(), (std::vector<int64_t>{2, 7}));
  const torch::Tensor flat = inputs.detach().view({-1, 5});
  // An exhaustive distance table is the reference for the search, with the vectors flattened to 14
  // rows of 5.
  const torch::Tensor brute = torch::cdist(flat, vq->embedding).argmin(1);
  EXPECT_TRUE(torch::equal(out.indices.view({-1}), brute));
  const torch::Tensor codes = vq->embedding.index_select(0, brute).view({2, 7, 5});
  EXPECT_TRUE(torch::allclose(out.quantized, codes, 1e-6, 1e-6));
  // The loss is the commitment term alone, 0.25 times the mean squared distance between inputs and
  // codes.
  EXPECT_NEAR(out.loss.item<double>(), 0.25 * torch::mse_loss(inputs.detach(), codes).item<double>(), 1e-6);

  // The sum has gradient 1 for each output element, and the straight-through path must hand
  // exactly that to the inputs. The loss is left out of this backward pass, since it would add its
  // own gradient.
  out.quantized.sum().backward();
  EXPECT_TRUE(torch::equal(inputs.grad(), torch::ones_like(inputs)));
}

TEST(VectorQuantizerEMA, PerplexityCountsTheCodesInUse) {
  VectorQuantizerEMA vq(6, 3, 0.25);
  vq->eval();
  const torch::Tensor same = vq->embedding[4].expand({1, 10, 3});
  // With one code in use the entropy is 0 and the perplexity exp(0) = 1. Six codes used once each
  // have entropy ln 6, which gives 6.
  EXPECT_NEAR(vq(same).perplexity.item<double>(), 1.0, 1e-5);
  const torch::Tensor each_once = vq->embedding.unsqueeze(0);
  EXPECT_NEAR(vq(each_once).perplexity.item<double>(), 6.0, 1e-4);
}

TEST(VectorQuantizerEMA, EvaluationModeChangesNoBuffer) {
  VectorQuantizerEMA vq(8, 4, 0.25, tracking(0.5));
  vq->eval();
  const auto before = buffers_of(vq);
  vq(near_codes_0_and_2(vq));
  const auto after = buffers_of(vq);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(torch::equal(before[i], after[i])) << i;
}

TEST(VectorQuantizerEMA, TrainingMovesUsedCodesToTheirMeansAndKeepsUnusedOnes) {
  for (const double decay : {0.0, 0.5}) {
    torch::manual_seed(5);
    VectorQuantizerEMA vq(4, 6, 0.25, tracking(decay));
    const torch::Tensor old_codes = vq->embedding.clone();
    const torch::Tensor inputs = near_codes_0_and_2(vq);
    // A new module is in training mode, so this call updates the codebook.
    vq(inputs);
    // Code 0 was picked twice and seen once before: counts 1 and 2 blend by decay.
    const double count0 = decay * 1.0 + (1.0 - decay) * 2.0;
    // With decay 0.5 the count is 1.5 and code 0 moves by -0.01 / 1.5, about -0.0067. With decay 0
    // it becomes the plain mean of its two vectors, a move of -0.01.
    const torch::Tensor sum0 = inputs[0][0] + inputs[0][1];
    const torch::Tensor expected0 = (decay * old_codes[0] + (1.0 - decay) * sum0) / count0;
    EXPECT_TRUE(torch::allclose(vq->embedding[0], expected0, 1e-3, 1e-3)) << "decay " << decay;
    // Code 2 was picked once and starts with count 1, so its blended count stays 1 and no division
    // is needed.
    const torch::Tensor expected2 = decay * old_codes[2] + (1.0 - decay) * inputs[0][2];
    EXPECT_TRUE(torch::allclose(vq->embedding[2], expected2, 1e-3, 1e-3)) << "decay " << decay;
  }
  // With the usual decay an unused code stays where it was, ready to be picked.
  VectorQuantizerEMA vq(4, 6, 0.25, tracking(0.99));
  const torch::Tensor old_code1 = vq->embedding[1].clone();
  // Twenty updates shrink the count and the sum of code 1 by the same factor, 0.99^20 or about
  // 0.82, so their ratio, the code itself, holds still.
  for (int step = 0; step < 20; ++step) vq(near_codes_0_and_2(vq));
  EXPECT_TRUE(torch::allclose(vq->embedding[1], old_code1, 1e-3, 1e-3));
}

TEST(VectorQuantizerEMA, IndicesAreReturnedOnlyWhenTracked) {
  VectorQuantizerEMA vq(4, 2, 0.25);
  EXPECT_FALSE(vq(torch::zeros({1, 3, 2})).indices.defined());
}

TEST(VectorQuantizerEMA, RefusesBadSettingsAndInputs) {
  struct Case {
    int64_t codes;
    int64_t dim;
    double commitment;
    double decay;
  };
  // Each case breaks one setting. Decay must lie in [0, 1): 1.0 is refused, while 0.0 is used by
  // the training test above.
  for (const Case c : {Case{0, 4, 0.25, 0.99}, Case{4, 0, 0.25, 0.99}, Case{4, 4, -1.0, 0.99},
                       Case{4, 4, 0.25, 1.0}, Case{4, 4, 0.25, -0.1}}) {
    VectorQuantizerEMAOptions options;
    options.decay = c.decay;
    EXPECT_THROW(VectorQuantizerEMA(c.codes, c.dim, c.commitment, options), std::invalid_argument)
        << c.codes << " " << c.dim << " " << c.commitment << " " << c.decay;
  }
  VectorQuantizerEMA vq(4, 3, 0.25);
  // The last dimension of the input must equal the code length: here 4 against 3.
  EXPECT_THROW(vq(torch::zeros({2, 5, 4})), std::invalid_argument);
}
