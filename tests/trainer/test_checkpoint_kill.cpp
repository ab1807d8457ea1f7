// A fit killed while it keeps its best checkpoint, at random moments and the moment a write
// begins: whatever it leaves, every file a listing of checkpoints shows loads whole, at least
// one does, and the writer's temporary files are not among them.

#include "tests/support/test_support.h"
#include "tests/trainer/test_checkpoint_kill_model.h"
#include "trainer/checkpoint.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kKills = 25;

bool ends_with(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

pid_t start_child(const fs::path& folder) {
  const std::string program = QUARLO_KILL_CHILD, target = folder.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
    names.insert(entry->path().filename().string());
  return names;
}

bool holds_checkpoint(const std::set<std::string>& names) {
  for (const std::string& name : names)
    if (ends_with(name, ".ckpt")) return true;
  return false;
}

// Waits until the child has kept its first checkpoint; false when it ended or took a minute.
bool wait_for_first_checkpoint(pid_t child, const fs::path& folder) {
  for (int attempt = 0; attempt < 60000; ++attempt) {
    if (holds_checkpoint(entries_of(folder))) return true;
    if (waitpid(child, nullptr, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Watches the folder without pause until a name appears in it: the file of the next write,
// caught while the write is still under way. False when the child ended first.
bool wait_for_next_write(pid_t child, const fs::path& folder) {
  const std::set<std::string> before = entries_of(folder);
  for (;;) {
    for (const std::string& name : entries_of(folder))
      if (!before.count(name)) return true;
    if (waitpid(child, nullptr, WNOHANG) == child) return false;
  }
}

std::size_t temporaries_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const std::string& name : entries_of(folder)) count += ends_with(name, ".tmp");
  return count;
}

}  // namespace

TEST(CheckpointKill, AFitInTheFolderOfAKilledOneRemovesTheTemporaryItLeft) {
  quarlo::testing::TempDir dir;
  const fs::path folder = dir / "fit";
  // A kill at the moment a write begins nearly always cuts it short; a few tries make sure.
  for (int attempt = 0; attempt < 10 && temporaries_in(folder) == 0; ++attempt) {
    const pid_t child = start_child(folder);
    ASSERT_GT(child, 0) << "cannot start " << QUARLO_KILL_CHILD;
    const bool started = wait_for_first_checkpoint(child, folder) && wait_for_next_write(child, folder);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the fit ended before it was killed in " << folder;
  }
  ASSERT_GT(temporaries_in(folder), 0u) << "no kill cut a write short";

  trainer::TrainerOptions options;
  options.max_epochs = 1;
  options.accelerator = "cpu";
  options.callbacks = {trainer::testing::kill_test_checkpoint(folder.string())};
  trainer::testing::KillTestModel model;
  trainer::testing::KillTestData data;
  trainer::Trainer(options).fit(model, data);
  EXPECT_EQ(temporaries_in(folder), 0u) << "left in " << folder;
}

TEST(CheckpointKill, EveryCheckpointLeftByAKilledFitLoadsAndNoTemporaryIsOne) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 200);
  quarlo::testing::TempDir dir;
  int kills = 0, checkpoints = 0, loadable = 0, temporaries = 0;
  for (int round = 0; round < kKills; ++round) {
    const fs::path folder = dir / ("fit" + std::to_string(round));
    const pid_t child = start_child(folder);
    ASSERT_GT(child, 0) << "cannot start " << QUARLO_KILL_CHILD;
    // Odd rounds aim at the write itself, where a kill at a random moment seldom lands.
    const bool in_write = round % 2 == 1;
    bool started = wait_for_first_checkpoint(child, folder);
    if (started && in_write) started = wait_for_next_write(child, folder);
    if (started && !in_write) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the fit ended before it was killed in " << folder;
    ++kills;

    int kept = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!ends_with(name, ".ckpt")) {
        // A write the kill cut short: hidden, and under an ending no listing takes.
        EXPECT_TRUE(name.front() == '.' && ends_with(name, ".tmp")) << name << " is neither checkpoint nor temporary";
        ++temporaries;
        continue;
      }
      ++checkpoints;
      try {
        trainer::testing::KillTestModel model;
        trainer::load_module_state_dict(model, trainer::read_checkpoint(entry.path()).state_dict);
        ++kept;
      } catch (const std::exception& error) {
        ADD_FAILURE() << "kill " << kills << " left " << name << ", which does not load: " << error.what();
      }
    }
    EXPECT_GE(kept, 1) << "kill " << kills << " left no checkpoint that loads";
    loadable += kept;
  }
  std::cout << "kills: " << kills << ", checkpoints left: " << checkpoints << ", of which load: " << loadable
            << ", temporary files left: " << temporaries << std::endl;
}
