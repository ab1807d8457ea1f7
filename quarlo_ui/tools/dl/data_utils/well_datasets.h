#pragma once
// Training windows and prediction chunks cut from wells, and the data module
// that splits the wells, scales them with one pooled scaler and serves them.

#include "trainer/data.h"

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarlo {

// One well's array under its name.
struct WellArray {
  std::string name;
  torch::Tensor array;
};
// Wells in the order in which they were put in, each name once.
using WellArrays = std::vector<WellArray>;

// The array under `name`; KeyError(name) when there is none.
const torch::Tensor& find_well(const WellArrays& wells, const std::string& name);

// A well that has items, and how many.
struct WindowInfo {
  std::string well;
  std::int64_t count = 0;
};

// Items cut from wells stored as (curves, samples) arrays, well by well in map
// order and within a well by their first sample. An item is
// {samples (curves, n), well_info_idx, start}: a view of the stored well, the
// well's position among the wells that have items, and the index of its first
// sample (both 0-dimensional int64 tensors, so that a batch stacks them).
class WellItemsDataset : public trainer::Dataset {
public:
  std::int64_t size() const override { return _length; }
  // std::out_of_range "Index <idx> out of range for dataset with length <n>",
  // negative positions included.
  trainer::Batch get(std::int64_t idx) const override;

  const WellArrays& data_dict() const { return data_dict_; }
  const std::vector<WindowInfo>& window_info() const { return window_info_; }
  // Running totals of the counts in window_info, without a leading zero.
  const std::vector<std::int64_t>& cumulative_windows() const { return cumulative_windows_; }

protected:
  // Stores the wells and counts their items, `items_of` giving the count for
  // a well of so many samples.
  void index_wells(WellArrays data_dict, const std::function<std::int64_t(std::int64_t)>& items_of);
  // Item `local` of a well of `length` samples: its first sample and its end.
  virtual std::pair<std::int64_t, std::int64_t> bounds(std::int64_t local, std::int64_t length) const = 0;

private:
  WellArrays data_dict_;
  std::vector<WindowInfo> window_info_;
  std::vector<std::int64_t> cumulative_windows_;
  std::vector<std::size_t> well_of_info_;
  std::int64_t _length = 0;
};

// Windows of `kernel_size` samples starting every `stride` samples. A well
// shorter than one window is stored extended to exactly one window by
// reflection at its end; longer wells are stored as given, not copied.
class SlidingWindowDataset : public WellItemsDataset {
public:
  // std::invalid_argument for a size below 1, an array that is not
  // (curves, samples), or a well without samples (which cannot be reflected).
  SlidingWindowDataset(WellArrays data_dict, std::int64_t kernel_size, std::int64_t stride);

  std::int64_t kernel_size() const { return kernel_size_; }
  std::int64_t stride() const { return stride_; }

private:
  std::pair<std::int64_t, std::int64_t> bounds(std::int64_t local, std::int64_t length) const override;
  std::int64_t kernel_size_;
  std::int64_t stride_;
};

// Consecutive chunks that cover each well exactly once: `chunk_size` samples
// each, the last of a well running to its end (chunk_size to 2 chunk_size - 1
// samples). A well shorter than one chunk has none. Wells are not copied.
class QuarloPredictDataset : public WellItemsDataset {
public:
  // std::invalid_argument for a size below 1 or an array that is not (curves, samples).
  QuarloPredictDataset(WellArrays data_dict, std::int64_t chunk_size);

  std::int64_t chunk_size() const { return chunk_size_; }

private:
  std::pair<std::int64_t, std::int64_t> bounds(std::int64_t local, std::int64_t length) const override;
  std::int64_t chunk_size_;
};

// A prediction data set's chunks in batches: runs of consecutive chunks of one
// length, at most `batch_size` each, in data-set order, so that the batches'
// predictions joined along the samples follow the wells as the chunks' do one
// by one. Item i is batch i, its chunks collated {samples (n, curves, length),
// well_info_idx (n), start (n)}; a loader of one item per batch serves it as is.
class ChunkBatches : public trainer::Dataset {
public:
  // std::invalid_argument for a null data set or a batch size below 1.
  ChunkBatches(std::shared_ptr<const QuarloPredictDataset> chunks, std::int64_t batch_size);

  std::int64_t size() const override { return static_cast<std::int64_t>(firsts_.size()) - 1; }
  // std::out_of_range for a position outside the batches.
  trainer::Batch get(std::int64_t index) const override;
  // The batches' members joined along the first axis; std::invalid_argument
  // for batches of different lengths.
  trainer::Batch get_batch(const std::vector<std::int64_t>& indices) const override;

private:
  std::shared_ptr<const QuarloPredictDataset> chunks_;
  // The first chunk of every batch, then the number of chunks.
  std::vector<std::int64_t> firsts_;
};

struct WellDataModuleOptions {
  // The training wells followed by the validation well.
  std::optional<std::vector<std::string>> train_val_names;
  std::int64_t batch_size = 32;
  // Kept among the hyper-parameters; the loaders read on the calling thread.
  std::int64_t num_workers = 0;
  // Kept among the hyper-parameters; nothing reads it.
  nlohmann::ordered_json class_keys;
};

// The wells of one run: `well_objs` maps each well to its (samples, curves)
// array, NaN where a sample is missing, columns in `curve_keys` order.
class WellDataModule : public trainer::LightningDataModule {
public:
  // Per-curve standardisation with fields set directly, never fitted.
  struct StandardScaler {
    std::vector<double> mean_;
    std::vector<double> scale_;
    std::vector<double> var_;
    std::int64_t n_samples_seen_ = 0;

    // A new (samples, curves) array of the same type holding (x - mean) / scale
    // per curve; NaN stays NaN. std::invalid_argument when the curve count
    // differs from the scaler's.
    torch::Tensor transform(const torch::Tensor& x) const;
  };

  WellDataModule(WellArrays well_objs, std::vector<std::string> curve_keys, std::int64_t sequence_length,
                 std::int64_t stride, WellDataModuleOptions options = {});

  // Prints "从路径共加载<n>口井：['a', 'b']" and returns the wells.
  static WellArrays _set_well_objs(WellArrays well_objs);

  // Takes both lists when both are given; otherwise pools them over the wells
  // of `use_idx`, each well weighing per curve by its samples. A pooled scale
  // that is not finite or (almost) zero becomes 1, reported in
  // scaler_warnings(). Throws, changing nothing, when `use_idx` is missing or
  // empty, names an unknown well (KeyError), or a curve has no sample in any
  // of its wells (std::invalid_argument naming the curve). Returns true.
  bool SetScaler(std::optional<std::vector<double>> prop_mean = std::nullopt,
                 std::optional<std::vector<double>> prop_std = std::nullopt,
                 const std::optional<std::vector<std::string>>& use_idx = std::nullopt);

  // "fit": the last of train_val_names validates, the others train; the scaler
  // is pooled over the training wells unless set already; windows of both.
  // A validation well without any sample of the curves is refused.
  // "predict": chunks of 100 samples of every well (the scaler must be set).
  // Each stage is prepared once; other stages and none do nothing.
  void setup(const std::optional<std::string>& stage = std::nullopt) override;
  // Shuffled batches of batch_size; std::logic_error before setup("fit").
  std::optional<trainer::DataLoader> train_dataloader() override;
  std::optional<trainer::DataLoader> val_dataloader() override;
  // ChunkBatches of up to batch_size chunks, one per loader batch, in data-set
  // order; std::logic_error before setup("predict").
  std::optional<trainer::DataLoader> predict_dataloader() override;

  // curve_keys, sequence_length, stride, train_val_names, batch_size,
  // num_workers, class_keys.
  const nlohmann::ordered_json& hparams() const { return hparams_; }
  const WellArrays& well_objs() const { return well_objs_; }
  const StandardScaler& scaler() const { return scaler_; }
  const std::optional<std::vector<double>>& prop_mean() const { return prop_mean_; }
  const std::optional<std::vector<double>>& prop_std() const { return prop_std_; }
  // What the last SetScaler changed so that no curve divides by zero.
  const std::vector<std::string>& scaler_warnings() const { return scaler_warnings_; }
  const std::set<std::string>& setup_done() const { return _setup_done; }
  // Null before their stage is set up.
  const std::shared_ptr<const SlidingWindowDataset>& train_dataset() const { return train_dataset_; }
  const std::shared_ptr<const SlidingWindowDataset>& val_dataset() const { return val_dataset_; }
  const std::shared_ptr<const QuarloPredictDataset>& predict_dataset() const { return predict_dataset_; }

private:
  void setup_fit();
  void setup_predict();
  // The listed wells that have samples, scaled and laid out (curves, samples).
  WellArrays scaled_wells(const std::vector<std::string>& names) const;

  nlohmann::ordered_json hparams_;
  std::vector<std::string> curve_keys_;
  WellArrays well_objs_;
  StandardScaler scaler_;
  std::optional<std::vector<double>> prop_mean_;
  std::optional<std::vector<double>> prop_std_;
  std::vector<std::string> scaler_warnings_;
  std::set<std::string> _setup_done;
  std::shared_ptr<const SlidingWindowDataset> train_dataset_;
  std::shared_ptr<const SlidingWindowDataset> val_dataset_;
  std::shared_ptr<const QuarloPredictDataset> predict_dataset_;
};

}  // namespace quarlo
