/*
 * Hands each input to readers that need a path. The first call creates a uniquely named temporary
 * folder, held by a function static; later calls overwrite the file of the same ending inside it.
 */
#include "fuzz/scratch_file.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace quarlo::fuzz {
namespace {

namespace fs = std::filesystem;

class ScratchFolder {
public:
  ScratchFolder() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate = fs::temp_directory_path() / ("quarlo-fuzz-" + std::to_string(entropy()));
      // create_directory returns false for a folder that already exists, so a name already taken
      // leads to another draw.
      if (fs::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot create a scratch folder under " + fs::temp_directory_path().string());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

}  // namespace

fs::path write_scratch_file(std::string_view bytes, const std::string& ending) {
  static const ScratchFolder folder;
  const fs::path file = folder.path() / ("input" + ending);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write failure still shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write the scratch file " + file.string());
  return file;
}

}  // namespace quarlo::fuzz
