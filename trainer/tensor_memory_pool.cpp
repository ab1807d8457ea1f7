/*
 * Serves LibTorch's CPU allocations from two maps under one mutex: one remembers the size of each
 * block handed out, the other stacks freed blocks by that size. A request is rounded up to its
 * class and taken from a stack or from the system; the deleter later looks the pointer up to
 * choose between keeping and freeing it. TensorMemoryPool is a stateless front to a single
 * allocator, which the first call installs. Scopes share a counter, so the end of one leaves the
 * pool on while another is open.
 */
#include "trainer/tensor_memory_pool.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <c10/util/Exception.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace trainer {

namespace {

std::size_t half_of_physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  // Without an answer from sysconf the limit itself is 8 GiB, not half of that.
  if (pages <= 0 || page_size <= 0) return std::size_t{8} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 2;
}

class PoolAllocator;
PoolAllocator& pool_allocator();

// The data pointer is its own deleter context, as LibTorch's raw allocation
// interface requires; that interface also hands back memory of the default
// allocator, so a pointer the pool did not give out goes to the system.
class PoolAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t bytes) const override {
    if (!enabled_.load(std::memory_order_relaxed) || bytes < TensorMemoryPool::kSmallestPooled)
      return c10::GetDefaultCPUAllocator()->allocate(bytes);
    // take changes the maps while allocate is const, hence the detour through the singleton.
    void* data = pool_allocator().take(TensorMemoryPool::size_class(bytes));
    return {data, data, &PoolAllocator::give_back, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &PoolAllocator::give_back; }

  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  void release_kept() {
    std::vector<void*> released;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [size, blocks] : kept_) released.insert(released.end(), blocks.begin(), blocks.end());
      kept_.clear();
      kept_bytes_ = 0;
    }
    // Freed outside the lock, so that other threads' allocations do not wait for it.
    for (void* data : released) c10::free_cpu(data);
  }

  std::size_t kept_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }
  std::size_t kept_limit_bytes() const { return kept_limit_bytes_; }

 private:
  static void give_back(void* data) { pool_allocator().keep(data); }

  // `bytes` must come from size_class: kept blocks are found by exact size, so an unrounded
  // request would miss them.
  void* take(std::size_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = kept_.find(bytes);
      if (found != kept_.end() && !found->second.empty()) {
        void* data = found->second.back();
        found->second.pop_back();
        kept_bytes_ -= bytes;
        in_use_.emplace(data, bytes);
        return data;
      }
    }
    // The lock must not be held here, because release_kept takes the same non-recursive mutex. A
    // second failure goes to the caller.
    void* data = nullptr;
    try {
      data = c10::alloc_cpu(bytes);
    } catch (const c10::Error&) {
      // The memory kept for other sizes may be what is missing.
      release_kept();
      data = c10::alloc_cpu(bytes);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    in_use_.emplace(data, bytes);
    return data;
  }

  // Only the pointer arrives, so the size comes from in_use_. An unknown pointer, a pool that is
  // off and a full cache all end in free_cpu. In the last two cases the entry is erased first: the
  // system may hand out the same address again, and emplace would not replace a stale size.
  void keep(void* data) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = in_use_.find(data);
      if (found != in_use_.end()) {
        const std::size_t bytes = found->second;
        in_use_.erase(found);
        if (enabled_.load(std::memory_order_relaxed) && kept_bytes_ + bytes <= kept_limit_bytes_) {
          kept_[bytes].push_back(data);
          kept_bytes_ += bytes;
          return;
        }
      }
    }
    c10::free_cpu(data);
  }

  std::atomic<bool> enabled_{true};
  const std::size_t kept_limit_bytes_ = half_of_physical_memory();
  mutable std::mutex mutex_;
  std::unordered_map<void*, std::size_t> in_use_;
  std::unordered_map<std::size_t, std::vector<void*>> kept_;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: tensors may be freed during the program's exit.
PoolAllocator& pool_allocator() {
  static PoolAllocator* const allocator = [] {
    auto* created = new PoolAllocator;
    // Above the default allocator's registration, which has priority 0.
    c10::SetCPUAllocator(created, 1);
    return created;
  }();
  return *allocator;
}

}  // namespace

TensorMemoryPool& TensorMemoryPool::instance() {
  static TensorMemoryPool pool;
  pool_allocator();
  return pool;
}

void TensorMemoryPool::set_enabled(bool enabled) { pool_allocator().set_enabled(enabled); }

bool TensorMemoryPool::enabled() const { return pool_allocator().enabled(); }

void TensorMemoryPool::release_kept() { pool_allocator().release_kept(); }

std::size_t TensorMemoryPool::kept_bytes() const { return pool_allocator().kept_bytes(); }

std::size_t TensorMemoryPool::kept_limit_bytes() const { return pool_allocator().kept_limit_bytes(); }

// For 5 MiB and one byte, highest stops at 4 MiB, step is 512 KiB and the class is 5.5 MiB.
// Comparing with bytes / 2 keeps the doubling from overflowing.
std::size_t TensorMemoryPool::size_class(std::size_t bytes) {
  if (bytes < kSmallestPooled) return bytes;
  std::size_t highest = kSmallestPooled;
  while (highest <= bytes / 2) highest *= 2;
  const std::size_t step = highest / 8;
  return (bytes + step - 1) / step * step;
}

namespace {

std::mutex& scopes_mutex() {
  static std::mutex mutex;
  return mutex;
}
int open_scopes = 0;

}  // namespace

TensorMemoryPoolScope::TensorMemoryPoolScope() {
  const std::lock_guard<std::mutex> lock(scopes_mutex());
  if (open_scopes++ == 0) TensorMemoryPool::instance().set_enabled(true);
}

TensorMemoryPoolScope::~TensorMemoryPoolScope() {
  const std::lock_guard<std::mutex> lock(scopes_mutex());
  if (--open_scopes > 0) return;
  TensorMemoryPool& pool = TensorMemoryPool::instance();
  // Off before the release: a block that another thread frees after release_kept then goes to the
  // system instead of being kept again.
  pool.set_enabled(false);
  pool.release_kept();
}

}  // namespace trainer
