/*
 * Collects the values a loop logs and reduces them to what callbacks and the progress bar see.
 * While a batch is open, add() holds values back; keep_batch() then adds them to the running sums
 * and drop_batch() discards them. publish() reads the weighted means for the epoch view or the
 * last values for the step view. begin_epoch() clears the sums but keeps names and settings, so a
 * name cannot change its options between epochs.
 */
#include "trainer/metrics.h"

#include <limits>
#include <stdexcept>

namespace trainer {

void MetricMap::set(const std::string& name, double value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(name, value);
}

std::optional<double> MetricMap::find(const std::string& name) const {
  for (const auto& entry : entries_)
    if (entry.first == name) return entry.second;
  return std::nullopt;
}

std::vector<std::string> MetricMap::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

LogSink::~LogSink() = default;

void LoopResults::begin_epoch() {
  for (auto& metric : metrics_) {
    metric.weighted_sum = 0.0;
    metric.weight = 0.0;
    metric.logged_this_epoch = false;
  }
  pending_.clear();
  in_batch_ = false;
}

void LoopResults::keep_batch() {
  for (const auto& value : pending_) apply(value);
  pending_.clear();
  in_batch_ = false;
}

void LoopResults::drop_batch() {
  pending_.clear();
  in_batch_ = false;
}

void LoopResults::add(const std::string& name, double value, const MetricMeta& meta, double weight) {
  auto check = [&](const MetricMeta& first) {
    if (!(first == meta))
      throw std::logic_error("'" + name + "' was logged twice in one loop with different options");
  };
  for (const auto& metric : metrics_)
    if (metric.name == name) check(metric.meta);
  // A name first logged in the open batch is not in metrics_ yet, so the waiting values are
  // checked as well.
  for (const auto& waiting : pending_)
    if (waiting.name == name) check(waiting.meta);
  Pending logged{name, value, meta, weight};
  if (in_batch_)
    pending_.push_back(std::move(logged));
  else
    apply(logged);
}

LoopResults::Metric& LoopResults::metric_for(const std::string& name, const MetricMeta& meta) {
  for (auto& metric : metrics_)
    if (metric.name == name) return metric;
  // The returned reference holds until the next new name, since push_back may move the elements.
  metrics_.push_back(Metric{name, meta});
  return metrics_.back();
}

void LoopResults::apply(const Pending& value) {
  Metric& metric = metric_for(value.name, value.meta);
  metric.weighted_sum += value.value * value.weight;
  metric.weight += value.weight;
  metric.last = value.value;
  metric.logged_this_epoch = true;
}

void LoopResults::publish(bool epoch_view, MetricMap& callback, MetricMap& progress_bar) const {
  for (const auto& metric : metrics_) {
    // Names survive begin_epoch(), so without this a metric not logged in the current epoch would
    // show an old last value or an empty mean.
    if (!metric.logged_this_epoch) continue;
    const bool forked = metric.meta.on_step && metric.meta.on_epoch;
    std::string shown_name = metric.name;
    double value;
    if (epoch_view) {
      if (!metric.meta.on_epoch) continue;
      // Values 2.0 with weight 32 and 5.0 with weight 16 give (64 + 80) / 48 = 3.0. Without any
      // weight there is no mean, which NaN expresses.
      value = metric.weight > 0.0 ? metric.weighted_sum / metric.weight : std::numeric_limits<double>::quiet_NaN();
      if (forked) shown_name += "_epoch";
    } else {
      if (!metric.meta.on_step) continue;
      value = metric.last;
      if (forked) shown_name += "_step";
    }
    // Callbacks see validation values per epoch only.
    if (epoch_view || training_) {
      // For a "loss" logged both ways, the plain name holds whichever view was published last,
      // next to "loss_step" or "loss_epoch". The progress bar gets the suffixed name alone.
      callback.set(metric.name, value);
      callback.set(shown_name, value);
    }
    if (metric.meta.prog_bar) progress_bar.set(shown_name, value);
  }
}

}  // namespace trainer
