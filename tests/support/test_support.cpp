/*
 * Finds the sources and the real data from QUARLO_SOURCE_DIR, a path fixed when the tests are
 * built, and gives tests scratch files.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace quarlo::testing {

std::filesystem::path source_dir() { return QUARLO_SOURCE_DIR; }

std::filesystem::path force2020_dir() {
  const auto dir = source_dir().parent_path() / "shared" / "data" / "force2020";
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

TempDir::TempDir() {
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for a folder that already exists, so a name clash just draws
  // another number; other errors throw at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quarlo-test-" + std::to_string(entropy()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quarlo::testing
