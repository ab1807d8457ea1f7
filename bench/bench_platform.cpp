/*
 * Builds and fills the folder tree that the benchmarks read wells from, and finds and reads LAS
 * files. TemporaryPlatform makes the empty tree, copy_las_files fills its project folder, and
 * use() puts the root into the environment, which must happen before the library looks there.
 */
#include "bench/bench_platform.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quarlo::bench {

fs::path PlatformTree::project_folder() const { return root / "databases" / database / project; }

void PlatformTree::use() const {
  const QByteArray folder = QByteArray::fromStdString(root.string());
  for (const char* name : {"GEOEAST", "NGP", "NGP_DBDATA_PATH"}) qputenv(name, folder);
}

TemporaryPlatform::TemporaryPlatform(std::string database, std::string project) {
  // QTemporaryDir does not throw on failure, so this test has to come before its path is used.
  if (!folder_.isValid()) throw std::runtime_error("cannot make a temporary folder for the platform");
  tree_ = {fs::path(folder_.path().toStdString()), std::move(database), std::move(project)};
  for (const char* folder : {"libso/iecopy", "libso/ndp", "libso/common", "bin"})
    fs::create_directories(tree_.root / folder);
  fs::create_directories(tree_.project_folder());
}

std::vector<fs::path> las_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string ending = entry.path().extension().string();
    // tolower needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && ending == ".las") files.push_back(entry.path());
  }
  // directory_iterator gives no fixed order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

void copy_las_files(const fs::path& wells, const PlatformTree& tree) {
  if (!fs::is_directory(wells)) throw std::runtime_error("the wells folder " + wells.string() + " does not exist");
  const auto files = las_files_in(wells);
  if (files.empty()) throw std::runtime_error("the wells folder " + wells.string() + " holds no LAS file");
  // copy_file throws when the target already exists, so nothing is overwritten.
  for (const auto& file : files) fs::copy_file(file, tree.project_folder() / file.filename());
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  // A file that did not open gets size 0, and the read below then fails on the stream's error
  // state; an empty file reads zero bytes and succeeds.
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + file.string());
  return bytes;
}

fs::path force2020_folder() {
  return fs::path(QUARLO_SOURCE_DIR).parent_path() / "shared" / "data" / "force2020";
}

}  // namespace quarlo::bench
