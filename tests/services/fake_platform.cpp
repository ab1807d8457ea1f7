/*
 * An in-memory pybo platform for tests. A test adds databases, projects, wells and curves through
 * calls that return references, then passes the platform to use_fake_platform, which installs it
 * as the pybo module. Plain fields on the platform and its roots make loads fail, calls throw or
 * projects open as null, and counters record how often the code under test asked.
 */
#include "tests/services/fake_platform.h"

#include "quarlo_ui/project_picker.h"
#include "tests/support/test_support.h"

#include <QtGlobal>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace quarlo::testing {

pybo::Array array_of(std::vector<double> values) {
  return std::make_shared<const std::vector<double>>(std::move(values));
}

FakeWell& FakeWell::curve(const std::string& name, std::vector<double> samples) {
  // Depths are 0, 1, 2 and so on, one per sample. Each call makes its own array, so curves that
  // should share a depth need the overload that takes one.
  std::vector<double> depth(samples.size());
  std::iota(depth.begin(), depth.end(), 0.0);
  return curve(name, array_of(std::move(samples)), array_of(std::move(depth)));
}

FakeWell& FakeWell::curve(const std::string& name, pybo::Array samples, pybo::Array depth) {
  // The id is the position in the list: the first curve is "uid-0". The array lengths are not
  // compared.
  curves_.emplace_back("uid-" + std::to_string(curves_.size()),
                       std::make_shared<FakeCurve>(name, std::move(samples), std::move(depth)));
  return *this;
}

// Its id is listed like any other and uses up a number, but looking it up gives null.
FakeWell& FakeWell::missing_curve() {
  curves_.emplace_back("uid-" + std::to_string(curves_.size()), nullptr);
  return *this;
}

std::vector<std::string> FakeWell::listUIDsOfWellCurve() const {
  std::vector<std::string> uids;
  for (const auto& entry : curves_) uids.push_back(entry.first);
  return uids;
}

std::shared_ptr<pybo::PyBOWellCurve> FakeWell::getWellCurve(const std::string& uid) const {
  for (const auto& entry : curves_)
    if (entry.first == uid) return entry.second;
  return nullptr;
}

FakeWell& FakeProject::well(const std::string& name) {
  auto well = std::make_shared<FakeWell>(name);
  wells_.push_back(well);
  // The well lives on the heap, so the reference stays good when the vector grows.
  return *well;
}

FakeProject& FakeSystemRoot::project(const std::string& name) {
  projects_.push_back(std::make_shared<FakeProject>(name));
  return *projects_.back();
}

// Skips the failure, the unopenable list and the call counter, so a test can reach a project
// without disturbing them.
std::shared_ptr<FakeProject> FakeSystemRoot::project_object(const std::string& name) const {
  for (const auto& project : projects_)
    if (project->getName() == name) return project;
  return nullptr;
}

std::vector<std::shared_ptr<pybo::PyBOProject>> FakeSystemRoot::listProject() const {
  if (!failure.empty()) throw std::runtime_error(failure);
  // Unopenable projects are listed too; only getProject returns null for them.
  return {projects_.begin(), projects_.end()};
}

std::shared_ptr<pybo::PyBOProject> FakeSystemRoot::getProject(const std::string& project_name) const {
  // Counted first, so calls that throw or give null are included.
  ++getProject_calls;
  if (!failure.empty()) throw std::runtime_error(failure);
  if (std::find(unopenable.begin(), unopenable.end(), project_name) != unopenable.end()) return nullptr;
  return project_object(project_name);
}

namespace {

class FakeProviderConfig : public pybo::PyDataProviderConfig {
public:
  explicit FakeProviderConfig(const FakePlatform& platform) : platform_(platform) {}
  bool Load() override { return platform_.provider_config_loads; }
  std::vector<std::string> listofDpnames() const override { return platform_.listed; }
  std::string getDefaultDataprovider() const override { return platform_.default_database; }

private:
  // A reference, so later changes to the platform show up here, and the platform must outlive this
  // object. FakeDbsConf instead keeps the flag it was created with.
  const FakePlatform& platform_;
};

class FakeDbsConf : public pybo::PyDbsConf {
public:
  explicit FakeDbsConf(bool loads) : loads_(loads) {}
  bool Load() override { return loads_; }

private:
  bool loads_;
};

}  // namespace

// Use each name once: a second call lists it twice and replaces the first root with an empty one.
FakeSystemRoot& FakePlatform::database(const std::string& name) {
  listed.push_back(name);
  auto& root = roots_[name];
  root = std::make_shared<FakeSystemRoot>();
  return *root;
}

std::shared_ptr<pybo::PyDataProviderConfig> FakePlatform::newDataProviderConfig() {
  return std::make_shared<FakeProviderConfig>(*this);
}

std::shared_ptr<pybo::PyDbsConf> FakePlatform::newDbsConf() { return std::make_shared<FakeDbsConf>(dbs_conf_loads); }

std::shared_ptr<pybo::PyBOSystemRoot> FakePlatform::systemRootInstance(const std::string& db_name) {
  ++instance_calls[db_name];
  // Uses find because operator[] would add an empty entry for an unknown name.
  const auto found = roots_.find(db_name);
  return found == roots_.end() ? nullptr : found->second;
}

void make_platform_folders(const std::filesystem::path& root) {
  for (const char* folder : {"libso/iecopy", "libso/ndp", "libso/common", "bin"})
    std::filesystem::create_directories(root / folder);
  const QByteArray value = QByteArray::fromStdString(root.u8string());
  for (const char* name : {"GEOEAST", "NGP", "NGP_DBDATA_PATH"}) qputenv(name, value);
}

void use_fake_platform(std::shared_ptr<FakePlatform> platform) {
  // Both statics are set up on the first call only, in this order, since the second needs the
  // folder of the first. Later calls just swap the platform.
  static const TempDir platform_root;
  static const bool folders_made = (make_platform_folders(platform_root.path()), true);
  (void)folders_made;
  install_pybo_module(std::move(platform));
  ensure_project_picker_loaded();
}

}  // namespace quarlo::testing
