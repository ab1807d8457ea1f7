/*
 * Converts the configuration held in a checkpoint's hyper-parameters, reporting one that does not
 * convert as a trainer::CheckpointError that names the file.
 */
#include "quarlo_ui/widgets/saved_model_cfg.h"

#include "trainer/checkpoint.h"

#include <stdexcept>

namespace quarlo {

QuarloTrainConfig read_saved_model_cfg(const std::filesystem::path& checkpoint) {
  const nlohmann::ordered_json hparams = trainer::read_checkpoint(checkpoint).hyper_parameters;
  const auto cfg_dict = hparams.find("cfg_dict");
  // Rewraps the std::invalid_argument of from_dict; an exception from read_checkpoint above passes
  // through as it is.
  try {
    return QuarloTrainConfig::from_dict(cfg_dict == hparams.end() ? nlohmann::ordered_json() : *cfg_dict);
  } catch (const std::invalid_argument& error) {
    throw trainer::CheckpointError("checkpoint file " + checkpoint.u8string() +
                                   " holds a training configuration that does not convert: " + error.what());
  }
}

}  // namespace quarlo
