#pragma once
// The training configuration a saved model's checkpoint carries, read as the model table
// reads it. Free of Qt, so that it can be driven on its own.

#include "quarlo_ui/tools/dl/cfg.h"

#include <filesystem>

namespace quarlo {

// The "cfg_dict" of the checkpoint's hyper-parameters; without one, the default
// configuration. trainer::CheckpointError naming the file for a file that is no readable
// checkpoint and for a configuration that does not convert.
QuarloTrainConfig read_saved_model_cfg(const std::filesystem::path& checkpoint);

}  // namespace quarlo
