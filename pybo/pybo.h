#pragma once
// The platform programming interface as the workbench uses it: read-only access to the
// data providers (databases), their projects, wells and well curves.
//
// The library libPyBO39 implements it and exports pybo_module(); the project chooser loads
// that library at run time. Tests may implement the same interface in memory.
//
// A null pointer returned by an operation is the platform's "nothing there" (a database
// that cannot be reached, a project or curve that does not exist). Operations may also
// throw std::exception subclasses whose message says what failed.

#include <memory>
#include <string>
#include <vector>

namespace pybo {

// Samples or depths of one curve. Shared, never copied: the data service keeps them for
// the life of the process.
using Array = std::shared_ptr<const std::vector<double>>;

class PyBOWellCurve {
public:
  virtual ~PyBOWellCurve() = default;
  virtual std::string getName() const = 0;
  virtual Array getDataArray() const = 0;  // samples, the platform's null where missing
  virtual Array getVerArray() const = 0;   // one depth per sample
};

class PyBOWell {
public:
  virtual ~PyBOWell() = default;
  virtual std::string getName() const = 0;
  // Curve ids in the platform's order; the first names the curve whose depths are the well's.
  virtual std::vector<std::string> listUIDsOfWellCurve() const = 0;
  virtual std::shared_ptr<PyBOWellCurve> getWellCurve(const std::string& uid) const = 0;
};

class PyBOProject {
public:
  virtual ~PyBOProject() = default;
  virtual std::string getName() const = 0;
  virtual std::vector<std::shared_ptr<PyBOWell>> listWell() const = 0;
};

class PyBOSystemRoot {
public:
  virtual ~PyBOSystemRoot() = default;
  virtual std::vector<std::shared_ptr<PyBOProject>> listProject() const = 0;
  virtual std::shared_ptr<PyBOProject> getProject(const std::string& project_name) const = 0;
};

class PyDataProviderConfig {
public:
  virtual ~PyDataProviderConfig() = default;
  virtual bool Load() = 0;
  virtual std::vector<std::string> listofDpnames() const = 0;
  virtual std::string getDefaultDataprovider() const = 0;
};

class PyDbsConf {
public:
  virtual ~PyDbsConf() = default;
  virtual bool Load() = 0;
};

// The loaded platform module: its configuration classes and the system-root access.
class PyBOModule {
public:
  virtual ~PyBOModule() = default;
  // A new, not yet loaded configuration object of each kind.
  virtual std::shared_ptr<PyDataProviderConfig> newDataProviderConfig() = 0;
  virtual std::shared_ptr<PyDbsConf> newDbsConf() = 0;
  // PyBOSystemRoot.instance(db_name): the system root of one database, or null.
  virtual std::shared_ptr<PyBOSystemRoot> systemRootInstance(const std::string& db_name) = 0;
};

}  // namespace pybo

// Exported by libPyBO39. The module lives as long as the library stays loaded.
extern "C" pybo::PyBOModule* pybo_module();
// The name under which the loader looks the entry point up.
inline constexpr const char* kPyBOModuleEntry = "pybo_module";
