#pragma once
// Helpers every test program shares: where the sources and the real data lie,
// and a scratch folder that is removed with its contents.

#include <filesystem>
#include <string>

namespace quarlo::testing {

// The project's source folder.
std::filesystem::path source_dir();

// The real wells beside the project (../shared/data/force2020), or an empty path
// when the folder is absent; tests that need them skip with a message then.
std::filesystem::path force2020_dir();

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quarlo::testing

// Skips the current test when the real wells are not beside the project.
#define QUARLO_REQUIRE_FORCE2020()                                                     \
  do {                                                                                 \
    if (::quarlo::testing::force2020_dir().empty())                                   \
      GTEST_SKIP() << "../shared/data/force2020 is absent; real-data test skipped";   \
  } while (0)
