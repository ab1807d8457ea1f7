/*
 * Turns well curves into tensors for training and prediction by pooling one mean and scale per
 * curve, standardising the wells and cutting them into items. Raw arrays are (samples, curves);
 * scaled_wells transposes them, and the data sets work on (curves, samples) from there on. A flat
 * item index is mapped to a well and a local position by running totals, and each data set
 * supplies its own bounds. The scaler has to exist before a stage is built: the fit stage pools
 * one if none is set, the predict stage throws. The loaders can be requested only after their
 * stage has been set up.
 */
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/pyformat.h"
#include "trainer/throw_site.h"

#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace quarlo {

namespace {

// A fixed length that does not come from the hyper-parameters. A well with fewer samples than this
// contributes no prediction item.
const std::int64_t kPredictChunkSize = 100;

// Item counts rely on floor division: a well shorter than one item gives a
// negative numerator, which C++ division would round toward zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Assumes b is positive, which the constructors check first. With 50 samples and a chunk of 100,
  // -50 / 100 truncates to 0 with remainder -50, so the result is -1 and the callers' + 1 gives 0
  // items instead of 1.
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

std::string shape_of(const torch::Tensor& tensor) {
  std::ostringstream out;
  out << tensor.sizes();
  return out.str();
}

void require_positive(const char* name, std::int64_t value) {
  if (value < 1) TRAINER_THROW(std::invalid_argument, std::string(name) + " must be at least 1, got " + std::to_string(value));
}

void require_wells_of_curves(const WellArrays& wells) {
  // An undefined tensor is tested before its dimension is asked for, and the message follows the
  // same order. An empty list of wells passes.
  for (const auto& well : wells)
    if (!well.array.defined() || well.array.dim() != 2)
      TRAINER_THROW(std::invalid_argument, "well " + quote_text(well.name) +
                                               ": expected an array of (curves, samples), got " +
                                               (well.array.defined() ? "shape " + shape_of(well.array) : "no array"));
}

// The well continued at its end by reflection (x(L-2), ..., x(0), x(1), ...)
// to `length` samples.
torch::Tensor extended_by_reflection(const WellArray& well, std::int64_t length) {
  const std::int64_t samples = well.array.size(1);
  if (samples == 0)
    TRAINER_THROW(std::invalid_argument, "well " + quote_text(well.name) +
                                             " has no samples and cannot be extended to a window of " +
                                             std::to_string(length) + " samples by reflection");
  std::vector<std::int64_t> index(static_cast<std::size_t>(length));
  // One full swing there and back, without repeating either end sample. With 4 samples the period
  // is 6, and a length of 9 gives the indices 0 1 2 3 2 1 0 1 2.
  const std::int64_t period = 2 * (samples - 1);
  for (std::int64_t i = 0; i < length; ++i) {
    if (i < samples) {
      index[i] = i;
    } else if (period == 0) {
      // A single sample has period 0, which must not reach the modulo below; the sample is simply
      // repeated.
      index[i] = 0;
    } else {
      const std::int64_t u = i % period;
      // The first half of a period runs forwards and the second half backwards: with 4 samples, i
      // = 4 gives u = 4, past the last index 3, and so 6 - 4 = 2.
      index[i] = u <= samples - 1 ? u : period - u;
    }
  }
  // index_select copies, so the extended well no longer shares memory with the array it came from.
  return well.array.index_select(1, torch::tensor(index, torch::kLong));
}

// Population statistics of the samples of each curve that are not NaN.
struct CurveStatistics {
  // Parallel lists with one entry per column. A curve without samples has count 0 and NaN for the
  // other two.
  std::vector<double> mean, deviation, count;
};

CurveStatistics statistics_of(const torch::Tensor& well) {
  // The loops below address the buffer as s * curves + c, which holds only for a contiguous
  // row-major array of doubles. The named tensor also keeps that buffer alive while `data` points
  // into it.
  const torch::Tensor values = well.to(torch::kDouble).contiguous();
  const std::int64_t samples = values.size(0), curves = values.size(1);
  const double* data = values.data_ptr<double>();
  CurveStatistics stats;
  for (std::int64_t c = 0; c < curves; ++c) {
    double sum = 0.0, n = 0.0;
    for (std::int64_t s = 0; s < samples; ++s) {
      const double x = data[s * curves + c];
      if (!std::isnan(x)) sum += x, n += 1.0;
    }
    const double mean = n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
    // The squares need the finished mean, hence a second pass over the curve.
    double squares = 0.0;
    for (std::int64_t s = 0; s < samples; ++s) {
      const double x = data[s * curves + c];
      if (!std::isnan(x)) squares += (x - mean) * (x - mean);
    }
    stats.mean.push_back(mean);
    stats.deviation.push_back(n > 0 ? std::sqrt(squares / n) : std::numeric_limits<double>::quiet_NaN());
    stats.count.push_back(n);
  }
  return stats;
}

// NaN as 0 and infinities as the largest finite numbers, as the pooling expects.
double finite_or_zero(double value) {
  // NaN arrives here from a curve with no samples. Its weight is 0, but 0 * NaN is still NaN and
  // would spoil the sums over all wells.
  if (std::isnan(value)) return 0.0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

// A scale this small against the mean is rounding noise of a constant curve;
// below the smallest normal float, dividing by it overflows 32-bit samples.
bool usable_scale(double scale, double mean) {
  // For a mean of 100 the scale must exceed 0.0001. For a mean of 0 the relative test asks only
  // for a positive scale, and the smallest normal float becomes the effective limit.
  return std::isfinite(scale) && scale >= std::numeric_limits<float>::min() && scale > 1e-6 * std::abs(mean);
}

bool holds_a_sample(const WellArrays& wells) {
  // Only NaN counts as missing here; one other value in any curve of any well is enough.
  for (const auto& well : wells)
    if (well.array.numel() > 0 && !torch::isnan(well.array).all().item<bool>()) return true;
  return false;
}

}  // namespace

const torch::Tensor& find_well(const WellArrays& wells, const std::string& name) {
  // The first match wins. The reference points into `wells`, so it is valid only as long as that
  // vector is neither changed nor destroyed.
  for (const auto& well : wells)
    if (well.name == name) return well.array;
  TRAINER_THROW(KeyError, name);
}

// Meant to run once, from a derived constructor, because the totals are appended to and never
// reset.
void WellItemsDataset::index_wells(WellArrays data_dict, const std::function<std::int64_t(std::int64_t)>& items_of) {
  data_dict_ = std::move(data_dict);
  for (std::size_t w = 0; w < data_dict_.size(); ++w) {
    const std::int64_t count = items_of(data_dict_[w].array.size(1));
    // A well without items stays in data_dict_ but gets no entry in the lists below, so positions
    // in the two differ. Counts of 3, 0 and 2 give running totals {3, 5} and well_of_info_ {0, 2}.
    if (count <= 0) continue;
    _length += count;
    window_info_.push_back({data_dict_[w].name, count});
    cumulative_windows_.push_back(_length);
    well_of_info_.push_back(w);
  }
}

trainer::Batch WellItemsDataset::get(std::int64_t idx) const {
  if (idx < 0 || idx >= _length)
    TRAINER_THROW(std::out_of_range, "Index " + std::to_string(idx) + " out of range for dataset with length " +
                                         std::to_string(_length));
  // Finds the first total greater than idx. With totals {3, 5}, idx 3 lands on the second entry
  // with local 0, whereas a search for "not less than" would stop at the first. The range check
  // above guarantees that such a total exists.
  const auto after = std::upper_bound(cumulative_windows_.begin(), cumulative_windows_.end(), idx);
  const auto well_info_idx = static_cast<std::int64_t>(after - cumulative_windows_.begin());
  const std::int64_t local = well_info_idx > 0 ? idx - *(after - 1) : idx;
  const torch::Tensor& array = data_dict_[well_of_info_[static_cast<std::size_t>(well_info_idx)]].array;
  const auto [start, end] = bounds(local, array.size(1));
  return {array.narrow(1, start, end - start), torch::scalar_tensor(well_info_idx, torch::kLong),
          torch::scalar_tensor(start, torch::kLong)};
}

SlidingWindowDataset::SlidingWindowDataset(WellArrays data_dict, std::int64_t kernel_size, std::int64_t stride)
    : kernel_size_(kernel_size), stride_(stride) {
  // The checks come first: the stride is a divisor in the item count, and size(1) below needs
  // two-dimensional arrays.
  require_positive("kernel_size", kernel_size);
  require_positive("stride", stride);
  require_wells_of_curves(data_dict);
  // Only the tensor held in this by-value list is replaced; the caller's array keeps its length.
  for (auto& well : data_dict)
    if (well.array.size(1) < kernel_size) well.array = extended_by_reflection(well, kernel_size);
  // 1000 samples with a window of 256 and a stride of 100 give 744 / 100 = 7, plus 1, so 8
  // windows. The last covers 700 to 955, and the samples after it belong to no window.
  index_wells(std::move(data_dict),
              [&](std::int64_t length) { return floor_div(length - kernel_size, stride) + 1; });
}

std::pair<std::int64_t, std::int64_t> SlidingWindowDataset::bounds(std::int64_t local, std::int64_t) const {
  // The well's length is not needed, since index_wells counted only windows that fit completely.
  const std::int64_t start = local * stride_;
  return {start, start + kernel_size_};
}

QuarloPredictDataset::QuarloPredictDataset(WellArrays data_dict, std::int64_t chunk_size) : chunk_size_(chunk_size) {
  require_positive("chunk_size", chunk_size);
  require_wells_of_curves(data_dict);
  // Equals the length divided by the chunk size, rounded down: 250 samples in chunks of 100 give 2
  // items.
  index_wells(std::move(data_dict),
              [&](std::int64_t length) { return floor_div(length - chunk_size, chunk_size) + 1; });
}

std::pair<std::int64_t, std::int64_t> QuarloPredictDataset::bounds(std::int64_t local, std::int64_t length) const {
  // With 250 samples and chunks of 100, chunk 0 has 250 left, not below 200, and ends at 100.
  // Chunk 1 has 150 left and runs to 250. This must stay in step with the count in the
  // constructor, or samples would be lost or served twice.
  const std::int64_t start = local * chunk_size_;
  // The last chunk of a well takes the remainder.
  return {start, length - start < 2 * chunk_size_ ? length : start + chunk_size_};
}

ChunkBatches::ChunkBatches(std::shared_ptr<const QuarloPredictDataset> chunks, std::int64_t batch_size)
    : chunks_(std::move(chunks)) {
  if (!chunks_) TRAINER_THROW(std::invalid_argument, "ChunkBatches needs a prediction data set");
  require_positive("batch_size", batch_size);
  // No chunk has length -1, so chunk 0 always opens a batch, and the short-circuit keeps
  // firsts_.back() from being called on an empty list.
  std::int64_t length = -1;
  for (std::int64_t i = 0; i < chunks_->size(); ++i) {
    const std::int64_t samples = chunks_->get(i)[0].size(1);
    // A batch ends when the length changes or it is full. Chunk lengths 100, 150, 100, 100, 100
    // with a batch size of 2 give firsts_ {0, 1, 2, 4} and then the closing 5.
    if (samples != length || i - firsts_.back() == batch_size) firsts_.push_back(i);
    length = samples;
  }
  // The closing entry lets get() read firsts_[at + 1] for the last batch too. With no chunks it is
  // the only entry, and size() is 0.
  firsts_.push_back(chunks_->size());
}

trainer::Batch ChunkBatches::get(std::int64_t index) const {
  if (index < 0 || index >= size())
    TRAINER_THROW(std::out_of_range, "Index " + std::to_string(index) + " out of range for " + std::to_string(size()) +
                                         " batches of chunks");
  const auto at = static_cast<std::size_t>(index);
  std::vector<std::int64_t> indices(static_cast<std::size_t>(firsts_[at + 1] - firsts_[at]));
  std::iota(indices.begin(), indices.end(), firsts_[at]);
  return chunks_->get_batch(indices);
}

trainer::Batch ChunkBatches::get_batch(const std::vector<std::int64_t>& indices) const {
  // A single batch is passed on without another concatenation. An empty index list falls through
  // and returns an empty batch.
  if (indices.size() == 1) return get(indices.front());
  std::vector<trainer::Batch> batches;
  for (const std::int64_t index : indices) batches.push_back(get(index));
  trainer::Batch joined;
  for (std::size_t member = 0; member < (batches.empty() ? 0 : batches.front().size()); ++member) {
    std::vector<torch::Tensor> parts;
    for (const auto& batch : batches) parts.push_back(batch[member]);
    // Batches may differ in chunk length, and cat then refuses the samples; the library's error is
    // turned into the exception type used for bad arguments here.
    try {
      joined.push_back(torch::cat(parts));
    } catch (const c10::Error& error) {
      TRAINER_THROW(std::invalid_argument,
                    "cannot join batches of chunks of different lengths: " + std::string(error.what_without_backtrace()));
    }
  }
  return joined;
}

torch::Tensor WellDataModule::StandardScaler::transform(const torch::Tensor& x) const {
  if (!x.defined() || x.dim() != 2)
    TRAINER_THROW(std::invalid_argument, "the scaler transforms arrays of (samples, curves), got " +
                                             (x.defined() ? "shape " + shape_of(x) : "no array"));
  if (x.size(1) != static_cast<std::int64_t>(mean_.size()) || scale_.size() != mean_.size())
    TRAINER_THROW(std::invalid_argument, "X has " + std::to_string(x.size(1)) + " features, but StandardScaler is expecting " +
                                             std::to_string(mean_.size()) + " features as input");
  // One value per curve broadcasts along the last axis, the columns. The arithmetic runs in double
  // and only the result is converted back to the input's type.
  const torch::Tensor mean = torch::tensor(mean_, torch::kDouble);
  const torch::Tensor scale = torch::tensor(scale_, torch::kDouble);
  return ((x.to(torch::kDouble) - mean) / scale).to(x.scalar_type());
}

WellDataModule::WellDataModule(WellArrays well_objs, std::vector<std::string> curve_keys, std::int64_t sequence_length,
                               std::int64_t stride, WellDataModuleOptions options)
    : curve_keys_(std::move(curve_keys)) {
  // Reads the member curve_keys_, because the parameter has already been moved from. Absent
  // train_val_names are stored as JSON null, which setup_fit tests for; the window, stride and
  // batch size are later read back from here.
  hparams_ = {{"curve_keys", curve_keys_},
              {"sequence_length", sequence_length},
              {"stride", stride},
              {"train_val_names", options.train_val_names ? nlohmann::ordered_json(*options.train_val_names)
                                                          : nlohmann::ordered_json()},
              {"batch_size", options.batch_size},
              {"num_workers", options.num_workers},
              {"class_keys", options.class_keys}};
  well_objs_ = _set_well_objs(std::move(well_objs));
}

WellArrays WellDataModule::_set_well_objs(WellArrays well_objs) {
  std::vector<std::string> names;
  for (const auto& well : well_objs) names.push_back(well.name);
  std::cout << "从路径共加载" << well_objs.size() << "口井：" << format_text_list(names) << std::endl;
  return well_objs;
}

bool WellDataModule::SetScaler(std::optional<std::vector<double>> prop_mean, std::optional<std::vector<double>> prop_std,
                               const std::optional<std::vector<std::string>>& use_idx) {
  std::vector<std::string> warnings;
  // If only one of the two lists is given, it is discarded and both are pooled.
  if (!prop_mean || !prop_std) {
    if (!use_idx)
      TRAINER_THROW(std::invalid_argument, "`use_idx` must be provided when `prop_mean` and `prop_std` are not set.");
    if (use_idx->empty())
      TRAINER_THROW(std::invalid_argument, "no well to pool the scaler over: `use_idx` is empty");
    std::vector<CurveStatistics> wells;
    for (const auto& name : *use_idx) {
      const torch::Tensor& array = find_well(well_objs_, name);
      // The first well fixes the number of curves that the others must match. A name listed twice
      // is pooled twice and so weighs double.
      if (array.dim() != 2 || (!wells.empty() && array.size(1) != static_cast<std::int64_t>(wells.front().mean.size())))
        TRAINER_THROW(std::invalid_argument, "well " + quote_text(name) + " has an array of shape " + shape_of(array) +
                                                 ", which does not fit the other wells' curves");
      wells.push_back(statistics_of(array));
    }
    const std::size_t curves = wells.front().mean.size();
    prop_mean.emplace(curves);
    prop_std.emplace(curves);
    for (std::size_t c = 0; c < curves; ++c) {
      // Sums each well's mean and mean square (deviation² + mean²), weighted by count. 100 samples
      // with mean 10 and 300 with mean 14, both with deviation 2, give a mean of 5200 / 400 = 13
      // and a variance of 70400 / 400 - 169 = 7.
      double count = 0.0, weighted_mean = 0.0, weighted_square = 0.0;
      for (const auto& well : wells) {
        const double m = finite_or_zero(well.mean[c]), s = finite_or_zero(well.deviation[c]);
        count += well.count[c];
        weighted_mean += well.count[c] * m;
        weighted_square += well.count[c] * (s * s + m * m);
      }
      // An array may have more columns than there are keys; such a curve is named by its position.
      const std::string curve = c < curve_keys_.size() ? curve_keys_[c] : "#" + std::to_string(c);
      if (count == 0.0)
        TRAINER_THROW(std::invalid_argument, "目标曲线 " + quote_text(curve) + " 在训练井 " + format_text_list(*use_idx) +
                                                 " 中没有任何有效样本，无法计算其均值和标准差");
      // The count is above zero here. In the max below, 0.0 comes first so that a NaN difference
      // also yields 0, which usable_scale then rejects.
      const double mean = weighted_mean / count;
      // Rounding can take the variance of a constant curve below zero.
      const double scale = std::sqrt(std::max(0.0, weighted_square / count - mean * mean));
      (*prop_mean)[c] = mean;
      (*prop_std)[c] = scale;
      // The pooled mean is kept, so a constant curve comes out at about 0 after scaling.
      if (!usable_scale(scale, mean)) {
        (*prop_std)[c] = 1.0;
        warnings.push_back("曲线 " + quote_text(curve) + " 在训练井中的标准差为 " + format_real(scale) +
                           "，无法用于标准化，改按 1 缩放");
      }
    }
  }
  // State changes only from here on, after everything that can reject the input, so a refused call
  // leaves the previous scaler in force. The scaler copies from the members, which must therefore
  // be assigned first.
  prop_mean_ = std::move(prop_mean);
  prop_std_ = std::move(prop_std);
  scaler_warnings_ = std::move(warnings);
  scaler_.mean_ = *prop_mean_;
  scaler_.scale_ = *prop_std_;
  scaler_.var_.clear();
  for (double scale : scaler_.scale_) scaler_.var_.push_back(scale * scale);
  scaler_.n_samples_seen_ = 1;
  return true;
}

WellArrays WellDataModule::scaled_wells(const std::vector<std::string>& names) const {
  WellArrays scaled;
  for (const auto& name : names) {
    const torch::Tensor& array = find_well(well_objs_, name);
    const bool listed = std::any_of(scaled.begin(), scaled.end(), [&](const WellArray& w) { return w.name == name; });
    // A repeated name is taken once, at its first position. Wells with no rows are dropped, as a
    // window data set would refuse to reflect them.
    if (listed || array.size(0) == 0) continue;
    torch::Tensor standardised;
    try {
      standardised = scaler_.transform(array);
    } catch (const std::invalid_argument& error) {
      TRAINER_THROW(std::invalid_argument, "well " + quote_text(name) + ": " + error.what());
    }
    // The transpose alone would be a strided view; contiguous() lays each curve's samples side by
    // side for the slices that the data sets cut.
    scaled.push_back({name, standardised.t().contiguous()});
  }
  return scaled;
}

void WellDataModule::setup(const std::optional<std::string>& stage) {
  // A finished stage is not rebuilt, so a later SetScaler affects only stages that have not been
  // set up. Each stage is recorded at its very end, which lets a failed one be tried again.
  if (!stage || _setup_done.count(*stage)) return;
  if (*stage == "fit") setup_fit();
  if (*stage == "predict") setup_predict();
}

void WellDataModule::setup_fit() {
  const nlohmann::ordered_json& listed = hparams_.at("train_val_names");
  if (listed.is_null())
    TRAINER_THROW(TypeError, "train_val_names is None: the fit stage needs the training wells and the validation well");
  const auto names = listed.get<std::vector<std::string>>();
  // Names A, B, C train on A and B and validate on C; a single name leaves no training well. The
  // empty test avoids stepping back from the end of an empty list.
  const std::vector<std::string> train_names(names.begin(), names.empty() ? names.end() : names.end() - 1);
  const std::vector<std::string> val_names(names.empty() ? names.end() : names.end() - 1, names.end());
  // Pools over the training wells only, so the validation well has no influence on the scaler.
  if (!prop_mean_ || !prop_std_) {
    std::cout << "Scaler not configured. Setting up scaler using " << train_names.size() << " training wells."
              << std::endl;
    SetScaler(std::nullopt, std::nullopt, train_names);
  }
  const std::int64_t window = hparams_.at("sequence_length").get<std::int64_t>();
  const std::int64_t step = hparams_.at("stride").get<std::int64_t>();
  train_dataset_ = std::make_shared<const SlidingWindowDataset>(scaled_wells(train_names), window, step);
  WellArrays validation = scaled_wells(val_names);
  // Without a validation sample no validation loss exists, and no epoch could be judged.
  if (!holds_a_sample(validation))
    TRAINER_THROW(std::invalid_argument,
                  val_names.empty() ? std::string("没有验证井：train_val_names 至少需要两口井，最后一口用于验证")
                                    : "验证井 " + quote_text(val_names.front()) + " 没有目标曲线 " +
                                          format_text_list(curve_keys_) + " 的任何有效样本，无法计算验证损失 val_recon_loss");
  val_dataset_ = std::make_shared<const SlidingWindowDataset>(std::move(validation), window, step);

  std::string report = "数据的均值和标准差: ";
  // Lists handed to SetScaler may differ in length from the curve keys, so the report stops at the
  // shortest.
  const std::size_t shown = std::min({curve_keys_.size(), prop_mean_->size(), prop_std_->size()});
  for (std::size_t c = 0; c < shown; ++c)
    report += " " + curve_keys_[c] + ": mean=" + format_fixed((*prop_mean_)[c], 4) +
              ", std=" + format_fixed((*prop_std_)[c], 4) + "  ";
  std::cout << report << std::endl;
  std::cout << "数据准备就绪: 训练样本数=" << train_dataset_->size() << ", 验证样本数=" << val_dataset_->size()
            << std::endl;
  _setup_done.insert("fit");
}

void WellDataModule::setup_predict() {
  // Nothing is pooled here: the scaler comes from an earlier SetScaler call or from the fit stage.
  if (!prop_mean_ || !prop_std_) TRAINER_THROW(std::invalid_argument, "进行预测时，Scaler必须被配置");
  std::vector<std::string> names;
  for (const auto& well : well_objs_) names.push_back(well.name);
  WellArrays wells = scaled_wells(names);
  std::cout << "预测数据准备就绪: 样本数=" << wells.size() << std::endl;
  predict_dataset_ = std::make_shared<const QuarloPredictDataset>(std::move(wells), kPredictChunkSize);
  _setup_done.insert("predict");
}

std::optional<trainer::DataLoader> WellDataModule::train_dataloader() {
  if (!train_dataset_) TRAINER_THROW(std::logic_error, "train_dataset does not exist yet: setup('fit') builds it");
  return trainer::DataLoader(train_dataset_, {hparams_.at("batch_size").get<std::int64_t>(), true});
}

std::optional<trainer::DataLoader> WellDataModule::val_dataloader() {
  if (!val_dataset_) TRAINER_THROW(std::logic_error, "val_dataset does not exist yet: setup('fit') builds it");
  return trainer::DataLoader(val_dataset_, {hparams_.at("batch_size").get<std::int64_t>(), true});
}

std::optional<trainer::DataLoader> WellDataModule::predict_dataloader() {
  if (!predict_dataset_)
    TRAINER_THROW(std::logic_error, "predict_dataset does not exist yet: setup('predict') builds it");
  // batch_size is applied inside ChunkBatches, so the loader takes one item at a time; a larger
  // number could ask it to join batches of different chunk lengths, which throws. The order stays
  // fixed so that predictions can be put back along the wells.
  return trainer::DataLoader(
      std::make_shared<const ChunkBatches>(predict_dataset_, hparams_.at("batch_size").get<std::int64_t>()), {1, false});
}

}  // namespace quarlo
