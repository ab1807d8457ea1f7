#pragma once
// The curve-completion models: the per-curve transformer generator and its
// trainable form with density block masking, and the vector-quantised
// auto-encoder. Both trainable classes register in the model registry when this
// module is set up, VQVAE1D first.
//
// Curves travel as (batch, curves, samples) float tensors standardised with the
// pooled scaler, NaN where a sample is missing. A step's batch is the curves
// alone or (curves, well index, start sample); only the curves are read.
//
// Losses and metrics select the scored elements first and reduce over them, so a
// NaN target outside the scored set reaches neither a value nor a gradient. A
// batch with nothing to score returns an undefined loss, which the trainer skips.

#include "quarlo_ui/tools/dl/cfg.h"
#include "quarlo_ui/tools/dl/components.h"
#include "quarlo_ui/tools/dl/quantizers.h"

#include <torch/torch.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

// Per-curve mean and scale set directly from pooled statistics, never fitted.
struct StandardScaler {
  // std::invalid_argument when the two lists differ in length.
  StandardScaler(std::vector<double> mean, std::vector<double> scale);

  std::vector<double> mean_;
  std::vector<double> scale_;
  // scale_ squared.
  std::vector<double> var_;
  std::int64_t n_samples_seen_ = 1;

  // Standardised values back into curve units, value * scale + mean per curve;
  // `x` is (samples, curves) and keeps its element type. std::invalid_argument
  // for another number of curves.
  torch::Tensor inverse_transform(const torch::Tensor& x) const;
};

// Fixed sine/cosine positions, (1, n_positions, dim) float32 on the host: row p,
// column 2j holds sin(p / 10000^(2j/dim)), column 2j+1 cos of the same.
torch::Tensor _build_sinusoidal_pos_embed(std::int64_t n_positions, std::int64_t dim);

// ---------------------------------------------------------------------------
// Per-curve transformer generator

// One shared encoder pass turns all curves into a sequence of 256-wide sample
// features; then, per curve, that curve's class vector is put in front, positions
// are added, and the transformer and head give one value per sample.
class QuarloModelImpl : public torch::nn::Module {
 public:
  static constexpr std::int64_t width = 256;

  // How the transformer runs. Both forms read the same parameters of
  // `generator` and compute the same values; only their dropout draws differ.
  enum class Form {
    // Every curve's sequence in one batch-first pass of LibTorch's layer
    // arithmetic, with attention products spread over the threads one product
    // each and dropout drawn in parallel.
    fused,
    // LibTorch's TransformerEncoder once per curve: the plain form, the
    // reference the fused one is measured and checked against.
    per_curve,
  };

  // `input_size` is the number of curves; it must divide 30, the encoder's grouped
  // base width (AssertionError from the encoder otherwise).
  QuarloModelImpl(const nlohmann::ordered_json& cfg_dict, std::int64_t input_size, Form form = Form::fused);

  // (B, C, L) with NaN for missing samples -> (B, C, L). `mask` is accepted for
  // the callers' sake and not read. AssertionError "输入通道数与配置的
  // num_curve_classes 不一致" when C differs from the configured curves,
  // std::invalid_argument for an input without exactly three axes.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mask);

  Form form;
  QuarloTrainConfig cfg;
  torch::nn::Embedding cls_token{nullptr};
  // Saved with the network; the forward pass does not use it.
  torch::nn::Embedding nan_token{nullptr};
  Encoder1D encoder{nullptr};
  torch::nn::TransformerEncoder generator{nullptr};
  torch::nn::Sequential head{nullptr};
};
TORCH_MODULE(QuarloModel);

// ---------------------------------------------------------------------------
// Trainable curve model

// Registered as "quarlo_ui.tools.dl.model.QuarloModel_Lightning". Its class takes
// cfg_dict (required), scaler_mean, scaler_std, label_ch_idxs, label_ch_names
// (each null by default), mlm_prob (0.15), block_size (32) and density_threshold
// (0.5), and saves exactly these eight as hyper-parameters, in this order.
class QuarloModel_Lightning : public DLModelManager {
 public:
  // `arguments` as its class binds them. TypeError for a value of the wrong kind,
  // std::invalid_argument for a block_size below 1.
  explicit QuarloModel_Lightning(const nlohmann::ordered_json& arguments);

  static const ModelClassPtr& model_class();

  // Rebuilt from the saved scaler_mean and scaler_std; none when either is null.
  std::optional<StandardScaler> get_scaler() const;

  // Mean of x over the elements where mask is true; 0 for an empty mask. Only the
  // selected elements are read.
  static torch::Tensor _masked_mean(const torch::Tensor& x, const torch::Tensor& mask);
  static torch::Tensor _compute_masked_mae(const torch::Tensor& pred, const torch::Tensor& target,
                                           const torch::Tensor& valid_mask);
  static torch::Tensor _compute_masked_rmse(const torch::Tensor& pred, const torch::Tensor& target,
                                            const torch::Tensor& valid_mask);

  // (B, L) blocks to hide, for the (B, C, L) missing mask `orig_mask`: blocks of
  // `block_size` samples (the last holds the remainder) whose mean relative
  // density (present curves over the row's most) reaches density_threshold are
  // hidden with probability mlm_prob, one draw of the default generator per
  // such block, rows and blocks in order. std::invalid_argument for a
  // block_size below 1.
  torch::Tensor _generate_density_block_mask(const torch::Tensor& orig_mask, std::int64_t block_size) const;

  // The network on x; `cls_mask` undefined means the NaN positions of x.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& cls_mask);
  torch::Tensor forward(const torch::Tensor& x) override;

  // criterion's squared errors over the hidden elements only, averaged.
  torch::Tensor hidden_loss(const torch::Tensor& pred, const torch::Tensor& target,
                            const torch::Tensor& hidden);

  // Training and validation hide dense blocks at random and score the hidden
  // samples; they log "train_loss", "train_mae_mlm", "train_rmse_mlm" and
  // "val_recon_loss", "val_mae_mlm", "val_rmse_mlm" and return the loss.
  torch::Tensor training_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  torch::Tensor validation_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  // "test_mae_mlm", "test_rmse_mlm", "test_r2" (logged), "predictions", "targets",
  // "rand_mask"; empty for a batch with nothing to score.
  torch::OrderedDict<std::string, torch::Tensor> test_step(const trainer::Batch& batch,
                                                           std::int64_t batch_idx) override;
  // AdamW (weight decay 1e-4) at learning_rate, and a per-epoch cosine schedule
  // over the trainer's max_epochs (the configured epochs outside a trainer) down
  // to learning_rate * 0.01, reached by a linear warm-up over the first
  // warmup_steps optimiser steps of a run.
  trainer::OptimizerConfig configure_optimizers() override;
  // B chunks (B, C curves, L samples), each seen with only its own gaps missing
  // -> {prediction in curve units (C, B * L) float, presence mask (C, B * L)
  // bool}, the chunks one after the other along the samples, on the host.
  // Deterministic in evaluation mode. std::logic_error when the model has no
  // scaler.
  std::vector<torch::Tensor> predict_step(const trainer::Batch& batch, std::int64_t batch_idx) override;

  QuarloTrainConfig cfg;
  double learning_rate;
  std::optional<StandardScaler> scaler;
  double mlm_prob;
  std::int64_t block_size;
  double density_threshold;
  // Not a hyper-parameter: a resumed run takes it from the saved schedule.
  std::int64_t warmup_steps = kWarmupSteps;
  static constexpr std::int64_t kWarmupSteps = 200;
  QuarloModel model{nullptr};
  torch::nn::MSELoss criterion{nullptr};
  torch::Tensor Label_ch_idxs;
  std::vector<std::string> Label_ch_names;

 private:
  struct MaskedReconstruction {
    torch::Tensor target;
    torch::Tensor hidden;
    torch::Tensor prediction;
  };
  struct Scores {
    torch::Tensor loss;
    torch::Tensor mae;
    torch::Tensor rmse;
  };
  // Hides the chosen blocks (every present sample when none is chosen) and runs
  // the network; none when the batch holds no present sample.
  std::optional<MaskedReconstruction> _mask_and_predict(const trainer::Batch& batch);
  Scores _scores(const MaskedReconstruction& r);
  // Training or validation: scores the hidden samples and logs them.
  torch::Tensor _scored_step(const trainer::Batch& batch, bool training);
};

// ---------------------------------------------------------------------------
// Vector-quantised auto-encoder

struct VQVAEOutput {
  // (B, n, L); undefined from encode().
  torch::Tensor x_recon;
  // The quantiser's output (B, L, 256) and the same as (B, 256, L).
  torch::Tensor q_z;
  torch::Tensor q_z_reshaped;
  torch::Tensor vq_loss;
  torch::Tensor perplexity;
  torch::Tensor idx;
  StageShapes shapes;
};

// Registered as "quarlo_ui.tools.dl.model.VQVAE1D". Its class takes cfg_dict
// (required), scaler_mean and scaler_std (null by default), saved as its three
// hyper-parameters.
class VQVAE1D : public DLModelManager {
 public:
  // `arguments` as its class binds them. std::invalid_argument for a
  // configuration without target curves.
  explicit VQVAE1D(const nlohmann::ordered_json& arguments);

  static const ModelClassPtr& model_class();

  // Given both statistics, they replace the saved ones first. None when a saved
  // statistic is null.
  std::optional<StandardScaler> get_scaler(
      const std::optional<std::vector<double>>& scaler_mean = std::nullopt,
      const std::optional<std::vector<double>>& scaler_std = std::nullopt);

  // Encoder and quantiser on (B, n, L), which must hold no NaN.
  VQVAEOutput encode(const torch::Tensor& x);
  VQVAEOutput _forward(const torch::Tensor& x_ch_all);
  // The reconstruction alone; predict() without gradients.
  torch::Tensor forward(const torch::Tensor& x_ch_all) override;
  torch::Tensor predict(const torch::Tensor& x_ch_all);

  // Missing samples enter as 0 and are left out of the reconstruction loss. The
  // training step logs "train_total_loss", "train_recon_loss", "train_vq_loss" and
  // "train_loss" (the total, which early stopping watches) and returns the total;
  // validation logs "val_perplexity", "val_recon_loss", "val_vq_loss" and returns
  // the reconstruction loss, test the same under "test_".
  torch::Tensor training_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  torch::Tensor validation_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  torch::OrderedDict<std::string, torch::Tensor> test_step(const trainer::Batch& batch,
                                                           std::int64_t batch_idx) override;
  // {prediction in curve units (n, B * L) float, presence mask (n, B * L) bool}
  // of the batch's B chunks one after the other along the samples, on the host.
  // std::logic_error without saved statistics.
  std::vector<torch::Tensor> predict_step(const trainer::Batch& batch, std::int64_t batch_idx) override;
  // Adam at learning_rate.
  trainer::OptimizerConfig configure_optimizers() override;

  QuarloTrainConfig cfg;
  double learning_rate;
  Encoder1D encoder{nullptr};
  Decoder1D decoder{nullptr};
  VectorQuantizerEMA quantizer{nullptr};
  // The perplexity of the latest scored training or validation step, detached;
  // undefined before the first.
  torch::Tensor last_perplexity;

 private:
  struct Prepared {
    torch::Tensor filled;
    torch::Tensor presence;
    VQVAEOutput out;
  };
  // Missing samples as 0 through the network; none when nothing is present.
  std::optional<Prepared> _prepare(const trainer::Batch& batch);
  torch::Tensor _recon_loss(const Prepared& p) const;
  // Validation and test: logs "<prefix>_perplexity", "_recon_loss", "_vq_loss".
  torch::Tensor _evaluate(const trainer::Batch& batch, const std::string& prefix, bool keep_perplexity);
};

void ensure_model_loaded();

}  // namespace quarlo
