/*
 * Turns stored tensors into batches, one epoch at a time. begin() fixes the order of the items, a
 * dereferenced iterator works out the indices of its batch, and the data set's get_batch() builds
 * the tensors, either by collating single items or, for in-memory tensors, by selecting rows at
 * once. Iterators share ownership of the data set and of the shuffled order, while the position is
 * their own. The constructors reject unusable arguments, and the later arithmetic relies on that.
 */
#include "trainer/data.h"

#include <torch/torch.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace trainer {

// Item 0 sets the member count. Three items holding tensors of shapes [4] and [] give a batch of
// shapes [3, 4] and [3].
Batch collate(const std::vector<Batch>& items) {
  if (items.empty()) throw std::invalid_argument("cannot collate a batch of no items");
  const std::size_t members = items.front().size();
  Batch batch;
  batch.reserve(members);
  std::vector<torch::Tensor> column(items.size());
  for (std::size_t member = 0; member < members; ++member) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].size() != members)
        throw std::invalid_argument("item " + std::to_string(i) + " has " + std::to_string(items[i].size()) +
                                    " members, item 0 has " + std::to_string(members));
      column[i] = items[i][member];
    }
    // Torch refuses unequal shapes with its own error type; callers get std::invalid_argument
    // naming the member instead.
    try {
      batch.push_back(torch::stack(column));
    } catch (const c10::Error& error) {
      throw std::invalid_argument("cannot stack member " + std::to_string(member) +
                                  " of the items: " + error.what_without_backtrace());
    }
  }
  return batch;
}

Dataset::~Dataset() = default;

Batch Dataset::get_batch(const std::vector<std::int64_t>& indices) const {
  std::vector<Batch> items;
  items.reserve(indices.size());
  for (std::int64_t index : indices) items.push_back(get(index));
  return collate(items);
}

TensorDataset::TensorDataset(std::vector<torch::Tensor> tensors) : tensors_(std::move(tensors)) {
  if (tensors_.empty()) throw std::invalid_argument("a tensor data set needs at least one tensor");
  for (const auto& tensor : tensors_) {
    // Comes before size(0), which fails on a zero-dimensional tensor. The first pass also vets the
    // front tensor that later passes are compared with.
    if (!tensor.defined() || tensor.dim() == 0)
      throw std::invalid_argument("a tensor data set needs tensors with a first dimension");
    if (tensor.size(0) != tensors_.front().size(0))
      throw std::invalid_argument("size mismatch between tensors: " + std::to_string(tensor.size(0)) + " and " +
                                  std::to_string(tensors_.front().size(0)) + " rows");
  }
}

std::int64_t TensorDataset::size() const { return tensors_.front().size(0); }

Batch TensorDataset::get(std::int64_t index) const {
  // Without this test a negative index would count from the end, as torch indexing allows.
  if (index < 0 || index >= size())
    throw std::out_of_range("index " + std::to_string(index) + " is out of range for a data set of " +
                            std::to_string(size()) + " items");
  Batch item;
  item.reserve(tensors_.size());
  for (const auto& tensor : tensors_) item.push_back(tensor[index]);
  return item;
}

Batch TensorDataset::get_batch(const std::vector<std::int64_t>& indices) const {
  const torch::Tensor rows = torch::tensor(indices, torch::kLong);
  Batch batch;
  batch.reserve(tensors_.size());
  // index_select copies the rows in the order of the indices, repeats included, which gives what
  // stacking single rows would.
  for (const auto& tensor : tensors_) batch.push_back(tensor.index_select(0, rows));
  return batch;
}

DataLoader::DataLoader(std::shared_ptr<const Dataset> dataset, DataLoaderOptions options)
    : dataset_(std::move(dataset)), options_(options) {
  if (!dataset_) throw std::invalid_argument("a data loader needs a data set");
  if (options_.batch_size < 1)
    throw std::invalid_argument("batch_size should be a positive integer value, but got batch_size=" +
                                std::to_string(options_.batch_size));
}

std::int64_t DataLoader::size() const {
  // Rounds up: 10 items in batches of 4 give (10 + 3) / 4 = 3. An empty data set gives 0, so that
  // begin() equals end().
  return (dataset_->size() + options_.batch_size - 1) / options_.batch_size;
}

DataLoader::Iterator DataLoader::begin() const {
  std::shared_ptr<std::vector<std::int64_t>> order;
  if (options_.shuffle) {
    const torch::Tensor permutation = torch::randperm(dataset_->size(), torch::kLong);
    const auto* first = permutation.data_ptr<std::int64_t>();
    // Copied out because the permutation tensor is gone once begin() returns; copies of the
    // iterator then share this one order.
    order = std::make_shared<std::vector<std::int64_t>>(first, first + permutation.numel());
  }
  return Iterator(dataset_, options_.batch_size, std::move(order), 0);
}

// Iterators compare by batch number alone, so the end needs no order.
DataLoader::Iterator DataLoader::end() const { return Iterator(dataset_, options_.batch_size, nullptr, size()); }

Batch DataLoader::Iterator::operator*() const {
  const std::int64_t start = batch_ * batch_size_;
  // With 10 items and batches of 4, batch 2 starts at 8 and stops at min(12, 10) = 10, leaving two
  // indices. The end iterator must not be dereferenced.
  const std::int64_t stop = std::min(start + batch_size_, dataset_->size());
  std::vector<std::int64_t> indices(static_cast<std::size_t>(stop - start));
  if (order_)
    std::copy(order_->begin() + start, order_->begin() + stop, indices.begin());
  else
    std::iota(indices.begin(), indices.end(), start);
  return dataset_->get_batch(indices);
}

LightningDataModule::~LightningDataModule() = default;

void LightningDataModule::setup(const std::optional<std::string>&) {}

std::optional<DataLoader> LightningDataModule::train_dataloader() { return std::nullopt; }

std::optional<DataLoader> LightningDataModule::val_dataloader() { return std::nullopt; }

std::optional<DataLoader> LightningDataModule::predict_dataloader() { return std::nullopt; }

}  // namespace trainer
