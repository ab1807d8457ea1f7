#pragma once
// A registry of classes with roots and members. A class is a registry record
// (`PluginClass`); the first record of a line of descent is a root and owns an
// ordered map from key to record, and every record derived from a root, however
// far down, is entered into that root's map under "<module name>.<class name>".
//
// Plugin files are shared libraries that export the set-up function defined by
// QUARLO_PLUGIN_SETUP; `PluginManager::LoadAllPlugin` loads every one of a folder
// and runs it, so that the classes it defines register under its file stem.
// A plugin finds the libraries it links against through its own run-time search
// path, set when it is built; the loader adds no folder to any search path.
//
// The registry has no lock: records are defined on the thread that runs the
// module set-ups, before any other thread reads a map.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarlo {

class PluginClass;
using PluginClassPtr = std::shared_ptr<const PluginClass>;

// Ordered map from key to class: keys keep the order of their first entry, and
// entering a present key replaces its class in place.
class PluginMap {
public:
  using Entry = std::pair<std::string, PluginClassPtr>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The class under `key`, or null.
  PluginClassPtr find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

private:
  friend class PluginClass;
  friend class RegistrationJournal;
  void put(const std::string& key, PluginClassPtr cls);
  void erase(const std::string& key);

  std::vector<Entry> entries_;
};

// One class of the registry. A record made without a base is a root with a map
// of its own; a record made with a base is a member of its base's root.
// Records are made with `PluginManager::define`, which also registers members.
// A record does not keep its base alive (the base's map keeps the record), so
// the operations of a member whose root is gone throw std::logic_error.
class PluginClass {
public:
  PluginClass(std::string module_name, std::string class_name, PluginClassPtr base);
  virtual ~PluginClass();
  PluginClass(const PluginClass&) = delete;
  PluginClass& operator=(const PluginClass&) = delete;

  const std::string& module_name() const { return module_name_; }
  const std::string& class_name() const { return class_name_; }
  // "<module name>.<class name>".
  std::string key() const;
  // Null for a root.
  PluginClassPtr base() const { return base_.lock(); }
  bool is_root() const { return own_map_ != nullptr; }
  // True for this record and every record derived from it.
  bool derives_from(const PluginClass& ancestor) const;

  // The operations below act on the map this class reaches (its root's).
  // The map itself, not a copy: what a caller holds follows later registrations.
  const PluginMap& AllPlugins() const;
  void RegisterAllPlugin(const PluginClassPtr& aPlugin) const;
  // A key that is not present changes nothing.
  void UnregisterPlugin(const std::string& pluginName) const;
  // All classes of the map, in map order.
  const PluginMap& GetPluginObject() const { return AllPlugins(); }
  // The class under the key, or null.
  PluginClassPtr GetPluginObject(const std::string& pluginName) const;

private:
  const PluginClass& root() const;

  std::string module_name_;
  std::string class_name_;
  std::weak_ptr<const PluginClass> base_;
  std::shared_ptr<PluginMap> own_map_;
};

// Base class of the objects that plugin files contribute.
class AddPluginObj {
public:
  virtual ~AddPluginObj();
  // The plugin's work when a program runs it; this version only asks for one.
  virtual void RunByEXE();

  // The root record of plugin classes.
  static const PluginClassPtr& root_class();
  static const PluginMap& AllPlugins() { return root_class()->AllPlugins(); }
};

// A plugin class: a registry record that makes its objects.
class PluginObjClass : public PluginClass {
public:
  using Factory = std::function<std::unique_ptr<AddPluginObj>()>;
  PluginObjClass(std::string module_name, std::string class_name, PluginClassPtr base, Factory factory);
  std::unique_ptr<AddPluginObj> create() const { return factory_(); }

private:
  Factory factory_;
};

// The class-creation hook and the process-wide plugin loader.
class PluginManager {
public:
  // Makes a record and takes the root-or-member step: a record with a base is
  // entered into the map of its base's root.
  template <class Record, class... Args>
  static std::shared_ptr<const Record> define(Args&&... args) {
    std::shared_ptr<const Record> record = std::make_shared<Record>(std::forward<Args>(args)...);
    if (record->base()) record->base()->RegisterAllPlugin(record);
    return record;
  }

  // The ending of plugin files: ".dll" on Windows, ".so" elsewhere.
  static std::string DefaultEnding();
  // Names never loaded: a package folder's entry module file, "__init__" with the
  // default ending.
  static const std::vector<std::string>& ExcludeFile();

  // The folder LoadAllPlugin walks; it starts as "Plugins" beside the program.
  static std::string PluginPath();
  // EnvironmentError "<path> is not a valid path" unless `path` names a folder.
  static void SetPluginPath(const std::string& path);

  // Loads every file of the plugin folder whose name ends with `addFileType` and
  // whose stem names no module loaded before, and descends, with the default
  // ending, into sub-folders whose names end with `addFileType`. The folder
  // setting is left as it was. A plugin whose set-up fails leaves no class
  // behind and is not counted as loaded; its error reaches the caller.
  static void LoadAllPlugin(const std::string& addFileType = DefaultEnding());

  // Whether a plugin module of this stem has been loaded.
  static bool IsModuleLoaded(const std::string& stem);

  // The first class that a plugin root knows under the key, or null.
  static PluginClassPtr GetPluginByName(const std::optional<std::string>& pluginName);
};

// Defines a plugin class T (derived from AddPluginObj, default-constructible).
template <class T>
std::shared_ptr<const PluginObjClass> define_plugin_class(const std::string& module_name,
                                                          const std::string& class_name,
                                                          PluginClassPtr base = AddPluginObj::root_class()) {
  return PluginManager::define<PluginObjClass>(module_name, class_name, std::move(base),
                                               [] { return std::unique_ptr<AddPluginObj>(new T()); });
}

void ensure_plugin_registry_loaded();

// The set-up function a plugin file exports, under a C name that the loader
// looks up. It runs `body(module_name)`, module_name being the file's stem, and
// hands any error back to the loader, which rethrows it unchanged.
#if defined(_WIN32)
#define QUARLO_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QUARLO_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
#define QUARLO_PLUGIN_SETUP_SYMBOL "quarlo_plugin_setup"
#define QUARLO_PLUGIN_SETUP(body)                                                               \
  extern "C" QUARLO_PLUGIN_EXPORT void quarlo_plugin_setup(const char* module_name,            \
                                                           std::exception_ptr* error) noexcept { \
    try {                                                                                      \
      body(std::string(module_name));                                                          \
    } catch (...) {                                                                            \
      *error = std::current_exception();                                                       \
    }                                                                                          \
  }

}  // namespace quarlo
