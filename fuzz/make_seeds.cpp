// Writes the checkpoint seeds of the fuzz corpus into <folder>/checkpoint: checkpoints of a
// small trained model as the workbench writes them, their damaged and foreign kin, and the
// pickled dictionaries of checkpoints, which the fuzz entry wraps into a container itself.

#include "quarlo_ui/tools/dl/learning_base.h"
#include "trainer/checkpoint.h"
#include "trainer/trainer.h"

#include <caffe2/serialize/in_memory_adapter.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using Dict = c10::impl::GenericDict;

std::string as_text(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pickled dictionary inside a container.
std::string pickle_of(const std::string& container) {
  // The adapter reads straight from the string's memory, so container must outlive the reader.
  caffe2::serialize::PyTorchStreamReader reader(
      std::make_shared<caffe2::serialize::MemoryReadAdapter>(container.data(), static_cast<off_t>(container.size())));
  const auto [data, size] = reader.getRecord("data.pkl");
  return std::string(static_cast<const char*>(data.get()), size);
}

// Builds a checkpoint by hand from the weights, one hyperparameter dictionary and a fixed epoch,
// so that a seed can differ from a good file in a single place. The result is a full container,
// which pickle_of can open again.
std::string checkpoint_with(const trainer::NamedTensors& weights, const std::string& hparams_key,
                            const ordered_json& hparams) {
  Dict state(c10::StringType::get(), c10::AnyType::get());
  for (const auto& [name, tensor] : weights) state.insert(name, tensor);
  Dict root(c10::StringType::get(), c10::AnyType::get());
  root.insert("state_dict", state);
  // Under the key hparams the file also carries hyper_parameters, but empty, so the settings are
  // found only under the other key.
  if (hparams_key == "hparams") root.insert("hyper_parameters", trainer::json_to_ivalue(ordered_json::object()));
  root.insert(hparams_key, trainer::json_to_ivalue(hparams));
  root.insert("epoch", 3);
  return as_text(torch::pickle_save(root));
}

}  // namespace

// Trains and saves a good checkpoint first, since later seeds are made from its bytes, its weights
// or its configuration. A failed write throws out of main and ends the run, leaving the seeds
// already written in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <folder>" << std::endl;
    return 2;
  }
  const fs::path folder = fs::path(argv[1]) / "checkpoint";
  fs::create_directories(folder);
  quarlo::ensure_learning_base_loaded();
  // Set before the model is built, so that weights drawn from torch's generator start the same on
  // each run.
  torch::manual_seed(7);

  quarlo::QuarloTrainConfig cfg;
  cfg.model_name = "seed";
  cfg.model_class = quarlo::SimpleRegressor::model_class();
  cfg.target_curves = {"gr", "dt"};
  cfg.train_val_names = {"w1", "w2"};
  cfg.epochs = 1;
  const ordered_json cfg_dict = cfg.to_dict();
  const auto model = (*cfg.model_class)({{"cfg_dict", cfg_dict}});
  quarlo::RandomDataModule data(cfg);
  data.num_samples = 128;
  trainer::TrainerOptions options;
  options.max_epochs = 1;
  options.accelerator = "cpu";
  trainer::Trainer fit(options);
  fit.fit(*model, data);
  fit.save_checkpoint(folder / "valid.ckpt");

  // Kept in memory as the source of truncated.ckpt, flipped.ckpt and trained.pkl; valid.ckpt
  // itself stays whole.
  const std::string valid = read(folder / "valid.ckpt");
  const trainer::NamedTensors weights = trainer::module_state_dict(*model);
  const ordered_json hparams = {{"cfg_dict", cfg_dict}, {"scaler_mean", {0.5, 1.5}}, {"scaler_std", {2.0, 0.25}}};
  // Each bad configuration is a copy of the trained one with a single entry changed.
  ordered_json bad_cfg = cfg_dict;
  bad_cfg["lr"] = "fast";
  ordered_json unknown_class = cfg_dict;
  unknown_class["model_class"] = "nowhere.Nothing";
  std::string flipped = valid;
  // Inverts 16 bytes from a third of the way in and keeps the length: in a file of 30000 bytes,
  // those at 10000 to 10015. The range fits only if the file has at least 23 bytes.
  for (std::size_t i = flipped.size() / 3; i < flipped.size() / 3 + 16; ++i) flipped[i] = static_cast<char>(~flipped[i]);

  write(folder / "hparams.ckpt", checkpoint_with(weights, "hparams", hparams));
  write(folder / "no_cfg.ckpt", checkpoint_with(weights, "hyper_parameters", {{"scaler_mean", {0.0}}}));
  write(folder / "bad_cfg.ckpt", checkpoint_with(weights, "hyper_parameters", {{"cfg_dict", bad_cfg}}));
  write(folder / "unknown_class.ckpt", checkpoint_with(weights, "hyper_parameters", {{"cfg_dict", unknown_class}}));
  // A zip container keeps its directory at the end, so the first half alone has lost it.
  write(folder / "truncated.ckpt", valid.substr(0, valid.size() / 2));
  write(folder / "flipped.ckpt", flipped);
  // A well-formed pickle whose root is a list instead of a dictionary.
  write(folder / "list.ckpt", as_text(torch::pickle_save(trainer::json_to_ivalue({1, "two", {{"three", 3.0}}}))));
  // Unwrapped: the entry puts these into a container with tensor records of its own.
  write(folder / "valid.pkl", pickle_of(checkpoint_with(weights, "hyper_parameters", hparams)));
  // Holds whatever the trainer itself saves, while valid.pkl has just the three entries that
  // checkpoint_with sets.
  write(folder / "trained.pkl", pickle_of(valid));
  std::cout << "fuzz seeds written to " << folder.string() << std::endl;
  return 0;
}
