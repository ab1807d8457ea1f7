// A plugin file for the loader tests whose set-up fails after it has
// registered two classes.
#include "quarlo_ui/tools/plugin_registry.h"

#include <stdexcept>

namespace {

class Partial : public quarlo::AddPluginObj {};

void set_up(const std::string& module_name) {
  quarlo::define_plugin_class<Partial>(module_name, "Partial");
  quarlo::define_plugin_class<Partial>(module_name, "Extra");
  throw std::runtime_error("plugin set-up failed on purpose");
}

}  // namespace

QUARLO_PLUGIN_SETUP(set_up)
