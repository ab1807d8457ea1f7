/*
 * Checks the training configuration's conversion to and from a dictionary, and the registry
 * through which model classes are found by name, built from named arguments and restored from
 * checkpoints. The two meet in model_class, which is written as a registered name and looked up
 * again on reading. The registry is shared by the whole process, so a class defined by one test
 * stays visible to those after it.
 */
#include "quarlo_ui/tools/dl/cfg.h"

#include "quarlo_ui/errors.h"
#include "tests/support/test_support.h"
#include "trainer/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::ordered_json;
using quarlo::DLModelManager;
using quarlo::QuarloTrainConfig;
using quarlo::TypeError;

namespace {

// A model class of the tests' own; it keeps the arguments it was built with.
class Recorder : public DLModelManager {
public:
  // Counts the instances built, which lets a test show that a refused call never reached the
  // constructor. In the initializer the inner name is the parameter, the outer one the member.
  explicit Recorder(const ordered_json& arguments) : arguments(arguments) { ++built; }
  ordered_json arguments;
  static inline int built = 0;
};

// Registers the class on the first call and returns the same one afterwards. Defining it at
// program start instead would break the test that expects an empty registry. An argument with
// std::nullopt is required; the others carry their default, which may be JSON null.
const quarlo::ModelClassPtr& recorder_class() {
  static const auto cls = quarlo::define_model_class<Recorder>(
      "tests.cfg", "Recorder",
      {{"cfg_dict", std::nullopt}, {"scaler_mean", ordered_json(nullptr)}, {"mlm_prob", ordered_json(0.15)}});
  return cls;
}

// TypeError must be told apart by a cast, because the callers catch it through its base
// std::invalid_argument; whatever else arrives counts as a ValueError.
std::string error_kind(const std::exception& error) {
  return dynamic_cast<const TypeError*>(&error) ? "TypeError" : "ValueError";
}

}  // namespace

// Runs first: no model class is defined yet in this process.
TEST(ModelRegistry, TheRootStartsEmptyAndKeepsModelsApartFromPlugins) {
  quarlo::ensure_cfg_loaded();
  EXPECT_TRUE(DLModelManager::AllPlugins().empty());

  const auto model = recorder_class();
  const auto derived = quarlo::define_model_class<Recorder>("tests.cfg", "Derived", {}, model);
  quarlo::define_plugin_class<quarlo::AddPluginObj>("tests.cfg", "Plugin");

  // A class derived from Recorder is listed under the same root, in the order of definition. The
  // plugin belongs to another root, so looking it up as a model gives nullptr.
  EXPECT_EQ(DLModelManager::AllPlugins().keys(), (std::vector<std::string>{"tests.cfg.Recorder", "tests.cfg.Derived"}));
  EXPECT_FALSE(derived->is_root());
  EXPECT_FALSE(quarlo::AddPluginObj::AllPlugins().contains("tests.cfg.Recorder"));
  EXPECT_EQ(DLModelManager::model_class("tests.cfg.Plugin"), nullptr);
  EXPECT_EQ(DLModelManager::model_class("tests.cfg.Derived"), derived);
}

TEST(QuarloTrainConfig, DefaultsComeOutInTheDictionaryKeyOrder) {
  // Parsing and dumping removes the layout of the literal but keeps its key order, so the text
  // comparison covers the order as well as the values.
  const std::string expected = ordered_json::parse(R"({
    "model_name": "", "model_class": null, "base_model": null, "target_curves": [], "train_val_names": [],
    "lr": 0.001, "epochs": 50, "batch_size": 64, "early_stop_patience": 0, "devices": "auto", "precision": "32",
    "model_dir": ".", "log_dir": ".", "resume_from": ""})").dump();
  EXPECT_EQ(QuarloTrainConfig{}.to_dict().dump(), expected);
  EXPECT_EQ(QuarloTrainConfig::from_dict(nullptr).to_dict().dump(), expected);
  EXPECT_EQ(QuarloTrainConfig::from_dict(ordered_json::object()).to_dict().dump(), expected);
}

TEST(QuarloTrainConfig, ARecordSurvivesItsDictionaryForm) {
  QuarloTrainConfig cfg;
  cfg.model_name = "模型一";
  cfg.model_class = recorder_class();
  cfg.base_model = "m0";
  cfg.lr = 2.5e-4;
  cfg.epochs = 7;
  cfg.batch_size = 16;
  cfg.early_stop_patience = 3;
  cfg.target_curves = {"GR", "DEN"};
  cfg.train_val_names = {"w1", "w2", "w3"};
  cfg.devices = "cpu";
  cfg.precision = 16;
  cfg.model_dir = "/models/m1";
  cfg.log_dir = "/logs";
  cfg.resume_from = "/models/m1/a.ckpt";

  // The class is written as its name, so reading it back works only while that class is
  // registered; calling recorder_class() above has seen to that.
  const ordered_json d = cfg.to_dict();
  EXPECT_EQ(d["model_class"], "tests.cfg.Recorder");
  EXPECT_EQ(QuarloTrainConfig::from_dict(d), cfg);
  // JSON equality treats 16 and 16.0 as equal, so the comparison of the records alone would not
  // notice a precision turned into a float.
  EXPECT_TRUE(QuarloTrainConfig::from_dict(d).precision.is_number_integer());
}

TEST(QuarloTrainConfig, FromDictConvertsValues) {
  struct Case {
    const char* key;
    ordered_json given;
    ordered_json expected;
  };
  // Numbers lose their fraction towards zero, so -10.9 becomes -10, and numeric text may have
  // spaces around it and a plus sign. Text given for a list is split into characters, not bytes:
  // 伽马 gives two items. A dictionary gives its keys.
  const std::vector<Case> cases{
      {"lr", "0.001", 0.001},
      {"lr", " 2.5e-3 ", 0.0025},
      {"lr", 1, 1.0},
      {"epochs", 10.9, 10},
      {"epochs", -10.9, -10},
      {"epochs", "12", 12},
      {"batch_size", " +32 ", 32},
      {"early_stop_patience", true, 1},
      {"devices", 1, "1"},
      {"model_dir", 2.5, "2.5"},
      {"model_name", nullptr, ""},
      {"resume_from", nullptr, ""},
      {"precision", 16, 16},
      {"target_curves", "GR", ordered_json::array({"G", "R"})},
      {"target_curves", "伽马", ordered_json::array({"伽", "马"})},
      {"train_val_names", nullptr, ordered_json::array()},
      {"train_val_names", ordered_json::object({{"w1", 0}, {"w2", 1}}), ordered_json::array({"w1", "w2"})},
  };
  for (const Case& c : cases) {
    const ordered_json d = {{c.key, c.given}, {"not_a_field", "ignored"}};
    const ordered_json out = QuarloTrainConfig::from_dict(d).to_dict();
    // Comparing the dumped text tells 1 from 1.0, which JSON equality would not.
    EXPECT_EQ(out[c.key].dump(), c.expected.dump()) << c.key << " from " << c.given.dump();
    EXPECT_FALSE(out.contains("not_a_field"));
  }
}

TEST(QuarloTrainConfig, FromDictRefusesWhatDoesNotConvert) {
  struct Case {
    ordered_json d;
    const char* kind;
    const char* message;
  };
  // Text for a whole number must itself be whole: "10.5" is refused although the number 10.9 is
  // cut to 10. A float such as 1e300 is refused because it fits no built-in integer type.
  const std::vector<Case> cases{
      {{{"lr", "fast"}}, "ValueError", "lr: could not convert string to float: 'fast'"},
      {{{"lr", nullptr}}, "TypeError", "lr: float() argument must be a string or a real number, not 'NoneType'"},
      {{{"lr", "+-1"}}, "ValueError", "lr: could not convert string to float: '+-1'"},
      {{{"epochs", "10.5"}}, "ValueError", "epochs: invalid literal for int() with base 10: '10.5'"},
      {{{"batch_size", ""}}, "ValueError", "batch_size: invalid literal for int() with base 10: ''"},
      {{{"early_stop_patience", nullptr}}, "TypeError",
       "early_stop_patience: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {{{"epochs", 1e300}}, "ValueError", "epochs: cannot convert float 1e+300 to integer"},
      {{{"target_curves", 5}}, "TypeError", "target_curves: 'int' object is not iterable"},
      {{{"target_curves", {"GR", 3}}}, "TypeError", "target_curves: items must be text, got 'int'"},
      {{{"base_model", 3}}, "TypeError", "base_model: expected text or None, got 'int'"},
      {{{"model_class", "no.such.Model"}}, "ValueError",
       "model_class: 'no.such.Model' is not a registered model class; its module must be loaded first"},
      {ordered_json::array({1, 2}), "TypeError", "from_dict expects a dictionary, got 'list'"},
  };
  for (const Case& c : cases) {
    try {
      QuarloTrainConfig::from_dict(c.d);
      ADD_FAILURE() << c.d.dump() << " was converted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error_kind(error), c.kind) << c.d.dump();
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ModelClass, BindsNamedArgumentsBeforeAnythingIsBuilt) {
  const auto& cls = recorder_class();
  // The arguments are passed in another order than declared, but reach the constructor in the
  // declared one, with the default for mlm_prob filled in.
  const auto model = (*cls)({{"scaler_mean", {1.0}}, {"cfg_dict", {{"epochs", 2}}}});
  EXPECT_EQ(std::dynamic_pointer_cast<Recorder>(model)->arguments.dump(),
            R"({"cfg_dict":{"epochs":2},"scaler_mean":[1.0],"mlm_prob":0.15})");

  struct Case {
    ordered_json kwargs;
    const char* message;
  };
  for (const Case& c : {Case{{{"cfg_dict", {}}, {"scaler_std", {1.0}}},
                             "Recorder.__init__() got an unexpected keyword argument 'scaler_std'"},
                        Case{ordered_json::object(), "Recorder.__init__() missing 1 required positional argument: 'cfg_dict'"}}) {
    const int built_before = Recorder::built;
    try {
      (*cls)(c.kwargs);
      ADD_FAILURE() << c.kwargs.dump() << " was accepted";
    } catch (const TypeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // An unchanged count shows that the names were checked before the constructor ran.
    EXPECT_EQ(Recorder::built, built_before);
  }
}

TEST(ModelClass, LoadFromCheckpointPassesTheSavedArgumentsItTakes) {
  quarlo::testing::TempDir dir;
  trainer::Checkpoint checkpoint;
  // Unlike a direct call, loading drops a saved argument that the class does not declare. The
  // saved mlm_prob of 0.3 wins over the default 0.15, and scaler_mean, absent from the file, falls
  // back to null.
  checkpoint.hyper_parameters = {{"cfg_dict", {{"epochs", 3}}}, {"mlm_prob", 0.3}, {"retired_argument", 1}};
  trainer::write_checkpoint(dir / "r.ckpt", checkpoint);

  const auto model = recorder_class()->load_from_checkpoint((dir / "r.ckpt").string());
  EXPECT_EQ(std::dynamic_pointer_cast<Recorder>(model)->arguments.dump(),
            R"({"cfg_dict":{"epochs":3},"scaler_mean":null,"mlm_prob":0.3})");
  EXPECT_THROW(recorder_class()->load_from_checkpoint((dir / "absent.ckpt").string()), trainer::CheckpointError);
}
