/*
 * Checks how wells, stored as (curves, samples) tensors, are cut into items, and how the data
 * module scales and splits them beforehand. Windows at a fixed stride serve the fit and extend
 * short wells by reflection; prediction chunks tile a well without overlap and skip one shorter
 * than a chunk. An item holds three tensors: the samples, the index into the window info and the
 * start sample, and the helpers here read that layout. The module takes (samples, curves) tables;
 * its scaler must be given or computed, and setup run for a stage, before that stage's datasets
 * and loaders can be used.
 */
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"

#include "quarlo_ui/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using quarlo::QuarloPredictDataset;
using quarlo::SlidingWindowDataset;
using quarlo::WellArrays;
using quarlo::WellDataModule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Stands for a missing sample: the scaler statistics skip it, while reflection and scaling carry
// it through unchanged.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// (curves, samples): 0, 1, 2, ... along each curve, curve c offset by 1000 c.
torch::Tensor ramp(std::int64_t samples, std::int64_t curves = 1) {
  // The offsets become a (curves, 1) column, so that each broadcasts along its own curve. Adding
  // the integer offsets to a float tensor keeps float32, which values_of relies on.
  return torch::arange(samples, torch::kFloat).repeat({curves, 1}) + 1000 * torch::arange(curves).unsqueeze(1);
}

// (samples, curves) from one value list per curve.
torch::Tensor columns(const std::vector<std::vector<float>>& curves) {
  // The lists must have equal lengths, or stack throws; missing samples are therefore written as
  // kNaN. t() only swaps the strides, and contiguous() then lays the values out sample by sample.
  std::vector<torch::Tensor> rows;
  for (const auto& values : curves) rows.push_back(torch::tensor(values, torch::kFloat));
  return torch::stack(rows).t().contiguous();
}

std::vector<float> values_of(const torch::Tensor& tensor) {
  // data_ptr walks the memory and ignores strides, so a transposed or sliced view has to be packed
  // before its values are read in logical order.
  const torch::Tensor flat = tensor.contiguous().flatten();
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

// (well_info_idx, start, samples) of every item.
struct Item {
  std::int64_t well_info_idx, start, samples;
  bool operator==(const Item& other) const {
    return well_info_idx == other.well_info_idx && start == other.start && samples == other.samples;
  }
};
std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "{" << item.well_info_idx << ", " << item.start << ", " << item.samples << "}";
}

std::vector<Item> items_of(const quarlo::WellItemsDataset& data) {
  std::vector<Item> items;
  for (std::int64_t i = 0; i < data.size(); ++i) {
    const trainer::Batch item = data.get(i);
    // Element 0 is (curves, samples), so size(1) is the item's length; elements 1 and 2 hold one
    // integer each.
    items.push_back({item[1].item<std::int64_t>(), item[2].item<std::int64_t>(), item[0].size(1)});
  }
  return items;
}

WellArrays wells_of_lengths(const std::vector<std::int64_t>& lengths) {
  WellArrays wells;
  for (std::size_t i = 0; i < lengths.size(); ++i) wells.push_back({"w" + std::to_string(i), ramp(lengths[i])});
  return wells;
}

// Returns the message instead of letting the exception out, so that a missing error shows up as a
// readable text difference. Only std::out_of_range is caught; another exception still fails the
// test.
std::string index_error(const quarlo::WellItemsDataset& data, std::int64_t idx) {
  try {
    data.get(idx);
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(SlidingWindowDataset, CountsWindowsPerWellAndFindsThemByPosition) {
  struct Case {
    std::vector<std::int64_t> lengths;
    std::int64_t kernel, stride;
    std::vector<std::int64_t> cumulative;
    std::vector<Item> items;
  };
  // A well of n samples, n at least the kernel, gives (n - kernel) / stride + 1 windows, rounded
  // down: 125 samples give 25 / 10 + 1 = 3, and the last 5 samples lie in no window. Lengths 20
  // and 30 with kernel 10 and stride 5 give 3 and 5 windows, hence the running totals 3 and 8;
  // position 3 is the first window of the second well. A nonempty well below the kernel counts as
  // one window.
  const std::vector<Case> cases{
      {{}, 100, 10, {}, {}},
      {{100}, 100, 10, {1}, {{0, 0, 100}}},
      {{125}, 100, 10, {3}, {{0, 0, 100}, {0, 10, 100}, {0, 20, 100}}},
      {{20, 30}, 10, 5, {3, 8},
       {{0, 0, 10}, {0, 5, 10}, {0, 10, 10}, {1, 0, 10}, {1, 5, 10}, {1, 10, 10}, {1, 15, 10}, {1, 20, 10}}},
      {{3, 1, 99}, 100, 10, {1, 2, 3}, {{0, 0, 100}, {1, 0, 100}, {2, 0, 100}}},
  };
  for (const auto& c : cases) {
    const SlidingWindowDataset data(wells_of_lengths(c.lengths), c.kernel, c.stride);
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    EXPECT_EQ(data.cumulative_windows(), c.cumulative);
    // Without wells there is no running total, and back() on an empty vector is undefined, so that
    // case is spelled out as 0.
    EXPECT_EQ(data.size(), c.cumulative.empty() ? 0 : c.cumulative.back());
    EXPECT_EQ(items_of(data), c.items);
    EXPECT_EQ(index_error(data, data.size()), "Index " + std::to_string(data.size()) +
                                                  " out of range for dataset with length " +
                                                  std::to_string(data.size()));
  }
}

TEST(SlidingWindowDataset, RefusesNegativePositionsInsteadOfCountingFromTheEnd) {
  const SlidingWindowDataset data(wells_of_lengths({210}), 100, 10);
  // (210 - 100) / 10 + 1 = 12 windows, so position 11 is the last and starts at 110.
  ASSERT_EQ(data.size(), 12);
  EXPECT_EQ(index_error(data, -1), "Index -1 out of range for dataset with length 12");
  EXPECT_EQ(data.get(11)[2].item<std::int64_t>(), 110);
}

TEST(SlidingWindowDataset, ExtendsShortWellsByReflectionAtTheirEnd) {
  struct Case {
    std::vector<float> samples;
    std::int64_t kernel;
    std::vector<float> stored;
  };
  // The mirror does not repeat the end sample and turns round again at the start when the kernel
  // needs more: 1 2 3 goes on with 2 1, then 2 3 2. A single sample has nothing to mirror and is
  // repeated. A missing sample is mirrored like the others.
  const std::vector<Case> cases{
      {{1, 2, 3}, 8, {1, 2, 3, 2, 1, 2, 3, 2}},
      {{7}, 4, {7, 7, 7, 7}},
      {{1, kNaN, 3}, 5, {1, kNaN, 3, kNaN, 1}},
  };
  for (const auto& c : cases) {
    const SlidingWindowDataset data({{"short", torch::tensor(c.samples).unsqueeze(0)}}, c.kernel, 1);
    ASSERT_EQ(data.size(), 1);
    // NaN never equals itself, so a plain float comparison would fail on the missing samples.
    EXPECT_THAT(values_of(data.get(0)[0]), ::testing::Pointwise(::testing::NanSensitiveFloatEq(), c.stored));
  }
  // Each curve on its own; a well of 95 samples ends x(93) ... x(89).
  const SlidingWindowDataset data({{"w", ramp(95, 2)}}, 100, 10);
  const torch::Tensor stored = data.data_dict().front().array;
  EXPECT_THAT(values_of(stored[0].slice(0, 95)), ElementsAre(93, 92, 91, 90, 89));
  EXPECT_THAT(values_of(stored[1].slice(0, 95)), ElementsAre(1093, 1092, 1091, 1090, 1089));
}

TEST(SlidingWindowDataset, ItemsAreViewsOfUncopiedWells) {
  const torch::Tensor long_well = ramp(130, 2);
  const SlidingWindowDataset windows({{"long", long_well}}, 100, 10);
  // Equal data pointers show that a well at least as long as the kernel is stored without a copy.
  // Writing into the caller's tensor in place would therefore change the windows too.
  EXPECT_EQ(windows.data_dict().front().array.data_ptr(), long_well.data_ptr());
  const torch::Tensor window = windows.get(2)[0];
  EXPECT_TRUE(window.is_alias_of(long_well));
  // Window 2 starts at 2 * 10 = 20 and ends before 120.
  EXPECT_TRUE(torch::equal(window, long_well.slice(1, 20, 120)));

  const QuarloPredictDataset chunks({{"long", long_well}}, 100);
  EXPECT_TRUE(chunks.get(0)[0].is_alias_of(long_well));
}

TEST(SlidingWindowDataset, RefusesWhatItCannotCut) {
  EXPECT_THROW(SlidingWindowDataset(wells_of_lengths({10}), 0, 1), std::invalid_argument);
  EXPECT_THROW(SlidingWindowDataset(wells_of_lengths({10}), 5, 0), std::invalid_argument);
  EXPECT_THROW(QuarloPredictDataset(wells_of_lengths({10}), 0), std::invalid_argument);
  // A one-dimensional array has no curve axis, so it is refused even though its 5 samples would
  // fill the kernel.
  EXPECT_THROW(SlidingWindowDataset({{"flat", torch::zeros({5})}}, 5, 1), std::invalid_argument);
  try {
    // Reflection needs at least one sample to start from. The error has to name the well so that
    // it can be found among many.
    SlidingWindowDataset({{"empty", torch::zeros({2, 0})}}, 100, 10);
    ADD_FAILURE() << "a well without samples was extended";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr("'empty'"));
  }
}

TEST(QuarloPredictDataset, CoversEachLongEnoughWellOnceWithALongerLastChunk) {
  struct Case {
    std::vector<std::int64_t> lengths;
    std::vector<Item> items;
  };
  // The last chunk takes the remainder, so its length runs from 100 to 199: 199 samples stay one
  // chunk, and 250 become 100 and 150. No sample of such a well is dropped or predicted twice.
  const std::vector<Case> cases{
      {{100, 199, 200, 250},
       {{0, 0, 100}, {1, 0, 199}, {2, 0, 100}, {2, 100, 100}, {3, 0, 100}, {3, 100, 150}}},
      // Wells shorter than a chunk have none, and no position: the next well's
      // position is one lower than its place.
      {{99, 150}, {{0, 0, 150}}},
      {{0, 1, 99}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    const QuarloPredictDataset data(wells_of_lengths(c.lengths), 100);
    EXPECT_EQ(items_of(data), c.items);
  }
  const QuarloPredictDataset data(wells_of_lengths({99, 150}), 100);
  // The index in an item points into window_info, not into the list of wells passed in. Here index
  // 0 means w1, because w0 is too short to have an entry.
  ASSERT_EQ(data.window_info().size(), 1u);
  EXPECT_EQ(data.window_info().front().well, "w1");
  EXPECT_EQ(index_error(data, 1), "Index 1 out of range for dataset with length 1");
}

// Batches must keep the chunks' order, so that their predictions joined along
// the samples fall on the same columns as the chunks' predictions one by one.
TEST(ChunkBatches, RunConsecutiveChunksOfOneLengthUpToTheBatchSize) {
  struct Case {
    std::vector<std::int64_t> lengths;
    std::int64_t batch_size;
    // (chunks, samples per chunk) of every batch.
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
  };
  // A batch closes when the sample count changes or the batch is full, not at the end of a well.
  // With size 64 both chunks of the 200 well and the first of the 250 well form one batch of 3,
  // while the 150 chunk stands alone.
  const std::vector<Case> cases{
      // Chunks 100 | 199 | 100 100 | 100 150 | 100 100 120 | 100.
      {{100, 199, 200, 250, 320, 100}, 2, {{1, 100}, {1, 199}, {2, 100}, {1, 100}, {1, 150}, {2, 100}, {1, 120}, {1, 100}}},
      {{100, 199, 200, 250, 320, 100}, 64, {{1, 100}, {1, 199}, {3, 100}, {1, 150}, {2, 100}, {1, 120}, {1, 100}}},
      {{1000}, 3, {{3, 100}, {3, 100}, {3, 100}, {1, 100}}},
      {{50}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths) + " by " + std::to_string(c.batch_size));
    WellArrays wells;
    // The offsets of 100000 per well and 1000 per curve keep the values of different wells and
    // curves apart, so chunks joined in the wrong order cannot compare equal.
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
      wells.push_back({"w" + std::to_string(i), ramp(c.lengths[i], 2) + 100000 * static_cast<float>(i)});
    const auto chunks = std::make_shared<const QuarloPredictDataset>(wells, 100);
    const quarlo::ChunkBatches batches(chunks, c.batch_size);
    std::vector<std::pair<std::int64_t, std::int64_t>> shapes;
    std::vector<torch::Tensor> batch_columns, chunk_columns;
    std::vector<std::int64_t> batch_starts, chunk_starts;
    for (std::int64_t i = 0; i < batches.size(); ++i) {
      const trainer::Batch batch = batches.get(i);
      ASSERT_EQ(batch[0].dim(), 3);
      shapes.emplace_back(batch[0].size(0), batch[0].size(2));
      // Bringing the curves to the front first makes reshape join the chunks end to end along the
      // samples. Reshaping (chunks, curves, samples) directly would mix the curves as soon as a
      // batch holds more than one chunk.
      batch_columns.push_back(batch[0].permute({1, 0, 2}).reshape({2, -1}));
      for (std::int64_t j = 0; j < batch[2].size(0); ++j) batch_starts.push_back(batch[2][j].item<std::int64_t>());
    }
    EXPECT_EQ(shapes, c.batches);
    for (std::int64_t i = 0; i < chunks->size(); ++i) {
      chunk_columns.push_back(chunks->get(i)[0]);
      chunk_starts.push_back(chunks->get(i)[2].item<std::int64_t>());
    }
    // torch::cat throws on an empty list, which is what the 50 sample well leaves.
    if (chunks->size() > 0) {
      EXPECT_TRUE(torch::equal(torch::cat(batch_columns, 1), torch::cat(chunk_columns, 1)));
    }
    EXPECT_EQ(batch_starts, chunk_starts);
    EXPECT_THROW(batches.get(batches.size()), std::out_of_range);
    EXPECT_THROW(batches.get(-1), std::out_of_range);
  }
  // The chunks are 100, 100, 100 and 150 samples long. With batch size 1 the batch positions equal
  // the chunk positions, so joining batches 0 and 1 must give the same tensor as joining those
  // chunks, and 2 and 3 cannot be stacked.
  const auto chunks = std::make_shared<const QuarloPredictDataset>(wells_of_lengths({300, 150}), 100);
  const quarlo::ChunkBatches batches(chunks, 1);
  EXPECT_TRUE(torch::equal(batches.get_batch({0, 1})[0], chunks->get_batch({0, 1})[0]));
  EXPECT_THROW(batches.get_batch({2, 3}), std::invalid_argument) << "chunks of 100 and 150 samples joined";
  EXPECT_THROW(quarlo::ChunkBatches(chunks, 0), std::invalid_argument);
  EXPECT_THROW(quarlo::ChunkBatches(nullptr, 4), std::invalid_argument);
}

TEST(SetScaler, PoolsEachCurveOverTheListedWellsWeightedBySamples) {
  WellArrays wells{{"a", columns({{1, kNaN, 3}, {kNaN, kNaN, kNaN}})},
                   {"b", columns({{5}, {10}})},
                   {"none", torch::zeros({0, 2})},
                   {"other", columns({{100, 200}, {100, 300}})}};
  WellDataModule data(wells, {"gr", "dt"}, 100, 10);
  // Only the deviations are given, so both statistics are computed and the given 1.0 values are
  // replaced. For gr the mean of 1, 3 and 5 is 3 and the variance (4 + 0 + 4) / 3, dividing by the
  // count and not by the count less one. Averaging the two wells' means would give 3.5 instead.
  // The well named other is not listed and does not weigh.
  EXPECT_TRUE(data.SetScaler(std::nullopt, {{1.0, 1.0}}, std::vector<std::string>{"a", "b", "none"}));

  // gr: 1, 3 and 5 together; dt: b's single sample.
  EXPECT_THAT(*data.prop_mean(), ElementsAre(3.0, 10.0));
  EXPECT_NEAR((*data.prop_std())[0], std::sqrt(8.0 / 3.0), 1e-12);
  EXPECT_EQ(data.scaler().mean_, *data.prop_mean());
  EXPECT_EQ(data.scaler().scale_, *data.prop_std());
  EXPECT_NEAR(data.scaler().var_[0], 8.0 / 3.0, 1e-12);
  EXPECT_EQ(data.scaler().n_samples_seen_, 1);

  // Both given: taken as they are, whatever use_idx names.
  data.SetScaler({{0.5, 2.0}}, {{4.0, 8.0}}, std::vector<std::string>{"unknown"});
  EXPECT_THAT(*data.prop_mean(), ElementsAre(0.5, 2.0));
  EXPECT_THAT(data.scaler().var_, ElementsAre(16.0, 64.0));
  // gr gives (4.5 - 0.5) / 4 = 1, dt gives (2 - 2) / 8 = 0 and (10 - 2) / 8 = 1. The values come
  // out sample by sample, so the missing gr sample is third.
  const torch::Tensor scaled = data.scaler().transform(columns({{4.5, kNaN}, {2, 10}}));
  EXPECT_THAT(values_of(scaled), ::testing::Pointwise(::testing::NanSensitiveFloatEq(),
                                                       std::vector<float>{1.0f, 0.0f, kNaN, 1.0f}));
}

TEST(SetScaler, ScalesACurveWithoutSpreadByOneAndSaysSo) {
  WellDataModule data({{"a", columns({{0.1f, 0.1f, 0.1f}, {1, 2, 3}})}, {"b", columns({{0.1f}, {4}})}},
                      {"flat", "dt"}, 100, 10);
  // A deviation of zero would make the scaling divide by zero, so 1.0 takes its place and a
  // warning names the curve. The dt samples 1, 2, 3 and 4 have mean 2.5 and variance 1.25.
  data.SetScaler(std::nullopt, std::nullopt, std::vector<std::string>{"a", "b"});
  EXPECT_NEAR((*data.prop_mean())[0], 0.1, 1e-7);
  EXPECT_EQ((*data.prop_std())[0], 1.0);
  EXPECT_EQ(data.scaler().var_[0], 1.0);
  EXPECT_NEAR((*data.prop_std())[1], std::sqrt(1.25), 1e-12);
  ASSERT_EQ(data.scaler_warnings().size(), 1u);
  EXPECT_THAT(data.scaler_warnings().front(), HasSubstr("'flat'"));
}

TEST(SetScaler, FailsWithoutChangingAnything) {
  struct Case {
    std::optional<std::vector<std::string>> use_idx;
    std::string message;
  };
  const std::vector<Case> cases{
      {std::nullopt, "`use_idx` must be provided when `prop_mean` and `prop_std` are not set."},
      {std::vector<std::string>{}, "`use_idx` is empty"},
      // A curve without a single sample in the listed wells has no statistics.
      {std::vector<std::string>{"a", "no_dt"}, "'dt'"},
  };
  // No listed well has a single dt sample, while gr has three; one curve without data is enough to
  // refuse the whole call.
  WellDataModule data({{"a", columns({{1, 2}, {kNaN, kNaN}})}, {"no_dt", columns({{3}, {kNaN}})}}, {"gr", "dt"}, 100, 10);
  for (const auto& c : cases) {
    try {
      data.SetScaler({{1.0, 2.0}}, std::nullopt, c.use_idx);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    // The call did pass a mean, so a value here would mean that it was stored before the checks
    // had finished.
    EXPECT_FALSE(data.prop_mean().has_value());
  }
  EXPECT_THROW(data.SetScaler(std::nullopt, std::nullopt, std::vector<std::string>{"a", "missing"}), quarlo::KeyError);
}

namespace {

// Training wells a and b give gr mean 1.5, std 0.25 and dt mean 20, std 3;
// validation well c would move both.
WellArrays three_wells() {
  // Both training wells have 120 samples and so weigh the same: 1.25 and 1.75 lie 0.25 from 1.5,
  // and 17 and 23 lie 3 from 20.
  return {{"a", columns({std::vector<float>(120, 1.25f), std::vector<float>(120, 17.0f)})},
          {"b", columns({std::vector<float>(120, 1.75f), std::vector<float>(120, 23.0f)})},
          {"c", columns({std::vector<float>(150, 9.0f), std::vector<float>(150, 90.0f)})}};
}

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

WellDataModule module_of(WellArrays wells, std::optional<std::vector<std::string>> train_val_names) {
  quarlo::WellDataModuleOptions options;
  options.train_val_names = std::move(train_val_names);
  options.batch_size = 4;
  return WellDataModule(std::move(wells), {"GR", "DT"}, 100, 10, options);
}

}  // namespace

TEST(WellDataModule, FitSplitsPoolsOverTrainingWellsAndReports) {
  ::testing::internal::CaptureStdout();
  // Output is already being captured here, so text printed while the module is built counts as
  // well.
  WellDataModule data = module_of(three_wells(), names({"a", "b", "c"}));
  data.setup("fit");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The text is compared whole, including the two spaces that end the statistics line. Wells a and
  // b give (120 - 100) / 10 + 1 = 3 windows each, so 6 for training; c gives (150 - 100) / 10 + 1
  // = 6 for validation.
  EXPECT_EQ(printed,
            "从路径共加载3口井：['a', 'b', 'c']\n"
            "Scaler not configured. Setting up scaler using 2 training wells.\n"
            "数据的均值和标准差:  GR: mean=1.5000, std=0.2500   DT: mean=20.0000, std=3.0000  \n"
            "数据准备就绪: 训练样本数=6, 验证样本数=6\n");
  EXPECT_THAT(data.train_dataset()->window_info()[1].well, "b");
  EXPECT_EQ(data.val_dataset()->window_info().front().well, "c");
  // Scaled and laid out curves first: c's gr is (9 - 1.5) / 0.25.
  const torch::Tensor window = data.val_dataset()->get(0)[0];
  EXPECT_EQ(window.sizes(), (std::vector<std::int64_t>{2, 100}));
  EXPECT_FLOAT_EQ(window[0][0].item<float>(), 30.0f);
  // For dt the scaled value is (90 - 20) / 3.
  EXPECT_FLOAT_EQ(window[1][99].item<float>(), 70.0f / 3.0f);
  EXPECT_THAT(data.setup_done(), ElementsAre("fit"));

  // Once per stage.
  const auto* train = data.train_dataset().get();
  ::testing::internal::CaptureStdout();
  data.setup("fit");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The same address shows that the second call kept the dataset instead of building an equal one.
  EXPECT_EQ(data.train_dataset().get(), train);
}

TEST(WellDataModule, AWellWithoutRowsWeighsNothingAndGivesNoWindow) {
  WellArrays wells = three_wells();
  wells.insert(wells.begin(), {"empty", torch::zeros({0, 2})});
  WellDataModule data = module_of(wells, names({"empty", "a", "b", "c"}));
  ::testing::internal::CaptureStdout();
  data.setup("fit");
  // The empty well still counts among the training wells in the message, but has no entry in the
  // window info. SlidingWindowDataset itself refuses a well without samples.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("using 3 training wells."));
  EXPECT_THAT(*data.prop_mean(), ElementsAre(1.5, 20.0));
  ASSERT_EQ(data.train_dataset()->window_info().size(), 2u);
  EXPECT_EQ(data.train_dataset()->window_info().front().well, "a");
}

TEST(WellDataModule, RefusesAFitWhoseValidationWellHasNoSample) {
  struct Case {
    const char* name;
    torch::Tensor validation;
  };
  // One well has rows without a single value, the other has no rows at all; both must be refused
  // with the well's name and the metric that could not be computed.
  const std::vector<Case> cases{{"all missing", columns({{kNaN, kNaN}, {kNaN, kNaN}})},
                                {"no rows", torch::zeros({0, 2})}};
  for (const auto& c : cases) {
    WellArrays wells = three_wells();
    wells.back().array = c.validation;
    WellDataModule data = module_of(wells, names({"a", "b", "c"}));
    try {
      data.setup("fit");
      ADD_FAILURE() << c.name << ": the fit was prepared";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr("'c'")) << c.name;
      EXPECT_THAT(error.what(), HasSubstr("val_recon_loss")) << c.name;
    }
    // A failed setup must not be recorded as done, or a later call for the same stage would be
    // skipped.
    EXPECT_TRUE(data.setup_done().empty()) << c.name;
  }
}

TEST(WellDataModule, PredictNeedsTheScalerAndCoversEveryWellWithRows) {
  WellArrays wells = three_wells();
  wells.insert(wells.begin() + 1, {"empty", torch::zeros({0, 2})});
  // The list does not matter for a prediction.
  WellDataModule data = module_of(wells, names({"c"}));
  try {
    data.setup("predict");
    ADD_FAILURE() << "predicted without a scaler";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "进行预测时，Scaler必须被配置");
  }
  EXPECT_TRUE(data.setup_done().empty());

  // Mean 0 and deviation 1 leave the values as they are. Both are given, so no well names are
  // needed.
  data.SetScaler({{0.0, 0.0}}, {{1.0, 1.0}});
  ::testing::internal::CaptureStdout();
  data.setup("predict");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "预测数据准备就绪: 样本数=3\n");
  const trainer::DataLoader loader = *data.predict_dataloader();
  std::vector<std::vector<std::int64_t>> batch_shapes;
  for (auto it = loader.begin(); it != loader.end(); ++it) batch_shapes.push_back((*it)[0].sizes().vec());
  // Wells a and b give one chunk of 120 samples each and share a batch. The 150 chunk of c has
  // another length and gets its own batch, although the batch size of 4 has room for it; the empty
  // well adds nothing.
  EXPECT_THAT(batch_shapes, ElementsAre(ElementsAre(2, 2, 120), ElementsAre(1, 2, 150)));
}

TEST(WellDataModule, OtherStagesPrepareNothing) {
  WellDataModule data = module_of(three_wells(), names({"a", "b", "c"}));
  // A missing stage and an unhandled one both return without an error, leaving the scaler unset
  // and the loaders throwing.
  for (const auto& stage : std::vector<std::optional<std::string>>{std::nullopt, std::string("test")}) data.setup(stage);
  EXPECT_TRUE(data.setup_done().empty());
  EXPECT_FALSE(data.prop_mean().has_value());
  EXPECT_THROW(data.train_dataloader(), std::logic_error);
  EXPECT_THROW(data.val_dataloader(), std::logic_error);
  EXPECT_THROW(data.predict_dataloader(), std::logic_error);
  WellDataModule unsplit = module_of(three_wells(), std::nullopt);
  EXPECT_THROW(unsplit.setup("fit"), quarlo::TypeError);
}

TEST(WellDataModule, BothFitLoadersShuffle) {
  WellArrays wells{{"a", columns({std::vector<float>(500, 1.0f)})}, {"b", columns({std::vector<float>(500, 2.0f)})},
                   {"c", columns({std::vector<float>(500, 3.0f)})}};
  quarlo::WellDataModuleOptions options;
  options.train_val_names = names({"a", "b", "c"});
  // Each well has (500 - 100) / 10 + 1 = 41 windows. An unshuffled first training batch would thus
  // be exactly well a, with rising starts. A larger batch would run on into b, where the starts
  // fall back to 0, and would look shuffled even in stored order.
  options.batch_size = 41;
  WellDataModule data(wells, {"GR"}, 100, 10, options);
  data.setup("fit");
  for (const auto& loader : {*data.train_dataloader(), *data.val_dataloader()}) {
    const trainer::Batch batch = *loader.begin();
    ASSERT_EQ(batch[2].size(0), 41);
    const torch::Tensor starts = batch[2];
    EXPECT_FALSE(torch::equal(starts, std::get<0>(starts.sort()))) << "41 windows in their stored order";
  }
}
