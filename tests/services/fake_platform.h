#pragma once
// An in-memory platform behind the pybo interface, with the failures the workbench must
// survive: configurations that do not load, unreachable databases, projects that cannot be
// opened, calls that throw and null results.

#include "pybo/pybo.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarlo::testing {

pybo::Array array_of(std::vector<double> values);

class FakeCurve : public pybo::PyBOWellCurve {
public:
  FakeCurve(std::string name, pybo::Array data, pybo::Array depth)
      : name_(std::move(name)), data_(std::move(data)), depth_(std::move(depth)) {}
  std::string getName() const override { return name_; }
  pybo::Array getDataArray() const override { return data_; }
  pybo::Array getVerArray() const override { return depth_; }

private:
  std::string name_;
  pybo::Array data_;
  pybo::Array depth_;
};

class FakeWell : public pybo::PyBOWell {
public:
  explicit FakeWell(std::string name) : name_(std::move(name)) {}
  // Adds a curve under a fresh id; the depth defaults to 0, 1, 2, ... for each sample.
  FakeWell& curve(const std::string& name, std::vector<double> samples);
  FakeWell& curve(const std::string& name, pybo::Array samples, pybo::Array depth);
  // Adds an id whose curve the platform cannot give (null).
  FakeWell& missing_curve();

  std::string getName() const override { return name_; }
  std::vector<std::string> listUIDsOfWellCurve() const override;
  std::shared_ptr<pybo::PyBOWellCurve> getWellCurve(const std::string& uid) const override;

private:
  std::string name_;
  std::vector<std::pair<std::string, std::shared_ptr<pybo::PyBOWellCurve>>> curves_;
};

class FakeProject : public pybo::PyBOProject {
public:
  explicit FakeProject(std::string name) : name_(std::move(name)) {}
  FakeWell& well(const std::string& name);
  // Adds a null entry to the well list.
  void missing_well() { wells_.push_back(nullptr); }

  std::string getName() const override { return name_; }
  std::vector<std::shared_ptr<pybo::PyBOWell>> listWell() const override { return wells_; }

private:
  std::string name_;
  std::vector<std::shared_ptr<pybo::PyBOWell>> wells_;
};

class FakeSystemRoot : public pybo::PyBOSystemRoot {
public:
  FakeProject& project(const std::string& name);
  std::shared_ptr<FakeProject> project_object(const std::string& name) const;

  // Listed projects that getProject does not open (null).
  std::vector<std::string> unopenable;
  // When not empty, listProject and getProject throw with this message.
  std::string failure;
  mutable int getProject_calls = 0;

  std::vector<std::shared_ptr<pybo::PyBOProject>> listProject() const override;
  std::shared_ptr<pybo::PyBOProject> getProject(const std::string& project_name) const override;

private:
  std::vector<std::shared_ptr<FakeProject>> projects_;
};

class FakePlatform : public pybo::PyBOModule {
public:
  // Adds a database to the list and to the reachable ones.
  FakeSystemRoot& database(const std::string& name);
  // Adds a listed name that instance() does not reach (null).
  void unreachable_database(const std::string& name) { listed.push_back(name); }

  std::vector<std::string> listed;       // listofDpnames
  std::string default_database;          // getDefaultDataprovider
  bool dbs_conf_loads = true;
  bool provider_config_loads = true;
  std::map<std::string, int> instance_calls;

  std::shared_ptr<pybo::PyDataProviderConfig> newDataProviderConfig() override;
  std::shared_ptr<pybo::PyDbsConf> newDbsConf() override;
  std::shared_ptr<pybo::PyBOSystemRoot> systemRootInstance(const std::string& db_name) override;

private:
  std::map<std::string, std::shared_ptr<FakeSystemRoot>> roots_;
};

// Makes the platform set-up of this process succeed on `platform`: the platform folders
// exist in a folder kept until the process ends, and the set-up takes `platform` in place
// of libPyBO39. Later calls only install the new platform.
void use_fake_platform(std::shared_ptr<FakePlatform> platform);

// Creates the folders the set-up registers under `root` and points GEOEAST, NGP and
// NGP_DBDATA_PATH at it.
void make_platform_folders(const std::filesystem::path& root);

}  // namespace quarlo::testing
