/*
 * These tests run short scripted fits into temporary folders and check which checkpoint files are
 * left, what they are called and what they hold. Most of them compare the complete set of names in
 * the folder, so a superseded checkpoint or a leftover temporary fails them as surely as a missing
 * file. They also cover the file name template, files the callback did not write, resuming in the
 * same or another folder, and options that are refused. Fits that judge a validation value share
 * one helper that runs an epoch per scripted value.
 */
#include "trainer/model_checkpoint.h"

#include "tests/support/test_support.h"
#include "tests/trainer/scripted_fit.h"
#include "trainer/checkpoint.h"
#include "trainer/throw_site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using quarlo::testing::TempDir;
using trainer::ModelCheckpoint;
using trainer::NameField;
using trainer::testing::OneBatchData;
using trainer::testing::options_with;
using trainer::testing::ScriptedModel;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kTemplate = "m1-best-{epoch:02d}-{val_recon_loss:.4f}";

// Lists one level only, and includes hidden files, directories and links, which the test of
// leftover temporaries depends on.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with known contents also shows that the file exists.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::shared_ptr<ModelCheckpoint> checkpoint_into(const fs::path& folder, const std::string& filename = kTemplate,
                                                 const std::string& monitor = "val_recon_loss",
                                                 const std::string& mode = "min") {
  trainer::ModelCheckpointOptions options;
  options.dirpath = folder.string();
  options.filename = filename;
  options.monitor = monitor;
  options.mode = mode;
  return std::make_shared<ModelCheckpoint>(options);
}

// Fits as many epochs as the script has values of val_recon_loss.
void fit_validating(const std::shared_ptr<ModelCheckpoint>& checkpoint, std::vector<double> val_recon_loss,
                    const std::string& ckpt_path = "") {
  // The size has to be read before the vector is moved into the script. Values are matched to
  // epochs counted from 0, so a resumed fit needs placeholders for the epochs already done.
  const auto epochs = static_cast<std::int64_t>(val_recon_loss.size());
  ScriptedModel model({}, {{"val_recon_loss", std::move(val_recon_loss)}});
  OneBatchData data;
  trainer::Trainer runner(options_with(epochs, {checkpoint}));
  runner.fit(model, data, ckpt_path);
}

}  // namespace

TEST(ModelCheckpoint, KeepsOneFileNamedAfterTheBestEpoch) {
  struct Case {
    std::string mode;
    std::vector<double> values;
    std::string kept;
  };
  // With 0.5, 0.0312, 0.2 the second epoch wins and the third does not displace it. An equal value
  // does not either: 0.3 twice keeps epoch 0.
  const std::vector<Case> cases{
      {"min", {0.5, 0.0312, 0.2}, "m1-best-epoch=01-val_recon_loss=0.0312.ckpt"},
      {"min", {kNaN, 0.7}, "m1-best-epoch=01-val_recon_loss=0.7000.ckpt"},
      // NaN is the worst value: it is kept only while nothing else is.
      {"min", {kNaN, kNaN}, "m1-best-epoch=00-val_recon_loss=nan.ckpt"},
      {"min", {0.4, kNaN}, "m1-best-epoch=00-val_recon_loss=0.4000.ckpt"},
      {"min", {0.3, 0.3}, "m1-best-epoch=00-val_recon_loss=0.3000.ckpt"},
      {"max", {0.1, 0.5, 0.2}, "m1-best-epoch=01-val_recon_loss=0.5000.ckpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    TempDir folder;
    const auto checkpoint = checkpoint_into(folder.path(), kTemplate, "val_recon_loss", c.mode);
    fit_validating(checkpoint, c.values);
    EXPECT_EQ(files_in(folder.path()), std::set<std::string>{c.kept});
    EXPECT_EQ(fs::path(checkpoint->best_model_path()), folder / c.kept);
  }
}

TEST(ModelCheckpoint, WritesTheFitStateOfItsEpoch) {
  TempDir folder;
  fit_validating(checkpoint_into(folder.path()), {0.5, 0.25, 0.4});
  const trainer::Checkpoint saved = trainer::read_checkpoint(folder / "m1-best-epoch=01-val_recon_loss=0.2500.ckpt");
  EXPECT_EQ(saved.epoch, 1);
  // The script gives one batch per epoch, so the end of epoch 1 is two steps and two completed
  // epochs, while `epoch` itself is the index counted from 0.
  EXPECT_EQ(saved.global_step, 2);
  EXPECT_EQ(saved.epochs_completed, 2);
  ASSERT_EQ(saved.state_dict.size(), 1u);
  EXPECT_EQ(saved.state_dict.front().first, "weight");
}

TEST(ModelCheckpoint, FillsInTheFileNameTemplate) {
  // The flag at the end marks whole numbers: `epoch` has it and accepts `02d`, while `val` lacks
  // it and is refused with `d` below.
  const std::vector<NameField> values{{"epoch", 7, true}, {"step", 12, true}, {"val", 0.031199999, false}};
  // The cases cover rounding (0.031199999 to four places is 0.0312), padding with blanks to a
  // width of three, a name without a value, which is written as zero, and doubled braces, which
  // stand for single ones. Escaped text must come through formatting unchanged, even when it looks
  // like a field.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"m-{epoch:02d}-{val:.4f}", "m-epoch=07-val=0.0312"},
      {"{step}_{epoch:3d}", "step=12_epoch=  7"},
      {"{val}", "val=0.031199999"},
      {"{missing:.2f}", "missing=0.00"},
      {"{{epoch}}", "{epoch}"},
      {ModelCheckpoint::escape_filename("a{epoch}b}") + "-{epoch}", "a{epoch}b}-epoch=7"},
  };
  for (const auto& [filename, name] : cases) EXPECT_EQ(ModelCheckpoint::format_checkpoint_name(filename, values), name);
  // In order: a brace that is never closed, one that was never opened, a field without a name, an
  // unknown format letter, and a whole-number format for a fractional value.
  for (const std::string malformed : {"a{", "a}b", "{:d}", "{epoch:x}", "{val:d}"})
    EXPECT_THROW(ModelCheckpoint::format_checkpoint_name(malformed, values), std::invalid_argument) << malformed;
}

TEST(ModelCheckpoint, TakesAnEscapedModelNameLiterally) {
  TempDir folder;
  // Without escaping, the braces in the model name would be taken as a field and replaced by the
  // logged loss.
  fit_validating(checkpoint_into(folder.path(), ModelCheckpoint::escape_filename("{val_recon_loss}m") + "-best-{epoch:02d}"),
                 {0.5});
  EXPECT_EQ(files_in(folder.path()), std::set<std::string>{"{val_recon_loss}m-best-epoch=00.ckpt"});
}

TEST(ModelCheckpoint, LeavesFilesItDidNotWriteAlone) {
  TempDir folder;
  // This is exactly the name that epoch 0 with a loss of 0.5 would get, so the callback has to
  // step aside for it.
  const std::string taken = "m1-best-epoch=00-val_recon_loss=0.5000.ckpt";
  quarlo::testing::write_file(folder / taken, "earlier run");
  quarlo::testing::write_file(folder / "other.ckpt", "other model");
  fit_validating(checkpoint_into(folder.path()), {0.5, 0.4});
  // Epoch 0 had to be saved under another name, and that file is gone again once epoch 1 improves
  // on it, so just one new file joins the two that were there.
  EXPECT_EQ(files_in(folder.path()),
            (std::set<std::string>{taken, "other.ckpt", "m1-best-epoch=01-val_recon_loss=0.4000.ckpt"}));
  EXPECT_EQ(bytes_of(folder / taken), "earlier run");
  EXPECT_EQ(bytes_of(folder / "other.ckpt"), "other model");

  // A taken name gets a version; the versioned file is its own and is replaced.
  TempDir second;
  quarlo::testing::write_file(second / taken, "earlier run");
  const auto checkpoint = checkpoint_into(second.path());
  // A single epoch leaves nothing to replace the versioned file, so its name can be seen.
  fit_validating(checkpoint, {0.5});
  EXPECT_EQ(fs::path(checkpoint->best_model_path()), second / "m1-best-epoch=00-val_recon_loss=0.5000-v1.ckpt");
  EXPECT_EQ(bytes_of(second / taken), "earlier run");
}

TEST(ModelCheckpoint, AValidationWithoutTheMonitoredValueFails) {
  TempDir folder;
  // Validation logs `val_loss` while the callback watches `val_recon_loss`, so the monitored key
  // is missing when the epoch is judged.
  ScriptedModel model({{"train_loss", {1.0}}}, {{"val_loss", {1.0}}});
  OneBatchData data;
  trainer::Trainer runner(options_with(1, {checkpoint_into(folder.path())}));
  try {
    runner.fit(model, data);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("`ModelCheckpoint(monitor='val_recon_loss')` could not find the monitored key"));
    EXPECT_THAT(error.what(), HasSubstr("'val_loss'"));
    const trainer::ThrowSite* site = trainer::throw_site_of(error);
    // Stops here on null, because the next line reads through the pointer.
    ASSERT_NE(site, nullptr);
    EXPECT_THAT(site->file, HasSubstr("model_checkpoint.cpp"));
  }
  EXPECT_TRUE(files_in(folder.path()).empty());
}

TEST(ModelCheckpoint, WithoutValidationJudgesTheTrainingEpochs) {
  TempDir folder;
  ScriptedModel model({{"train_loss", {0.9, 0.3, 0.6}}}, {});
  // Leaves the fit without validation, so the callback has to judge by what training logged.
  OneBatchData data(false);
  trainer::Trainer runner(options_with(3, {checkpoint_into(folder.path(), "{epoch}-{train_loss:.1f}", "train_loss")}));
  runner.fit(model, data);
  EXPECT_EQ(files_in(folder.path()), std::set<std::string>{"epoch=1-train_loss=0.3.ckpt"});

  // A value that is never logged only warns then.
  TempDir unwatched;
  // The callback watches `val_recon_loss`, which this model does not log. Unlike the failing test
  // above there is no validation, so the fit completes and writes no file.
  ScriptedModel quiet({{"train_loss", {0.9}}}, {});
  trainer::Trainer again(options_with(1, {checkpoint_into(unwatched.path())}));
  EXPECT_NO_THROW(again.fit(quiet, data));
  EXPECT_TRUE(files_in(unwatched.path()).empty());
}

TEST(ModelCheckpoint, AResumedFitReplacesTheFileItResumedFrom) {
  TempDir folder;
  fit_validating(checkpoint_into(folder.path()), {0.5, 0.4});
  const fs::path first = folder / "m1-best-epoch=01-val_recon_loss=0.4000.ckpt";
  ASSERT_TRUE(fs::exists(first));

  // Epoch 2 is worse than the kept 0.4, epoch 3 better.
  const auto resumed = checkpoint_into(folder.path());
  // The nines stand in for epochs 0 and 1, which are not run again. That the 0.4000 file is gone
  // afterwards shows that the resumed callback treats the file it resumed from as its own.
  fit_validating(resumed, {9, 9, 0.45, 0.3}, first.string());
  EXPECT_EQ(files_in(folder.path()), std::set<std::string>{"m1-best-epoch=03-val_recon_loss=0.3000.ckpt"});

  // Into another folder the resumed fit starts a file of its own and leaves the first.
  TempDir other;
  const fs::path kept = folder / "m1-best-epoch=03-val_recon_loss=0.3000.ckpt";
  // Epoch 4 scores 0.45, worse than the 0.3 in the checkpoint, yet it is saved: the earlier best
  // does not count in a new folder.
  fit_validating(checkpoint_into(other.path()), {9, 9, 9, 9, 0.45}, kept.string());
  EXPECT_EQ(files_in(other.path()), std::set<std::string>{"m1-best-epoch=04-val_recon_loss=0.4500.ckpt"});
  EXPECT_TRUE(fs::exists(kept));
}

TEST(ModelCheckpoint, AFitRemovesTheTemporariesKilledWritesLeftAndNothingElse) {
  TempDir folder;
  // A leftover has a leading dot, a name ending in `.ckpt`, a decimal number and `.tmp`. The
  // second number, 4294967295, is the largest that fits in 32 unsigned bits.
  const std::set<std::string> stale{".m1-best-epoch=00-val_recon_loss=0.5000.ckpt.123.tmp",
                                    ".-best-epoch=03-val_recon_loss=nan.ckpt.4294967295.tmp"};
  // Near misses of the pattern, and files of other programs.
  const std::set<std::string> others{".m1.ckpt.0123.tmp",   "m1.ckpt.123.tmp",     ".m1.ckpt.12a.tmp",
                                     ".m1.ckpt..tmp",       ".m1.ckpt.4294967296.tmp", ".m1.pt.123.tmp",
                                     ".m1.ckpt.123.tmp.bak", ".m1.ckpt.123.TMP",    "notes.txt"};
  for (const auto& name : stale) quarlo::testing::write_file(folder / name, "cut short");
  // Each near miss breaks one part of the pattern, such as a number with a leading zero, a letter
  // in it or no digits, 4294967296, which is one past 32 bits, or a different ending.
  for (const auto& name : others) quarlo::testing::write_file(folder / name, "not ours");
  // The name fits the pattern but belongs to a directory, which must stay.
  fs::create_directory(folder / ".sub.ckpt.5.tmp");
  TempDir elsewhere;
  quarlo::testing::write_file(elsewhere / "target", "linked");
  // This link fits the pattern too and points to a regular file, so a check that followed links
  // would take it for a leftover. Both the link and its target must survive.
  fs::create_symlink(elsewhere / "target", folder / ".link.ckpt.6.tmp");

  fit_validating(checkpoint_into(folder.path()), {0.25});
  std::set<std::string> expected = others;
  expected.insert({".sub.ckpt.5.tmp", ".link.ckpt.6.tmp", "m1-best-epoch=00-val_recon_loss=0.2500.ckpt"});
  EXPECT_EQ(files_in(folder.path()), expected);
  EXPECT_EQ(bytes_of(elsewhere / "target"), "linked");
}

TEST(ModelCheckpoint, RefusesOptionsItCannotHonour) {
  for (const auto& change : std::vector<std::function<void(trainer::ModelCheckpointOptions&)>>{
           [](auto& o) { o.monitor.clear(); },
           [](auto& o) { o.save_top_k = 2; },
           [](auto& o) { o.save_last = true; },
           [](auto& o) { o.mode = "lowest"; },
           [](auto& o) { o.filename = "{epoch"; }}) {
    trainer::ModelCheckpointOptions options;
    // Set before the change is applied, so that the exception comes from the one option under test
    // and not from a missing monitor.
    options.monitor = "val_recon_loss";
    change(options);
    EXPECT_THROW(ModelCheckpoint{options}, std::invalid_argument);
  }
}
