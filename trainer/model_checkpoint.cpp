/*
 * Keeps one checkpoint file, that of the best monitored value so far. The end of a validation, or
 * of a training epoch that had none, leads to save_if_better(), which reads the trainer's callback
 * metrics, fills in the file name template, picks a free path, has the trainer write the file and
 * then deletes the previous one. setup() settles the folder and has to run before a state is
 * loaded, because load_state_dict() compares the saved folder with it.
 */
#include "trainer/model_checkpoint.h"

#include "trainer/checkpoint.h"
#include "trainer/throw_site.h"
#include "trainer/trainer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;

namespace trainer {

namespace {

const char* const kExtension = ".ckpt";

std::string single_quoted(const std::string& text) { return "'" + text + "'"; }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + single_quoted(names[i]);
  return text + "]";
}

// The shortest text that reads back as the value; whole numbers keep ".0".
std::string plain_real(double value) {
  if (std::isnan(value)) return "nan";
  // Handled before the digits are written: "inf" contains neither '.' nor 'e' and would gain a
  // ".0" below.
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string written(text, result.ptr);
  // 3 becomes "3.0", while "0.25" and "1e+20" already read as reals.
  if (written.find_first_of(".e") == std::string::npos) written += ".0";
  return written;
}

// A precision of -1 means that none was given, which differs from an explicit 0; a width of 0 adds
// no padding.
struct FieldFormat {
  bool zero_pad = false;
  int width = 0;
  int precision = -1;
  char type = 0;  // 'd', 'f' or none
};

// Reads an optional '0', a width, a '.' with a precision and a final 'd' or 'f', in that order.
// "03d" gives zero padding, width 3 and type 'd'; ".2f" gives precision 2 and type 'f'. The file
// name only serves the error messages.
FieldFormat parse_format(const std::string& spec, const std::string& filename) {
  FieldFormat format;
  std::size_t i = 0;
  // Yields -1 if no digit follows, which tells a missing number from 0. At most three digits are
  // taken, so the value cannot overflow; a fourth is left over and rejected by the final length
  // check.
  auto digits = [&] {
    int value = 0;
    const std::size_t first = i;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && i - first < 3) value = value * 10 + (spec[i++] - '0');
    return i > first ? value : -1;
  };
  if (i < spec.size() && spec[i] == '0') {
    format.zero_pad = true;
    ++i;
  }
  format.width = std::max(0, digits());
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    format.precision = digits();
    if (format.precision < 0)
      throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + ": format " + single_quoted(spec) +
                                  " has no precision after '.'");
  }
  if (i < spec.size() && (spec[i] == 'd' || spec[i] == 'f')) format.type = spec[i++];
  if (i != spec.size())
    throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + ": unsupported format " + single_quoted(spec));
  return format;
}

std::string format_field(const NameField& field, const FieldFormat& format, const std::string& filename) {
  std::string body;
  if (format.type == 'd') {
    if (!field.integer)
      throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + ": " + single_quoted(field.name) +
                                  " is not an integer and cannot be written with format 'd'");
    if (format.precision >= 0)
      throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + ": format 'd' takes no precision");
  }
  // Without type or precision the kind of field decides: an epoch of 3 is written "3", a metric of
  // 3 is written "3.0" by the last branch.
  if (format.type == 'd' || (format.type == 0 && format.precision < 0 && field.integer)) {
    body = std::to_string(static_cast<long long>(field.value));
  } else if (format.type == 'f' || format.precision >= 0) {
    const int precision = format.precision >= 0 ? format.precision : 6;
    // Infinities and NaN keep the spelling of plain_real() whatever precision was asked for.
    if (!std::isfinite(field.value)) {
      body = plain_real(field.value);
    } else {
      char text[512];
      std::snprintf(text, sizeof text, "%.*f", precision, field.value);
      body = text;
    }
  } else {
    body = plain_real(field.value);
  }
  if (static_cast<int>(body.size()) < format.width) {
    const std::size_t fill = static_cast<std::size_t>(format.width) - body.size();
    // Zeros go behind the sign: -1.5 with "07.2f" is first "-1.50", then two zeros make it
    // "-001.50".
    const bool signed_body = !body.empty() && body.front() == '-';
    if (format.zero_pad)
      body.insert(signed_body ? 1 : 0, fill, '0');
    else
      body.insert(0, fill, ' ');
  }
  return body;
}

// Where a fit without folders of its own writes.
fs::path resolved_folder(const std::string& dirpath, const Trainer& trainer) {
  // The callback's own folder comes first, then the trainer's root folder, then the working
  // directory.
  fs::path folder = !dirpath.empty() ? fs::path(dirpath)
                    : !trainer.options().default_root_dir.empty() ? fs::path(trainer.options().default_root_dir)
                                                                   : fs::current_path();
  // An absolute path keeps the folder fixed if the working directory changes during the fit.
  return fs::absolute(folder).lexically_normal();
}

}  // namespace

ModelCheckpoint::ModelCheckpoint(ModelCheckpointOptions options) : options_(std::move(options)) {
  if (options_.monitor.empty()) throw std::invalid_argument("ModelCheckpoint needs a monitored value (monitor)");
  if (options_.save_top_k != 1)
    throw std::invalid_argument("ModelCheckpoint: save_top_k=" + std::to_string(options_.save_top_k) +
                                " is not supported: one file is kept");
  if (options_.save_last) throw std::invalid_argument("ModelCheckpoint: save_last=true is not supported");
  if (options_.mode != "min" && options_.mode != "max")
    throw std::invalid_argument("ModelCheckpoint: mode " + single_quoted(options_.mode) + " is not one of 'min', 'max'");
  if (options_.filename.empty()) options_.filename = "{epoch}-{step}";
  // A malformed template fails here rather than after the first epoch.
  format_checkpoint_name(options_.filename, {});
}

// Doubles the braces so that format_checkpoint_name() gives the text back unchanged: "a{b}"
// becomes "a{{b}}", which is written as "a{b}".
std::string ModelCheckpoint::escape_filename(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '{' || c == '}') escaped += c;
  }
  return escaped;
}

// Copies plain text, turns a doubled brace into a single one and writes a field as name=value.
// "{epoch}-{val_loss:.2f}" with epoch 3 and val_loss 0.256 gives "epoch=3-val_loss=0.26".
std::string ModelCheckpoint::format_checkpoint_name(const std::string& filename, const std::vector<NameField>& values) {
  std::string name;
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const char c = filename[i];
    const bool doubled = i + 1 < filename.size() && filename[i + 1] == c;
    if (c == '}') {
      if (!doubled)
        throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + " has a single '}'");
      name += c;
      ++i;
      continue;
    }
    if (c != '{') {
      name += c;
      continue;
    }
    if (doubled) {
      name += c;
      ++i;
      continue;
    }
    const std::size_t close = filename.find('}', i);
    if (close == std::string::npos)
      throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + " has a '{' without its '}'");
    const std::string field = filename.substr(i + 1, close - i - 1);
    const std::size_t colon = field.find(':');
    const std::string key = field.substr(0, colon);
    // A '{' inside the key means that a second field opened before this one was closed.
    if (key.empty() || key.find('{') != std::string::npos)
      throw std::invalid_argument("checkpoint file name " + single_quoted(filename) + " has a field without a name");
    const FieldFormat format = parse_format(colon == std::string::npos ? "" : field.substr(colon + 1), filename);
    // A name without a value is written as the integer 0, which lets the constructor try out a
    // template before any metric exists.
    NameField value{key, 0.0, true};
    // The search runs to the end, so the last entry of a name wins. save_if_better() appends epoch
    // and step last, and they take precedence over metrics logged under those names.
    for (const auto& given : values)
      if (given.name == key) value = given;
    name += key + "=" + format_field(value, format, filename);
    // Leaves i on the closing brace; the loop's increment moves past it.
    i = close;
  }
  return name;
}

void ModelCheckpoint::setup(Trainer& trainer, LightningModule&, const std::string& stage) {
  dirpath_ = resolved_folder(options_.dirpath, trainer);
  validated_this_epoch_ = false;
  // A run killed while it wrote left its temporary here; nothing else ever removes it.
  if (stage == "fit") remove_stale_checkpoint_temporaries(dirpath_);
}

void ModelCheckpoint::on_validation_end(Trainer& trainer, LightningModule&) {
  validated_this_epoch_ = true;
  // A missing metric is an error after a validation, whereas at a training epoch's end it only
  // draws a warning and no file is written.
  save_if_better(trainer, Missing::fail);
}

void ModelCheckpoint::on_train_epoch_end(Trainer& trainer, LightningModule&) {
  // A fit without validation is judged on what its training logged.
  if (!validated_this_epoch_) save_if_better(trainer, Missing::warn);
  // Cleared for the next epoch, which may run without a validation.
  validated_this_epoch_ = false;
}

bool ModelCheckpoint::better(double current) const {
  // The first score is taken whatever it is. After that the comparison is strict, so a tie keeps
  // the older file.
  if (!best_model_score_) return true;
  return options_.mode == "min" ? current < *best_model_score_ : current > *best_model_score_;
}

std::string ModelCheckpoint::checkpoint_file_name(const std::string& stem, int version) {
  return stem + (version > 0 ? "-v" + std::to_string(version) : std::string()) + kExtension;
}

fs::path ModelCheckpoint::free_path(const std::string& stem) const {
  fs::path path = dirpath_ / checkpoint_file_name(stem);
  // Steps past names that other files hold but accepts the current best path, which the new
  // checkpoint then overwrites. If "a.ckpt" and "a-v1.ckpt" both belong to others, the result is
  // "a-v2.ckpt".
  for (int version = 1; path.string() != best_model_path_ && fs::exists(path); ++version)
    path = dirpath_ / checkpoint_file_name(stem, version);
  return path;
}

void ModelCheckpoint::save_if_better(Trainer& trainer, Missing missing) {
  const MetricMap& metrics = trainer.callback_metrics();
  const std::optional<double> value = metrics.find(options_.monitor);
  if (!value) {
    const std::string message = "`ModelCheckpoint(monitor=" + single_quoted(options_.monitor) +
                                ")` could not find the monitored key in the returned metrics: " +
                                quoted_list(metrics.names()) + ". HINT: Did you call `log(" +
                                single_quoted(options_.monitor) + ", value)` in the `LightningModule`?";
    if (missing == Missing::fail) TRAINER_THROW(std::runtime_error, message);
    std::cerr << "ModelCheckpoint: " << message << std::endl;
    return;
  }
  const double worst = (options_.mode == "min" ? 1.0 : -1.0) * std::numeric_limits<double>::infinity();
  // NaN is ranked as the worst score. A NaN at the very first check is still saved, as there is no
  // best yet; a finite value later beats it, and another NaN does not.
  const double current = std::isnan(*value) ? worst : *value;
  // Recorded before the comparison, so the state shows the latest score even when no file is
  // written for it.
  current_score_ = current;
  if (!better(current)) return;

  std::vector<NameField> fields;
  // Metrics are marked as non-integers, so format 'd' is refused for them, while epoch and step
  // accept it.
  for (const auto& [name, metric] : metrics) fields.push_back({name, metric, false});
  fields.push_back({"epoch", static_cast<double>(trainer.current_epoch()), true});
  fields.push_back({"step", static_cast<double>(trainer.global_step()), true});
  fs::create_directories(dirpath_);
  const fs::path path = free_path(format_checkpoint_name(options_.filename, fields));

  // Needed twice: to restore the old best if saving throws, and to find the file that the new one
  // replaces.
  const std::string previous_path = best_model_path_;
  const std::optional<double> previous_score = best_model_score_;
  // The file records itself as the best, so that a fit resumed from it goes on from there.
  best_model_path_ = path.string();
  best_model_score_ = current;
  try {
    trainer.save_checkpoint(path);
  } catch (...) {
    // Without the rollback, later scores would be measured against a checkpoint that was not
    // saved.
    best_model_path_ = previous_path;
    best_model_score_ = previous_score;
    throw;
  }
  // Deleting comes after saving, so a save that throws never gets as far as removing the old file.
  // If both paths are equal, the old file has just been overwritten and must stay.
  if (previous_path.empty() || previous_path == best_model_path_) return;
  std::error_code error;
  // The error_code overload does not throw on a file system error, so a file that cannot be
  // deleted costs a message and not the fit.
  fs::remove(previous_path, error);
  if (error) std::cerr << "ModelCheckpoint: cannot delete " << previous_path << ": " << error.message() << std::endl;
}

std::string ModelCheckpoint::state_key() const {
  // Monitor and mode are the parts that tell two instances apart; the remaining settings are fixed
  // text.
  return "ModelCheckpoint{'monitor': " + single_quoted(options_.monitor) + ", 'mode': " + single_quoted(options_.mode) +
         ", 'every_n_train_steps': 0, 'every_n_epochs': 1, 'train_time_interval': None}";
}

nlohmann::ordered_json ModelCheckpoint::state_dict() const {
  auto score = [](const std::optional<double>& value) -> nlohmann::ordered_json {
    // A score that does not exist yet becomes a JSON null, which load_state_dict() refuses to
    // restore.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json best_k_models = nlohmann::ordered_json::object();
  if (!best_model_path_.empty()) best_k_models[best_model_path_] = score(best_model_score_);
  // Since one file is kept, the kth entries repeat the best one, and best_k_models has at most one
  // member.
  return {{"monitor", options_.monitor},
          {"best_model_score", score(best_model_score_)},
          {"best_model_path", best_model_path_},
          {"current_score", score(current_score_)},
          {"dirpath", dirpath_.string()},
          {"best_k_models", best_k_models},
          {"kth_best_model_path", best_model_path_},
          {"kth_value", score(best_model_score_)},
          {"last_model_path", ""}};
}

void ModelCheckpoint::load_state_dict(const nlohmann::ordered_json& state) {
  // The kept file of another folder is not this fit's to replace, and neither
  // is anything outside the folder.
  const auto folder = state.find("dirpath");
  // On a mismatch nothing is restored: the next score counts as the first, and free_path() avoids
  // the files already in the folder.
  if (folder == state.end() || !folder->is_string() || fs::path(folder->get<std::string>()) != dirpath_) return;
  const auto path = state.find("best_model_path");
  const auto score = state.find("best_model_score");
  // Both entries are checked before either is assigned, so the path and its score are taken over
  // together or not at all.
  if (path == state.end() || !path->is_string() || score == state.end() || !score->is_number()) return;
  if (fs::path(path->get<std::string>()).parent_path() != dirpath_) return;
  best_model_path_ = path->get<std::string>();
  best_model_score_ = score->get<double>();
}

}  // namespace trainer
