/*
 * Takes checkpoints to disk and back and checks that nothing changes on the way, and that a file
 * which cannot be read is refused with a CheckpointError giving its path. The file tests work in a
 * temporary directory of their own: sound files come from write_checkpoint, old or damaged ones
 * from pickled JSON or raw bytes, and read_checkpoint is then held to the result. The tests of
 * optimiser state, shapes and names need no file and work on modules in memory.
 */
#include "trainer/checkpoint.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using trainer::Checkpoint;
using trainer::CheckpointError;

namespace {

// The layer's weights start out random, so a test has to compare with the object it was given, not
// with fixed values.
Checkpoint sample_checkpoint() {
  torch::nn::Linear layer(2, 3);
  auto adam = torch::optim::Adam(layer->parameters(), torch::optim::AdamOptions(0.01));
  // Adam skips parameters without a gradient and creates its moments in the first step, so both
  // calls are needed, in this order, for there to be any optimiser state to save.
  layer->forward(torch::ones({4, 2})).sum().backward();
  adam.step();

  Checkpoint checkpoint;
  checkpoint.state_dict = trainer::module_state_dict(*layer);
  // Holds what a conversion could easily lose: non-ASCII text, null, an empty list beside an empty
  // object, the order of keys, and whole-valued floats such as -2.0.
  checkpoint.hyper_parameters = ordered_json::parse(R"({
    "cfg_dict": {"model_name": "井A", "model_class": "quarlo_ui.tools.dl.learning_base.SimpleRegressor",
                 "base_model": null, "target_curves": ["GR", "DEN"], "lr": 0.001, "epochs": 50, "precision": "32"},
    "scaler_mean": [1.5, -2.0], "scaler_std": [0.5, 4.0], "flag": true, "nested": {"empty": [], "none": {}}
  })");
  checkpoint.epoch = 7;
  checkpoint.global_step = 1234;
  checkpoint.optimizer_states.push_back(trainer::save_optimizer_state(adam));
  checkpoint.lr_schedulers.push_back({{"T_max", 50}, {"last_epoch", 8}});
  checkpoint.callbacks = {{"ModelCheckpoint", {{"best_model_score", 0.25}}}};
  checkpoint.epochs_completed = 8;
  return checkpoint;
}

// Binary mode keeps line ends untranslated. A file that cannot be opened gives an empty string,
// not an error.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Does without write_checkpoint, so that a test can choose the root freely: leave out keys, or use
// a list where a dictionary belongs.
std::string pickled(const ordered_json& root) {
  const auto bytes = torch::pickle_save(trainer::json_to_ivalue(root));
  return {bytes.begin(), bytes.end()};
}

// Reading `path` fails with the system's reason `error`, naming the file.
void expect_unreachable(const fs::path& path, int error) {
  try {
    trainer::read_checkpoint(path);
    ADD_FAILURE() << path << " was read";
  } catch (const CheckpointError& failure) {
    // The whole message is compared; the reason is taken from the system because its wording
    // differs between platforms.
    EXPECT_EQ(failure.what(),
              "cannot read checkpoint file " + path.string() + ": " + std::generic_category().message(error));
  }
}

}  // namespace

TEST(Checkpoint, RoundTripKeepsEveryPart) {
  quarlo::testing::TempDir dir;
  const Checkpoint saved = sample_checkpoint();
  trainer::write_checkpoint(dir / "model.ckpt", saved);

  // The iterator also yields hidden files, so a leftover temporary would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  const Checkpoint read = trainer::read_checkpoint(dir / "model.ckpt");
  // Fatal on a mismatch, because the loop below indexes both lists by the saved one's size.
  ASSERT_EQ(read.state_dict.size(), saved.state_dict.size());
  for (std::size_t i = 0; i < saved.state_dict.size(); ++i) {
    EXPECT_EQ(read.state_dict[i].first, saved.state_dict[i].first);
    EXPECT_TRUE(torch::equal(read.state_dict[i].second, saved.state_dict[i].second));
  }
  // Compared as text because == takes -2 and -2.0 for equal, while their dumps differ.
  EXPECT_EQ(read.hyper_parameters.dump(), saved.hyper_parameters.dump());
  EXPECT_EQ(read.epoch, 7);
  EXPECT_EQ(read.global_step, 1234);
  ASSERT_EQ(read.optimizer_states.size(), 1u);
  EXPECT_TRUE(torch::equal(read.optimizer_states[0], saved.optimizer_states[0]));
  EXPECT_EQ(ordered_json(read.lr_schedulers), ordered_json(saved.lr_schedulers));
  EXPECT_EQ(read.callbacks, saved.callbacks);
  EXPECT_EQ(read.epochs_completed, 8);
}

TEST(Checkpoint, OptimiserStateRestoresTheSameNextStep) {
  // Both runs start from the same seed and differ only in whether the optimiser is replaced
  // between the two steps. The layer stays, so any difference in the final weights comes from the
  // optimiser's state.
  auto step_twice = [](bool through_saved_state) {
    torch::manual_seed(0);
    torch::nn::Linear layer(3, 1);
    auto adam = std::make_unique<torch::optim::Adam>(layer->parameters(), torch::optim::AdamOptions(0.1));
    auto step = [&] {
      adam->zero_grad();
      layer->forward(torch::ones({2, 3})).pow(2).sum().backward();
      adam->step();
    };
    step();
    if (through_saved_state) {
      const torch::Tensor state = trainer::save_optimizer_state(*adam);
      // The other learning rate is deliberate: the second step matches only if loading brings back
      // 0.1 along with the moments and the step count. The step lambda holds adam by reference and
      // so uses this new one.
      adam = std::make_unique<torch::optim::Adam>(layer->parameters(), torch::optim::AdamOptions(0.5));
      trainer::load_optimizer_state(*adam, state);
    }
    step();
    return layer->weight.detach().clone();
  };
  EXPECT_TRUE(torch::equal(step_twice(true), step_twice(false)));
}

TEST(Checkpoint, ReadersTakeHparamsWhenHyperParametersAreAbsentOrEmpty) {
  quarlo::testing::TempDir dir;
  const ordered_json hparams = {{"cfg_dict", {{"epochs", 3}}}};
  // The text "absent" is only a marker for leaving the key out; the other two are null and an
  // empty object.
  for (const ordered_json& hyper_parameters : {ordered_json("absent"), ordered_json(), ordered_json::object()}) {
    // The empty state_dict has to be there: a root without one is refused, as no_state.ckpt shows
    // in the next test.
    ordered_json root = {{"state_dict", ordered_json::object()}, {"hparams", hparams}};
    if (hyper_parameters != "absent") root["hyper_parameters"] = hyper_parameters;
    quarlo::testing::write_file(dir / "old.ckpt", pickled(root));
    const Checkpoint read = trainer::read_checkpoint(dir / "old.ckpt");
    EXPECT_EQ(read.hyper_parameters, hparams) << hyper_parameters.dump();
    EXPECT_FALSE(read.epochs_completed.has_value());
  }
}

TEST(Checkpoint, CorruptOrForeignFilesFailWithTheirName) {
  quarlo::testing::TempDir dir;
  trainer::write_checkpoint(dir / "good.ckpt", sample_checkpoint());
  const std::string good = bytes_of(dir / "good.ckpt");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first five are damaged as files or were never archives; zip_then_noise.ckpt still opens
  // with a ZIP signature. The last three are intact archives with the wrong contents, so they get
  // past the container and must fail on its structure.
  const std::vector<Case> cases{
      {"empty.ckpt", ""},
      {"text.ckpt", "model weights, honestly"},
      {"truncated.ckpt", good.substr(0, good.size() / 2)},
      {"zip_then_noise.ckpt", "PK\x03\x04" + std::string(200, '\x7f')},
      {"flipped.ckpt", [&] {
         std::string bytes = good;
         // Inverting changes a byte whatever its value. The range stays inside the string only if
         // the file has at least 85 bytes: 85 / 4 + 64 is 85.
         for (std::size_t i = bytes.size() / 4; i < bytes.size() / 4 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         return bytes;
       }()},
      {"list.ckpt", pickled(ordered_json::array({1, 2}))},
      {"no_state.ckpt", pickled({{"epoch", 1}})},
      {"state_of_text.ckpt", pickled({{"state_dict", {{"weight", "not a tensor"}}}})},
  };
  for (const Case& c : cases) {
    quarlo::testing::write_file(dir / c.name, c.bytes);
    try {
      trainer::read_checkpoint(dir / c.name);
      ADD_FAILURE() << c.name << " was read";
    } catch (const CheckpointError& error) {
      EXPECT_NE(std::string(error.what()).find((dir / c.name).string()), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(trainer::read_checkpoint(dir / "absent.ckpt"), CheckpointError);
}

#ifndef _WIN32
// Links and permissions as POSIX systems have them.
TEST(Checkpoint, ALinkLoopIsReportedAsOneNotAsAMissingFile) {
  quarlo::testing::TempDir dir;
  // Each link names itself as its target, so resolving it never ends. The second path below meets
  // the loop in a parent directory, not in the file's own name.
  fs::create_symlink(dir / "loop.ckpt", dir / "loop.ckpt");
  fs::create_symlink(dir / "looped", dir / "looped");
  for (const fs::path& path : {dir / "loop.ckpt", dir / "looped" / "inside.ckpt"})
    expect_unreachable(path, ELOOP);
}

TEST(Checkpoint, AFileThePermissionsKeepFromUsIsReportedAsSuch) {
  // Root reads files regardless of their mode, so the expected EACCES would not come.
  if (geteuid() == 0) GTEST_SKIP() << "running as root, whom no permission keeps from a file";
  quarlo::testing::TempDir dir;
  fs::create_directory(dir / "locked");
  trainer::write_checkpoint(dir / "locked" / "inside.ckpt", sample_checkpoint());
  trainer::write_checkpoint(dir / "unreadable.ckpt", sample_checkpoint());
  // Only now, after both files are written. One file is readable but sits in a directory that
  // cannot be entered; the other can be reached but not opened.
  fs::permissions(dir / "locked", fs::perms::none);
  fs::permissions(dir / "unreadable.ckpt", fs::perms::none);
  for (const fs::path& path : {dir / "locked" / "inside.ckpt", dir / "unreadable.ckpt"})
    expect_unreachable(path, EACCES);
  // The directory's contents cannot be deleted until its permissions are back. The expectations
  // above are not fatal, so a failed one does not skip this.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}
#endif

TEST(Checkpoint, ACleanUpLeavesTheTemporaryOfAWriteUnderWayAlone) {
  quarlo::testing::TempDir dir;
  Checkpoint large;
  // 8 << 20 floats of 4 bytes make 32 MiB, enough for a write to last while the other thread
  // looks.
  large.state_dict = {{"weight", torch::rand({8 << 20})}};
  std::atomic<bool> writing{true};
  std::string failure;
  std::thread writer([&] {
    // An exception leaving a thread's function would end the whole program, so it is kept as text.
    // The flag is cleared after the catch, so the loop below ends on failure too.
    try {
      for (int i = 0; i < 4; ++i) trainer::write_checkpoint(dir / ("w" + std::to_string(i) + ".ckpt"), large);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    writing = false;
  });
  int seen = 0;
  // Lists and cleans up over and over during the four writes. It counts sightings, not files: one
  // temporary may be seen on many passes.
  while (writing) {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().extension() == ".tmp") ++seen;
    trainer::remove_stale_checkpoint_temporaries(dir.path());
  }
  writer.join();
  EXPECT_EQ(failure, "");
  // Without a sighting the test would pass without having tried a clean-up during a write.
  EXPECT_GT(seen, 0) << "no write was caught under way";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(torch::equal(trainer::read_checkpoint(dir / ("w" + std::to_string(i) + ".ckpt")).state_dict[0].second,
                             large.state_dict[0].second));
}

TEST(Checkpoint, WeightsLoadOnlyIntoAModelOfTheSameShape) {
  torch::nn::Linear source(2, 3), same(2, 3), wider(2, 4);
  trainer::load_module_state_dict(*same, trainer::module_state_dict(*source));
  EXPECT_TRUE(torch::equal(same->weight, source->weight));

  // A clone, since a plain copy of the tensor would share its storage and change along with it.
  const torch::Tensor before = wider->weight.clone();
  try {
    trainer::load_module_state_dict(*wider, trainer::module_state_dict(*source));
    ADD_FAILURE() << "weights of another shape were loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("size mismatch for weight"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(torch::equal(wider->weight, before)) << "nothing is copied from a checkpoint that does not fit";

  // One renamed entry must be reported twice in the same message: its old name as missing, its new
  // one as unexpected.
  trainer::NamedTensors renamed = trainer::module_state_dict(*source);
  renamed[0].first = "kernel";
  try {
    trainer::load_module_state_dict(*same, renamed);
    ADD_FAILURE() << "renamed weights were loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("missing weight"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("unexpected kernel"), std::string::npos) << error.what();
  }
}

TEST(Checkpoint, NestedModulesAreNamedAsTheirTreeGivesThem) {
  torch::nn::Sequential net(torch::nn::Linear(2, 2), torch::nn::BatchNorm1d(2));
  std::vector<std::string> names;
  for (const auto& entry : trainer::module_state_dict(*net)) names.push_back(entry.first);
  // Module after module by index, and within each the parameters before the buffers, which only
  // the BatchNorm1d has.
  EXPECT_EQ(names, (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias", "1.running_mean",
                                             "1.running_var", "1.num_batches_tracked"}));
}
