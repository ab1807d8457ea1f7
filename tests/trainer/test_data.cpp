/*
 * These tests check how datasets, collation and the loader turn single items into batches. The
 * integer helper dataset makes an item's value equal its index, so concatenating the batches of
 * one pass gives the order in which items were visited. The row dataset instead hands out views
 * with an index, which shows what stacking does to items of more than one member. The last test
 * covers input that must be refused with an exception.
 */
#include "trainer/data.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <numeric>
#include <vector>

using trainer::Batch;
using trainer::DataLoader;
using trainer::TensorDataset;

namespace {

// Items are views of one row of a matrix plus its index, served one by one.
class RowDataset : public trainer::Dataset {
public:
  explicit RowDataset(torch::Tensor rows) : rows_(std::move(rows)) {}
  std::int64_t size() const override { return rows_.size(0); }
  Batch get(std::int64_t index) const override { return {rows_[index], torch::tensor(index)}; }

private:
  torch::Tensor rows_;
};

// Item i holds the number i, so a batch's contents name the items it was made from.
std::shared_ptr<TensorDataset> numbered(std::int64_t n) {
  return std::make_shared<TensorDataset>(std::vector<torch::Tensor>{torch::arange(n, torch::kLong)});
}

// Runs one full epoch, since each range-for begins a new pass over the loader. Sizes are appended
// to `batch_sizes`, so the caller should pass an empty vector.
std::vector<std::int64_t> epoch_order(const DataLoader& loader, std::vector<std::int64_t>* batch_sizes = nullptr) {
  std::vector<std::int64_t> order;
  for (const Batch& batch : loader) {
    if (batch_sizes) batch_sizes->push_back(batch[0].size(0));
    // The raw read relies on batches being contiguous and of type int64, as stacked kLong items
    // are.
    const auto* first = batch[0].data_ptr<std::int64_t>();
    order.insert(order.end(), first, first + batch[0].numel());
  }
  return order;
}

}  // namespace

TEST(DataLoader, BatchesInOrderWithTheRemainderLast) {
  struct Case {
    std::int64_t items, batch_size;
    std::vector<std::int64_t> sizes;
  };
  for (const Case& c : {Case{10, 3, {3, 3, 3, 1}}, Case{9, 3, {3, 3, 3}}, Case{2, 5, {2}}, Case{0, 4, {}}}) {
    const DataLoader loader(numbered(c.items), {c.batch_size, false});
    std::vector<std::int64_t> sizes;
    const auto order = epoch_order(loader, &sizes);
    EXPECT_EQ(loader.size(), static_cast<std::int64_t>(c.sizes.size())) << c.items << " by " << c.batch_size;
    EXPECT_EQ(sizes, c.sizes) << c.items << " by " << c.batch_size;
    std::vector<std::int64_t> expected(static_cast<std::size_t>(c.items));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
  }
}

TEST(DataLoader, ShufflingDrawsANewPermutationEachEpochFromTheGlobalGenerator) {
  const DataLoader loader(numbered(100), {7, true});
  torch::manual_seed(3);
  const auto first = epoch_order(loader);
  const auto second = epoch_order(loader);
  // Going back to the same seed must replay the first epoch, which shows that the order depends on
  // nothing but the global generator.
  torch::manual_seed(3);
  EXPECT_EQ(epoch_order(loader), first);

  EXPECT_NE(first, second);
  for (auto order : {first, second}) {
    // Sorting a copy must give 0 to 99, so no item was dropped or served twice.
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::int64_t>(i));
  }
}

TEST(DataLoader, DefaultCollationStacksEachMemberOfTheItems) {
  const torch::Tensor rows = torch::arange(12, torch::kFloat).reshape({4, 3});
  const auto dataset = std::make_shared<RowDataset>(rows);
  EXPECT_EQ(dataset->get(2)[0].data_ptr(), rows[2].data_ptr()) << "items are views of the data";

  const DataLoader loader(dataset, {3, false});
  std::vector<Batch> batches;
  for (const Batch& batch : loader) batches.push_back(batch);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(torch::equal(batches[0][0], rows.slice(0, 0, 3)));
  // Four items by three leave item 3 alone in the second batch, and its scalar index becomes a
  // tensor of shape {1}.
  EXPECT_TRUE(torch::equal(batches[1][1], torch::tensor({3}, torch::kLong)));
}

TEST(DataLoader, RefusesWhatCannotBatch) {
  EXPECT_THROW(DataLoader(numbered(3), {0, false}), std::invalid_argument);
  EXPECT_THROW(TensorDataset({torch::zeros({3}), torch::zeros({4})}), std::invalid_argument);
  EXPECT_THROW(trainer::collate({{torch::zeros({2})}, {torch::zeros({3})}}), std::invalid_argument);
  EXPECT_THROW(numbered(3)->get(3), std::out_of_range);
}
