/*
 * Holds the empty bodies of the trainer's hooks, so that a callback overrides only those it needs
 * and has no state to save.
 */
#include "trainer/callback.h"

namespace trainer {

Callback::~Callback() = default;

void Callback::setup(Trainer&, LightningModule&, const std::string&) {}

void Callback::on_train_batch_start(Trainer&, LightningModule&, const Batch&, std::int64_t) {}

void Callback::on_train_batch_end(Trainer&, LightningModule&, const torch::Tensor&, const Batch&, std::int64_t) {}

void Callback::on_validation_epoch_end(Trainer&, LightningModule&) {}

void Callback::on_validation_end(Trainer&, LightningModule&) {}

void Callback::on_train_epoch_end(Trainer&, LightningModule&) {}

std::string Callback::state_key() const { return {}; }

// An empty object, since a default-constructed JSON value would be null and not a dictionary.
nlohmann::ordered_json Callback::state_dict() const { return nlohmann::ordered_json::object(); }

void Callback::load_state_dict(const nlohmann::ordered_json&) {}

}  // namespace trainer
