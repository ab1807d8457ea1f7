/*
 * These GoogleTest cases pin down two neural models for well curves: a transformer that fills in
 * hidden samples and a vector-quantising auto-encoder. Synthetic sine curves with NaN gaps go
 * through the networks, the step methods, the optimiser set-up, prediction and a checkpoint round
 * trip. Results are compared with a closed form, a slower reference run or values worked out by
 * hand. The helpers at the top build the models through their class objects from keyword
 * arguments, so construction follows the same path as loading by name. Random masks and dropout
 * draw from LibTorch's global generator, so tests that compare random runs reseed it just before
 * each run.
 */
#include "quarlo_ui/tools/dl/model.h"

#include "quarlo_ui/errors.h"
#include "tests/support/test_support.h"
#include "trainer/checkpoint.h"
#include "trainer/trainer.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using nlohmann::ordered_json;
using quarlo::QuarloModel;
using quarlo::QuarloModelImpl;
using quarlo::QuarloModel_Lightning;
using quarlo::QuarloTrainConfig;
using quarlo::VQVAE1D;

namespace {

// Marks a missing sample. NaN is unequal even to itself, so the tests compare such tensors through
// isnan or after nan_to_num.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Names the curves c0, c1 and so on, since the length of target_curves has to agree with the curve
// count a test asks for. Zero gives an empty list, which the refusal tests rely on.
ordered_json cfg_dict(std::int64_t curves) {
  QuarloTrainConfig cfg;
  cfg.model_name = "m";
  for (std::int64_t i = 0; i < curves; ++i) cfg.target_curves.push_back("c" + std::to_string(i));
  return cfg.to_dict();
}

// A test may bring its own "cfg_dict" entry, for example to change the learning rate, and `curves`
// is then ignored. The cast gives a null pointer if the class object builds another type.
std::shared_ptr<QuarloModel_Lightning> curve_model(std::int64_t curves,
                                                   ordered_json kwargs = ordered_json::object()) {
  if (!kwargs.contains("cfg_dict")) kwargs["cfg_dict"] = cfg_dict(curves);
  return std::dynamic_pointer_cast<QuarloModel_Lightning>((*QuarloModel_Lightning::model_class())(kwargs));
}

std::shared_ptr<VQVAE1D> vqvae(std::int64_t curves, ordered_json kwargs = ordered_json::object()) {
  if (!kwargs.contains("cfg_dict")) kwargs["cfg_dict"] = cfg_dict(curves);
  return std::dynamic_pointer_cast<VQVAE1D>((*VQVAE1D::model_class())(kwargs));
}

// Smooth standardised curves, each row and curve with its own phase.
torch::Tensor curves(std::int64_t rows, std::int64_t n, std::int64_t samples) {
  // Shapes {1, 1, samples} and {rows, n, 1} broadcast to {rows, n, samples}. Curve k of row r gets
  // phase r * n + k, so with 2 rows of 3 curves the last one has phase 5 and no two curves
  // coincide.
  const torch::Tensor t = torch::arange(samples, torch::kFloat32).view({1, 1, samples});
  const torch::Tensor phase = torch::arange(rows * n, torch::kFloat32).view({rows, n, 1});
  return torch::sin(t * 0.15 + phase) + 0.3 * torch::cos(t * 0.05 * (phase + 1.0));
}

// Missing stretches in some curves, as real wells have.
torch::Tensor with_gaps(torch::Tensor x) {
  // index_put_ writes in place, so without the clone the caller's tensor would get the gaps too.
  x = x.clone();
  // Row 0, curve 0 loses samples 10 to 29; the other rows keep that curve whole.
  x.index_put_({0, 0, torch::indexing::Slice(10, 30)}, kNaN);
  // Curve 1 loses samples 60 to 74 in every row. Slices are clamped to the length, so windows of
  // 37 or 48 samples get no gap here.
  if (x.size(1) > 1) x.index_put_({torch::indexing::Slice(), 1, torch::indexing::Slice(60, 75)}, kNaN);
  return x;
}

// The names keep the order of the state dictionary, which the checkpoint key test compares, and
// they take in whatever that dictionary holds, not just trainable parameters.
std::vector<std::string> state_names(const torch::nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& [name, tensor] : trainer::module_state_dict(module)) names.push_back(name);
  return names;
}

// Distinct leading parts of the names (up to `depth` dots), in first-seen order.
std::vector<std::string> prefixes(const std::vector<std::string>& names, int depth) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::size_t end = 0;
    // The first search starts at 0 and each later one just past the dot found before. For
    // "model.head.0.weight" and depth 2 the dots are at 5 and 10, which leaves "model.head". A
    // name with too few dots ends at npos and is kept whole.
    for (int i = 0; i < depth && end != std::string::npos; ++i) end = name.find('.', end == 0 ? 0 : end + 1);
    const std::string prefix = name.substr(0, end);
    // Compares with the latest prefix alone, so a prefix that comes back after another one is
    // listed twice. The tests thereby also notice entries of one part scattered among those of
    // another.
    if (out.empty() || out.back() != prefix) out.push_back(prefix);
  }
  return out;
}

// Looks at parameters and leaves buffers out.
bool all_finite(const torch::nn::Module& module) {
  for (const auto& p : module.parameters())
    if (!torch::isfinite(p).all().item<bool>()) return false;
  return true;
}

struct Logged {
  std::string name;
  trainer::LogOptions options;
};

// Keeps names and options in call order and drops the values. A model is handed the address of a
// recorder, so the recorder has to live for as long as that model logs.
class Recorder : public trainer::LogSink {
 public:
  void log(const std::string& name, double, const trainer::LogOptions& options) override {
    entries.push_back({name, options});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  std::vector<Logged> entries;
};

// Serves fixed windows to the trainer. Leaving `val` out keeps it an undefined tensor, which turns
// validation off by way of nullopt.
class Windows : public trainer::LightningDataModule {
 public:
  explicit Windows(torch::Tensor train, torch::Tensor val = {})
      : train_(std::move(train)), val_(std::move(val)) {}
  std::optional<trainer::DataLoader> train_dataloader() override { return loader(train_); }
  std::optional<trainer::DataLoader> val_dataloader() override {
    if (!val_.defined()) return std::nullopt;
    return loader(val_);
  }

 private:
  static trainer::DataLoader loader(const torch::Tensor& x) {
    const std::int64_t n = x.size(0);
    // Each batch is a triple of windows, zeros and row numbers, the three-tensor form the step
    // methods accept beside a bare window tensor.
    auto data = std::make_shared<trainer::TensorDataset>(
        std::vector<torch::Tensor>{x, torch::zeros({n}, torch::kLong), torch::arange(n, torch::kLong)});
    trainer::DataLoaderOptions options;
    // Tests count on this size: four windows make two batches, with rows 0 and 1 in the first.
    options.batch_size = 2;
    return trainer::DataLoader(data, options);
  }
  torch::Tensor train_;
  torch::Tensor val_;
};

// Automatic checkpointing is off so that a fit leaves no files behind; the checkpoint test saves
// explicitly into its own temporary directory.
trainer::TrainerOptions cpu(std::int64_t epochs) {
  trainer::TrainerOptions options;
  options.max_epochs = epochs;
  options.accelerator = "cpu";
  options.enable_checkpointing = false;
  return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// Position table

TEST(SinusoidalPositions, RowsFollowTheClosedFormForEvenAndOddWidths) {
  // At position 0 every angle is 0, so the columns alternate between sin 0 = 0 and cos 0 = 1.
  EXPECT_TRUE(torch::equal(quarlo::_build_sinusoidal_pos_embed(1, 4),
                           torch::tensor({0.f, 1.f, 0.f, 1.f}).view({1, 1, 4})));
  // Odd widths end in a sine column with no cosine partner; width 1 is nothing but that column.
  for (const std::int64_t dim : {1, 5, 256}) {
    const torch::Tensor table = quarlo::_build_sinusoidal_pos_embed(7, dim);
    ASSERT_EQ(table.sizes(), (std::vector<int64_t>{1, 7, dim}));
    EXPECT_EQ(table.scalar_type(), torch::kFloat32);
    for (std::int64_t p = 0; p < 7; ++p)
      for (std::int64_t c = 0; c < dim; ++c) {
        // c - c % 2 gives both columns of a pair the same frequency. With dim 5, columns 2 and 3
        // both divide p by 10000^(2/5), about 39.8.
        const double angle = p / std::pow(10000.0, static_cast<double>(c - c % 2) / dim);
        const double expected = c % 2 == 0 ? std::sin(angle) : std::cos(angle);
        EXPECT_NEAR(table[0][p][c].item<double>(), expected, 2e-5)
            << "dim " << dim << " p " << p << " c " << c;
      }
  }
}

// ---------------------------------------------------------------------------
// Per-curve network

TEST(QuarloModel, BuildsOnlyForCurveCountsThatDivideThirty) {
  // 30 channels split evenly over 1, 5 or 6 curves, while 4 would leave a remainder of 2.
  for (const std::int64_t n : {1, 5, 6}) EXPECT_NO_THROW(QuarloModel(cfg_dict(n), n)) << n;
  try {
    QuarloModel(cfg_dict(4), 4);
    FAIL() << "4 curves built";
  } catch (const quarlo::AssertionError& error) {
    // The wording itself is checked, so a change to the message in the network has to be made here
    // as well.
    EXPECT_STREQ(error.what(), "[Encoder1D grouped] ch_base (30) must be a multiple of in_channels (4).");
  }
  // Zero curves must fail too, but the kind of exception is left open.
  EXPECT_ANY_THROW(QuarloModel(cfg_dict(0), 0));
}

TEST(QuarloModel, GivesOneValuePerSampleOfEveryCurve) {
  QuarloModel net(cfg_dict(3), 3);
  net->eval();
  torch::NoGradGuard no_grad;
  // An even and an odd length, since the output has to come back at exactly the input's length in
  // both cases.
  for (const std::int64_t samples : {100, 199}) {
    const torch::Tensor x = with_gaps(curves(2, 3, samples));
    const torch::Tensor y = net(x, torch::isnan(x));
    EXPECT_EQ(y.sizes(), x.sizes());
    EXPECT_TRUE(torch::equal(y, net(x, torch::zeros_like(x, torch::kBool)))) << "the mask is not read";
  }
  // Even a window without one present sample must give finite numbers, and the mask may be an
  // undefined tensor.
  EXPECT_TRUE(torch::isfinite(net(torch::full({1, 3, 100}, kNaN), torch::Tensor())).all().item<bool>());
  try {
    net(torch::zeros({1, 2, 100}), torch::Tensor());
    FAIL() << "two curves accepted";
  } catch (const quarlo::AssertionError& error) {
    EXPECT_STREQ(error.what(), "输入通道数与配置的 num_curve_classes 不一致");
  }
  // An input without the batch dimension is refused with another exception type than a wrong curve
  // count.
  EXPECT_THROW(net(torch::zeros({3, 100}), torch::Tensor()), std::invalid_argument);
}

// The transformer runs sequence-first in LibTorch; a wrong turn around it would
// let batch elements attend to each other.
TEST(QuarloModel, ComputesEveryBatchElementOnItsOwn) {
  QuarloModel net(cfg_dict(3), 3);
  net->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor x = with_gaps(curves(3, 3, 100));
  const torch::Tensor together = net(x, torch::Tensor());
  // slice keeps the batch dimension, so each element goes through as a batch of one. The tolerance
  // allows for rounding that differs with the batch size.
  for (std::int64_t b = 0; b < 3; ++b)
    EXPECT_TRUE(torch::allclose(net(x.slice(0, b, b + 1), torch::Tensor())[0], together[b], 1e-5, 1e-5)) << b;
  // Assigning to the temporary x[1] copies into x in place. Gaps stay gaps, because NaN * 3 + 1 is
  // still NaN.
  x[1] = x[1] * 3.0 + 1.0;
  const torch::Tensor changed = net(x, torch::Tensor());
  EXPECT_TRUE(torch::allclose(changed[0], together[0], 1e-5, 1e-5));
  EXPECT_TRUE(torch::allclose(changed[2], together[2], 1e-5, 1e-5));
  // Shows that the change to element 1 reaches its own output. Without this check, a network that
  // ignores its input would pass the two above.
  EXPECT_FALSE(torch::allclose(changed[1], together[1], 1e-3, 1e-3));
}

// The fused form computes every curve in one batch-first pass of its own
// attention and layer arithmetic; LibTorch's encoder run once per curve is the
// reference. Without dropout both must give the same values and gradients.
TEST(QuarloModel, FusedFormMatchesThePerCurveLoopInValuesAndGradients) {
  struct Case {
    std::int64_t curves, batch, samples;
  };
  // The cases cover several curves and rows, a single curve in a single row, and a short window of
  // 37 samples.
  for (const Case c : {Case{3, 2, 100}, Case{1, 1, 199}, Case{5, 3, 37}}) {
    torch::manual_seed(c.curves);
    QuarloModel fused(cfg_dict(c.curves), c.curves);
    QuarloModel per_curve(cfg_dict(c.curves), c.curves, QuarloModelImpl::Form::per_curve);
    // Each constructor draws its own random weights, so the two forms are comparable only after
    // this copy. It also requires both forms to use the same state names.
    trainer::load_module_state_dict(*per_curve, trainer::module_state_dict(*fused));
    // Evaluation mode switches dropout off; with it on, the two forms would draw different masks
    // and could not agree.
    fused->eval();
    per_curve->eval();
    const torch::Tensor x = with_gaps(curves(c.batch, c.curves, c.samples));
    // Random weights give each output element its own share of the gradient, so that swapped
    // samples or curves cannot cancel out as they could in a plain sum.
    const torch::Tensor weights = torch::rand({c.batch, c.curves, c.samples});
    const torch::Tensor y_fused = fused(x, torch::Tensor());
    const torch::Tensor y_per_curve = per_curve(x, torch::Tensor());
    EXPECT_TRUE(torch::allclose(y_fused, y_per_curve, 1e-5, 1e-5))
        << c.curves << " curves: " << (y_fused - y_per_curve).abs().max().item<double>();
    (y_fused * weights).sum().backward();
    (y_per_curve * weights).sum().backward();
    const auto fused_parameters = fused->named_parameters();
    const auto reference_parameters = per_curve->named_parameters();
    for (const auto& entry : fused_parameters) {
      const torch::Tensor& expected = reference_parameters[entry.key()].grad();
      const torch::Tensor& got = entry.value().grad();
      // A parameter that takes no part in the result must have no gradient in either form; such
      // parameters are then skipped, as there is nothing to compare.
      ASSERT_EQ(got.defined(), expected.defined()) << entry.key();
      if (!got.defined()) continue;
      // Sums over every sequence and sample added in another order, where a
      // rounding can also flip a ReLU that sits at 0: relative to the whole
      // gradient, up to 1e-4 seen on one thread; a wrong product is off by far more.
      const double error = ((got - expected).norm() / (expected.norm() + 1e-12)).item<double>();
      // The error is the norm of the difference over the norm of the reference gradient; the 1e-12
      // in the divisor avoids 0 / 0 when the reference is entirely zero.
      EXPECT_LT(error, 1e-3) << c.curves << " curves, " << entry.key();
    }
  }
}

TEST(QuarloModel, FusedFormDropsOutOnlyInTraining) {
  QuarloModel net(cfg_dict(3), 3);
  const torch::Tensor x = with_gaps(curves(2, 3, 100));
  torch::NoGradGuard no_grad;
  // Reseeds before each pass, so two calls differ only through the seed and the mode of the
  // network.
  auto run = [&](std::uint64_t seed) {
    torch::manual_seed(seed);
    return net(x, torch::Tensor());
  };
  // Dropout follows the training mode, not gradient recording, so it is active here in spite of
  // the NoGradGuard.
  net->train();
  const torch::Tensor first = run(1);
  EXPECT_TRUE(torch::equal(first, run(1))) << "the default generator's seed repeats a run";
  EXPECT_FALSE(torch::allclose(first, run(2), 1e-3, 1e-3));
  net->eval();
  EXPECT_TRUE(torch::equal(run(1), run(2)));
  // The seed is the same as for `first`, so the difference comes from leaving training mode.
  EXPECT_FALSE(torch::allclose(first, run(1), 1e-3, 1e-3));
}

// Saved weights are found by these names, so renaming or reordering a registered field breaks this
// test and the loading of checkpoints already written.
TEST(ModelCheckpointKeys, FollowTheNetworksFieldNamesInOrder) {
  const std::vector<std::string> curve_names = state_names(*curve_model(3));
  EXPECT_EQ(prefixes(curve_names, 2),
            (std::vector<std::string>{"model.cls_token", "model.nan_token", "model.encoder",
                                      "model.generator", "model.head"}));
  // The tail of the state: layer 3 is the last layer before the head, and the head has weights at
  // positions 0 and 2 but no state at position 1.
  const std::vector<std::string> layer_and_head = {"model.generator.layers.3.self_attn.in_proj_weight",
                                                   "model.generator.layers.3.self_attn.in_proj_bias",
                                                   "model.generator.layers.3.self_attn.out_proj.weight",
                                                   "model.generator.layers.3.self_attn.out_proj.bias",
                                                   "model.generator.layers.3.linear1.weight",
                                                   "model.generator.layers.3.linear1.bias",
                                                   "model.generator.layers.3.linear2.weight",
                                                   "model.generator.layers.3.linear2.bias",
                                                   "model.generator.layers.3.norm1.weight",
                                                   "model.generator.layers.3.norm1.bias",
                                                   "model.generator.layers.3.norm2.weight",
                                                   "model.generator.layers.3.norm2.bias",
                                                   "model.head.0.weight",
                                                   "model.head.0.bias",
                                                   "model.head.2.weight",
                                                   "model.head.2.bias"};
  // Must hold before the subtraction below, which would otherwise step back past the first name.
  ASSERT_GE(curve_names.size(), layer_and_head.size());
  EXPECT_EQ(std::vector<std::string>(curve_names.end() - static_cast<std::ptrdiff_t>(layer_and_head.size()),
                                     curve_names.end()),
            layer_and_head);
  EXPECT_EQ(curve_names.front(), "model.cls_token.weight");

  const std::vector<std::string> vq_names = state_names(*vqvae(3));
  EXPECT_EQ(prefixes(vq_names, 1), (std::vector<std::string>{"encoder", "decoder", "quantizer"}));
  // The quantizer closes the list, and its two running statistics are saved along with the
  // embedding.
  EXPECT_EQ(
      std::vector<std::string>(vq_names.end() - 3, vq_names.end()),
      (std::vector<std::string>{"quantizer.embedding", "quantizer.ema_cluster_size", "quantizer.ema_w"}));
}

// ---------------------------------------------------------------------------
// Trainable curve model: construction, scaler, optimiser

TEST(QuarloModelLightning, SavesItsEightArgumentsAndTakesDefaults) {
  // The helper appends "cfg_dict" after these two entries, yet the saved keys below start with it.
  // The order of the hyperparameters therefore comes from the model and not from the caller.
  const auto model = curve_model(3, {{"scaler_mean", {1.0, 2.0, 3.0}}, {"scaler_std", {1.0, 1.0, 2.0}}});
  const ordered_json& h = model->hparams();
  std::vector<std::string> keys;
  for (const auto& entry : h.items()) keys.push_back(entry.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cfg_dict", "scaler_mean", "scaler_std", "label_ch_idxs",
                                      "label_ch_names", "mlm_prob", "block_size", "density_threshold"}));
  EXPECT_EQ(h["cfg_dict"], cfg_dict(3));
  EXPECT_EQ(h["scaler_std"], ordered_json({1.0, 1.0, 2.0}));
  // Arguments that were not given are saved as null, while the fields further down hold the values
  // derived for them.
  EXPECT_TRUE(h["label_ch_idxs"].is_null());
  EXPECT_TRUE(h["label_ch_names"].is_null());
  EXPECT_EQ(model->mlm_prob, 0.15);
  EXPECT_EQ(model->block_size, 32);
  EXPECT_EQ(model->density_threshold, 0.5);
  // Without indices every curve is a label, so 3 curves give 0, 1, 2.
  EXPECT_TRUE(torch::equal(model->Label_ch_idxs, torch::tensor({0, 1, 2}, torch::kLong)));
  EXPECT_EQ(model->Label_ch_names, (std::vector<std::string>{"ch0", "ch1", "ch2"}));

  // Given indices alone, the names still follow the default indices.
  const auto labelled = curve_model(3, {{"label_ch_idxs", {2, 0}}});
  EXPECT_TRUE(torch::equal(labelled->Label_ch_idxs, torch::tensor({2, 0}, torch::kLong)));
  EXPECT_EQ(labelled->Label_ch_names, (std::vector<std::string>{"ch0", "ch1", "ch2"}));

  // A configuration without "lr" is still accepted and falls back to 0.001.
  ordered_json without_lr = cfg_dict(3);
  without_lr.erase("lr");
  EXPECT_EQ(curve_model(3, {{"cfg_dict", without_lr}})->learning_rate, 0.001);
}

TEST(QuarloModelLightning, RefusesArgumentsOfTheWrongKind) {
  // A number out of range raises invalid_argument, whereas a value of the wrong kind raises
  // TypeError.
  EXPECT_THROW(curve_model(3, {{"block_size", 0}}), std::invalid_argument);
  EXPECT_THROW(curve_model(3, {{"mlm_prob", "often"}}), quarlo::TypeError);
  EXPECT_THROW(curve_model(3, {{"scaler_mean", "high"}}), quarlo::TypeError);
  // The network's own refusal of 4 curves has to come out through the class object.
  EXPECT_ANY_THROW(curve_model(4));
}

TEST(ModelScaler, IsRebuiltFromBothSavedStatisticsOnly) {
  struct Case {
    ordered_json mean;
    ordered_json std;
    bool present;
  };
  // nullptr becomes JSON null here, which stands for a statistic that was not saved. One of the
  // two alone must give no scaler.
  for (const Case& c : {Case{{1.0, 2.0}, {0.5, 4.0}, true}, Case{nullptr, {0.5, 4.0}, false},
                        Case{{1.0, 2.0}, nullptr, false}}) {
    const auto model = curve_model(2, {{"scaler_mean", c.mean}, {"scaler_std", c.std}});
    ASSERT_EQ(model->get_scaler().has_value(), c.present) << c.mean << c.std;
    ASSERT_EQ(model->scaler.has_value(), c.present);
    if (!c.present) continue;
    const quarlo::StandardScaler& s = *model->scaler;
    // The variance is the square of the saved deviation: 0.5 gives 0.25 and 4 gives 16.
    EXPECT_EQ(s.var_, (std::vector<double>{0.25, 16.0}));
    EXPECT_EQ(s.n_samples_seen_, 1);
    // Rows are samples and columns are curves. The row {1, 1} becomes 1 * 0.5 + 1 = 1.5 and 1 * 4
    // + 2 = 6.
    const torch::Tensor back = s.inverse_transform(torch::tensor({0.f, 0.f, 1.f, 1.f}).view({2, 2}));
    EXPECT_TRUE(torch::allclose(back, torch::tensor({1.f, 2.f, 1.5f, 6.f}).view({2, 2})));
    // Three columns do not fit the two saved curves and must be refused rather than broadcast.
    EXPECT_THROW(s.inverse_transform(torch::zeros({4, 3})), std::invalid_argument);
  }
  // The auto-encoder stores statistics only when given both.
  const auto model = vqvae(2);
  // A mean alone yields no scaler and must also leave the saved hyperparameters untouched.
  EXPECT_FALSE(model->get_scaler(std::vector<double>{1.0, 2.0}).has_value());
  EXPECT_TRUE(model->hparams()["scaler_mean"].is_null());
  // With both given, the call returns the scaler and also writes the statistics into the
  // hyperparameters, and so into later checkpoints.
  const auto scaler = model->get_scaler(std::vector<double>{1.0, 2.0}, std::vector<double>{0.5, 4.0});
  ASSERT_TRUE(scaler.has_value());
  EXPECT_EQ(scaler->mean_, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(model->hparams()["scaler_std"], ordered_json({0.5, 4.0}));
}

TEST(QuarloModelLightning, AdamWDecaysBy1e4AndTheRateWarmsUpThenFollowsAHalfCosinePerEpoch) {
  const std::int64_t warmup = quarlo::QuarloModel_Lightning::kWarmupSteps;
  // With a warm-up of one step, the first and the last warm-up step would be the same and the
  // checks below would say nothing about the ramp.
  ASSERT_GT(warmup, 1);
  for (const double lr : {0.001, 0.01}) {
    ordered_json cfg = cfg_dict(3);
    cfg["lr"] = lr;
    const auto model = curve_model(3, {{"cfg_dict", cfg}});
    trainer::OptimizerConfig config = model->configure_optimizers();
    ASSERT_EQ(config.optimizers.size(), 1u);
    auto* adamw = dynamic_cast<torch::optim::AdamW*>(config.optimizers[0].get());
    ASSERT_NE(adamw, nullptr);
    const auto& options = static_cast<const torch::optim::AdamWOptions&>(adamw->param_groups()[0].options());
    EXPECT_DOUBLE_EQ(options.weight_decay(), 1e-4);
    ASSERT_NE(config.lr_scheduler, nullptr);
    // Reads the rate from the optimiser on each call, because the scheduler changes it there.
    const auto rate = [&] { return adamw->param_groups()[0].options().get_lr(); };
    // The reduced rate has to be in place before any step is taken, since building the scheduler
    // is what sets it for the first one.
    EXPECT_NEAR(rate(), lr / static_cast<double>(warmup), 1e-12) << "lr " << lr << ", the first step";
    // warmup - 1 calls lead from the first warm-up step to the last, where the full rate is
    // reached. optimizer_step() advances the warm-up, and step() further down advances the epochs.
    for (std::int64_t step = 1; step < warmup; ++step) config.lr_scheduler->optimizer_step();
    EXPECT_NEAR(rate(), lr, 1e-12) << "lr " << lr << ", the last warm-up step";
    config.lr_scheduler->optimizer_step();
    EXPECT_NEAR(rate(), lr, 1e-12) << "lr " << lr << ", after the warm-up";
    // 50 configured epochs; the rate of epoch e after e scheduler steps.
    std::int64_t epoch = 0;
    // `epoch` carries over between the entries, so they have to be in rising order. Halfway, at
    // 25, the cosine is 0 and the rate is the mean of lr and its floor: 0.000505 for lr 0.001.
    for (const std::int64_t at : {0, 1, 25, 50}) {
      for (; epoch < at; ++epoch) config.lr_scheduler->step();
      const double eta_min = lr * 0.01;
      const double expected =
          eta_min + (lr - eta_min) * (1.0 + std::cos(std::acos(-1.0) * static_cast<double>(at) / 50.0)) / 2.0;
      EXPECT_NEAR(rate(), expected, 1e-12) << "lr " << lr << " epoch " << at;
    }
    // After the last configured epoch the rate rests at one hundredth of the base rate.
    EXPECT_NEAR(rate(), lr * 0.01, 1e-12);
  }
  auto vq_config = vqvae(3)->configure_optimizers();
  ASSERT_NE(dynamic_cast<torch::optim::Adam*>(vq_config.optimizers.at(0).get()), nullptr);
  // The auto-encoder trains at a constant rate, so code that drives the scheduler has to allow for
  // null.
  EXPECT_EQ(vq_config.lr_scheduler, nullptr);
}

// ---------------------------------------------------------------------------
// Density block mask

TEST(DensityBlockMask, BlocksCoverTheDepthAxisWithTheRemainderLast) {
  struct Case {
    std::int64_t samples;
    std::int64_t dense_block;
    std::int64_t first;
    std::int64_t end;
  };
  // Probability 1 hides every block that reaches the threshold, which takes chance out of the
  // result.
  const auto model = curve_model(1, {{"mlm_prob", 1.0}, {"density_threshold", 0.6}});
  // Blocks are 32 samples long and the last takes what is left: 100 samples give 0-31, 32-63,
  // 64-95 and 96-99. A window of 20 is one short block.
  for (const Case c :
       {Case{100, 1, 32, 64}, Case{100, 3, 96, 100}, Case{150, 4, 128, 150}, Case{20, 0, 0, 20}}) {
    // One curve everywhere, both only inside the dense block: elsewhere density 0.5.
    torch::Tensor missing = torch::zeros({1, 2, c.samples}, torch::kBool);
    // True means missing. With curve 1 gone, half the values are present, which is below the
    // threshold of 0.6; restoring it inside one block raises that block to 1.0.
    missing.index_put_({0, 1}, true);
    missing.index_put_({0, 1, torch::indexing::Slice(c.first, c.end)}, false);
    const torch::Tensor mask = model->_generate_density_block_mask(missing, 32);
    torch::Tensor expected = torch::zeros({1, c.samples}, torch::kBool);
    expected.index_put_({0, torch::indexing::Slice(c.first, c.end)}, true);
    EXPECT_TRUE(torch::equal(mask, expected)) << c.samples << " samples, block " << c.dense_block;
  }
  // A block size of 0 cannot divide the samples, and it is refused here as well as in the
  // constructor.
  EXPECT_THROW(model->_generate_density_block_mask(torch::zeros({1, 2, 10}, torch::kBool), 0),
               std::invalid_argument);
}

TEST(DensityBlockMask, OnlyBlocksAtTheThresholdDrawAndMayBeHidden) {
  // Four curves; block 0 holds all four, block 1 two (density 0.5), block 2 one (0.25).
  torch::Tensor missing = torch::zeros({2, 4, 96}, torch::kBool);
  missing.index_put_({torch::indexing::Slice(), torch::indexing::Slice(2, 4), torch::indexing::Slice(32, 64)},
                     true);
  missing.index_put_({torch::indexing::Slice(), torch::indexing::Slice(1, 4), torch::indexing::Slice(64, 96)},
                     true);
  struct Case {
    double mlm_prob;
    double threshold;
    std::vector<bool> hidden_blocks;
  };
  // 0.5 against 0.5001 shows that a block exactly at the threshold counts as dense. With
  // probability 0 nothing is hidden, however dense the block is.
  for (const Case& c : {Case{1.0, 0.5, {true, true, false}}, Case{1.0, 0.5001, {true, false, false}},
                        Case{0.0, 0.5, {false, false, false}}, Case{1.0, 0.2, {true, true, true}}}) {
    // The model is built for one curve but is given a mask of four: the density comes from the
    // mask's own size.
    const auto model = curve_model(1, {{"mlm_prob", c.mlm_prob}, {"density_threshold", c.threshold}});
    torch::manual_seed(11);
    const torch::Tensor mask = model->_generate_density_block_mask(missing, 32);
    // Whatever the generator gives next depends on how many numbers the mask has used up, so this
    // value serves as a counter of the draws.
    const torch::Tensor after_mask = torch::rand({1});
    std::int64_t dense = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const torch::Tensor block = mask.slice(1, 32 * k, 32 * (k + 1));
      EXPECT_TRUE(torch::all(block == c.hidden_blocks[k]).item<bool>())
          << "threshold " << c.threshold << " block " << k;
    }
    // Both rows hold the same blocks, hence 2 per dense block. Threshold 0.5 gives 4 draws, 0.5001
    // gives 2 and 0.2 gives 6. Probability 0 still draws 4.
    for (const double density : {1.0, 0.5, 0.25}) dense += density >= c.threshold ? 2 : 0;
    // One draw per dense block of each row and none for the others.
    torch::manual_seed(11);
    // Uses up the expected number of draws from the same seed; the next value then matches only if
    // the mask used exactly as many.
    torch::rand({dense});
    EXPECT_TRUE(torch::equal(after_mask, torch::rand({1}))) << "threshold " << c.threshold;
  }
}

// ---------------------------------------------------------------------------
// Masked scores and steps

TEST(MaskedScores, ReadOnlyTheSelectedElements) {
  const auto model = curve_model(1);
  const torch::Tensor target = torch::tensor({1.f, kNaN, 3.f, kNaN});
  // The hidden elements are those at 0 and 2, where the target is present; the NaN targets sit at
  // the unselected places.
  const torch::Tensor hidden = torch::tensor({true, false, true, false});
  const torch::Tensor pred = torch::tensor({2.f, 5.f, 1.f, 7.f}, torch::requires_grad());
  const torch::Tensor loss = model->hidden_loss(pred, target, hidden);
  // The differences are 2 - 1 = 1 and 1 - 3 = -2, so the mean square is (1 + 4) / 2 = 2.5.
  EXPECT_FLOAT_EQ(loss.item<float>(), (1.f + 4.f) / 2.f);
  loss.backward();
  // The gradient is 2 * difference / 2, which gives 1 and -2. The unselected places must get
  // exactly 0, not a NaN carried over from the target.
  EXPECT_TRUE(torch::equal(pred.grad(), torch::tensor({1.f, 0.f, -2.f, 0.f})));
  EXPECT_FLOAT_EQ(
      model->hidden_loss(pred.detach() + torch::tensor({0.f, 9.f, 0.f, -9.f}), target, hidden).item<float>(),
      loss.item<float>());

  EXPECT_FLOAT_EQ(QuarloModel_Lightning::_compute_masked_mae(pred.detach(), target, hidden).item<float>(),
                  1.5f);
  EXPECT_FLOAT_EQ(QuarloModel_Lightning::_compute_masked_rmse(pred.detach(), target, hidden).item<float>(),
                  std::sqrt(2.5f));
  EXPECT_FLOAT_EQ(QuarloModel_Lightning::_masked_mean(target, hidden).item<float>(), 2.f);
  // With nothing selected the mean is 0 instead of the NaN that 0 / 0 would give.
  EXPECT_FLOAT_EQ(QuarloModel_Lightning::_masked_mean(target, torch::zeros({4}, torch::kBool)).item<float>(),
                  0.f);
}

TEST(QuarloModelLightning, WithoutChosenBlocksEveryPresentSampleIsHiddenAndScored) {
  // Probability 0 never picks a block. The steps then fall back to hiding every present sample, so
  // that there is still something to score.
  const auto model = curve_model(3, {{"mlm_prob", 0.0}});
  model->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor x = with_gaps(curves(2, 3, 100));
  const torch::Tensor present = ~torch::isnan(x);
  // With every present sample hidden, the network sees nothing but gaps, so an all-NaN input
  // reproduces what the steps compute.
  const torch::Tensor blind = model->forward(torch::full_like(x, kNaN));
  const torch::Tensor expected = (blind.masked_select(present) - x.masked_select(present)).pow(2).mean();
  EXPECT_NEAR(model->training_step({x}, 0).item<double>(), expected.item<double>(), 1e-6);
  EXPECT_NEAR(model->validation_step({x}, 0).item<double>(), expected.item<double>(), 1e-6);
  const auto test = model->test_step({x}, 0);
  EXPECT_TRUE(torch::equal(test["rand_mask"], present));
  // The gaps are set to 0 on both sides because equal() is false wherever a NaN occurs.
  EXPECT_TRUE(torch::equal(test["targets"].nan_to_num(0), x.nan_to_num(0)));
  EXPECT_NEAR(test["test_rmse_mlm"].item<double>(), std::sqrt(expected.item<double>()), 1e-5);
}

TEST(QuarloModelLightning, GapsInTheBatchLeaveEveryGradientFinite) {
  torch::manual_seed(2);
  const auto model = curve_model(3);
  // The loss being finite is not enough: a NaN multiplied by 0 in the backward pass is still NaN
  // and would ruin the weights at the next optimiser step.
  const torch::Tensor loss = model->training_step({with_gaps(curves(2, 3, 100))}, 0);
  ASSERT_TRUE(loss.defined());
  loss.backward();
  for (const auto& p : model->named_parameters()) {
    // Parameters that this pass did not use have no gradient at all.
    if (!p.value().grad().defined()) continue;
    EXPECT_TRUE(torch::isfinite(p.value().grad()).all().item<bool>()) << p.key();
  }
}

TEST(QuarloModelLightning, RTwoDividesByAtLeast1e8) {
  const auto model = curve_model(1, {{"mlm_prob", 0.0}});
  model->eval();
  torch::NoGradGuard no_grad;
  // Every hidden target is 0.25, so ss_tot is 0 and r2 is 1 - ss_res * 1e8.
  const torch::Tensor x = torch::full({1, 1, 40}, 0.25f);
  const auto result = model->test_step({x}, 0);
  // Summing over the whole window is right because every sample is present and therefore hidden
  // and scored.
  const double ss_res = (result["predictions"] - x).pow(2).sum().item<double>();
  // The tolerance is one millionth of the ss_res * 1e8 term, which leaves room for
  // single-precision rounding of a very large number.
  EXPECT_NEAR(result["test_r2"].item<double>(), 1.0 - ss_res * 1e8, std::abs(ss_res) * 1e2);
}

TEST(ModelSteps, ABatchWithoutPresentSampleIsSkipped) {
  const torch::Tensor empty = torch::full({2, 3, 100}, kNaN);
  const auto curve = curve_model(3);
  const auto vq = vqvae(3);
  for (trainer::LightningModule* model : std::vector<trainer::LightningModule*>{curve.get(), vq.get()}) {
    // An undefined loss is how a step tells the trainer to skip the batch; the test step gives an
    // empty result instead.
    EXPECT_FALSE(model->training_step({empty}, 0).defined()) << model->name();
    EXPECT_FALSE(model->validation_step({empty}, 0).defined()) << model->name();
    EXPECT_TRUE(model->test_step({empty}, 0).is_empty()) << model->name();

    // Through the trainer: the empty batch takes no step and leaves the weights finite.
    torch::Tensor windows = torch::cat({empty, with_gaps(curves(2, 3, 100))});
    // The two empty windows come first and fill the first batch, so the second holds only windows
    // with data. This relies on the loader keeping the order of the rows.
    Windows data(windows);
    trainer::Trainer fit(cpu(1));
    fit.fit(*model, data);
    // Two batches but one optimiser step: the skipped batch must not count.
    EXPECT_EQ(fit.global_step(), 1) << model->name();
    EXPECT_TRUE(all_finite(*model)) << model->name();
    // A metric that was never logged becomes NAN and fails the check, so this also proves that the
    // epoch value exists.
    EXPECT_TRUE(std::isfinite(fit.callback_metrics().find("train_loss_epoch").value_or(NAN)))
        << model->name();
  }
}

TEST(ModelSteps, LogTheirNamesWithTheirOptions) {
  struct Expected {
    std::string name;
    bool on_step;
    bool on_epoch;
    bool prog_bar;
  };
  // Listed in logging order: three entries each from the training, validation and test steps,
  // matching the calls below.
  const std::vector<Expected> curve_expected = {
      {"train_loss", true, true, true},      {"train_mae_mlm", true, true, true},
      {"train_rmse_mlm", true, true, false}, {"val_recon_loss", false, true, true},
      {"val_mae_mlm", false, true, true},    {"val_rmse_mlm", false, true, true},
      {"test_mae_mlm", false, true, false},  {"test_rmse_mlm", false, true, false},
      {"test_r2", false, true, false}};
  const auto model = curve_model(3);
  const torch::Tensor x = curves(2, 3, 100);
  Recorder recorder;
  model->set_log_sink(&recorder);
  model->training_step({x}, 0);
  model->validation_step({x}, 0);
  model->test_step({x}, 0);
  // Stops the test on a count mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(recorder.entries.size(), curve_expected.size());
  for (std::size_t i = 0; i < curve_expected.size(); ++i) {
    const auto& got = recorder.entries[i];
    const auto& want = curve_expected[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.options.on_step, want.on_step) << want.name;
    EXPECT_EQ(got.options.on_epoch, want.on_epoch) << want.name;
    EXPECT_EQ(got.options.prog_bar, want.prog_bar) << want.name;
  }

  const auto vq = vqvae(3);
  Recorder vq_recorder;
  vq->set_log_sink(&vq_recorder);
  EXPECT_FALSE(vq->last_perplexity.defined());
  vq->training_step({x}, 0);
  ASSERT_TRUE(vq->last_perplexity.defined());
  vq->validation_step({x}, 0);
  // A tensor copy shares the same underlying object, so is_same further down can tell whether the
  // field was assigned again, even to equal values.
  const torch::Tensor after_validation = vq->last_perplexity;
  vq->test_step({x}, 0);
  EXPECT_TRUE(vq->last_perplexity.is_same(after_validation)) << "the test step leaves it alone";
  EXPECT_EQ(vq_recorder.names(),
            (std::vector<std::string>{"train_total_loss", "train_recon_loss", "train_vq_loss", "train_loss",
                                      "val_perplexity", "val_recon_loss", "val_vq_loss", "test_perplexity",
                                      "test_recon_loss", "test_vq_loss"}));
}

TEST(ModelSteps, ATripleBatchScoresLikeItsCurvesAlone) {
  const auto model = curve_model(3);
  model->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor x = with_gaps(curves(2, 3, 100));
  // Both runs start from the same seed so that they draw the same blocks; otherwise the losses
  // could differ for that reason alone.
  torch::manual_seed(4);
  const torch::Tensor bare = model->training_step({x}, 0);
  torch::manual_seed(4);
  const torch::Tensor triple = model->training_step({x, torch::zeros({2}), torch::tensor({0, 10})}, 0);
  EXPECT_TRUE(torch::equal(bare, triple));
  // Two tensors are neither the bare form nor the triple, and both models refuse them.
  EXPECT_THROW(model->training_step({x, torch::zeros({2})}, 0), std::invalid_argument);
  EXPECT_THROW(vqvae(3)->training_step({x, torch::zeros({2})}, 0), std::invalid_argument);
}

TEST(VQVAE1D, ReconstructionLossLeavesMissingSamplesOut) {
  const auto model = vqvae(3);
  model->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor x = with_gaps(curves(2, 3, 100));
  const torch::Tensor present = ~torch::isnan(x);
  // The auto-encoder takes zeros in place of gaps, and the present mask is taken from x before
  // that replacement.
  const auto out = model->_forward(x.nan_to_num(0));
  const torch::Tensor recon = (out.x_recon.masked_select(present) - x.masked_select(present)).pow(2).mean();
  // The step makes a pass of its own, so the equality also requires that the first pass in
  // evaluation mode left the codebook as it was.
  EXPECT_NEAR(model->training_step({x}, 0).item<double>(), (recon + out.vq_loss).item<double>(), 1e-6);
  // The quantised vectors come in two layouts, channels last and channels second, with one code
  // index per sample.
  EXPECT_EQ(out.q_z.sizes(), (std::vector<int64_t>{2, 100, 256}));
  EXPECT_EQ(out.q_z_reshaped.sizes(), (std::vector<int64_t>{2, 256, 100}));
  EXPECT_EQ(out.idx.sizes(), (std::vector<int64_t>{2, 100}));
}

TEST(VQVAE1D, BaseWidthIsTheSmallestMultipleOfTheCurvesAbove32) {
  struct Case {
    std::int64_t curves;
    std::int64_t ch_base;
  };
  // The width must lie strictly above 32, as 32 curves give 64 and not 32. For 3 curves it is 11 *
  // 3 = 33, for 8 curves 5 * 8 = 40.
  for (const Case c : {Case{1, 33}, Case{2, 34}, Case{3, 33}, Case{4, 36}, Case{8, 40}, Case{16, 48},
                       Case{32, 64}, Case{33, 33}})
    EXPECT_EQ(vqvae(c.curves)->encoder->conv_in->options.out_channels(), c.ch_base) << c.curves;
  // No multiple of zero lies above 32, so zero curves must be refused.
  EXPECT_THROW(vqvae(0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Prediction

TEST(ModelPrediction, FillsTheChunkFromAllItsContextInCurveUnits) {
  const ordered_json stats = {{"scaler_mean", {10.0, 0.0, -5.0}}, {"scaler_std", {2.0, 1.0, 0.5}}};
  const auto curve = curve_model(3, stats);
  const auto vq = vqvae(3, stats);
  const torch::Tensor chunk = with_gaps(curves(1, 3, 137));
  // The {3, 1} shape applies one factor per curve along all samples.
  const torch::Tensor scale = torch::tensor({2.f, 1.f, 0.5f}).view({3, 1});
  const torch::Tensor mean = torch::tensor({10.f, 0.f, -5.f}).view({3, 1});
  struct Case {
    trainer::LightningModule* model;
    torch::Tensor network_output;
  };
  curve->eval();
  vq->eval();
  torch::NoGradGuard no_grad;
  // The curve model is given the gaps as NaN, while the auto-encoder is given zeros; predict_step
  // has to prepare the chunk in the same way for each.
  for (const Case& c :
       {Case{curve.get(), curve->forward(chunk)[0]}, Case{vq.get(), vq->forward(chunk.nan_to_num(0))[0]}}) {
    const trainer::Batch batch = {chunk, torch::zeros({1}), torch::zeros({1})};
    const auto first = c.model->predict_step(batch, 0);
    const auto second = c.model->predict_step(batch, 0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].sizes(), (std::vector<int64_t>{3, 137}));
    // Prediction must not hide blocks at random, since every present sample should serve as
    // context.
    EXPECT_TRUE(torch::equal(first[0], second[0])) << c.model->name() << " differs between runs";
    // The output is returned in curve units: a network value of 1 becomes 1 * 2 + 10 = 12 for
    // curve 0 and 1 * 0.5 - 5 = -4.5 for curve 2.
    EXPECT_TRUE(torch::allclose(first[0], c.network_output * scale + mean, 1e-5, 1e-5)) << c.model->name();
    // The second tensor marks the samples that were present in the input, not those that were
    // filled in.
    EXPECT_TRUE(torch::equal(first[1], ~torch::isnan(chunk[0]))) << c.model->name();
  }
  // Without saved statistics the values cannot be turned back into curve units, so prediction
  // fails instead of returning standardised numbers.
  EXPECT_THROW(curve_model(3)->predict_step({chunk}, 0), std::logic_error);
  EXPECT_THROW(vqvae(3)->predict_step({chunk}, 0), std::logic_error);
}

// A prediction run hands the models batches of consecutive chunks; the result
// must be what the chunks give one by one, joined along the samples.
TEST(ModelPrediction, ABatchOfChunksGivesItsChunksPredictionsOneAfterTheOther) {
  const ordered_json stats = {{"scaler_mean", {10.0, 0.0, -5.0}}, {"scaler_std", {2.0, 1.0, 0.5}}};
  const std::vector<std::shared_ptr<quarlo::DLModelManager>> models = {curve_model(3, stats), vqvae(3, stats)};
  torch::Tensor chunks = with_gaps(curves(3, 3, 120));
  // The third chunk starts with 40 samples missing in all curves, which places a fully empty
  // stretch right behind a joint, at columns 240 to 279 of the result.
  chunks.index_put_({2, torch::indexing::Slice(), torch::indexing::Slice(0, 40)}, kNaN);
  torch::NoGradGuard no_grad;
  for (const auto& model : models) {
    model->eval();
    const auto batched = model->predict_step({chunks, torch::arange(3), torch::zeros({3})}, 0);
    ASSERT_EQ(batched.size(), 2u);
    ASSERT_EQ(batched[0].sizes(), (std::vector<int64_t>{3, 360})) << model->name();
    for (std::int64_t i = 0; i < 3; ++i) {
      const auto alone = model->predict_step({chunks.slice(0, i, i + 1)}, 0);
      // Chunk i fills the columns from 120 * i up to 120 * (i + 1), so chunk 1 is columns 120 to
      // 239.
      const torch::Tensor columns = batched[0].slice(1, 120 * i, 120 * (i + 1));
      EXPECT_TRUE(torch::allclose(columns, alone[0], 1e-5, 1e-4))
          << model->name() << " chunk " << i << ": " << (columns - alone[0]).abs().max().item<double>();
      // The presence mask has to be joined in the same order as the values, and exactly.
      EXPECT_TRUE(torch::equal(batched[1].slice(1, 120 * i, 120 * (i + 1)), alone[1])) << model->name() << " " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Learning and checkpoints

TEST(QuarloModelLightning, OverfitsOneFixedBatch) {
  torch::manual_seed(0);
  // One window, so that even a fully hidden window can be learnt by heart; the
  // rate is one a post-norm transformer follows on a single window.
  ordered_json cfg = cfg_dict(2);
  cfg["lr"] = 3e-4;
  // 48 samples in blocks of 8 make six blocks. The gap at 10 to 29 lowers the density to 0.5 at
  // worst, in samples 16 to 23, so all six still reach the default threshold and may be hidden.
  const auto model = curve_model(2, {{"cfg_dict", cfg}, {"block_size", 8}});
  const torch::Tensor x = with_gaps(curves(1, 2, 48));
  auto evaluate = [&] {
    model->eval();
    torch::NoGradGuard no_grad;
    double total = 0.0;
    for (int seed = 0; seed < 4; ++seed) {
      // The same four seeds before and after training give the same masks, so the two averages
      // differ only through the weights.
      torch::manual_seed(100 + seed);
      total += model->validation_step({x}, 0).item<double>();
    }
    // Training needs dropout back on; the evaluation above would otherwise leave the model in the
    // wrong mode.
    model->train();
    return total / 4.0;
  };
  const double before = evaluate();
  // Stepped as the trainer steps them, warm-up included.
  const trainer::OptimizerConfig config = model->configure_optimizers();
  auto optimizer = config.optimizers.at(0);
  for (int step = 0; step < 120; ++step) {
    optimizer->zero_grad();
    model->training_step({x}, step).backward();
    optimizer->step();
    // Comes after the optimiser's step so that the first update uses the first warm-up rate.
    config.lr_scheduler->optimizer_step();
  }
  const double after = evaluate();
  // A tenfold drop is asked for, far more than a lucky mask or small drift would give.
  EXPECT_LT(after * 10.0, before) << "masked loss " << before << " -> " << after;
}

TEST(ModelCheckpoints, OpenAsDictionariesAndRestoreTheSameModel) {
  quarlo::testing::TempDir dir;
  const ordered_json stats = {{"scaler_mean", {1.0, 2.0, 3.0}}, {"scaler_std", {0.5, 1.5, 2.5}}};
  const torch::Tensor windows = with_gaps(curves(4, 3, 100));
  struct Case {
    std::shared_ptr<quarlo::DLModelManager> model;
    std::string class_name;
    std::vector<std::string> hparam_keys;
  };
  const std::vector<Case> cases = {{curve_model(3, stats),
                                    "QuarloModel_Lightning",
                                    {"cfg_dict", "scaler_mean", "scaler_std", "label_ch_idxs",
                                     "label_ch_names", "mlm_prob", "block_size", "density_threshold"}},
                                   {vqvae(3, stats), "VQVAE1D", {"cfg_dict", "scaler_mean", "scaler_std"}}};
  for (const Case& c : cases) {
    const auto path = dir / (c.class_name + ".ckpt");
    // Windows 0 and 1 are for training and 2 and 3 for validation, one batch each.
    Windows data(windows.slice(0, 0, 2), windows.slice(0, 2, 4));
    trainer::Trainer fit(cpu(1));
    fit.fit(*c.model, data);
    fit.save_checkpoint(path);

    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reads the file with LibTorch alone, without the trainer's loader, to show that it is an
    // ordinary pickled dictionary.
    const c10::IValue root = torch::pickle_load(bytes);
    ASSERT_TRUE(root.isGenericDict());
    const auto dict = root.toGenericDict();
    for (const char* key : {"state_dict", "hyper_parameters", "epoch", "global_step", "optimizer_states",
                            "lr_schedulers", "callbacks"})
      EXPECT_TRUE(dict.contains(key)) << c.class_name << " " << key;
    std::vector<std::string> hparam_keys;
    for (const auto& entry : dict.at("hyper_parameters").toGenericDict())
      hparam_keys.push_back(entry.key().toStringRef());
    // Compares the order as well as the names, which works because c10::Dict keeps insertion
    // order.
    EXPECT_EQ(hparam_keys, c.hparam_keys);
    EXPECT_EQ(dict.at("state_dict").toGenericDict().size(), state_names(*c.model).size());

    // The class is looked up by its dotted name, so this string has to stay the same for a model
    // to be found by name.
    const quarlo::ModelClassPtr cls =
        quarlo::DLModelManager::model_class("quarlo_ui.tools.dl.model." + c.class_name);
    ASSERT_NE(cls, nullptr) << c.class_name;
    const auto restored = cls->load_from_checkpoint(path.string());
    EXPECT_EQ(restored->hparams(), c.model->hparams());
    c.model->eval();
    restored->eval();
    torch::NoGradGuard no_grad;
    // Zeros replace the gaps because both models share this check and the auto-encoder is given
    // gap-free input throughout these tests.
    const torch::Tensor x = windows.slice(0, 0, 2).nan_to_num(0);
    // Exact equality is possible because the restored weights are the same bits and evaluation
    // mode has no randomness.
    EXPECT_TRUE(torch::equal(restored->forward(x), c.model->forward(x))) << c.class_name;
  }
  const auto restored = std::dynamic_pointer_cast<QuarloModel_Lightning>(
      QuarloModel_Lightning::model_class()->load_from_checkpoint(
          (dir / "QuarloModel_Lightning.ckpt").string()));
  // The temporary shared pointer ends with this statement; the reference stays valid because
  // `cases` still owns the model.
  const auto& original = *std::dynamic_pointer_cast<QuarloModel_Lightning>(cases[0].model);
  // The hyperparameters were compared above; these checks cover the fields that the constructor
  // derives from them again.
  EXPECT_EQ(restored->cfg, original.cfg);
  EXPECT_EQ(restored->scaler->mean_, original.scaler->mean_);
  EXPECT_EQ(restored->scaler->scale_, original.scaler->scale_);
  EXPECT_EQ(restored->mlm_prob, original.mlm_prob);
  EXPECT_EQ(restored->block_size, original.block_size);
  EXPECT_EQ(restored->density_threshold, original.density_threshold);
}
