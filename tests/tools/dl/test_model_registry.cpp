// Its own program: the registry order depends on which set-up runs first in the
// process, so no other test may load the model classes before it.

#include "quarlo_ui/tools/dl/learning_base.h"
#include "quarlo_ui/tools/dl/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ModelRegistry, ModelClassesFollowTheRegressionModelInLoadOrder) {
  quarlo::ensure_learning_base_loaded();
  // Asking for the second class first still registers VQVAE1D before it.
  const quarlo::ModelClassPtr curve_class = quarlo::QuarloModel_Lightning::model_class();
  quarlo::ensure_model_loaded();
  std::vector<std::string> keys;
  for (const auto& entry : quarlo::DLModelManager::AllPlugins()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"quarlo_ui.tools.dl.learning_base.SimpleRegressor",
                                            "quarlo_ui.tools.dl.model.VQVAE1D",
                                            "quarlo_ui.tools.dl.model.QuarloModel_Lightning"}));
  EXPECT_EQ(quarlo::DLModelManager::model_class("quarlo_ui.tools.dl.model.QuarloModel_Lightning"),
            curve_class);
  EXPECT_EQ(curve_class->class_name(), "QuarloModel_Lightning");
}
