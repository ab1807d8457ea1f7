// The platform interface over a folder tree of LAS files:
//   $NGP_DBDATA_PATH/databases/<database>/<project>/<well>.las
// See pybo/README.md for the layout. Nothing here writes to the tree.

#include "pybo/pybo.h"
#include "pybo/well_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#if defined(_WIN32)
#define PYBO_EXPORT __declspec(dllexport)
#else
#define PYBO_EXPORT __attribute__((visibility("default")))
#endif

namespace fs = std::filesystem;

namespace pybo {
namespace {

constexpr const char* kDefaultDatabaseFile = "default_database.txt";

// Reads the environment on every call, so nothing is cached between calls. An empty variable
// counts as unset; otherwise the path would become the relative folder "databases".
std::optional<fs::path> databases_folder() {
  const char* root = std::getenv("NGP_DBDATA_PATH");
  if (!root || !*root) return std::nullopt;
  return fs::path(root) / "databases";
}

// Names arrive from users and launch files: one that could reach outside its parent
// folder names nothing.
bool is_plain_name(const std::string& name) {
  // The explicit length 4 keeps the zero byte in the set; built from the pointer alone, the string
  // would end before it. The colon is refused because on Windows it can introduce a drive.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Sorted because directory iteration has no specified order. Plain files, such as the default
// database file, are left out. A parent that cannot be read makes the iterator throw.
std::vector<std::string> folder_names(const fs::path& parent) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().u8string();
    if (is_plain_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name is checked before it is joined, since joining an absolute path would replace the
// parent. The error_code overload turns a failed lookup into "nothing there" instead of an
// exception.
std::optional<fs::path> child_folder(const fs::path& parent, const std::string& name) {
  if (!is_plain_name(name)) return std::nullopt;
  fs::path folder = parent / fs::u8path(name);
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

// Returns an empty string when the file is missing or its first line is blank, which the caller
// takes as no default set. Binary mode may leave a '\r' at the end of the line, and the trimming
// removes it.
std::string first_line_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  line.erase(line.begin(), std::find_if_not(line.begin(), line.end(), blank));
  line.erase(std::find_if_not(line.rbegin(), line.rend(), blank).base(), line.end());
  return line;
}

class LasWellCurve final : public PyBOWellCurve {
public:
  LasWellCurve(std::string name, Array samples, Array depths)
      : name_(std::move(name)), samples_(std::move(samples)), depths_(std::move(depths)) {}
  std::string getName() const override { return name_; }
  Array getDataArray() const override { return samples_; }
  Array getVerArray() const override { return depths_; }

private:
  std::string name_;
  Array samples_;
  Array depths_;
};

// The file's first column is the depth of every curve, not a curve of its own. Curve ids
// are the columns' positions in the file, since mnemonics may repeat.
class LasWell final : public PyBOWell {
public:
  explicit LasWell(LasLog log) : name_(std::move(log.well_name)) {
    // Starts at 1 because column 0 is the depth, which each curve shares by pointer. With columns
    // DEPT, GR, RHOB the ids are "1" for GR and "2" for RHOB. A file with a depth column alone
    // gives a well without curves.
    for (size_t i = 1; i < log.columns.size(); ++i) {
      uids_.push_back(std::to_string(i));
      curves_.push_back(std::make_shared<LasWellCurve>(std::move(log.curve_names[i]), log.columns[i], log.columns[0]));
    }
  }
  std::string getName() const override { return name_; }
  std::vector<std::string> listUIDsOfWellCurve() const override { return uids_; }
  std::shared_ptr<PyBOWellCurve> getWellCurve(const std::string& uid) const override {
    const auto found = std::find(uids_.begin(), uids_.end(), uid);
    // uids_ and curves_ are filled together, so a position in one is valid in the other. An
    // unknown id gives null.
    return found == uids_.end() ? nullptr : curves_[static_cast<size_t>(found - uids_.begin())];
  }

private:
  std::string name_;
  std::vector<std::string> uids_;
  std::vector<std::shared_ptr<PyBOWellCurve>> curves_;
};

// Parses its wells on the first listWell and hands out the same objects afterwards.
class LasProject final : public PyBOProject {
public:
  LasProject(std::string name, fs::path folder) : name_(std::move(name)), folder_(std::move(folder)) {}
  std::string getName() const override { return name_; }
  std::vector<std::shared_ptr<PyBOWell>> listWell() const override {
    // Held while the files are parsed, so callers arriving at the same time wait and then get the
    // same wells instead of parsing again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wells_) {
      std::vector<std::shared_ptr<PyBOWell>> wells;
      for (auto& log : load_project_wells(folder_)) wells.push_back(std::make_shared<LasWell>(std::move(log)));
      // Set only after every well is built: if loading throws, wells_ stays unset and the next
      // call tries again.
      wells_ = std::move(wells);
    }
    return *wells_;
  }

private:
  std::string name_;
  fs::path folder_;
  // Mutable because listWell is const in the interface yet fills the cache.
  mutable std::mutex mutex_;
  mutable std::optional<std::vector<std::shared_ptr<PyBOWell>>> wells_;
};

class FolderSystemRoot final : public PyBOSystemRoot {
public:
  explicit FolderSystemRoot(fs::path folder) : folder_(std::move(folder)) {}
  // Makes new project objects on each call. The parsed wells belong to the project object, so a
  // caller that wants to avoid parsing again must keep the one it has.
  std::vector<std::shared_ptr<PyBOProject>> listProject() const override {
    std::vector<std::shared_ptr<PyBOProject>> projects;
    for (auto& name : folder_names(folder_)) {
      // Built before the next line moves name away.
      fs::path folder = folder_ / fs::u8path(name);
      projects.push_back(std::make_shared<LasProject>(std::move(name), std::move(folder)));
    }
    return projects;
  }
  std::shared_ptr<PyBOProject> getProject(const std::string& project_name) const override {
    const auto folder = child_folder(folder_, project_name);
    // Only the folder's existence is checked here; its files are not parsed until listWell.
    return folder ? std::make_shared<LasProject>(project_name, *folder) : nullptr;
  }

private:
  fs::path folder_;
};

bool has_databases_folder() {
  const auto folder = databases_folder();
  std::error_code error;
  return folder && fs::is_directory(*folder, error);
}

class FolderDbsConf final : public PyDbsConf {
public:
  bool Load() override { return has_databases_folder(); }
};

class FolderDataProviderConfig final : public PyDataProviderConfig {
public:
  // Fills the names the two getters return, so both are empty until a Load has succeeded. A Load
  // that finds no databases folder returns false and leaves earlier results as they were.
  bool Load() override {
    if (!has_databases_folder()) return false;
    const fs::path folder = *databases_folder();
    names_ = folder_names(folder);
    default_name_ = first_line_of(folder / kDefaultDatabaseFile);
    // Without a configured default, the first name in sorted order is used; with no databases at
    // all the default stays empty.
    if (default_name_.empty() && !names_.empty()) default_name_ = names_.front();
    return true;
  }
  std::vector<std::string> listofDpnames() const override { return names_; }
  std::string getDefaultDataprovider() const override { return default_name_; }

private:
  std::vector<std::string> names_;
  std::string default_name_;
};

class LasStoreModule final : public PyBOModule {
public:
  std::shared_ptr<PyDataProviderConfig> newDataProviderConfig() override {
    return std::make_shared<FolderDataProviderConfig>();
  }
  std::shared_ptr<PyDbsConf> newDbsConf() override { return std::make_shared<FolderDbsConf>(); }
  // Null covers three cases alike: the environment variable is unset, the name is not a plain
  // folder name, or no such folder exists.
  std::shared_ptr<PyBOSystemRoot> systemRootInstance(const std::string& db_name) override {
    const auto databases = databases_folder();
    const auto folder = databases ? child_folder(*databases, db_name) : std::nullopt;
    return folder ? std::make_shared<FolderSystemRoot>(*folder) : nullptr;
  }
};

}  // namespace
}  // namespace pybo

// C linkage keeps the exported name unmangled, so that the loader can find it by the text in
// kPyBOModuleEntry. The module is a function static, built on the first call; callers share it and
// must not delete it.
extern "C" PYBO_EXPORT pybo::PyBOModule* pybo_module() {
  static pybo::LasStoreModule module;
  return &module;
}
