/*
 * Round-trips saved model configurations through real files in a temporary directory. Each test
 * builds a JSON checkpoint root, pickles it to disk and reads it back with read_saved_model_cfg,
 * comparing the result with the configuration that went in or inspecting the CheckpointError. The
 * learning base is loaded first in both tests.
 */
#include "quarlo_ui/widgets/saved_model_cfg.h"

#include "quarlo_ui/tools/dl/learning_base.h"
#include "tests/support/test_support.h"
#include "trainer/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quarlo::QuarloTrainConfig;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

void write_checkpoint_holding(const fs::path& file, const ordered_json& root) {
  const auto bytes = torch::pickle_save(trainer::json_to_ivalue(root));
  quarlo::testing::write_file(file, std::string(bytes.begin(), bytes.end()));
}

// The values have to differ from a default QuarloTrainConfig. Otherwise a reader that ignored the
// stored dictionary and returned defaults would still pass the first two cases.
QuarloTrainConfig trained_cfg() {
  QuarloTrainConfig cfg;
  cfg.model_name = "井A";
  cfg.model_class = quarlo::SimpleRegressor::model_class();
  cfg.target_curves = {"gr", "dt"};
  cfg.lr = 0.0025;
  return cfg;
}

}  // namespace

TEST(SavedModelCfg, ReadsTheConfigurationUnderEitherKeyOrTheDefaults) {
  quarlo::ensure_learning_base_loaded();
  quarlo::testing::TempDir dir;
  const ordered_json state = {{"state_dict", ordered_json::object()}};
  struct Case {
    const char* name;
    ordered_json root;
    QuarloTrainConfig expected;
  };
  ordered_json old_layout = state, current = state, bare = state;
  current["hyper_parameters"] = {{"cfg_dict", trained_cfg().to_dict()}, {"scaler_mean", {0.5}}};
  old_layout["hparams"] = {{"cfg_dict", trained_cfg().to_dict()}};
  // Has hyper_parameters but no cfg_dict inside, so the key alone must not count as a stored
  // configuration and the defaults come back.
  bare["hyper_parameters"] = {{"scaler_mean", {0.5}}};
  const std::vector<Case> cases{{"current.ckpt", current, trained_cfg()},
                                {"old.ckpt", old_layout, trained_cfg()},
                                {"bare.ckpt", bare, QuarloTrainConfig()}};
  for (const Case& c : cases) {
    write_checkpoint_holding(dir / c.name, c.root);
    EXPECT_TRUE(quarlo::read_saved_model_cfg(dir / c.name) == c.expected) << c.name;
  }
}

TEST(SavedModelCfg, AConfigurationThatDoesNotConvertNamesTheFileAndTheKey) {
  quarlo::ensure_learning_base_loaded();
  quarlo::testing::TempDir dir;
  ordered_json cfg_dict = trained_cfg().to_dict();
  // A text in a numeric field still pickles without trouble, so the failure arises on reading,
  // where the message must give the path, the key and the value.
  cfg_dict["epochs"] = "many";
  write_checkpoint_holding(dir / "m.ckpt",
                           {{"state_dict", ordered_json::object()}, {"hyper_parameters", {{"cfg_dict", cfg_dict}}}});
  try {
    quarlo::read_saved_model_cfg(dir / "m.ckpt");
    ADD_FAILURE() << "a configuration with epochs 'many' was read";
  } catch (const trainer::CheckpointError& error) {
    EXPECT_THAT(error.what(), AllOf(HasSubstr((dir / "m.ckpt").string()), HasSubstr("epochs"), HasSubstr("'many'")));
  }
}
