/*
 * Watches one logged metric and asks the trainer to stop once it no longer improves. At a training
 * epoch's end the value is looked up in the trainer's callback metrics and compared with the best
 * so far, which either resets or raises a waiting count. Count, best value and stopping epoch pass
 * through the state functions, so a resumed fit carries on with its waiting.
 */
#include "trainer/early_stopping.h"

#include "trainer/throw_site.h"
#include "trainer/trainer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace trainer {

namespace {

std::string single_quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

EarlyStopping::EarlyStopping(EarlyStoppingOptions options) : options_(std::move(options)) {
  if (options_.monitor.empty()) throw std::invalid_argument("EarlyStopping needs a monitored value (monitor)");
  if (options_.mode != "min" && options_.mode != "max")
    throw std::invalid_argument("EarlyStopping: mode " + single_quoted(options_.mode) + " is not one of 'min', 'max'");
  // Starts at the worst possible score, so the first finite value counts as an improvement in
  // either mode.
  best_score_ = (options_.mode == "min" ? 1.0 : -1.0) * std::numeric_limits<double>::infinity();
}

void EarlyStopping::on_train_epoch_end(Trainer& trainer, LightningModule&) {
  const MetricMap& metrics = trainer.callback_metrics();
  const std::optional<double> current = metrics.find(options_.monitor);
  if (!current) {
    std::string available;
    for (const auto& name : metrics.names()) available += (available.empty() ? "`" : "`, `") + name;
    if (!available.empty()) available += "`";
    TRAINER_THROW(std::runtime_error, "Early stopping conditioned on metric `" + options_.monitor +
                                          "` which is not available. Pass in or modify your `EarlyStopping` "
                                          "callback to use any of the following: " + available);
  }
  bool stop = false;
  // Tested first because NaN compares false with everything and would merely count as waiting,
  // while minus infinity would become the best value in mode 'min'.
  if (!std::isfinite(*current)) {
    stop = true;
  } else if (options_.mode == "min" ? *current < best_score_ : *current > best_score_) {
    best_score_ = *current;
    wait_count_ = 0;
  } else {
    // With patience 3 and mode 'min', the values 0.5, 0.6, 0.5, 0.7 give counts 0, 1, 2, 3 and
    // stop at the fourth epoch end; a tie counts as waiting.
    stop = ++wait_count_ >= options_.patience;
  }
  if (!stop) return;
  stopped_epoch_ = trainer.current_epoch();
  trainer.set_should_stop(true);
}

std::string EarlyStopping::state_key() const {
  return "EarlyStopping{'monitor': " + single_quoted(options_.monitor) + ", 'mode': " + single_quoted(options_.mode) + "}";
}

nlohmann::ordered_json EarlyStopping::state_dict() const {
  return {{"wait_count", wait_count_},
          {"stopped_epoch", stopped_epoch_},
          {"best_score", best_score_},
          {"patience", options_.patience}};
}

void EarlyStopping::load_state_dict(const nlohmann::ordered_json& state) {
  try {
    const auto wait_count = state.at("wait_count").get<std::int64_t>();
    const auto stopped_epoch = state.at("stopped_epoch").get<std::int64_t>();
    // The last read that can throw. The other two values wait in locals until then, so a state
    // that does not fit leaves the object unchanged.
    best_score_ = state.at("best_score").get<double>();
    wait_count_ = wait_count;
    stopped_epoch_ = stopped_epoch;
  } catch (const nlohmann::ordered_json::exception& error) {
    throw std::invalid_argument("the state of " + state_key() + " does not fit: " + error.what());
  }
}

}  // namespace trainer
