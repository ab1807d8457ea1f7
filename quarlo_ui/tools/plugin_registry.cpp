/*
 * Loads plugin libraries from a folder and keeps the classes they register in a map owned by the
 * root of each class hierarchy. LoadAllPlugin walks the folder, opens each matching library and
 * calls its set-up function; registrations made during that call go through RegisterAllPlugin,
 * which notes the old entry in the active journal before changing the map. If the set-up reports
 * an error, the journal undoes those entries and the stem leaves the table of loaded modules.
 * Lookups by name read the root's map. The folder setting and the stem table are shared by the
 * whole process.
 */
#include "quarlo_ui/tools/plugin_registry.h"

#include "quarlo_ui/errors.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

namespace quarlo {

namespace {

const char* const kModuleName = "quarlo_ui.tools.plugin_registry";

using PluginSetUp = void (*)(const char*, std::exception_ptr*);

// Loads a plugin library and finds its set-up function. The library stays loaded
// for the rest of the process: records and error objects it made may live on.
PluginSetUp open_plugin_library(const fs::path& file) {
#if defined(_WIN32)
  HMODULE library = ::LoadLibraryW(file.wstring().c_str());
  if (!library)
    throw EnvironmentError("cannot load plugin file " + file.string() + ": error " +
                           std::to_string(::GetLastError()));
  auto setup = reinterpret_cast<PluginSetUp>(::GetProcAddress(library, QUARLO_PLUGIN_SETUP_SYMBOL));
#else
  // RTLD_NOW resolves undefined functions during the load, so a missing one fails here rather than
  // at its first call. RTLD_LOCAL keeps the plugin's symbols from resolving references in
  // libraries loaded later.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw EnvironmentError("cannot load plugin file " + file.string() + ": " + ::dlerror());
  auto setup = reinterpret_cast<PluginSetUp>(::dlsym(library, QUARLO_PLUGIN_SETUP_SYMBOL));
#endif
  if (!setup)
    throw EnvironmentError("plugin file " + file.string() + " exports no " QUARLO_PLUGIN_SETUP_SYMBOL
                           " function");
  return setup;
}

// The folder of the running program, so that a relative default never depends
// on the folder the program was started from.
fs::path program_folder() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw EnvironmentError("cannot find the program's own folder");
    // A path that does not fit returns the full buffer size, so only a smaller length proves the
    // path is whole; otherwise the buffer doubles, from 260 characters to 520 and so on.
    if (length < buffer.size()) return fs::path(buffer.substr(0, length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) throw EnvironmentError("cannot find the program's own folder: " + error.message());
  return program.parent_path();
#endif
}

std::optional<std::string>& plugin_path_setting() {
  static std::optional<std::string> setting;
  return setting;
}

// The loader's table of loaded plugin modules, by stem.
std::set<std::string>& loaded_modules() {
  static std::set<std::string> stems;
  return stems;
}

bool ends_with(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

// Records what registrations do while a plugin's set-up runs, so that a failed
// set-up can take back every class it entered.
class RegistrationJournal {
public:
  // Journals nest like a stack: a set-up that loads another plugin gets an inner journal, and the
  // outer one resumes when that ends. Each change is noted in the innermost journal only.
  RegistrationJournal() : outer_(active_) { active_ = this; }
  ~RegistrationJournal() { active_ = outer_; }
  RegistrationJournal(const RegistrationJournal&) = delete;
  RegistrationJournal& operator=(const RegistrationJournal&) = delete;

  // Must run before the map changes, because `previous` is the value to restore. Outside a set-up
  // no journal is active and nothing is recorded.
  static void note(PluginMap& map, const std::string& key, PluginClassPtr previous) {
    if (active_) active_->changes_.push_back({&map, key, std::move(previous)});
  }

  // Ends the recording and restores every map entry it saw change, newest first.
  void roll_back() {
    active_ = outer_;
    // The reverse order matters when one key changed twice. For an absent key set to A and then B,
    // undoing puts A back and then erases the key; going forwards would leave A behind.
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
      if (change->previous)
        change->map->put(change->key, change->previous);
      else
        change->map->erase(change->key);
    }
    changes_.clear();
  }

private:
  // A null `previous` means the key was absent, so undoing erases it. `map` is a plain pointer, so
  // the map has to outlive the journal.
  struct Change {
    PluginMap* map;
    std::string key;
    PluginClassPtr previous;
  };
  static inline RegistrationJournal* active_ = nullptr;
  RegistrationJournal* outer_;
  std::vector<Change> changes_;
};

PluginClassPtr PluginMap::find(const std::string& key) const {
  for (const auto& [entry_key, cls] : entries_)
    if (entry_key == key) return cls;
  return nullptr;
}

std::vector<std::string> PluginMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// Replacing a class keeps its key's position, so keys() lists names in the order they were first
// added; a key erased and put again goes to the end.
void PluginMap::put(const std::string& key, PluginClassPtr cls) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(cls);
      return;
    }
  }
  entries_.emplace_back(key, std::move(cls));
}

void PluginMap::erase(const std::string& key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& entry) { return entry.first == key; }),
                 entries_.end());
}

PluginClass::PluginClass(std::string module_name, std::string class_name, PluginClassPtr base)
    : module_name_(std::move(module_name)), class_name_(std::move(class_name)), base_(base) {
  // Only a class without a base gets a map; derived classes reach the same one through root().
  if (!base) own_map_ = std::make_shared<PluginMap>();
}

PluginClass::~PluginClass() = default;

std::string PluginClass::key() const { return module_name_ + "." + class_name_; }

bool PluginClass::derives_from(const PluginClass& ancestor) const {
  if (this == &ancestor) return true;
  for (PluginClassPtr cls = base(); cls; cls = cls->base())
    if (cls.get() == &ancestor) return true;
  return false;
}

// Climbs the bases until a root is found, and throws std::logic_error if the chain breaks off
// before one.
const PluginClass& PluginClass::root() const {
  if (is_root()) return *this;
  PluginClassPtr cls = base();
  while (cls && !cls->is_root()) cls = cls->base();
  if (!cls) throw std::logic_error("the root class of " + key() + " no longer exists");
  return *cls;
}

const PluginMap& PluginClass::AllPlugins() const { return *root().own_map_; }

void PluginClass::RegisterAllPlugin(const PluginClassPtr& aPlugin) const {
  if (!aPlugin) throw std::invalid_argument("RegisterAllPlugin needs a class, got none");
  PluginMap& map = *root().own_map_;
  const std::string key = aPlugin->key();
  // The lookup has to come before put, which would overwrite the class the journal needs for
  // undoing.
  RegistrationJournal::note(map, key, map.find(key));
  map.put(key, aPlugin);
}

void PluginClass::UnregisterPlugin(const std::string& pluginName) const { root().own_map_->erase(pluginName); }

PluginClassPtr PluginClass::GetPluginObject(const std::string& pluginName) const {
  return AllPlugins().find(pluginName);
}

AddPluginObj::~AddPluginObj() = default;

void AddPluginObj::RunByEXE() { std::cout << "Please write the RunByEXE() function" << std::endl; }

const PluginClassPtr& AddPluginObj::root_class() {
  static const PluginClassPtr root = PluginManager::define<PluginClass>(kModuleName, "AddPluginObj", nullptr);
  return root;
}

PluginObjClass::PluginObjClass(std::string module_name, std::string class_name, PluginClassPtr base,
                               Factory factory)
    : PluginClass(std::move(module_name), std::move(class_name), std::move(base)), factory_(std::move(factory)) {
  // Tests the member, since the parameter has already been moved from. key() works here because
  // the base class is built first.
  if (!factory_) throw std::invalid_argument("plugin class " + key() + " needs a factory");
}

std::string PluginManager::DefaultEnding() {
#if defined(_WIN32)
  return ".dll";
#else
  return ".so";
#endif
}

const std::vector<std::string>& PluginManager::ExcludeFile() {
  static const std::vector<std::string> names{"__init__" + DefaultEnding()};
  return names;
}

std::string PluginManager::PluginPath() {
  auto& setting = plugin_path_setting();
  // The default is worked out on first use and then kept. It is not checked here; a missing folder
  // is reported when loading starts.
  if (!setting) setting = (program_folder() / "Plugins").string();
  return *setting;
}

void PluginManager::SetPluginPath(const std::string& path) {
  std::error_code error;
  // Checked before storing, so a rejected path leaves the earlier setting in place.
  if (!fs::is_directory(path, error)) throw EnvironmentError(path + " is not a valid path");
  plugin_path_setting() = path;
}

namespace {

void load_plugin_file(const fs::path& file) {
  const std::string stem = file.stem().string();
  auto& table = loaded_modules();
  // Entered before its set-up runs, so that a set-up walking the same folder
  // again does not load it twice.
  table.insert(stem);
  try {
    const PluginSetUp setup = open_plugin_library(file);
    RegistrationJournal journal;
    std::exception_ptr error;
    // The set-up hands its failure back through `error`; it is rethrown below once the journal has
    // restored the map.
    setup(stem.c_str(), &error);
    if (error) {
      journal.roll_back();
      std::rethrow_exception(error);
    }
  } catch (...) {
    // Forgetting the stem lets a later LoadAllPlugin try this file again.
    table.erase(stem);
    throw;
  }
}

void load_plugin_folder(const fs::path& folder, const std::string& ending) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw EnvironmentError(folder.string() + " is not a directory");
  // Taken whole before the first entry is handled; the listing's own order.
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // "*" of a name pattern matches no hidden name.
    if (!name.empty() && name.front() != '.' && ends_with(name, ending)) entries.push_back(entry);
  }
  const auto& excluded = PluginManager::ExcludeFile();
  for (const auto& entry : entries) {
    if (entry.is_directory()) {
      // A folder gets here only if its own name has the ending: with ".so", "extra.so" is entered
      // and "extra" is not. Inside it the platform's default ending applies, whatever the caller
      // passed.
      load_plugin_folder(entry.path(), PluginManager::DefaultEnding());
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    // The stem carries no folder, so once one "x.so" is loaded, another "x.so" in a different
    // folder is skipped.
    if (PluginManager::IsModuleLoaded(entry.path().stem().string())) continue;
    load_plugin_file(entry.path());
  }
}

}  // namespace

void PluginManager::LoadAllPlugin(const std::string& addFileType) { load_plugin_folder(PluginPath(), addFileType); }

bool PluginManager::IsModuleLoaded(const std::string& stem) { return loaded_modules().count(stem) != 0; }

PluginClassPtr PluginManager::GetPluginByName(const std::optional<std::string>& pluginName) {
  if (!pluginName) return nullptr;
  for (const PluginClassPtr& root : {AddPluginObj::root_class()})
    if (PluginClassPtr cls = root->GetPluginObject(*pluginName)) return cls;
  return nullptr;
}

// Calling root_class() builds its static root class, and with it the map, on the first call; later
// calls change nothing.
void ensure_plugin_registry_loaded() { AddPluginObj::root_class(); }

}  // namespace quarlo
