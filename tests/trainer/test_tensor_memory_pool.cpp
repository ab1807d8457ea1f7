/*
 * These tests check which memory the tensor pool keeps and hands out again, by comparing data
 * addresses and the number of bytes it reports as kept. Blocks reach the pool through ordinary
 * tensors going out of scope, so the inner braces in the tests decide when memory is freed and
 * must stay where they are. The pool is one shared instance, so the fixture puts it in a known
 * state around each test. Others cover nested run scopes, raw allocation, concurrent use and the
 * rounding of sizes.
 */
#include "trainer/tensor_memory_pool.h"

#include <c10/core/CPUAllocator.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <optional>
#include <thread>
#include <vector>

using trainer::TensorMemoryPool;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The element count is the bytes divided by four, so sizes should be multiples of four to be met
// exactly. The contents are uninitialised.
torch::Tensor tensor_of_bytes(std::size_t bytes) {
  return torch::empty({static_cast<std::int64_t>(bytes / sizeof(float))}, torch::kFloat32);
}

class TensorMemoryPoolTest : public testing::Test {
 protected:
  // Blocks kept from earlier tests would upset the byte counts and address checks, so each test
  // begins with an empty pool that is on.
  void SetUp() override {
    pool.set_enabled(true);
    pool.release_kept();
  }
  void TearDown() override {
    pool.set_enabled(true);
    pool.release_kept();
  }
  TensorMemoryPool& pool = TensorMemoryPool::instance();
};

TEST_F(TensorMemoryPoolTest, AFreedBlockServesTheNextTensorOfItsSizeClassAndOnlyOne) {
  void* first = nullptr;
  {
    const torch::Tensor t = tensor_of_bytes(4 * kMiB);
    // The address outlives the tensor and is used for comparison only, never read through.
    first = t.data_ptr();
  }
  EXPECT_EQ(pool.kept_bytes(), 4 * kMiB);
  // 4 MiB less 64 KiB lies in the same class.
  const torch::Tensor again = tensor_of_bytes(4 * kMiB - 64 * 1024);
  EXPECT_EQ(again.data_ptr(), first);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  // The block is still held by `again`, so the pool has to supply a different one.
  const torch::Tensor other = tensor_of_bytes(4 * kMiB);
  EXPECT_NE(other.data_ptr(), first);
}

TEST_F(TensorMemoryPoolTest, SmallTensorsAreNotKept) {
  { const torch::Tensor t = tensor_of_bytes(TensorMemoryPool::kSmallestPooled - 1024); }
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST_F(TensorMemoryPoolTest, WhenOffTensorsComeFromAndGoBackToTheSystemAndKeptBlocksWait) {
  void* kept = nullptr;
  {
    const torch::Tensor t = tensor_of_bytes(2 * kMiB);
    kept = t.data_ptr();
  }
  // Allocated while the pool is on and freed while it is off. The optional lets the test choose
  // that moment.
  std::optional<torch::Tensor> pooled_while_on = tensor_of_bytes(8 * kMiB);
  pool.set_enabled(false);
  {
    const torch::Tensor from_the_system = tensor_of_bytes(2 * kMiB);
    EXPECT_NE(from_the_system.data_ptr(), kept);
  }
  pooled_while_on.reset();
  // Only the first block is counted: the 8 MiB one was freed while the pool was off and is not
  // kept.
  EXPECT_EQ(pool.kept_bytes(), 2 * kMiB);
  pool.set_enabled(true);
  // The temporary tensor dies at the end of this statement and its block returns to the pool,
  // where the release below finds it.
  EXPECT_EQ(tensor_of_bytes(2 * kMiB).data_ptr(), kept);
  pool.release_kept();
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST_F(TensorMemoryPoolTest, TheLastRunScopeToEndTurnsThePoolOffAndReleasesIt) {
  pool.set_enabled(false);
  {
    const trainer::TensorMemoryPoolScope outer;
    EXPECT_TRUE(pool.enabled());
    {
      const trainer::TensorMemoryPoolScope inner;
      { const torch::Tensor t = tensor_of_bytes(2 * kMiB); }
    }
    // The inner scope has ended but the outer one lives, so the pool stays on and still holds the
    // block freed inside.
    EXPECT_TRUE(pool.enabled());
    EXPECT_EQ(pool.kept_bytes(), 2 * kMiB);
  }
  EXPECT_FALSE(pool.enabled());
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

// LibTorch's raw interface hands back pooled and default memory alike through
// the allocator's raw deleter.
TEST_F(TensorMemoryPoolTest, RawAllocationsOfBothKindsGoBack) {
  c10::Allocator* allocator = c10::GetCPUAllocator();
  for (const std::size_t bytes : {std::size_t{256}, 3 * kMiB}) {
    void* data = allocator->raw_allocate(bytes);
    ASSERT_NE(data, nullptr) << bytes;
    // Writing the last byte checks that the whole requested length is usable.
    static_cast<char*>(data)[bytes - 1] = 1;
    allocator->raw_deallocate(data);
  }
  EXPECT_EQ(pool.kept_bytes(), TensorMemoryPool::size_class(3 * kMiB));
}

// A block handed to two live tensors at once would show as a value overwritten
// by another thread.
TEST_F(TensorMemoryPoolTest, ThreadsNeverShareABlock) {
  std::vector<std::thread> threads;
  // Each thread writes just its own element and the vector is not resized, so no lock is needed.
  std::vector<int> overwritten(8, 0);
  for (int id = 0; id < 8; ++id)
    threads.emplace_back([id, &overwritten] {
      for (int round = 0; round < 200; ++round) {
        // Sizes cycle through 1, 2 and 3 MiB, so the threads keep competing for blocks of the same
        // three classes.
        torch::Tensor t = tensor_of_bytes((1 + round % 3) * kMiB);
        t.fill_(static_cast<float>(id));
        // Gives other threads a chance to write between the fill and the check.
        std::this_thread::yield();
        if (!t.eq(static_cast<float>(id)).all().item<bool>()) ++overwritten[static_cast<std::size_t>(id)];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int id = 0; id < 8; ++id) EXPECT_EQ(overwritten[static_cast<std::size_t>(id)], 0) << "thread " << id;
  EXPECT_LE(pool.kept_bytes(), pool.kept_limit_bytes());
}

TEST(TensorMemoryPoolSizeClass, RoundsUpToAnEighthOfTheHighestPowerOfTwo) {
  struct Case {
    std::size_t bytes, size_class;
  };
  // For 3 MiB + 1 the highest power of two is 2 MiB and an eighth of it 256 KiB, giving 3.25 MiB.
  // For 60 MiB + 5 the step is 4 MiB, giving 64 MiB. A size as small as 1000 is left unrounded.
  for (const Case c : {Case{1000, 1000}, Case{kMiB, kMiB}, Case{kMiB + 1, kMiB + kMiB / 8},
                       Case{3 * kMiB, 3 * kMiB}, Case{3 * kMiB + 1, 3 * kMiB + kMiB / 4},
                       Case{60 * kMiB + 5, 60 * kMiB + 4 * kMiB}})
    EXPECT_EQ(TensorMemoryPool::size_class(c.bytes), c.size_class) << c.bytes;
}

}  // namespace
