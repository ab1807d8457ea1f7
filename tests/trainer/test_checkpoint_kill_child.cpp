// Fits the kill test's model into the folder given, keeping the best checkpoint of every epoch
// as the workbench does, until it is killed or a few thousand epochs have passed.

#include "tests/trainer/test_checkpoint_kill_model.h"
#include "trainer/trainer.h"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: test_checkpoint_kill_child <folder>" << std::endl;
    return 2;
  }
  trainer::TrainerOptions options;
  // Ends on its own should the test that kills it die first.
  options.max_epochs = 5000;
  options.accelerator = "cpu";
  options.callbacks = {trainer::testing::kill_test_checkpoint(argv[1])};
  trainer::testing::KillTestModel model;
  trainer::testing::KillTestData data;
  trainer::Trainer(options).fit(model, data);
  return 0;
}
