#pragma once
// The training configuration and the root of all trainable model classes.

#include "quarlo_ui/tools/plugin_registry.h"
#include "trainer/lightning_module.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

class DLModelManager;
class ModelClass;
using ModelClassPtr = std::shared_ptr<const ModelClass>;

// Nothing is checked or converted when fields are set.
struct QuarloTrainConfig {
  std::string model_name;
  ModelClassPtr model_class;
  std::optional<std::string> base_model;
  double lr = 0.001;
  std::int64_t epochs = 50;
  std::int64_t batch_size = 64;
  std::int64_t early_stop_patience = 0;
  std::vector<std::string> target_curves;
  std::vector<std::string> train_val_names;
  std::string devices = "auto";
  // Text or integer, carried unchanged.
  nlohmann::ordered_json precision = "32";
  std::string model_dir = ".";
  std::string log_dir = ".";
  std::string resume_from;

  // The dictionary form, keys in the order model_name, model_class, base_model,
  // target_curves, train_val_names, lr, epochs, batch_size, early_stop_patience,
  // devices, precision, model_dir, log_dir, resume_from. `model_class` is written
  // as the class's registry key, or null.
  nlohmann::ordered_json to_dict() const;

  // A record from a dictionary form; null counts as an empty dictionary, a
  // missing key (or a null text field) takes the default, other keys are
  // ignored. Numbers and numeric text convert to `lr` and the integer fields
  // (reals are cut toward zero); numbers become text for the text fields;
  // `model_class` is looked up in the model registry. A value that does not
  // convert throws std::invalid_argument or TypeError naming the key.
  static QuarloTrainConfig from_dict(const nlohmann::ordered_json& d);

  bool operator==(const QuarloTrainConfig& other) const;
  bool operator!=(const QuarloTrainConfig& other) const { return !(*this == other); }
};

// A named parameter of a model class's constructor.
struct ModelParameter {
  std::string name;
  // Unset: the argument is required.
  std::optional<nlohmann::ordered_json> default_value;
};

// The registry record of a trainable model class: it builds models from named
// arguments, as calling the class does, and restores them from checkpoints.
class ModelClass : public PluginClass {
public:
  // `arguments` holds every parameter, in parameter order.
  using Factory = std::function<std::shared_ptr<DLModelManager>(const nlohmann::ordered_json& arguments)>;

  ModelClass(std::string module_name, std::string class_name, PluginClassPtr base,
             std::vector<ModelParameter> parameters, Factory factory);

  const std::vector<ModelParameter>& parameters() const { return parameters_; }

  // Every parameter in order, taken from `kwargs` or its default. TypeError for
  // a name the class does not take or a required argument that is missing.
  nlohmann::ordered_json bind(const nlohmann::ordered_json& kwargs) const;

  // A new model from named arguments; arguments are checked before anything is built.
  std::shared_ptr<DLModelManager> operator()(const nlohmann::ordered_json& kwargs) const;

  // A model built with the hyper-parameters saved in the checkpoint (those the
  // class takes) and holding its weights. trainer::CheckpointError for a
  // missing, unreadable or unfitting file.
  std::shared_ptr<DLModelManager> load_from_checkpoint(const std::string& path) const;

private:
  std::vector<ModelParameter> parameters_;
  Factory factory_;
};

// The root of trainable models; every model class derives from it and is
// entered into its registry, `DLModelManager::AllPlugins()`, when defined.
class DLModelManager : public trainer::LightningModule {
public:
  DLModelManager();

  static const PluginClassPtr& root_class();
  // In the order the classes were defined; the root itself is not in it.
  static const PluginMap& AllPlugins() { return root_class()->AllPlugins(); }
  // The model class under the key, or null.
  static ModelClassPtr model_class(const std::string& key);
};

// Defines a model class Model, built as Model(arguments) from its bound
// arguments, and registers it: one line per class in a module's set-up.
template <class Model>
ModelClassPtr define_model_class(const std::string& module_name, const std::string& class_name,
                                 std::vector<ModelParameter> parameters,
                                 PluginClassPtr base = DLModelManager::root_class()) {
  return PluginManager::define<ModelClass>(
      module_name, class_name, std::move(base), std::move(parameters),
      [](const nlohmann::ordered_json& arguments) -> std::shared_ptr<DLModelManager> {
        return std::make_shared<Model>(arguments);
      });
}

void ensure_cfg_loaded();

}  // namespace quarlo
