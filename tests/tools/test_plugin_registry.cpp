/*
 * Checks how plugin classes are recorded under their root and how plugin libraries are loaded from
 * a folder. A root owns an ordered map with keys of the form module.name, and classes derived from
 * it, directly or not, are entered there. Loading walks the folder given to SetPluginPath, and
 * each library's set-up registers its classes under AddPluginObj. The folder setting, that root's
 * map and the record of loaded modules outlast a single test, so module names must not clash by
 * accident and the default folder has to be tested first.
 */
#include "quarlo_ui/tools/plugin_registry.h"

#include "quarlo_ui/errors.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quarlo::AddPluginObj;
using quarlo::EnvironmentError;
using quarlo::PluginClass;
using quarlo::PluginClassPtr;
using quarlo::PluginManager;

namespace {

// Adds a bare class record without a library. A null base makes it a root; otherwise it is entered
// in the map of its base's root.
PluginClassPtr define(const std::string& module, const std::string& name, PluginClassPtr base) {
  return PluginManager::define<PluginClass>(module, name, std::move(base));
}

std::vector<std::string> keys_of(const PluginClassPtr& cls) { return cls->AllPlugins().keys(); }

// The target's file name decides the module name, so one built library can stand for many plugins:
// copied to alpha.so, it registers alpha.Greeter.
void copy_plugin(const char* built, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(built, target, fs::copy_options::overwrite_existing);
}

template <class Error>
std::string message_of(void (*action)()) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

// Runs first: the setting has not been changed in this process yet.
TEST(PluginRegistry, DefaultPluginFolderLiesBesideTheProgramNotTheWorkingFolder) {
  quarlo::testing::TempDir work;
  // Bait: a lookup relative to the working folder, which moves here below, would find this plugin.
  copy_plugin(QUARLO_GREETER_PLUGIN, work / "Plugins/planted.so");
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());

  const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(PluginManager::PluginPath(), (program_folder / "Plugins").string());
  // If that folder does exist, loading would run the plugins in it, so the error is checked only
  // without it.
  if (!fs::exists(program_folder / "Plugins")) {
    EXPECT_EQ(message_of<EnvironmentError>([] { PluginManager::LoadAllPlugin(); }),
              (program_folder / "Plugins").string() + " is not a directory");
  }
  EXPECT_FALSE(PluginManager::IsModuleLoaded("planted"));
  // The working folder belongs to the whole process. EXPECT checks carry on after a failure, so
  // this line is still reached then.
  fs::current_path(previous);
}

TEST(PluginRegistry, RootsOwnMapsAndMembersOfMembersRegisterInTheirRoot) {
  const auto root = define("tests.roots", "Root", nullptr);
  const auto other_root = define("tests.roots", "OtherRoot", nullptr);
  EXPECT_TRUE(root->is_root());
  EXPECT_TRUE(root->AllPlugins().empty()) << "a root is never in its own map";

  const auto member = define("tests.roots", "Member", root);
  const auto grandchild = define("tests.roots", "Grandchild", member);
  define("tests.roots", "Stranger", other_root);

  EXPECT_FALSE(member->is_root());
  // Compares addresses: both records must hand out the same map, not equal copies.
  EXPECT_EQ(&grandchild->AllPlugins(), &root->AllPlugins());
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"tests.roots.Member", "tests.roots.Grandchild"}));
  EXPECT_EQ(keys_of(other_root), (std::vector<std::string>{"tests.roots.Stranger"}));
  EXPECT_FALSE(AddPluginObj::AllPlugins().contains("tests.roots.Member"));
  EXPECT_TRUE(grandchild->derives_from(*root));
  EXPECT_FALSE(grandchild->derives_from(*other_root));
}

TEST(PluginRegistry, RegisteringAKeyAgainReplacesInPlaceAndUnregisteringKeepsTheOrder) {
  const auto root = define("tests.order", "Root", nullptr);
  const quarlo::PluginMap& held = root->GetPluginObject();
  const auto first = define("tests.order", "First", root);
  define("tests.order", "Second", root);
  define("tests.order", "Third", root);
  // A second definition makes a new record under the old key, and First keeps its place ahead of
  // Second.
  const auto redefined = define("tests.order", "First", root);

  EXPECT_EQ(held.keys(), (std::vector<std::string>{"tests.order.First", "tests.order.Second", "tests.order.Third"}))
      << "the map handed out follows later registrations";
  EXPECT_EQ(root->GetPluginObject("tests.order.First"), redefined);
  EXPECT_NE(redefined, first);

  root->UnregisterPlugin("tests.order.Second");
  root->UnregisterPlugin("tests.order.Absent");
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"tests.order.First", "tests.order.Third"}));
  EXPECT_EQ(root->GetPluginObject("tests.order.Second"), nullptr);

  // Any record reaching the root acts on the root's map.
  redefined->RegisterAllPlugin(first);
  // The record passed in brings its own key, so first takes its old place back from redefined.
  EXPECT_EQ(root->GetPluginObject("tests.order.First"), first);
}

TEST(PluginRegistry, GetPluginByNameSearchesThePluginRootOnly) {
  const auto plugin = quarlo::define_plugin_class<AddPluginObj>("tests.lookup", "Plain");
  const auto elsewhere = define("tests.lookup", "Root", nullptr);
  define("tests.lookup", "Elsewhere", elsewhere);

  EXPECT_EQ(PluginManager::GetPluginByName(std::nullopt), nullptr);
  EXPECT_EQ(PluginManager::GetPluginByName("tests.lookup.Plain"), plugin);
  // This key is registered, but under another root, and so counts as unknown here.
  EXPECT_EQ(PluginManager::GetPluginByName("tests.lookup.Elsewhere"), nullptr);
  EXPECT_EQ(PluginManager::GetPluginByName("tests.lookup.Absent"), nullptr);
}

TEST(PluginRegistry, TheRootsRunByExeAsksForAnOverride) {
  ::testing::internal::CaptureStdout();
  AddPluginObj().RunByEXE();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Please write the RunByEXE() function\n");
}

TEST(PluginRegistry, SetPluginPathRefusesWhatIsNoFolderAndKeepsTheSetting) {
  quarlo::testing::TempDir folder;
  quarlo::testing::write_file(folder / "file.so", "x");
  PluginManager::SetPluginPath(folder.path().string());
  // One path is a file and the other does not exist. Both give the same message, and after each
  // refusal the earlier folder must still be set.
  for (const fs::path& bad : {folder / "file.so", folder / "absent"}) {
    try {
      PluginManager::SetPluginPath(bad.string());
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(std::string(error.what()), bad.string() + " is not a valid path");
    }
    EXPECT_EQ(PluginManager::PluginPath(), folder.path().string());
  }
}

TEST(PluginRegistry, LoadAllPluginWalksMatchingEntriesAndLeavesTheSettingAsItWas) {
  quarlo::testing::TempDir dir;
  const fs::path plugins = dir / "plugins";
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / "alpha.so");
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / "__init__.so");
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / ".hidden.so");
  // package.so is a folder, and since its name has the ending it is walked: beta.so inside loads,
  // gamma.plug does not. The name folder lacks the ending, so delta.so in it is not loaded.
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / "package.so/beta.so");
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / "package.so/gamma.plug");
  copy_plugin(QUARLO_GREETER_PLUGIN, plugins / "folder/delta.so");
  quarlo::testing::write_file(plugins / "notes.txt", "not a plugin");

  PluginManager::SetPluginPath(plugins.string());
  PluginManager::LoadAllPlugin();

  EXPECT_EQ(PluginManager::PluginPath(), plugins.string()) << "the walk left the setting on a sub-folder";
  const auto& registered = AddPluginObj::AllPlugins();
  for (const char* key : {"alpha.Greeter", "alpha.LoudGreeter", "beta.Greeter", "beta.LoudGreeter"})
    EXPECT_TRUE(registered.contains(key)) << key;
  for (const char* stem : {"__init__", ".hidden", "hidden", "gamma", "delta", "notes"})
    EXPECT_FALSE(PluginManager::IsModuleLoaded(stem)) << stem;

  ::testing::internal::CaptureStdout();
  // The lookup returns the general record type, while create belongs to the one for plugin
  // objects. The upper-case text shows that the derived class was built.
  std::dynamic_pointer_cast<const quarlo::PluginObjClass>(PluginManager::GetPluginByName("beta.LoudGreeter"))
      ->create()
      ->RunByEXE();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "GREETER RAN\n");

  // Loaded modules are not run again.
  AddPluginObj::root_class()->UnregisterPlugin("alpha.Greeter");
  // alpha still counts as loaded, so its set-up does not run and the removed key stays away.
  PluginManager::LoadAllPlugin();
  EXPECT_FALSE(registered.contains("alpha.Greeter"));

  // Another ending loads those files; sub-folders are still walked with the default one.
  copy_plugin(QUARLO_GREETER_PLUGIN, dir / "other/zeta.plug");
  PluginManager::SetPluginPath((dir / "other").string());
  PluginManager::LoadAllPlugin(".plug");
  EXPECT_TRUE(registered.contains("zeta.Greeter"));

  fs::remove_all(dir / "other");
  // The path was valid when it was set, so loading has to check the folder again itself.
  EXPECT_THROW(PluginManager::LoadAllPlugin(), EnvironmentError);
}

TEST(PluginRegistry, AFailingPluginLeavesNoClassAndIsNotCountedAsLoaded) {
  quarlo::testing::TempDir dir;
  copy_plugin(QUARLO_FAILING_PLUGIN, dir / "failing/failing.so");
  quarlo::testing::write_file(dir / "broken/broken.so", "not a shared library");
  // A class of the same key from elsewhere must survive the failed set-up.
  const auto original = quarlo::define_plugin_class<AddPluginObj>("failing", "Partial");
  const auto keys_before = AddPluginObj::AllPlugins().keys();

  PluginManager::SetPluginPath((dir / "failing").string());
  // The second round shows that a failed module can be tried again: if it counted as loaded,
  // nothing would throw and ADD_FAILURE would report it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PluginManager::LoadAllPlugin();
      ADD_FAILURE() << "the failing set-up was not reported";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "plugin set-up failed on purpose");
    }
    // Before it throws, the set-up replaces failing.Partial and adds failing.Extra. Both have to
    // be undone: Extra goes, and Partial is the original record again, in its old position.
    EXPECT_EQ(AddPluginObj::AllPlugins().keys(), keys_before);
    EXPECT_EQ(AddPluginObj::AllPlugins().find("failing.Partial"), original);
    EXPECT_FALSE(PluginManager::IsModuleLoaded("failing"));
  }

  PluginManager::SetPluginPath((dir / "broken").string());
  try {
    PluginManager::LoadAllPlugin();
    ADD_FAILURE() << "a file that is no library was loaded";
  } catch (const EnvironmentError& error) {
    EXPECT_NE(std::string(error.what()).find((dir / "broken/broken.so").string()), std::string::npos) << error.what();
  }
  EXPECT_FALSE(PluginManager::IsModuleLoaded("broken"));
}
