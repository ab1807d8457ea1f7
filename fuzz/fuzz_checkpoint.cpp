#include "fuzz/fuzz_entries.h"
#include "fuzz/scratch_file.h"
#include "quarlo_ui/tools/dl/learning_base.h"
#include "quarlo_ui/widgets/saved_model_cfg.h"
#include "trainer/checkpoint.h"

#include <caffe2/serialize/inline_container.h>

#include <cstring>
#include <string_view>

namespace quarlo::fuzz {
namespace {

// Tensor records that a wrapped pickle can name: "data/0" to "data/7", each of this many
// bytes, enough for the weights and the optimiser state of the seeds' small model.
constexpr int kTensorRecords = 8;
constexpr std::size_t kTensorRecordBytes = 12 * 1024;

std::string container_around(std::string_view pickle) {
  std::string container;
  caffe2::serialize::PyTorchStreamWriter writer([&container](const void* bytes, std::size_t size) {
    container.append(static_cast<const char*>(bytes), size);
    return size;
  });
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  std::string record(kTensorRecordBytes, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 37);
  for (int key = 0; key < kTensorRecords; ++key)
    writer.writeRecord("data/" + std::to_string(key), record.data(), record.size());
  writer.writeEndOfFile();
  return container;
}

}  // namespace

void fuzz_checkpoint(const std::uint8_t* data, std::size_t size) {
  // The table shows the model classes the panel's modules register; the simplest will do.
  ensure_learning_base_loaded();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool is_container = input.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  const auto file = write_scratch_file(is_container ? std::string(input) : container_around(input), ".ckpt");
  try {
    read_saved_model_cfg(file);
    // A prediction then loads the weights: every tensor must lie within its storage.
    const trainer::Checkpoint checkpoint = trainer::read_checkpoint(file);
    for (const auto& entry : checkpoint.state_dict) entry.second.clone();
    for (const auto& archive : checkpoint.optimizer_states) archive.clone();
  } catch (const trainer::CheckpointError& error) {
    if (std::string_view(error.what()).find(file.string()) == std::string_view::npos)
      throw FuzzFinding(std::string("the reason does not name the file: ") + error.what());
  }
}

}  // namespace quarlo::fuzz
