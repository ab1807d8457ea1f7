#pragma once
// A seeded random source whose sequence is the same with every compiler and library
// (the standard distributions are not), so that the demo tree is byte for byte the same
// wherever it is generated.

#include <cmath>
#include <cstdint>

namespace demo {

// A new seed for one part of the model (a well, a layer), derived from the parent seed.
inline std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ = derive_seed(state_, 0);
    return state_;
  }
  // In [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  bool chance(double probability) { return uniform() < probability; }
  double normal() {
    const double u = 1.0 - uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }
  // exp of a normal: a positive size around median, spread as a factor.
  double lognormal(double median, double spread) { return median * std::exp(spread * normal()); }

private:
  std::uint64_t state_;
};

}  // namespace demo
