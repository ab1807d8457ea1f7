// A plugin file for the loader tests: two plugin classes, the second derived
// from the first.
#include "quarlo_ui/tools/plugin_registry.h"

#include <iostream>

namespace {

class Greeter : public quarlo::AddPluginObj {
public:
  void RunByEXE() override { std::cout << "greeter ran" << std::endl; }
};

class LoudGreeter : public Greeter {
public:
  void RunByEXE() override { std::cout << "GREETER RAN" << std::endl; }
};

void set_up(const std::string& module_name) {
  const auto greeter = quarlo::define_plugin_class<Greeter>(module_name, "Greeter");
  quarlo::define_plugin_class<LoudGreeter>(module_name, "LoudGreeter", greeter);
}

}  // namespace

QUARLO_PLUGIN_SETUP(set_up)
