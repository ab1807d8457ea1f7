/*
 * Converts a training configuration to an ordered JSON dictionary and back, and builds and
 * restores models through registered class records. from_dict() passes the values it finds to
 * small converters, which give the field's type or throw an error naming the key. A model class is
 * stored as its registry key, so it must be registered before a dictionary that names it is read.
 * Building goes through ModelClass::bind(), which completes the named arguments before the factory
 * sees them; load_from_checkpoint() takes the same path and then loads the saved weights. The
 * registry root is made on the first call of root_class().
 */
#include "quarlo_ui/tools/dl/cfg.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/pyformat.h"
#include "trainer/checkpoint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quarlo {

namespace {

using json = nlohmann::ordered_json;

const char* const kModuleName = "quarlo_ui.tools.dl.cfg";

// The scripting tools' names of value kinds, which their conversion errors use.
std::string kind_of(const json& value) {
  // The JSON library keeps signed and unsigned integers as separate kinds, but messages call both
  // "int". Binary and discarded values are what is left for the default.
  switch (value.type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return value.type_name();
  }
}

std::string strip(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text stops here; going on would call substr() with npos as its start, which
  // throws. parse_number() then refuses the empty result.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal real as text, independent of the process locale.
// A number written as text, blanks around it allowed, in the C locale whatever
// the process's locale.
template <class Number>
std::optional<Number> parse_number(const std::string& text) {
  const std::string body = strip(text);
  // from_chars takes a minus sign but no plus sign.
  const std::size_t start = !body.empty() && body.front() == '+' ? 1 : 0;
  // Without this, "+-5" would lose its plus sign and be read as -5.
  if (start == 1 && body.size() > 1 && body[1] == '-') return std::nullopt;
  const char* first = body.data() + start;
  const char* last = body.data() + body.size();
  Number value{};
  const auto [end, error] = std::from_chars(first, last, value);
  // The whole text has to be used up: as an integer "12abc" stops at the a and "1.5" at the point,
  // so both give nullopt. Empty text and values out of range do too.
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return value;
}

double to_real(const std::string& key, const json& value) {
  // Booleans are not numbers to the JSON library, so they need a branch of their own. A null falls
  // through to the TypeError, so a null `lr` does not mean the default.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto real = parse_number<double>(value.get<std::string>())) return *real;
    throw std::invalid_argument(key + ": could not convert string to float: " + quote_text(value.get<std::string>()));
  }
  throw TypeError(key + ": float() argument must be a string or a real number, not '" + kind_of(value) + "'");
}

std::int64_t to_integer(const std::string& key, const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return value.get<std::int64_t>();
    // The library's parser stores non-negative integers as unsigned, so ordinary counts arrive
    // here. The comparison is made unsigned, before the conversion that would turn 2^63 into a
    // negative number.
    case json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument(key + ": integer " + value.dump() + " is too large");
      return value.get<std::int64_t>();
    case json::value_t::number_float: {
      const double real = value.get<double>();
      // NaN has to go first: it compares false with both limits below and would reach the cast,
      // which is undefined for it.
      if (std::isnan(real)) throw std::invalid_argument(key + ": cannot convert float NaN to integer");
      // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The lower limit -2^63 is itself a
      // valid integer and passes.
      const double whole = std::trunc(real);
      // 2^63 is the first double beyond the integer range.
      if (std::isinf(real) || whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
        throw std::invalid_argument(key + ": cannot convert float " + format_real(real) + " to integer");
      return static_cast<std::int64_t>(whole);
    }
    case json::value_t::string: {
      // Text is stricter than a real: the number 1.5 becomes 1, but the text "1.5" throws.
      if (auto integer = parse_number<std::int64_t>(value.get<std::string>())) return *integer;
      throw std::invalid_argument(key + ": invalid literal for int() with base 10: " +
                                  quote_text(value.get<std::string>()));
    }
    default:
      throw TypeError(key + ": int() argument must be a string, a bytes-like object or a real number, not '" +
                      kind_of(value) + "'");
  }
}

std::string to_text(const json& value, const std::string& when_null) {
  // from_dict() passes the field's current value as `when_null`, so a null leaves the default in
  // place.
  if (value.is_null()) return when_null;
  if (value.is_string()) return value.get<std::string>();
  return format_value(value);
}

// The characters of a UTF-8 text, as iterating over it gives them.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < text.size();) {
    // The lead byte tells how many bytes the character takes: the bytes 61 C3 A9 split into one of
    // length 1 and one of length 2. If the text ends inside a character, substr() returns the
    // shorter rest and the loop ends.
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    characters.push_back(text.substr(i, length));
    i += length;
  }
  return characters;
}

// Tells whether a value counts as false in the scripting sense: null, false, zero, and empty text,
// lists or dictionaries.
bool is_empty_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() == 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return value.empty();
    default: return false;
  }
}

// A new list of the value's items: a text gives its characters, a dictionary its keys.
std::vector<std::string> to_list(const std::string& key, const json& value) {
  // Runs before the kind checks, so null, false and 0 give an empty list, while true or 5 go on to
  // the TypeError.
  if (is_empty_value(value)) return {};
  // Text is not taken as one item: "ab" gives "a" and "b".
  if (value.is_string()) return characters_of(value.get<std::string>());
  std::vector<std::string> items;
  if (value.is_object()) {
    for (const auto& entry : value.items()) items.push_back(entry.key());
    return items;
  }
  if (!value.is_array()) throw TypeError(key + ": '" + kind_of(value) + "' object is not iterable");
  for (const auto& item : value) {
    // Items are not converted, so one number in the list fails the whole field.
    if (!item.is_string()) throw TypeError(key + ": items must be text, got '" + kind_of(item) + "'");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Stricter than to_text(): null clears the field and a number is refused instead of being written
// out as text.
std::optional<std::string> to_optional_text(const std::string& key, const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw TypeError(key + ": expected text or None, got '" + kind_of(value) + "'");
  return value.get<std::string>();
}

ModelClassPtr to_model_class(const json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_string())
    throw TypeError("model_class: expected a model class key or None, got '" + kind_of(value) + "'");
  const std::string key = value.get<std::string>();
  // Null comes back both for an unknown key and for an entry that is not a ModelClass, so both end
  // in the error below.
  ModelClassPtr cls = DLModelManager::model_class(key);
  if (!cls)
    throw std::invalid_argument("model_class: " + quote_text(key) +
                                " is not a registered model class; its module must be loaded first");
  return cls;
}

}  // namespace

json QuarloTrainConfig::to_dict() const {
  // An ordered_json object keeps its keys in the order they are added, so the order of these
  // assignments is the order of the output.
  json d = json::object();
  d["model_name"] = model_name;
  d["model_class"] = model_class ? json(model_class->key()) : json(nullptr);
  d["base_model"] = base_model ? json(*base_model) : json(nullptr);
  d["target_curves"] = target_curves;
  d["train_val_names"] = train_val_names;
  d["lr"] = lr;
  d["epochs"] = epochs;
  d["batch_size"] = batch_size;
  d["early_stop_patience"] = early_stop_patience;
  d["devices"] = devices;
  d["precision"] = precision;
  d["model_dir"] = model_dir;
  d["log_dir"] = log_dir;
  d["resume_from"] = resume_from;
  return d;
}

QuarloTrainConfig QuarloTrainConfig::from_dict(const json& d) {
  if (!d.is_null() && !d.is_object())
    throw TypeError("from_dict expects a dictionary, got '" + kind_of(d) + "'");
  // Filled locally, so a converter that throws leaves the caller without a half-read record.
  QuarloTrainConfig cfg;
  // Calls the converter only when the key is present; otherwise the field keeps the value `cfg`
  // started with. Keys not asked for below are dropped silently.
  auto with = [&d](const char* key, auto&& convert) {
    if (d.is_null()) return;
    const auto found = d.find(key);
    if (found != d.end()) convert(*found);
  };
  with("model_name", [&](const json& v) { cfg.model_name = to_text(v, cfg.model_name); });
  with("model_class", [&](const json& v) { cfg.model_class = to_model_class(v); });
  with("base_model", [&](const json& v) { cfg.base_model = to_optional_text("base_model", v); });
  with("target_curves", [&](const json& v) { cfg.target_curves = to_list("target_curves", v); });
  with("train_val_names", [&](const json& v) { cfg.train_val_names = to_list("train_val_names", v); });
  with("lr", [&](const json& v) { cfg.lr = to_real("lr", v); });
  with("epochs", [&](const json& v) { cfg.epochs = to_integer("epochs", v); });
  with("batch_size", [&](const json& v) { cfg.batch_size = to_integer("batch_size", v); });
  with("early_stop_patience", [&](const json& v) { cfg.early_stop_patience = to_integer("early_stop_patience", v); });
  with("devices", [&](const json& v) { cfg.devices = to_text(v, cfg.devices); });
  // Taken as it is, so a null replaces the default here, unlike in the text fields.
  with("precision", [&](const json& v) { cfg.precision = v; });
  with("model_dir", [&](const json& v) { cfg.model_dir = to_text(v, cfg.model_dir); });
  with("log_dir", [&](const json& v) { cfg.log_dir = to_text(v, cfg.log_dir); });
  with("resume_from", [&](const json& v) { cfg.resume_from = to_text(v, cfg.resume_from); });
  return cfg;
}

bool QuarloTrainConfig::operator==(const QuarloTrainConfig& other) const {
  // Model classes compare by pointer, so they are equal only when both are the same record.
  // `precision` compares as JSON, where the number 32 and the text "32" differ.
  return model_name == other.model_name && model_class == other.model_class && base_model == other.base_model &&
         lr == other.lr && epochs == other.epochs && batch_size == other.batch_size &&
         early_stop_patience == other.early_stop_patience && target_curves == other.target_curves &&
         train_val_names == other.train_val_names && devices == other.devices && precision == other.precision &&
         model_dir == other.model_dir && log_dir == other.log_dir && resume_from == other.resume_from;
}

ModelClass::ModelClass(std::string module_name, std::string class_name, PluginClassPtr base,
                       std::vector<ModelParameter> parameters, Factory factory)
    : PluginClass(std::move(module_name), std::move(class_name), std::move(base)),
      parameters_(std::move(parameters)),
      factory_(std::move(factory)) {
  // Caught here, because an empty std::function would otherwise throw only when the first model is
  // built.
  if (!factory_) throw std::invalid_argument("model class " + key() + " needs a factory");
}

// Refuses unknown names first, then walks the parameters in declared order, so the order of
// `kwargs` does not matter. With a required `a` and `b` defaulting to 2, {"a": 1} gives {"a": 1,
// "b": 2}, and {"b": 5} throws for `a`.
json ModelClass::bind(const json& kwargs) const {
  const std::string callee = class_name() + ".__init__()";
  if (!kwargs.is_object()) throw TypeError(callee + " takes named arguments, got '" + kind_of(kwargs) + "'");
  for (const auto& entry : kwargs.items()) {
    const bool known = std::any_of(parameters_.begin(), parameters_.end(),
                                   [&](const ModelParameter& parameter) { return parameter.name == entry.key(); });
    if (!known) throw TypeError(callee + " got an unexpected keyword argument " + quote_text(entry.key()));
  }
  json arguments = json::object();
  // Missing names are collected, not thrown one by one, so a single error lists them all.
  std::vector<std::string> missing;
  for (const auto& parameter : parameters_) {
    const auto given = kwargs.find(parameter.name);
    // A null that was passed counts as given and does not bring in the default.
    if (given != kwargs.end())
      arguments[parameter.name] = *given;
    else if (parameter.default_value)
      arguments[parameter.name] = *parameter.default_value;
    else
      missing.push_back(parameter.name);
  }
  if (!missing.empty()) {
    std::string names;
    // Joins three names as a, b and c, and two as a and b, each quoted.
    for (std::size_t i = 0; i < missing.size(); ++i)
      names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + quote_text(missing[i]);
    throw TypeError(callee + " missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return arguments;
}

std::shared_ptr<DLModelManager> ModelClass::operator()(const json& kwargs) const { return factory_(bind(kwargs)); }

std::shared_ptr<DLModelManager> ModelClass::load_from_checkpoint(const std::string& path) const {
  const trainer::Checkpoint checkpoint = trainer::read_checkpoint(path);
  // Saved values the class does not take are left out, as restoring always has.
  json kwargs = json::object();
  // Going by the class's parameters matters because bind() throws on names it does not know. A
  // parameter that was not saved gets its default there, or a TypeError if it is required.
  for (const auto& parameter : parameters_) {
    const auto saved = checkpoint.hyper_parameters.find(parameter.name);
    if (saved != checkpoint.hyper_parameters.end()) kwargs[parameter.name] = *saved;
  }
  // Outside the try block, so errors from binding or from the factory reach the caller unchanged;
  // only a failed weight load becomes a CheckpointError with the path.
  std::shared_ptr<DLModelManager> model = (*this)(kwargs);
  try {
    trainer::load_module_state_dict(*model, checkpoint.state_dict);
  } catch (const std::invalid_argument& error) {
    throw trainer::CheckpointError("checkpoint file " + path + ": " + error.what());
  }
  return model;
}

DLModelManager::DLModelManager() = default;

const PluginClassPtr& DLModelManager::root_class() {
  // A function-local static runs its initialiser once, on the first call, even with several
  // threads. The plugin registry is loaded before the root is defined.
  static const PluginClassPtr root = [] {
    ensure_plugin_registry_loaded();
    return PluginManager::define<PluginClass>(kModuleName, "DLModelManager", nullptr);
  }();
  return root;
}

ModelClassPtr DLModelManager::model_class(const std::string& key) {
  // The cast turns an entry of another class into null, and a null stays null.
  return std::dynamic_pointer_cast<const ModelClass>(AllPlugins().find(key));
}

// The call is made for its side effect of defining the root; repeating it changes nothing.
void ensure_cfg_loaded() { DLModelManager::root_class(); }

}  // namespace quarlo
