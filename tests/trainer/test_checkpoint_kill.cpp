// A fit killed at random moments while it keeps its best checkpoint: whatever it leaves, every
// file a listing of checkpoints shows loads whole, and the writer's temporary files are not
// among them.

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

bool holds_checkpoint(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
    if (ends_with(entry->path().filename().string(), ".ckpt")) return true;
  return false;
}

// Waits until the child has kept its first checkpoint; false when it ended or took a minute.
bool wait_for_first_checkpoint(pid_t child, const fs::path& folder) {
  for (int attempt = 0; attempt < 60000; ++attempt) {
    if (holds_checkpoint(folder)) return true;
    if (waitpid(child, nullptr, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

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
    const bool started = wait_for_first_checkpoint(child, folder);
    if (started) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the fit kept no checkpoint in " << folder;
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
