/*
 * Replaces each input vector with its nearest codebook row and learns that codebook from running
 * averages instead of gradients. The forward pass finds the nearest codes, derives the loss, the
 * straight-through output and the perplexity from them, and in training mode ends by updating the
 * codebook. The three buffers change together in that update, since the codebook is recomputed as
 * summed vectors over smoothed counts.
 */
#include "quarlo_ui/tools/dl/quantizers.h"

#include <torch/torch.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quarlo {

namespace {

void require(bool condition, const std::string& message) {
  if (!condition) throw std::invalid_argument("VectorQuantizerEMA: " + message);
}

}  // namespace

VectorQuantizerEMAImpl::VectorQuantizerEMAImpl(std::int64_t num_embeddings, std::int64_t embedding_dim,
                                               double commitment_cost, VectorQuantizerEMAOptions options)
    : num_embeddings(num_embeddings),
      embedding_dim(embedding_dim),
      commitment_cost(commitment_cost),
      options(options) {
  require(num_embeddings > 0, "num_embeddings must be positive, got " + std::to_string(num_embeddings));
  require(embedding_dim > 0, "embedding_dim must be positive, got " + std::to_string(embedding_dim));
  require(commitment_cost >= 0.0,
          "commitment_cost must not be negative, got " + std::to_string(commitment_cost));
  require(options.decay >= 0.0 && options.decay < 1.0,
          "decay must lie in [0, 1), got " + std::to_string(options.decay));
  require(options.epsilon > 0.0, "epsilon must be positive, got " + std::to_string(options.epsilon));
  embedding = register_buffer("embedding", torch::randn({num_embeddings, embedding_dim}));
  // Averages that already agree with the codebook (each code seen once, at
  // itself): a code that stays unused then keeps its vector instead of being
  // divided by a vanishing count and thrown far out of reach.
  ema_cluster_size = register_buffer("ema_cluster_size", torch::ones({num_embeddings}));
  // The clone has its own storage, so in-place updates of the sums leave the codebook untouched
  // until it is recomputed.
  ema_w = register_buffer("ema_w", embedding.clone());
}

QuantizerOutput VectorQuantizerEMAImpl::forward(const torch::Tensor& inputs) {
  require(inputs.dim() >= 1 && inputs.size(-1) == embedding_dim,
          "expected vectors of " + std::to_string(embedding_dim) + " values in the last axis");
  const torch::Tensor flat = inputs.detach().reshape({-1, embedding_dim});
  // Expands |x - e|^2 into |x|^2 - 2x·e + |e|^2, giving a (vectors, codes) table without a tensor
  // of all pairwise differences.
  const torch::Tensor distances =
      flat.pow(2).sum(1, true) - 2.0 * flat.mm(embedding.t()) + embedding.pow(2).sum(1).unsqueeze(0);
  const torch::Tensor indices = distances.argmin(1);
  const torch::Tensor codes = embedding.index_select(0, indices).view_as(inputs);

  QuantizerOutput out;
  out.loss = commitment_cost * torch::mse_loss(inputs, codes);
  // The value equals the codes, but the detached difference passes the gradient to the inputs
  // unchanged, around the non-differentiable argmin.
  out.quantized = inputs + (codes - inputs).detach();
  const torch::Tensor counts = torch::bincount(indices, {}, num_embeddings).to(embedding.scalar_type());
  const torch::Tensor usage = counts / std::max<std::int64_t>(flat.size(0), 1);
  // Two codes used equally give exp(ln 2) = 2, a single code gives 1; the 1e-10 keeps log finite
  // for unused codes.
  out.perplexity = torch::exp(-(usage * torch::log(usage + 1e-10)).sum());
  if (options.track_indices) out.indices = indices.view(inputs.sizes().slice(0, inputs.dim() - 1));
  // Runs last: index_select copied the codes, so this batch's output and loss still reflect the
  // codebook before the update.
  if (is_training()) update_codebook(flat, indices);
  return out;
}

void VectorQuantizerEMAImpl::update_codebook(const torch::Tensor& flat_inputs, const torch::Tensor& indices) {
  torch::NoGradGuard no_grad;
  const double decay = options.decay;
  const torch::Tensor counts =
      torch::bincount(indices, {}, num_embeddings).to(ema_cluster_size.scalar_type());
  ema_cluster_size.mul_(decay).add_(counts, 1.0 - decay);
  const torch::Tensor sums = torch::zeros_like(ema_w).index_add_(0, indices, flat_inputs);
  ema_w.mul_(decay).add_(sums, 1.0 - decay);
  const torch::Tensor total = ema_cluster_size.sum();
  // Epsilon keeps the divisor above zero while the sum stays at total: sizes 4 and 0 with epsilon
  // 1 become 3.33 and 0.67.
  const torch::Tensor smoothed = (ema_cluster_size + options.epsilon) /
                                 (total + static_cast<double>(num_embeddings) * options.epsilon) * total;
  embedding.copy_(ema_w / smoothed.unsqueeze(1));
}

}  // namespace quarlo
