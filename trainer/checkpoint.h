#pragma once
// Checkpoint files: one string-keyed dictionary pickled with torch::pickle_save,
// so that PyTorch's torch.load opens it as a plain dictionary. Keys:
//   "state_dict"        parameter and buffer name -> tensor
//   "hyper_parameters"  the model's saved arguments (readers also take "hparams")
//   "epoch", "global_step"
//   "optimizer_states"  one uint8 tensor per optimiser: the bytes of LibTorch's
//                       own archive of that optimiser (torch::optim::Optimizer::save);
//                       restoring takes its per-parameter state and learning rates,
//                       its other settings come from the optimiser it is loaded into
//   "lr_schedulers"     one state dictionary per schedule
//   "callbacks"         state key -> state dictionary
//   "loops"             {"epochs_completed": n}: where a resumed fit goes on

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace c10 {
class IValue;
}
namespace torch::nn {
class Module;
}
namespace torch::optim {
class Optimizer;
}

namespace trainer {

// A checkpoint that cannot be read or does not fit; the message names the file.
class CheckpointError : public std::runtime_error {
public:
  explicit CheckpointError(const std::string& message) : std::runtime_error(message) {}
};

using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

struct Checkpoint {
  NamedTensors state_dict;
  nlohmann::ordered_json hyper_parameters = nlohmann::ordered_json::object();
  std::int64_t epoch = 0;
  std::int64_t global_step = 0;
  std::vector<torch::Tensor> optimizer_states;
  std::vector<nlohmann::ordered_json> lr_schedulers;
  nlohmann::ordered_json callbacks = nlohmann::ordered_json::object();
  // Unset in files that do not say; a resumed fit then starts after `epoch`.
  std::optional<std::int64_t> epochs_completed;
};

// Written to a temporary file in the same folder, synced to the disk, then renamed
// over `path`: no reader sees a half-written file, and neither a kill nor a power
// cut loses the file that was there. The temporary stays locked until it is
// renamed, the mark of a write under way. CheckpointError on failure.
void write_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);

// The name of the temporary a write of the file named `file_name` goes through:
// hidden and ending in ".tmp", so that no listing of checkpoints shows it. `token`,
// any unsigned value, tells concurrent writes apart.
std::string temporary_checkpoint_name(const std::string& file_name, unsigned int token);

// Removes from `folder` the temporaries of checkpoint ("*.ckpt") writes that no
// writer holds locked, in this process or another: those of a run killed while it
// wrote. Files of any other name stay. Never fails: what cannot be removed stays.
void remove_stale_checkpoint_temporaries(const std::filesystem::path& folder);

// CheckpointError naming the file for a missing, unreadable, corrupt or foreign
// one, with the system's reason where the file cannot be reached (a link loop, a
// folder that may not be searched); a hostile file is refused before LibTorch's
// unpickler runs it.
Checkpoint read_checkpoint(const std::filesystem::path& path);

// JSON values as pickled values and back: objects are string-keyed
// dictionaries, arrays lists. Reading also takes tuples as arrays;
// std::invalid_argument for anything JSON cannot hold (tensors, for instance).
c10::IValue json_to_ivalue(const nlohmann::ordered_json& value);
nlohmann::ordered_json ivalue_to_json(const c10::IValue& value);

// Parameters and buffers, named as the module tree gives them ("model.0.weight"),
// detached.
NamedTensors module_state_dict(const torch::nn::Module& module);
// Copies every named tensor into the module. std::invalid_argument naming the
// missing, unexpected and mis-shaped names, before anything is copied.
void load_module_state_dict(torch::nn::Module& module, const NamedTensors& state);

torch::Tensor save_optimizer_state(const torch::optim::Optimizer& optimizer);
void load_optimizer_state(torch::optim::Optimizer& optimizer, const torch::Tensor& archive);

}  // namespace trainer
