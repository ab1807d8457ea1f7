/*
 * Implements two networks over curve chunks of shape (batch, curves, samples) in which NaN marks a
 * missing sample: a transformer that reconstructs hidden stretches, and a vector-quantised
 * autoencoder. Their training and evaluation steps derive a presence mask from the NaNs, run the
 * network with zeros in the gaps and score at present samples only. Prediction joins the chunks of
 * a batch and undoes the scaling with the stored means and deviations. The transformer's batched
 * form multiplies its attention matrices straight through BLAS, with a hand-written backward pass.
 * The constructors save the hyperparameters first, since configuration and scaler are read from
 * them.
 */
#include "quarlo_ui/tools/dl/model.h"

#include "quarlo_ui/errors.h"
#include "trainer/trainer.h"

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quarlo {

namespace {

using json = nlohmann::ordered_json;
using torch::indexing::None;
using torch::indexing::Slice;

const char* const kModuleName = "quarlo_ui.tools.dl.model";

struct ModelClasses {
  ModelClassPtr vqvae;
  ModelClassPtr quarlo;
};

// Both classes in one set-up, so that VQVAE1D is registered first whichever
// class is asked for first.
const ModelClasses& model_classes() {
  // A local static is initialised once, even when several threads arrive together, so a later call
  // only returns the stored pair.
  static const ModelClasses classes = [] {
    ensure_cfg_loaded();
    ModelClasses defined;
    defined.vqvae = define_model_class<VQVAE1D>(
        kModuleName, "VQVAE1D",
        {{"cfg_dict", std::nullopt}, {"scaler_mean", json()}, {"scaler_std", json()}});
    defined.quarlo = define_model_class<QuarloModel_Lightning>(kModuleName, "QuarloModel_Lightning",
                                                               {{"cfg_dict", std::nullopt},
                                                                {"scaler_mean", json()},
                                                                {"scaler_std", json()},
                                                                {"label_ch_idxs", json()},
                                                                {"label_ch_names", json()},
                                                                {"mlm_prob", json(0.15)},
                                                                {"block_size", json(32)},
                                                                {"density_threshold", json(0.5)}});
    return defined;
  }();
  return classes;
}

std::string shape_of(const torch::Tensor& tensor) {
  std::ostringstream out;
  out << tensor.sizes();
  return out.str();
}

// The lookup stands outside the try block: an absent name surfaces as the JSON library's own
// exception, while a value of the wrong type becomes a TypeError that names the owner, the
// argument and the value found.
template <class T>
T argument_as(const json& arguments, const char* owner, const char* name, const char* kind) {
  const json& value = arguments.at(name);
  try {
    return value.get<T>();
  } catch (const json::exception&) {
    throw TypeError(std::string(owner) + ": " + name + " must be " + kind + ", got " + value.dump());
  }
}

// Null stays none.
template <class T>
std::optional<std::vector<T>> optional_list(const json& arguments, const char* owner, const char* name,
                                            const char* kind) {
  if (arguments.at(name).is_null()) return std::nullopt;
  return argument_as<std::vector<T>>(arguments, owner, name, kind);
}

// Both lists are needed, so one given without the other counts as no scaler. Lists of different
// lengths are refused by StandardScaler's constructor.
std::optional<StandardScaler> scaler_from(const json& hparams, const char* owner) {
  const auto mean = optional_list<double>(hparams, owner, "scaler_mean", "a list of numbers or None");
  const auto scale = optional_list<double>(hparams, owner, "scaler_std", "a list of numbers or None");
  if (!mean || !scale) return std::nullopt;
  return StandardScaler(*mean, *scale);
}

// The curves of a batch given alone or as (curves, well index, start sample).
const torch::Tensor& curves_of(const trainer::Batch& batch, const char* owner) {
  if (batch.size() != 1 && batch.size() != 3)
    throw std::invalid_argument(std::string(owner) +
                                ": a batch is the curves alone or (curves, well index, start sample), got " +
                                std::to_string(batch.size()) + " members");
  // The reference points into the batch, which must therefore outlive it. The other two members
  // are not looked at.
  return batch.front();
}

// (B, C, L) -> (C, B * L): the chunks of a batch one after the other along the samples.
torch::Tensor joined_chunks(const torch::Tensor& batch) {
  // The axes are swapped before reshaping, because reshaping (B, C, L) directly would put
  // different curves into one row. With B = 2, C = 3 and L = 4, row c of the (3, 8) result holds
  // the four samples of curve c from chunk 0, then the four from chunk 1.
  return batch.detach().to(torch::kCPU).permute({1, 0, 2}).reshape({batch.size(1), -1});
}

// A batch's prediction in curve units and its presence mask, each (C, B * L) on
// the host, the chunks joined along the samples.
std::vector<torch::Tensor> chunks_in_units(const std::optional<StandardScaler>& scaler,
                                           const torch::Tensor& prediction, const torch::Tensor& presence,
                                           const char* owner) {
  if (!scaler)
    throw std::logic_error(
        std::string(owner) +
        ": the model carries no scaler_mean and scaler_std, so its prediction cannot be put "
        "back into curve units");
  // inverse_transform expects the curves on the last axis, so the joined (C, B * L) is turned over
  // for it and back again; contiguous then makes plain row-major memory of the transposed view.
  return {scaler->inverse_transform(joined_chunks(prediction).t()).t().contiguous(), joined_chunks(presence)};
}

trainer::LogOptions log_options(bool on_step, bool on_epoch, bool prog_bar) {
  trainer::LogOptions options;
  options.on_step = on_step;
  options.on_epoch = on_epoch;
  options.prog_bar = prog_bar;
  return options;
}

// Without a present sample a batch has nothing to score, and its loss would be a
// NaN mean that poisons every weight; the steps return an undefined loss for it
// instead, which the trainer skips, and run no forward pass that could move the
// quantiser's codebook.
bool holds_present_sample(const torch::Tensor& presence) { return presence.any().item<bool>(); }

// The mean of no elements is NaN, so an empty selection gives 0 in the same type and on the same
// device. That zero is a new constant and carries no gradient.
torch::Tensor mean_or_zero(const torch::Tensor& values) {
  return values.numel() == 0 ? torch::zeros({}, values.options()) : values.mean();
}

// Selected before subtracting, so that a NaN target elsewhere cannot reach a gradient.
torch::Tensor selected_difference(const torch::Tensor& pred, const torch::Tensor& target,
                                  const torch::Tensor& mask) {
  // masked_select flattens in row-major order, and using one mask for both sides keeps each
  // prediction paired with its own target.
  const torch::Tensor selected = mask.to(torch::kBool);
  return pred.masked_select(selected) - target.masked_select(selected);
}

// Element offsets of the matrices of `t` (..., rows, columns) from its first
// element, its leading axes in row-major order.
std::vector<std::int64_t> matrix_offsets(const torch::Tensor& t) {
  // Each pass expands one leading axis, following every offset so far with its steps along that
  // axis. Leading sizes (2, 3) with strides 100 and 20 give 0, 20, 40, 100, 120, 140. A plain
  // matrix has the single offset 0, and an axis of length 0 leaves the list empty. Because the
  // order depends on the sizes alone, entry i means the same matrix in both operands of a product.
  std::vector<std::int64_t> offsets{0};
  for (std::int64_t axis = 0; axis + 2 < t.dim(); ++axis) {
    std::vector<std::int64_t> next;
    next.reserve(offsets.size() * static_cast<std::size_t>(t.size(axis)));
    for (const std::int64_t offset : offsets)
      for (std::int64_t i = 0; i < t.size(axis); ++i) next.push_back(offset + i * t.stride(axis));
    offsets = std::move(next);
  }
  return offsets;
}

// A matrix as BLAS reads it: row-major, transposed or not, with its leading dimension.
struct BlasMatrix {
  CBLAS_TRANSPOSE transpose;
  // Elements from the start of one stored row to the next; in a transposed read, a stored row is a
  // column of the tensor.
  int leading;
};

// How BLAS reads the matrices of `t` (..., rows, columns) in place: row-major with
// rows `leading` apart, or the transpose of such; none for other strides
// (an expanded or sliced-across layout), which are copied first.
std::optional<BlasMatrix> blas_layout(const torch::Tensor& t) {
  // A 3 x 4 matrix with strides (4, 1) is read as it stands with leading dimension 4. Its
  // transposed view, 4 x 3 with strides (1, 4), fails the first test and passes the second, giving
  // CblasTrans with leading dimension 4. Transposed operands therefore need no copy.
  const std::int64_t rows = t.size(-2), columns = t.size(-1);
  const std::int64_t row_stride = t.stride(-2), column_stride = t.stride(-1);
  const auto fits = [](std::int64_t value) { return value <= std::numeric_limits<int>::max(); };
  // An expanded row axis has stride 0 and fails the comparison, which asks for at least 1. With a
  // single row or column the stride along that axis is never stepped, so it is not tested, and the
  // leading dimension becomes the smallest that BLAS accepts.
  if ((column_stride == 1 || columns == 1) && (rows == 1 || row_stride >= std::max<std::int64_t>(columns, 1))) {
    const std::int64_t leading = rows == 1 ? std::max<std::int64_t>(columns, 1) : row_stride;
    if (fits(leading)) return BlasMatrix{CblasNoTrans, static_cast<int>(leading)};
  }
  if ((row_stride == 1 || rows == 1) && (columns == 1 || column_stride >= std::max<std::int64_t>(rows, 1))) {
    const std::int64_t leading = columns == 1 ? std::max<std::int64_t>(rows, 1) : column_stride;
    if (fits(leading)) return BlasMatrix{CblasTrans, static_cast<int>(leading)};
  }
  return std::nullopt;
}

// Keeps the tensor together with its layout, so that a copy made for BLAS stays alive as long as
// its raw memory is being read.
struct BlasOperand {
  torch::Tensor tensor;
  BlasMatrix layout;
};

// `t` itself where BLAS reads it in place, a contiguous copy otherwise.
BlasOperand readable_by_blas(const torch::Tensor& t) {
  if (const auto layout = blas_layout(t)) return {t, *layout};
  // In a contiguous copy the columns are one element apart and the rows follow directly on each
  // other, so only a row length beyond int can still fail the check.
  const torch::Tensor copy = t.contiguous();
  const auto layout = blas_layout(copy);
  TORCH_CHECK(layout, "batched_product: matrices with rows of ", copy.stride(-2), " elements are too large for BLAS");
  return {copy, *layout};
}

// Two overloads, for float and double, let the type dispatch in batched_product call one name. The
// zero before c is BLAS's beta: c is overwritten without being read, so it may start out
// uninitialised. Its rows lie n elements apart.
void gemm(const BlasMatrix& a_layout, const BlasMatrix& b_layout, int m, int n, int k, double alpha,
          const float* a, const float* b, float* c) {
  cblas_sgemm(CblasRowMajor, a_layout.transpose, b_layout.transpose, m, n, k, static_cast<float>(alpha), a,
              a_layout.leading, b, b_layout.leading, 0.0f, c, n);
}

void gemm(const BlasMatrix& a_layout, const BlasMatrix& b_layout, int m, int n, int k, double alpha,
          const double* a, const double* b, double* c) {
  cblas_dgemm(CblasRowMajor, a_layout.transpose, b_layout.transpose, m, n, k, alpha, a, a_layout.leading, b,
              b_layout.leading, 0.0, c, n);
}

// alpha * a @ b for a (..., m, k) and b (..., k, n) with the same leading sizes,
// any strides, into a new contiguous (..., m, n). LibTorch's bmm multiplies the
// matrices one after the other, each spread over all threads, which for the
// attention's small products costs more in handing out work than in work; here
// each thread multiplies whole matrices on its own, straight through BLAS, since
// going through LibTorch's addmm cost as much again per product.
torch::Tensor batched_product(const torch::Tensor& a_in, const torch::Tensor& b_in, double alpha) {
  // The leading sizes must be equal, since nothing is broadcast here; a caller has to expand its
  // operands first.
  TORCH_CHECK(a_in.dim() >= 2 && a_in.dim() == b_in.dim() &&
                  a_in.sizes().slice(0, a_in.dim() - 2) == b_in.sizes().slice(0, b_in.dim() - 2) &&
                  a_in.size(-1) == b_in.size(-2),
              "batched_product: cannot multiply ", a_in.sizes(), " by ", b_in.sizes());
  TORCH_CHECK(a_in.scalar_type() == b_in.scalar_type() && a_in.device().is_cpu() && b_in.device().is_cpu(),
              "batched_product: both operands must be CPU tensors of one type");
  const std::int64_t m = a_in.size(-2), k = a_in.size(-1), n = b_in.size(-1);
  // BLAS takes its sizes as int. Testing all three here is what makes the narrowing casts further
  // down lossless.
  TORCH_CHECK(std::max({m, n, k}) <= std::numeric_limits<int>::max(), "batched_product: matrices of ", m, " x ", k,
              " by ", k, " x ", n, " are too large for BLAS");
  // Read as raw memory, so the operands never track.
  const BlasOperand a = readable_by_blas(a_in.detach());
  const BlasOperand b = readable_by_blas(b_in.detach());
  // The result takes the leading sizes and the row count from a and the column count from b: (8,
  // 4, 50, 64) by (8, 4, 64, 50) gives (8, 4, 50, 50).
  std::vector<std::int64_t> sizes = a.tensor.sizes().vec();
  sizes.back() = n;
  torch::Tensor out = torch::empty(sizes, a.tensor.options());
  if (out.numel() == 0) return out;
  // An inner size of 0 makes every element a sum over nothing. The memory from torch::empty is
  // uninitialised, so the zeros have to be written before returning.
  if (k == 0) return out.zero_();
  const std::vector<std::int64_t> a_offsets = matrix_offsets(a.tensor), b_offsets = matrix_offsets(b.tensor);
  // Covers float and double; another element type raises an error in the dispatch.
  AT_DISPATCH_FLOATING_TYPES(a.tensor.scalar_type(), "batched_product", [&] {
    const scalar_t* a_data = a.tensor.data_ptr<scalar_t>();
    const scalar_t* b_data = b.tensor.data_ptr<scalar_t>();
    scalar_t* out_data = out.data_ptr<scalar_t>();
    // A grain size of 1 lets the work be split down to single matrices. Matrix i is written to the
    // m * n elements starting at i * m * n, so no two threads touch the same output and no locking
    // is needed.
    at::parallel_for(0, static_cast<std::int64_t>(a_offsets.size()), 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        const auto matrix = static_cast<std::size_t>(i);
        gemm(a.layout, b.layout, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha,
             a_data + a_offsets[matrix], b_data + b_offsets[matrix], out_data + i * m * n);
      }
    });
  });
  return out;
}

// Supplies the gradient that autograd cannot derive, since batched_product works on detached raw
// memory. For out = alpha * a b, the gradient is alpha * grad bᵀ for a and alpha * aᵀ grad for b.
// The shapes confirm it: with a (m, k), b (k, n) and grad (m, n), the first product is (m, k) and
// the second (k, n). Backward uses the same untracked product, so the result can be differentiated
// only once.
struct BatchedProduct : torch::autograd::Function<BatchedProduct> {
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& a,
                               const torch::Tensor& b, double alpha) {
    // Tensors go through save_for_backward rather than saved_data, so that autograd notices if one
    // is changed in place before the backward pass.
    ctx->save_for_backward({a, b});
    ctx->saved_data["alpha"] = alpha;
    // Recorded so that backward can leave out the product for an operand that needs no gradient,
    // which saves a whole batched multiplication.
    ctx->saved_data["a_grad"] = a.requires_grad();
    ctx->saved_data["b_grad"] = b.requires_grad();
    return batched_product(a, b, alpha);
  }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const double alpha = ctx->saved_data["alpha"].toDouble();
    const torch::Tensor& grad = grads[0];
    // Autograd expects one entry per argument of forward, in the same order. The last belongs to
    // alpha, a plain number, and stays undefined.
    return {ctx->saved_data["a_grad"].toBool() ? batched_product(grad, saved[1].transpose(-1, -2), alpha)
                                               : torch::Tensor(),
            ctx->saved_data["b_grad"].toBool() ? batched_product(saved[0].transpose(-1, -2), grad, alpha)
                                               : torch::Tensor(),
            torch::Tensor()};
  }
};

// LibTorch's TransformerEncoderLayer as this network builds it (post-norm,
// ReLU, dropout on the attention weights, in the feed-forward block and on both
// residual branches) on batch-first sequences (N, S, E), with the layer's own
// parameters and training flag; the dropout is FastDropout's.
torch::Tensor encoder_layer_batch_first(torch::nn::TransformerEncoderLayerImpl& layer, const torch::Tensor& x) {
  namespace F = torch::nn::functional;
  // The steps below use the layer's own weights, so this path and LibTorch's forward train and
  // load the same parameters. A change to how the layer is built, such as another activation or
  // pre-norm, has to be repeated here by hand.
  torch::nn::MultiheadAttentionImpl& attention = *layer.self_attn;
  const std::int64_t n = x.size(0), s = x.size(1), e = x.size(2);
  const std::int64_t heads = attention.options.num_heads(), head_width = e / heads;
  const bool training = layer.is_training();
  const double p = layer.options.dropout();
  // (N, S, 3, heads, head width): queries, keys and values of every head, read in place.
  const torch::Tensor qkv =
      F::linear(x, attention.in_proj_weight, attention.in_proj_bias).view({n, s, 3, heads, head_width});
  // Each of the three is a view of shape (N, heads, S, head width). Within one head the rows lie 3
  // * e elements apart and the columns one, a layout that blas_layout accepts without a copy; with
  // e = 256 the leading dimension is 768.
  const torch::Tensor q = qkv.select(2, 0).transpose(1, 2);
  const torch::Tensor k = qkv.select(2, 1).transpose(1, 2);
  const torch::Tensor v = qkv.select(2, 2).transpose(1, 2);
  // Scaled dot-product attention with the scaling passed as alpha, which saves a separate pass
  // over the scores. For e = 256 and 4 heads the head width is 64 and the factor 1 / 8. No mask is
  // applied, so each position attends to all positions of its sequence.
  const torch::Tensor scores =
      BatchedProduct::apply(q, k.transpose(-1, -2), 1.0 / std::sqrt(static_cast<double>(head_width)));
  const torch::Tensor weights = fast_dropout(torch::softmax(scores, -1), attention.options.dropout(), training);
  // The transpose puts the heads beside their width again, so that the reshape joins the heads of
  // one position into a vector of e values. Without it, values of different positions would be
  // mixed.
  const torch::Tensor context = BatchedProduct::apply(weights, v, 1.0).transpose(1, 2).reshape({n, s, e});
  // Normalising after the residual sum, here and in the return, is what post-norm means; the
  // second residual starts from the normalised result.
  const torch::Tensor attended = layer.norm1(x + fast_dropout(attention.out_proj(context), p, training));
  const torch::Tensor fed = layer.linear2(fast_dropout(torch::relu(layer.linear1(attended)), p, training));
  return layer.norm2(attended + fast_dropout(fed, p, training));
}

}  // namespace

StandardScaler::StandardScaler(std::vector<double> mean, std::vector<double> scale)
    : mean_(std::move(mean)), scale_(std::move(scale)) {
  // The two lists are paired by position, one entry per curve.
  if (mean_.size() != scale_.size())
    throw std::invalid_argument("StandardScaler: " + std::to_string(mean_.size()) + " means but " +
                                std::to_string(scale_.size()) + " standard deviations");
  for (double s : scale_) var_.push_back(s * s);
}

// The curves must be on the last axis, where means and deviations broadcast. The arithmetic runs
// in double and the result returns to the type of x. With a mean of 50 and a deviation of 10, a
// scaled 1.5 becomes 65.
torch::Tensor StandardScaler::inverse_transform(const torch::Tensor& x) const {
  const auto curves = static_cast<std::int64_t>(mean_.size());
  if (x.dim() < 1 || x.size(-1) != curves)
    throw std::invalid_argument("StandardScaler holds " + std::to_string(curves) +
                                " curves; cannot inverse-transform values of shape " + shape_of(x));
  const auto options = torch::TensorOptions().dtype(torch::kFloat64).device(x.device());
  const torch::Tensor mean = torch::tensor(mean_, options);
  const torch::Tensor scale = torch::tensor(scale_, options);
  return (x.to(torch::kFloat64) * scale + mean).to(x.scalar_type());
}

// Even columns hold sines and odd columns cosines, with frequencies falling geometrically from 1
// as the column rises. For dim = 4 the frequencies are 1 and 0.01, so position 1 holds sin 1, cos
// 1, sin 0.01, cos 0.01, and position 0 holds 0, 1, 0, 1. The result is (1, n_positions, dim),
// ready to broadcast over a batch.
torch::Tensor _build_sinusoidal_pos_embed(std::int64_t n_positions, std::int64_t dim) {
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
  const torch::Tensor position = torch::arange(n_positions, f32).unsqueeze(1);
  const double factor = -std::log(10000.0) / static_cast<double>(dim);
  const torch::Tensor div_term = torch::exp(torch::arange(0, dim, 2, f32) * factor);
  torch::Tensor pe = torch::zeros({n_positions, dim}, f32);
  pe.index_put_({Slice(), Slice(0, None, 2)}, torch::sin(position * div_term));
  // An odd width has one sine column more than cosine columns.
  pe.index_put_({Slice(), Slice(1, None, 2)}, torch::cos(position * div_term.slice(0, 0, dim / 2)));
  return pe.unsqueeze(0);
}

// ---------------------------------------------------------------------------
// QuarloModel

QuarloModelImpl::QuarloModelImpl(const json& cfg_dict, std::int64_t input_size, Form form)
    : form(form), cfg(QuarloTrainConfig::from_dict(cfg_dict)) {
  // One learned vector per curve. In forward it is the only input that tells the transformer which
  // curve to predict, as the features are shared by all of them.
  cls_token = register_module("cls_token", torch::nn::Embedding(input_size, width));
  nan_token = register_module("nan_token", torch::nn::Embedding(1, width));
  encoder = register_module("encoder",
                            Encoder1D(Encoder1DOptions(30, {1, 2, 4}, 2, input_size, width, true, false, 0.1)
                                          .last_grouped_stage(2)
                                          .same(true)));
  // LibTorch's layer is post-norm with ReLU, dropout on the attention weights,
  // in the feed-forward block and on both residual branches, as wanted. It
  // holds the parameters, under the names checkpoints keep, for both forms.
  const auto layer = torch::nn::TransformerEncoderLayer(
      torch::nn::TransformerEncoderLayerOptions(width, 4).dim_feedforward(1024).dropout(0.1));
  generator = register_module("generator",
                              torch::nn::TransformerEncoder(torch::nn::TransformerEncoderOptions(layer, 4)));
  // Ends in width 1, so that each sample's vector becomes one curve value.
  head = register_module("head",
                         torch::nn::Sequential(torch::nn::Linear(width, width),
                                               torch::nn::GELU(torch::nn::GELUOptions().approximate("none")),
                                               torch::nn::Linear(width, 1)));
}

// Encodes all curves together into one feature vector per sample, then has the transformer read
// these features once per curve behind that curve's class vector. The per_curve form does so in a
// loop through LibTorch's transformer, the other in one enlarged batch through
// encoder_layer_batch_first. Both use the same parameters and return (batch, curves, samples).
torch::Tensor QuarloModelImpl::forward(const torch::Tensor& x, const torch::Tensor&) {
  if (x.dim() != 3)
    throw std::invalid_argument("QuarloModel expects curves of (batch, curves, samples), got shape " +
                                shape_of(x));
  const std::int64_t batch = x.size(0);
  const std::int64_t curves = x.size(1);
  const std::int64_t samples = x.size(2);
  if (curves != static_cast<std::int64_t>(cfg.target_curves.size()))
    throw AssertionError("输入通道数与配置的 num_curve_classes 不一致");
  // A single NaN would spread through the encoder, so gaps enter as 0. The permute puts the width
  // last, and the features must still have one vector per sample to line up with the positions
  // built below.
  const torch::Tensor features = encoder(torch::nan_to_num(x, 0.0)).z.permute({0, 2, 1});
  // One position more than there are samples, because the class vector takes position 0.
  const torch::Tensor positions = _build_sinusoidal_pos_embed(samples + 1, width).to(x.device());
  const auto long_options = torch::TensorOptions().dtype(torch::kLong).device(x.device());
  if (form == Form::per_curve) {
    std::vector<torch::Tensor> predictions;
    predictions.reserve(static_cast<std::size_t>(curves));
    for (std::int64_t curve = 0; curve < curves; ++curve) {
      const torch::Tensor cls =
          cls_token(torch::full({1}, curve, long_options)).view({1, 1, width}).expand({batch, 1, width});
      // LibTorch's transformer has no batch-first mode.
      const torch::Tensor sequences = (torch::cat({cls, features}, 1) + positions).transpose(0, 1);
      // slice(1, 1) drops the output at the class vector's position, leaving one output per
      // sample. Each entry is (batch, samples), and stacking on axis 1 restores the curve axis.
      predictions.push_back(head->forward(generator(sequences).transpose(0, 1).slice(1, 1)).squeeze(-1));
    }
    return torch::stack(predictions, 1);
  }
  // (B, C, 1 + L, 256): every curve's class vector before the shared features.
  const torch::Tensor cls =
      cls_token(torch::arange(curves, long_options)).view({1, curves, 1, width}).expand({batch, curves, 1, width});
  // Folds the curves into the batch axis, so that row b * curves + c is curve c of batch entry b;
  // the view in the return statement relies on this order. Two entries of 8 curves with 512
  // samples become (16, 513, 256). The view is possible because concatenation and addition have
  // produced new contiguous memory.
  torch::Tensor sequences =
      (torch::cat({cls, features.unsqueeze(1).expand({batch, curves, samples, width})}, 2) + positions.unsqueeze(1))
          .view({batch * curves, samples + 1, width});
  // The generator was built without a final norm, so running its layers in turn is all that its
  // own forward would do. A norm added there would have to be applied here as well.
  for (const auto& layer : *generator->layers)
    sequences = encoder_layer_batch_first(*layer->as<torch::nn::TransformerEncoderLayerImpl>(), sequences);
  return head->forward(sequences.slice(1, 1)).view({batch, curves, samples});
}

// ---------------------------------------------------------------------------
// QuarloModel_Lightning

QuarloModel_Lightning::QuarloModel_Lightning(const json& arguments) {
  const char* const owner = "QuarloModel_Lightning";
  json saved = json::object();
  for (const char* name : {"cfg_dict", "scaler_mean", "scaler_std", "label_ch_idxs", "label_ch_names",
                           "mlm_prob", "block_size", "density_threshold"})
    saved[name] = arguments.at(name);
  // Must come before get_scaler, which reads the means and deviations back from the saved
  // hyperparameters.
  save_hyperparameters(saved);
  cfg = QuarloTrainConfig::from_dict(saved["cfg_dict"]);
  learning_rate = cfg.lr;
  scaler = get_scaler();
  mlm_prob = argument_as<double>(saved, owner, "mlm_prob", "a number");
  block_size = argument_as<std::int64_t>(saved, owner, "block_size", "an integer");
  // The block mask divides the number of samples by block_size, so zero must not get through.
  if (block_size < 1)
    throw std::invalid_argument("QuarloModel_Lightning: block_size must be at least 1, got " +
                                std::to_string(block_size));
  density_threshold = argument_as<double>(saved, owner, "density_threshold", "a number");
  const auto curves = static_cast<std::int64_t>(cfg.target_curves.size());
  model = register_module("model", QuarloModel(saved["cfg_dict"], curves));
  // Without reduction the criterion returns one squared error per element, and hidden_loss takes
  // the mean itself.
  criterion =
      register_module("criterion", torch::nn::MSELoss(torch::nn::MSELossOptions().reduction(torch::kNone)));

  // Stands in for absent labels: three curves give the indices 0, 1, 2 and the names ch0, ch1,
  // ch2. Indices and names fall back independently of each other.
  std::vector<std::int64_t> default_indices;
  for (std::int64_t i = 0; i < curves; ++i) default_indices.push_back(i);
  const auto label_indices =
      optional_list<std::int64_t>(saved, owner, "label_ch_idxs", "a list of integers or None");
  Label_ch_idxs = torch::tensor(label_indices.value_or(default_indices), torch::kLong);
  const auto label_names =
      optional_list<std::string>(saved, owner, "label_ch_names", "a list of texts or None");
  if (label_names) {
    Label_ch_names = *label_names;
  } else {
    for (std::int64_t i : default_indices) Label_ch_names.push_back("ch" + std::to_string(i));
  }
}

const ModelClassPtr& QuarloModel_Lightning::model_class() { return model_classes().quarlo; }

std::optional<StandardScaler> QuarloModel_Lightning::get_scaler() const {
  return scaler_from(hparams(), "QuarloModel_Lightning");
}

// Like the two measures below, gives 0 instead of NaN when the mask selects nothing.
torch::Tensor QuarloModel_Lightning::_masked_mean(const torch::Tensor& x, const torch::Tensor& mask) {
  return mean_or_zero(x.masked_select(mask.to(torch::kBool)));
}

torch::Tensor QuarloModel_Lightning::_compute_masked_mae(const torch::Tensor& pred,
                                                         const torch::Tensor& target,
                                                         const torch::Tensor& valid_mask) {
  return mean_or_zero(selected_difference(pred, target, valid_mask).abs());
}

// The root is taken after averaging: errors of 3 and 4 give the root of 12.5, about 3.54, where
// the mean absolute error gives 3.5.
torch::Tensor QuarloModel_Lightning::_compute_masked_rmse(const torch::Tensor& pred,
                                                          const torch::Tensor& target,
                                                          const torch::Tensor& valid_mask) {
  return mean_or_zero(selected_difference(pred, target, valid_mask).pow(2)).sqrt();
}

// Chooses blocks of samples to hide, from a mask that is true where a sample is missing. A block
// qualifies when its mean density reaches density_threshold, and each qualifying block is then
// chosen with probability mlm_prob. The result is (batch, samples) without a curve axis, so a
// chosen block applies to all curves of its row.
torch::Tensor QuarloModel_Lightning::_generate_density_block_mask(const torch::Tensor& orig_mask,
                                                                  std::int64_t block_size) const {
  if (block_size < 1)
    throw std::invalid_argument("_generate_density_block_mask: block_size must be at least 1, got " +
                                std::to_string(block_size));
  const std::int64_t rows = orig_mask.size(0);
  const std::int64_t samples = orig_mask.size(2);
  // Counts the present curves at each sample and divides by the row's own highest count. Counts of
  // 4, 4, 2, 0 become densities 1, 1, 0.5, 0; with block_size 2 the block means are 1 and 0.25, so
  // a threshold of 0.5 leaves only the first block eligible. The small constant keeps a row
  // without any present sample from dividing by zero.
  const torch::Tensor present = (~orig_mask).sum(1).to(torch::kFloat32);
  const torch::Tensor density = present / (std::get<0>(present.max(1, true)) + 1e-8);
  // Rounded up, so that a shorter last block covers the remainder: 100 samples in blocks of 32
  // make 4 blocks, the last with 4 samples and averaged over those alone.
  const std::int64_t blocks = (samples + block_size - 1) / block_size;
  std::vector<torch::Tensor> block_means;
  for (std::int64_t k = 0; k < blocks; ++k) {
    const std::int64_t start = k * block_size;
    block_means.push_back(density.slice(1, start, std::min(start + block_size, samples)).mean(1));
  }
  // Rows and blocks in order, one draw per dense block only.
  const torch::Tensor dense =
      (torch::stack(block_means, 1) >= density_threshold).to(torch::kCPU).contiguous().view({-1});
  const torch::Tensor draws = torch::rand({dense.sum().item<std::int64_t>()});
  torch::Tensor chosen = torch::zeros({rows * blocks}, torch::kBool);
  // Writes the outcomes into the dense positions in order and leaves the others false. Source and
  // mask must agree in count, which holds because as many numbers were drawn as dense has true
  // entries.
  chosen.masked_scatter_(dense, draws < mlm_prob);
  // Stretching each block to block_size samples can overshoot, so the end is cut off: 4 blocks of
  // 32 make 128, cut to 100. The draw took place on the CPU, hence the move back to the mask's
  // device.
  return chosen.view({rows, blocks})
      .repeat_interleave(block_size, 1)
      .slice(1, 0, samples)
      .to(orig_mask.device());
}

// An undefined mask means that none was given, and it is then derived from the NaNs in x.
torch::Tensor QuarloModel_Lightning::forward(const torch::Tensor& x, const torch::Tensor& cls_mask) {
  return model(x, cls_mask.defined() ? cls_mask : torch::isnan(x));
}

torch::Tensor QuarloModel_Lightning::forward(const torch::Tensor& x) { return forward(x, torch::Tensor()); }

// hidden must select at least one element, as the mean over none is NaN; _mask_and_predict sees to
// that. Selecting before the criterion also keeps the NaNs of missing targets out of the loss.
torch::Tensor QuarloModel_Lightning::hidden_loss(const torch::Tensor& pred, const torch::Tensor& target,
                                                 const torch::Tensor& hidden) {
  return criterion->forward(pred.masked_select(hidden), target.masked_select(hidden)).mean();
}

std::optional<QuarloModel_Lightning::MaskedReconstruction> QuarloModel_Lightning::_mask_and_predict(
    const trainer::Batch& batch) {
  const torch::Tensor& x = curves_of(batch, "QuarloModel_Lightning");
  const torch::Tensor missing = torch::isnan(x);
  const torch::Tensor presence = ~missing;
  if (!holds_present_sample(presence)) return std::nullopt;
  const torch::Tensor blocks = _generate_density_block_mask(missing, block_size);
  // Missing samples are taken out of the chosen blocks, because they have no true value to compare
  // a prediction with.
  torch::Tensor hidden = blocks.unsqueeze(1).expand_as(presence) & presence;
  // When the draw hides nothing, all present samples are hidden instead, so that there is still
  // something to score.
  if (!hidden.any().item<bool>()) hidden = presence;
  // Hidden samples get the same mark as missing ones, so the network receives 0 for both and
  // cannot tell them apart. The target in the returned record is the unmasked x.
  const torch::Tensor masked_x = x.masked_fill(hidden, std::numeric_limits<float>::quiet_NaN());
  return MaskedReconstruction{x, hidden, forward(masked_x, torch::isnan(masked_x))};
}

QuarloModel_Lightning::Scores QuarloModel_Lightning::_scores(const MaskedReconstruction& r) {
  return {hidden_loss(r.prediction, r.target, r.hidden),
          _compute_masked_mae(r.prediction, r.target, r.hidden),
          _compute_masked_rmse(r.prediction, r.target, r.hidden)};
}

// Shared by training and validation, which differ in the logged names, in whether single steps are
// logged, and in the progress bar, where the root mean square error appears for validation only.
// The squared-error loss is returned; the other two scores are only logged.
torch::Tensor QuarloModel_Lightning::_scored_step(const trainer::Batch& batch, bool training) {
  const auto r = _mask_and_predict(batch);
  if (!r) return {};
  const Scores s = _scores(*r);
  const std::string stage = training ? "train" : "val";
  log(training ? "train_loss" : "val_recon_loss", s.loss, log_options(training, true, true));
  log(stage + "_mae_mlm", s.mae, log_options(training, true, true));
  log(stage + "_rmse_mlm", s.rmse, log_options(training, true, !training));
  return s.loss;
}

torch::Tensor QuarloModel_Lightning::training_step(const trainer::Batch& batch, std::int64_t) {
  return _scored_step(batch, true);
}

torch::Tensor QuarloModel_Lightning::validation_step(const trainer::Batch& batch, std::int64_t) {
  return _scored_step(batch, false);
}

// A batch without a present sample yields an empty dictionary and logs nothing, so a reader of the
// result must not count on its keys.
torch::OrderedDict<std::string, torch::Tensor> QuarloModel_Lightning::test_step(const trainer::Batch& batch,
                                                                                std::int64_t) {
  torch::OrderedDict<std::string, torch::Tensor> result;
  const auto r = _mask_and_predict(batch);
  if (!r) return result;
  const Scores s = _scores(*r);
  trainer::LogOptions options;
  options.on_step = false;
  options.on_epoch = true;
  log("test_mae_mlm", s.mae, options);
  log("test_rmse_mlm", s.rmse, options);
  const torch::Tensor target = r->target.masked_select(r->hidden);
  const torch::Tensor ss_tot = (target - target.mean()).pow(2).sum();
  const torch::Tensor ss_res = (target - r->prediction.masked_select(r->hidden)).pow(2).sum();
  // One minus residual over total squares. Targets 1, 2, 3 have a total of 2; predictions 1, 2, 4
  // leave a residual of 1, giving 0.5. The clamp avoids dividing by zero when the hidden targets
  // are all equal.
  const torch::Tensor r2 = 1.0 - ss_res / torch::clamp_min(ss_tot, 1e-8);
  log("test_r2", r2, options);
  result.insert("test_mae_mlm", s.mae);
  result.insert("test_rmse_mlm", s.rmse);
  result.insert("test_r2", r2);
  // Predictions and targets keep their full shape, with NaN where a target is missing, so
  // rand_mask is needed to find the samples that were scored.
  result.insert("predictions", r->prediction);
  result.insert("targets", r->target);
  result.insert("rand_mask", r->hidden);
  return result;
}

trainer::OptimizerConfig QuarloModel_Lightning::configure_optimizers() {
  auto optimizer = std::make_shared<torch::optim::AdamW>(
      parameters(), torch::optim::AdamWOptions(learning_rate).weight_decay(1e-4));
  // An attached trainer decides the length of the schedule; the configured number of epochs serves
  // when there is none.
  const std::int64_t T_max = trainer() ? trainer()->max_epochs() : cfg.epochs;
  trainer::OptimizerConfig config;
  config.optimizers.push_back(optimizer);
  config.lr_scheduler =
      std::make_shared<trainer::CosineAnnealingLR>(optimizer, T_max, learning_rate * 0.01, warmup_steps);
  return config;
}

// Nothing is hidden here: the network sees every present sample and returns a value for every
// position, gaps included. The second tensor tells which positions were present in the input.
std::vector<torch::Tensor> QuarloModel_Lightning::predict_step(const trainer::Batch& batch, std::int64_t) {
  const torch::Tensor& x = curves_of(batch, "QuarloModel_Lightning");
  torch::NoGradGuard no_grad;
  const torch::Tensor missing = torch::isnan(x);
  return chunks_in_units(scaler, forward(x, missing), ~missing, "QuarloModel_Lightning");
}

// ---------------------------------------------------------------------------
// VQVAE1D

VQVAE1D::VQVAE1D(const json& arguments) {
  save_hyperparameters({{"cfg_dict", arguments.at("cfg_dict")},
                        {"scaler_mean", arguments.at("scaler_mean")},
                        {"scaler_std", arguments.at("scaler_std")}});
  cfg = QuarloTrainConfig::from_dict(hparams().at("cfg_dict"));
  const auto n = static_cast<std::int64_t>(cfg.target_curves.size());
  // Besides rejecting an empty model, this protects the division by n below. Five curves give a
  // ch_base of (6 + 1) * 5 = 35, and eight give (4 + 1) * 8 = 40.
  if (n == 0) throw std::invalid_argument("VQVAE1D: the configuration has no target curves");
  // The smallest multiple of n above 32, which the grouped stages need.
  const std::int64_t ch_base = (32 / n + 1) * n;
  learning_rate = cfg.lr;
  encoder =
      register_module("encoder", Encoder1D(Encoder1DOptions(ch_base, {1, 2, 4}, 3, n, 256, true, true, 0.1)
                                               .attn_levels({2, 3})
                                               .last_grouped_stage(3)));
  decoder =
      register_module("decoder", Decoder1D(Decoder1DOptions(ch_base, {1, 2, 4}, 3, 0.1, n, 256, true, true)
                                               .attn_levels({2, 3})
                                               .last_ungrouped_stage(3)));
  VectorQuantizerEMAOptions quantizer_options;
  quantizer_options.decay = 0.99;
  quantizer_options.track_indices = true;
  quantizer = register_module("quantizer", VectorQuantizerEMA(512, 256, 0.25, quantizer_options));
}

const ModelClassPtr& VQVAE1D::model_class() { return model_classes().vqvae; }

// When both lists are given they are written into the hyperparameters first, so that later calls
// without arguments, such as the one in predict_step, find them. One list alone changes nothing.
// The whole set is copied and saved again, which keeps cfg_dict in it.
std::optional<StandardScaler> VQVAE1D::get_scaler(const std::optional<std::vector<double>>& scaler_mean,
                                                  const std::optional<std::vector<double>>& scaler_std) {
  if (scaler_mean && scaler_std) {
    json saved = hparams();
    saved["scaler_mean"] = *scaler_mean;
    saved["scaler_std"] = *scaler_std;
    save_hyperparameters(saved);
  }
  return scaler_from(hparams(), "VQVAE1D");
}

// The quantiser gets the channels on the last axis, so the encoder's output is transposed on the
// way in and back on the way out. q_z keeps the quantiser's layout, while q_z_reshaped has the
// layout the decoder takes. The shapes recorded by the encoder travel along because _forward hands
// them to the decoder.
VQVAEOutput VQVAE1D::encode(const torch::Tensor& x) {
  VQVAEOutput out;
  EncoderOutput encoded = encoder(x);
  const QuantizerOutput quantized = quantizer(encoded.z.transpose(1, 2).contiguous());
  out.q_z = quantized.quantized;
  out.q_z_reshaped = quantized.quantized.transpose(1, 2).contiguous();
  out.vq_loss = quantized.loss;
  out.perplexity = quantized.perplexity;
  out.idx = quantized.indices;
  out.shapes = std::move(encoded.shapes);
  return out;
}

VQVAEOutput VQVAE1D::_forward(const torch::Tensor& x_ch_all) {
  VQVAEOutput out = encode(x_ch_all);
  out.x_recon = decoder(out.q_z_reshaped, out.shapes).h;
  return out;
}

torch::Tensor VQVAE1D::forward(const torch::Tensor& x_ch_all) { return _forward(x_ch_all).x_recon; }

torch::Tensor VQVAE1D::predict(const torch::Tensor& x_ch_all) {
  torch::NoGradGuard no_grad;
  return forward(x_ch_all);
}

std::optional<VQVAE1D::Prepared> VQVAE1D::_prepare(const trainer::Batch& batch) {
  const torch::Tensor& x = curves_of(batch, "VQVAE1D");
  const torch::Tensor presence = ~torch::isnan(x);
  if (!holds_present_sample(presence)) return std::nullopt;
  // Serves both as the network's input and as the target of the loss. The zeros put in for gaps
  // lie where presence is false, so _recon_loss never compares against them.
  const torch::Tensor filled = torch::nan_to_num(x, 0.0);
  return Prepared{filled, presence, _forward(filled)};
}

// Needs no guard against an empty selection, since _prepare returns a value only when some sample
// is present.
torch::Tensor VQVAE1D::_recon_loss(const Prepared& p) const {
  return torch::mse_loss(p.out.x_recon.masked_select(p.presence), p.filled.masked_select(p.presence));
}

torch::Tensor VQVAE1D::training_step(const trainer::Batch& batch, std::int64_t) {
  const auto p = _prepare(batch);
  if (!p) return {};
  // Detached, so that the stored value does not keep this batch's graph in memory.
  last_perplexity = p->out.perplexity.detach();
  const torch::Tensor recon_loss = _recon_loss(*p);
  const torch::Tensor total_loss = recon_loss + p->out.vq_loss;
  trainer::LogOptions options;
  options.prog_bar = true;
  log_dict(
      {{"train_total_loss", total_loss}, {"train_recon_loss", recon_loss}, {"train_vq_loss", p->out.vq_loss}},
      options);
  // Also under the name early stopping watches, as an epoch mean like the curve model's.
  log("train_loss", total_loss, log_options(true, true, true));
  return total_loss;
}

// Returns the reconstruction loss alone, without the quantiser's share that training adds. With
// keep_perplexity false, as in testing, last_perplexity keeps its value from the last training or
// validation batch.
torch::Tensor VQVAE1D::_evaluate(const trainer::Batch& batch, const std::string& prefix,
                                 bool keep_perplexity) {
  const auto p = _prepare(batch);
  if (!p) return {};
  if (keep_perplexity) last_perplexity = p->out.perplexity.detach();
  const torch::Tensor recon_loss = _recon_loss(*p);
  trainer::LogOptions options;
  options.prog_bar = true;
  log_dict({{prefix + "_perplexity", p->out.perplexity},
            {prefix + "_recon_loss", recon_loss},
            {prefix + "_vq_loss", p->out.vq_loss}},
           options);
  return recon_loss;
}

torch::Tensor VQVAE1D::validation_step(const trainer::Batch& batch, std::int64_t) {
  return _evaluate(batch, "val", true);
}

// The scores reach the caller through the log only; the returned dictionary is empty.
torch::OrderedDict<std::string, torch::Tensor> VQVAE1D::test_step(const trainer::Batch& batch, std::int64_t) {
  _evaluate(batch, "test", false);
  return torch::OrderedDict<std::string, torch::Tensor>();
}

// Bypasses _prepare, so a chunk without any present sample is still predicted and the joined
// result keeps its full length. Presence is taken from the raw curves, before the NaNs are
// replaced.
std::vector<torch::Tensor> VQVAE1D::predict_step(const trainer::Batch& batch, std::int64_t) {
  const torch::Tensor& x = curves_of(batch, "VQVAE1D");
  torch::NoGradGuard no_grad;
  const torch::Tensor presence = ~torch::isnan(x);
  return chunks_in_units(get_scaler(), _forward(torch::nan_to_num(x, 0.0)).x_recon, presence, "VQVAE1D");
}

trainer::OptimizerConfig VQVAE1D::configure_optimizers() {
  trainer::OptimizerConfig config;
  config.optimizers.push_back(
      std::make_shared<torch::optim::Adam>(parameters(), torch::optim::AdamOptions(learning_rate)));
  return config;
}

// Lets a caller register both classes without building a model; repeated calls have no further
// effect.
void ensure_model_loaded() { model_classes(); }

}  // namespace quarlo
