#pragma once
// A pool for the memory of LibTorch's large CPU tensors.
//
// glibc serves blocks above 32 MiB with a fresh mmap each time, so every large
// activation of a training step is faulted in page by page again; with several
// LibTorch threads writing a new 60 MiB product, those faults cost twenty times
// the product itself. Once in use, the pool is LibTorch's CPU allocator: a
// freed block of at least 1 MiB is kept and handed to the next tensor of its
// size class, which a training loop asks for again at every step. Kept blocks
// never exceed half of the machine's memory; they are the working set of one
// run, which it holds anyway while it runs.

#include <cstddef>

namespace trainer {

class TensorMemoryPool {
 public:
  // Blocks below this go straight to the system allocator.
  static constexpr std::size_t kSmallestPooled = std::size_t{1} << 20;

  // Installs the pool as LibTorch's CPU allocator on first use (it then stays
  // for the process; blocks allocated before keep their own deleter).
  static TensorMemoryPool& instance();

  // Off: new tensors come from the system allocator and freed ones go back to it;
  // blocks kept before wait for the pool to be on again (release_kept frees them).
  // On at first use.
  void set_enabled(bool enabled);
  bool enabled() const;

  // Frees every kept block; tensors in use are untouched.
  void release_kept();

  std::size_t kept_bytes() const;
  std::size_t kept_limit_bytes() const;

  // The size class a request of `bytes` is served from: `bytes` rounded up to an
  // eighth of its highest power of two, at least 1 MiB; smaller requests are not pooled.
  static std::size_t size_class(std::size_t bytes);

 private:
  TensorMemoryPool() = default;
};

// The pool on while a scope (a training or prediction run) is open; when the last
// open scope ends it is turned off and its kept blocks are released, so that an
// idle program holds no cache.
class TensorMemoryPoolScope {
 public:
  TensorMemoryPoolScope();
  ~TensorMemoryPoolScope();
  TensorMemoryPoolScope(const TensorMemoryPoolScope&) = delete;
  TensorMemoryPoolScope& operator=(const TensorMemoryPoolScope&) = delete;
};

}  // namespace trainer
