#pragma once
// Data sets, the batch loader and the data module base.

#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trainer {

// A data-set item or a batch: a list of tensors. A batch holds each member of
// its items stacked along a new first dimension.
using Batch = std::vector<torch::Tensor>;

// Stacks the items member by member.
Batch collate(const std::vector<Batch>& items);

class Dataset {
public:
  virtual ~Dataset();
  virtual std::int64_t size() const = 0;
  // Item `index`, 0 <= index < size(); its tensors may be views of the data.
  virtual Batch get(std::int64_t index) const = 0;
  // The batch of these items; the default collates get() of each.
  virtual Batch get_batch(const std::vector<std::int64_t>& indices) const;
};

// Item i is row i of every tensor.
class TensorDataset : public Dataset {
public:
  // std::invalid_argument unless all tensors have the same, non-zero-dimensional first size.
  explicit TensorDataset(std::vector<torch::Tensor> tensors);
  std::int64_t size() const override;
  Batch get(std::int64_t index) const override;
  Batch get_batch(const std::vector<std::int64_t>& indices) const override;
  const std::vector<torch::Tensor>& tensors() const { return tensors_; }

private:
  std::vector<torch::Tensor> tensors_;
};

struct DataLoaderOptions {
  std::int64_t batch_size = 1;
  // A new order each epoch, drawn from the global generator.
  bool shuffle = false;
};

// Batches over a data set; the last batch holds the remainder.
class DataLoader {
public:
  // std::invalid_argument for a null data set or a batch size below 1.
  DataLoader(std::shared_ptr<const Dataset> dataset, DataLoaderOptions options = {});

  // Batches per epoch.
  std::int64_t size() const;
  std::int64_t batch_size() const { return options_.batch_size; }
  bool shuffle() const { return options_.shuffle; }
  const Dataset& dataset() const { return *dataset_; }

  // Holds what it needs, so it may outlive the loader.
  class Iterator {
  public:
    Batch operator*() const;
    Iterator& operator++() {
      ++batch_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return batch_ != other.batch_; }

  private:
    friend class DataLoader;
    Iterator(std::shared_ptr<const Dataset> dataset, std::int64_t batch_size,
             std::shared_ptr<const std::vector<std::int64_t>> order, std::int64_t batch)
        : dataset_(std::move(dataset)), batch_size_(batch_size), order_(std::move(order)), batch_(batch) {}
    std::shared_ptr<const Dataset> dataset_;
    std::int64_t batch_size_;
    std::shared_ptr<const std::vector<std::int64_t>> order_;
    std::int64_t batch_;
  };

  // Starts an epoch; with shuffling this draws the epoch's order.
  Iterator begin() const;
  Iterator end() const;

private:
  std::shared_ptr<const Dataset> dataset_;
  DataLoaderOptions options_;
};

// Prepares the data of the stages and hands out their loaders.
class LightningDataModule {
public:
  virtual ~LightningDataModule();
  // Called by the trainer with "fit" or "predict" each time a stage starts.
  virtual void setup(const std::optional<std::string>& stage);
  // Training needs this one; the default has none.
  virtual std::optional<DataLoader> train_dataloader();
  // None: no validation.
  virtual std::optional<DataLoader> val_dataloader();
  virtual std::optional<DataLoader> predict_dataloader();
};

}  // namespace trainer
