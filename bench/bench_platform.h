#pragma once
// The platform a benchmark reads through the stand-in library: a folder tree that serves
// as GEOEAST, NGP and NGP_DBDATA_PATH, given or made in a temporary folder.

#include <QTemporaryDir>

#include <filesystem>
#include <string>
#include <vector>

namespace quarlo::bench {

struct PlatformTree {
  std::filesystem::path root;
  std::string database;
  std::string project;

  // root/databases/<database>/<project>: the project's LAS files.
  std::filesystem::path project_folder() const;
  // Makes the tree this process's GEOEAST, NGP and NGP_DBDATA_PATH.
  void use() const;
};

// A tree in a fresh temporary folder with the folders the platform set-up registers and
// an empty project folder; removed with the object.
class TemporaryPlatform {
public:
  TemporaryPlatform(std::string database, std::string project);
  TemporaryPlatform(const TemporaryPlatform&) = delete;
  TemporaryPlatform& operator=(const TemporaryPlatform&) = delete;

  const PlatformTree& tree() const { return tree_; }

private:
  QTemporaryDir folder_;
  PlatformTree tree_;
};

// Copies the LAS files of `wells` into the tree's project folder; std::runtime_error
// naming the folder when it does not exist or holds no LAS file.
void copy_las_files(const std::filesystem::path& wells, const PlatformTree& tree);

// The files of `folder` whose names end in ".las" in any letter case, sorted by name.
std::vector<std::filesystem::path> las_files_in(const std::filesystem::path& folder);

// The whole contents of `file`; std::runtime_error naming it when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);

// The real wells beside the repository: ../shared/data/force2020.
std::filesystem::path force2020_folder();

}  // namespace quarlo::bench
