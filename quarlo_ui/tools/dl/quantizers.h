#pragma once
// Vector quantisation with a codebook learned by exponential moving averages
// rather than by gradients.

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>

namespace quarlo {

struct VectorQuantizerEMAOptions {
  // Weight of the moving averages' past; in [0, 1).
  double decay = 0.99;
  // Laplace smoothing of the code counts, so that a code nobody picks keeps a
  // finite vector.
  double epsilon = 1e-5;
  // Return the code index of every vector; without it the indices are left undefined.
  bool track_indices = false;
};

struct QuantizerOutput {
  // The nearest code of every input vector, with the input's shape; its gradient
  // passes straight through to the input.
  torch::Tensor quantized;
  // commitment_cost * mean squared distance of the input to its codes (pulls the
  // input towards the codebook; the codebook itself moves by averaging).
  torch::Tensor loss;
  // exp of the entropy of the code usage in this call: 1 when every vector picks
  // the same code, num_embeddings when all codes are used equally.
  torch::Tensor perplexity;
  // int64, the input's shape without its last axis; undefined unless tracked.
  torch::Tensor indices;
};

// The buffers "embedding" (codes, num_embeddings x embedding_dim), "ema_cluster_size"
// and "ema_w" are the whole state; they change only in training mode, where each
// call moves every used code towards the mean of the vectors that picked it.
class VectorQuantizerEMAImpl : public torch::nn::Module {
 public:
  // std::invalid_argument for non-positive sizes, a negative commitment cost or a
  // decay outside [0, 1).
  VectorQuantizerEMAImpl(std::int64_t num_embeddings, std::int64_t embedding_dim, double commitment_cost,
                         VectorQuantizerEMAOptions options = {});

  // `inputs` is (..., embedding_dim) of floats; std::invalid_argument for another last size.
  QuantizerOutput forward(const torch::Tensor& inputs);

  const std::int64_t num_embeddings;
  const std::int64_t embedding_dim;
  const double commitment_cost;
  const VectorQuantizerEMAOptions options;

  torch::Tensor embedding;
  torch::Tensor ema_cluster_size;
  torch::Tensor ema_w;

 private:
  void update_codebook(const torch::Tensor& flat_inputs, const torch::Tensor& indices);
};
TORCH_MODULE(VectorQuantizerEMA);

}  // namespace quarlo
