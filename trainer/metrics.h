#pragma once
// Logged values and how a loop turns them into the trainer's metrics.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trainer {

struct LogOptions {
  // Unset: true inside training batches, false elsewhere.
  std::optional<bool> on_step;
  // Unset: false inside training batches, true elsewhere.
  std::optional<bool> on_epoch;
  bool prog_bar = false;
  // Unset: the size of the current batch (its first member's first dimension).
  std::optional<std::int64_t> batch_size;
};

// Name → value; a name keeps the place of its first entry.
class MetricMap {
public:
  using Entry = std::pair<std::string, double>;
  using const_iterator = std::vector<Entry>::const_iterator;

  void set(const std::string& name, double value);
  std::optional<double> find(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name).has_value(); }
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

private:
  std::vector<Entry> entries_;
};

// Receives what a model logs.
class LogSink {
public:
  virtual ~LogSink();
  virtual void log(const std::string& name, double value, const LogOptions& options) = 0;
};

// How one logged name is reduced; fixed by its first log in a loop.
struct MetricMeta {
  bool on_step = false;
  bool on_epoch = false;
  bool prog_bar = false;
  bool operator==(const MetricMeta& other) const {
    return on_step == other.on_step && on_epoch == other.on_epoch && prog_bar == other.prog_bar;
  }
};

// What one loop (training or validation) logs during an epoch. Values logged
// inside a batch wait until the batch is kept or dropped; epoch values are means
// weighted by batch size.
class LoopResults {
public:
  explicit LoopResults(bool training) : training_(training) {}

  // Forgets the previous epoch's values; names keep their order.
  void begin_epoch();
  void begin_batch() { in_batch_ = true; }
  void keep_batch();
  void drop_batch();

  // std::logic_error when the name was logged with other settings in this loop.
  void add(const std::string& name, double value, const MetricMeta& meta, double weight);

  // Writes the loop's current values into the metric maps, as the step view
  // (after a batch: last step values, training loop only for `callback`) or the
  // epoch view (epoch means). A name logged both per step and per epoch also
  // appears with the suffix "_step" or "_epoch".
  void publish(bool epoch_view, MetricMap& callback, MetricMap& progress_bar) const;

private:
  struct Metric {
    std::string name;
    MetricMeta meta;
    double weighted_sum = 0.0;
    double weight = 0.0;
    double last = 0.0;
    bool logged_this_epoch = false;
  };
  struct Pending {
    std::string name;
    double value;
    MetricMeta meta;
    double weight;
  };
  Metric& metric_for(const std::string& name, const MetricMeta& meta);
  void apply(const Pending& value);

  bool training_;
  bool in_batch_ = false;
  std::vector<Metric> metrics_;
  std::vector<Pending> pending_;
};

}  // namespace trainer
