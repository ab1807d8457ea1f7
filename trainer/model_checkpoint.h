#pragma once
// Keeps the checkpoint of the best epoch of a fit, judged by one logged value.

#include "trainer/callback.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trainer {

// A value a checkpoint name can show: the trainer's counters are integers,
// logged values reals.
struct NameField {
  std::string name;
  double value = 0.0;
  bool integer = false;
};

struct ModelCheckpointOptions {
  // The folder of the files; empty: the trainer's default_root_dir, else the
  // working folder.
  std::string dirpath;
  // The file name without ".ckpt": literal text with fields "{name}" or
  // "{name:format}" (formats [0][width][.precision]d or f), each written as
  // "name=value". "epoch" and "step" are the trainer's counters, other names
  // logged values (0 when absent). "{{" and "}}" stand for braces.
  // Empty: "{epoch}-{step}".
  std::string filename;
  // The logged value that decides which epoch is best; required.
  std::string monitor;
  // Only one file is kept.
  std::int64_t save_top_k = 1;
  // No extra copy of the last epoch is written.
  bool save_last = false;
  // "min" or "max": which values are better.
  std::string mode = "min";
};

// After each validation (or, in a fit without validation, after each training
// epoch) writes a checkpoint when the monitored value beats the kept one; a NaN
// value counts as the worst. The file it replaces is then deleted: it deletes
// only files that it wrote itself, or that a resumed fit's state names in the
// same folder. A name already taken by another file gets "-v1", "-v2", ....
// The set-up of a fit removes the temporaries that killed writes left in the folder.
class ModelCheckpoint : public Callback {
public:
  // std::invalid_argument for options it cannot honour.
  explicit ModelCheckpoint(ModelCheckpointOptions options);

  // `text` as a filename template that stands for itself.
  static std::string escape_filename(const std::string& text);
  // The template filled in from `values`, without the ending.
  // std::invalid_argument for a malformed template.
  static std::string format_checkpoint_name(const std::string& filename, const std::vector<NameField>& values);
  // The file of a filled-in name: "<stem>.ckpt", or for a name already taken, from version 1
  // on, "<stem>-v<version>.ckpt".
  static std::string checkpoint_file_name(const std::string& stem, int version = 0);

  Role role() const override { return Role::checkpoint; }
  void setup(Trainer& trainer, LightningModule& module, const std::string& stage) override;
  void on_validation_end(Trainer& trainer, LightningModule& module) override;
  void on_train_epoch_end(Trainer& trainer, LightningModule& module) override;

  std::string state_key() const override;
  nlohmann::ordered_json state_dict() const override;
  void load_state_dict(const nlohmann::ordered_json& state) override;

  // The kept file; empty before the first save.
  const std::string& best_model_path() const { return best_model_path_; }
  // Its monitored value, NaN counted as the worst (+inf in mode "min").
  std::optional<double> best_model_score() const { return best_model_score_; }
  const ModelCheckpointOptions& options() const { return options_; }

private:
  enum class Missing { fail, warn };
  void save_if_better(Trainer& trainer, Missing missing);
  bool better(double current) const;
  std::filesystem::path free_path(const std::string& stem) const;

  ModelCheckpointOptions options_;
  std::filesystem::path dirpath_;
  std::string best_model_path_;
  std::optional<double> best_model_score_;
  std::optional<double> current_score_;
  bool validated_this_epoch_ = false;
};

}  // namespace trainer
