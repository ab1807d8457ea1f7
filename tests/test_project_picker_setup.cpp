// The platform set-up runs once per process, so each case runs in a child process of its own.
#include "quarlo_ui/errors.h"
#include "quarlo_ui/project_picker.h"
#include "tests/services/fake_platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using quarlo::testing::TempDir;

// Runs `body` in a child process; the child's complaints (one per line) fail the case.
void run_in_child(const std::function<std::string()>& body) {
  // The child passes when it exits with 0 and writes nothing to stderr, which is what "^$"
  // matches, so stray output fails the case as well. `_Exit` leaves without running static
  // destructors or exit handlers. Variables and set-up state changed by the body vanish with the
  // child.
  EXPECT_EXIT(
      {
        const std::string complaints = body();
        std::cerr << complaints;
        std::_Exit(complaints.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Returns text instead of using a GoogleTest check, because the parent sees just the child's
// output and exit code. Adding up the results lets one run report several mismatches.
std::string expect_equal(const std::string& what, const std::string& actual, const std::string& expected) {
  return actual == expected ? "" : what + ": got '" + actual + "', expected '" + expected + "'\n";
}

// Ends each item with a semicolon, so two folders a and b give "a;b;" and an empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::ostringstream text;
  for (const auto& item : items) text << item << ';';
  return text.str();
}

// The set-up's error text, or "" when it succeeds.
std::string setup_error() {
  // `KeyError` is caught ahead of the general handler and gets a prefix, so a test can tell a
  // missing variable from another error with the same text.
  try {
    quarlo::ensure_project_picker_loaded();
    return "";
  } catch (const quarlo::KeyError& error) {
    return std::string("KeyError ") + error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(PlatformSetup, AMissingVariableStopsTheSetUpAtItsStep) {
  run_in_child([] {
    const TempDir root;
    quarlo::testing::make_platform_folders(root.path());
    quarlo::install_pybo_module(std::make_shared<quarlo::testing::FakePlatform>());
    const std::string ngp = root.path().string();
    std::string complaints;

    // Each stage restores the variable that failed and removes the next, so the error moves on one
    // step at a time and shows the order in which they are read.
    qunsetenv("NGP");
    complaints += expect_equal("without NGP", setup_error(), "KeyError NGP");
    complaints += expect_equal("registered without NGP", join(quarlo::dll_search_folders()), "");

    qputenv("NGP", ngp.c_str());
    qunsetenv("GEOEAST");
    complaints += expect_equal("without GEOEAST", setup_error(), "KeyError GEOEAST");
    // Both folders depend on NGP alone and are registered before GEOEAST is looked up, so they
    // remain after this failure.
    complaints += expect_equal("registered without GEOEAST", join(quarlo::dll_search_folders()),
                               ngp + "/libso/ndp;" + ngp + "/libso/common;");

    qputenv("GEOEAST", ngp.c_str());
    qunsetenv("NGP_DBDATA_PATH");
    complaints += expect_equal("without NGP_DBDATA_PATH", setup_error(), "KeyError NGP_DBDATA_PATH");

    // A failed set-up runs again on the next call.
    qputenv("NGP_DBDATA_PATH", ngp.c_str());
    // The three failures before this must not have marked the set-up as done.
    complaints += expect_equal("with every variable", setup_error(), "");
    complaints += expect_equal("CATCH_PATH", quarlo::CATCH_PATH(), ngp + "/catch_zq");
    if (!fs::is_directory(root / "catch_zq")) complaints += "catch_zq was not created\n";
    return complaints;
  });
}

TEST(PlatformSetup, ADllFolderThatDoesNotExistIsRefused) {
  run_in_child([] {
    const TempDir root;
    quarlo::testing::make_platform_folders(root.path());
    // Removes the second of the two DLL folders, so the first is already registered when the
    // refusal comes.
    fs::remove(root / "libso" / "common");
    const std::string ngp = root.path().string();
    const std::string error = setup_error();
    std::string complaints;
    if (error.find(ngp + "/libso/common") == std::string::npos)
      complaints += "the refusal does not name the folder: " + error + "\n";
    // A refusal does not take back what was registered before it.
    complaints += expect_equal("registered", join(quarlo::dll_search_folders()), ngp + "/libso/ndp;");
    return complaints;
  });
}

TEST(PlatformSetup, SilencesWarningsAndJoinsPathsAsPlainText) {
  run_in_child([] {
    const TempDir root;
    quarlo::testing::make_platform_folders(root.path());
    // The trailing slash is deliberate: with NGP as "/x/" the expected folder is "/x//libso/ndp".
    // A path library that tidied the double slash would fail these comparisons.
    const std::string ngp = root.path().string() + "/";
    qputenv("NGP", ngp.c_str());
    quarlo::install_pybo_module(std::make_shared<quarlo::testing::FakePlatform>());
    std::string complaints = expect_equal("set-up", setup_error(), "");
    complaints += expect_equal("search path", join(quarlo::module_search_path()), ngp + "/libso/iecopy;");
    complaints += expect_equal("first DLL folder", quarlo::dll_search_folders().at(0), ngp + "/libso/ndp");
    const std::pair<const char*, const char*> variables[] = {
        {"PYTHONWARNINGS", "ignore"}, {"TORCHVISION_DISABLE_WARNINGS", "1"}, {"TORCH_DISABLE_WARNINGS", "1"}};
    for (const auto& [name, value] : variables)
      complaints += expect_equal(name, qEnvironmentVariable(name).toStdString(), value);
    // The default category stands for Qt's own warnings, which the environment variables above do
    // not govern.
    if (QLoggingCategory::defaultCategory()->isWarningEnabled()) complaints += "Qt warnings are still on\n";
    return complaints;
  });
}

TEST(PlatformSetup, CreatesTheCacheFolderOnlyWhereNothingIsThere) {
  for (const bool file_there : {false, true}) {
    run_in_child([file_there] {
      const TempDir root;
      quarlo::testing::make_platform_folders(root.path());
      // Neither "data" nor "deeper" exists yet, so in the pass without a file the set-up has to
      // create the parents as well.
      const fs::path data = root / "data" / "deeper";
      qputenv("NGP_DBDATA_PATH", data.string().c_str());
      if (file_there) quarlo::testing::write_file(data / "catch_zq", "not a folder");
      quarlo::install_pybo_module(std::make_shared<quarlo::testing::FakePlatform>());
      std::string complaints = expect_equal("set-up", setup_error(), "");
      // A plain file of that name is left alone and the set-up still succeeds, even though there
      // is then no cache folder.
      if (file_there && !fs::is_regular_file(data / "catch_zq")) complaints += "catch_zq was replaced\n";
      if (!file_there && !fs::is_directory(data / "catch_zq")) complaints += "catch_zq was not created\n";
      return complaints;
    });
  }
}

TEST(PlatformSetup, WithoutAUsableLibraryThePlatformModuleCannotBeLoaded) {
  const TempDir root;
  quarlo::testing::write_file(root / "libPyBO39.so", "not a library");
  // One path does not exist and the other is a text file under a library's name. Both must give
  // the same error type with the path in its message; an exception of another type would escape
  // the handler and fail the test.
  for (const fs::path& library : {root / "absent.so", root / "libPyBO39.so"}) {
    try {
      quarlo::load_pybo_library(library);
      ADD_FAILURE() << library << " loaded";
    } catch (const quarlo::EnvironmentError& error) {
      EXPECT_NE(std::string(error.what()).find(library.string()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
