#include "quarlo_ui/tools/dl/train_runner.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/pyformat.h"
#include "quarlo_ui/services/db.h"
#include "quarlo_ui/tools/dl/data_utils/well_datasets.h"
#include "quarlo_ui/tools/dl/learning_base.h"
#include "trainer/checkpoint.h"
#include "trainer/early_stopping.h"
#include "trainer/model_checkpoint.h"
#include "trainer/tensor_memory_pool.h"
#include "trainer/throw_site.h"
#include "trainer/trainer.h"

#include <torch/cuda.h>
#include <torch/torch.h>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <typeinfo>

namespace fs = std::filesystem;

namespace quarlo {

namespace {

const std::int64_t kWindow = 100;
const std::int64_t kWindowStep = 10;
const double kPlatformNull = -9999.0;
const double kPi = 3.14159265358979323846;

std::mutex& workers_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<LightningTrainWorker*>& workers() {
  static std::vector<LightningTrainWorker*> list;
  return list;
}

// Paths hold UTF-8 text, whatever the system's narrow encoding.
fs::path path_from_utf8(const std::string& text) { return fs::u8path(text); }

std::string strip(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Where an exception was raised: its recorded throw site, or for LibTorch's own
// errors the place their message names.
struct Place {
  std::string file;
  int line = 0;
  std::string function;
};

std::optional<Place> place_of(const std::exception& error) {
  if (const trainer::ThrowSite* site = trainer::throw_site_of(error))
    return Place{site->file, site->line, site->function};
  if (const auto* torch_error = dynamic_cast<const c10::Error*>(&error)) {
    static const std::regex raised(R"(Exception raised from (\S+) at (.+):(\d+) \(most recent call first\))");
    std::smatch match;
    const std::string& backtrace = torch_error->backtrace();
    if (std::regex_search(backtrace, match, raised)) return Place{match[2], std::stoi(match[3]), match[1]};
  }
  return std::nullopt;
}

std::string kind_of(const std::exception& error) {
  std::string name = typeid(error).name();
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) name = demangled.get();
#endif
  // A located error is reported as the kind it stands for.
  const std::string located = "trainer::Located<";
  if (name.rfind(located, 0) == 0 && name.back() == '>')
    name = name.substr(located.size(), name.size() - located.size() - 1);
  return name;
}

std::string message_of(const std::exception& error) {
  if (const auto* torch_error = dynamic_cast<const c10::Error*>(&error)) return torch_error->what_without_backtrace();
  return error.what();
}

// The text of line `line` of `file` without the blanks around it; empty when
// the file is not at hand (as on machines without the sources).
std::string source_line(const std::string& file, int line) {
  std::ifstream in(path_from_utf8(file));
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? strip(text) : std::string();
}

std::string error_report(const std::exception& error) {
  const std::string last = kind_of(error) + ": " + message_of(error) + "\n";
  const std::optional<Place> place = place_of(error);
  if (!place) return "[错误步骤] 未知步骤\n" + last;
  const std::string code = source_line(place->file, place->line);
  const std::string trace = "Traceback (most recent call last):\n  File \"" + place->file + "\", line " +
                            std::to_string(place->line) + ", in " + place->function + "\n" +
                            (code.empty() ? "" : "    " + code + "\n") + last;
  return "[错误步骤] 未知步骤 | " + place->file + ":" + std::to_string(place->line) + " in " + place->function +
         "\n代码: " + code + "\n" + trace;
}

// Each well of the list as (samples, target curves), NaN where it lacks a curve
// or holds the platform's null; a name listed twice keeps its first place.
WellArrays read_wells(const WellService& service, const QuarloTrainConfig& cfg) {
  WellArrays wells;
  for (const auto& name : cfg.train_val_names) {
    const CurveMatrix matrix = service.get_curves_data(name, cfg.target_curves, kPlatformNull).curves;
    const auto rows = static_cast<std::int64_t>(matrix.rows), cols = static_cast<std::int64_t>(matrix.cols);
    torch::Tensor curves = torch::empty({rows, cols}, torch::kFloat);
    std::copy(matrix.values.begin(), matrix.values.end(), curves.data_ptr<float>());
    const auto listed = std::find_if(wells.begin(), wells.end(), [&](const WellArray& w) { return w.name == name; });
    if (listed != wells.end())
      listed->array = curves.t();
    else
      wells.push_back({name, curves.t()});
  }
  return wells;
}

std::optional<std::vector<double>> saved_statistics(const nlohmann::ordered_json& hparams, const std::string& key) {
  const auto found = hparams.find(key);
  if (found == hparams.end()) TRAINER_THROW(KeyError, key);
  if (found->is_null()) return std::nullopt;
  try {
    return found->get<std::vector<double>>();
  } catch (const nlohmann::ordered_json::exception&) {
    TRAINER_THROW(TypeError, "the checkpoint's " + key + " is not a list of numbers: " + format_value(*found));
  }
}

// The step results joined along the samples: (2 layers, curves, samples).
torch::Tensor joined_predictions(const std::vector<std::vector<torch::Tensor>>& outputs, std::int64_t curves) {
  if (outputs.empty())
    TRAINER_THROW(std::invalid_argument, "nothing to join: no well of the run has 100 samples or more");
  std::vector<torch::Tensor> chunks;
  chunks.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& out = outputs[i];
    const bool fits = out.size() == 2 && out[0].defined() && out[1].defined() && out[0].dim() == 2 &&
                      out[0].sizes() == out[1].sizes() && out[0].size(0) == curves;
    if (!fits)
      TRAINER_THROW(std::invalid_argument, "prediction step " + std::to_string(i) + " returned " +
                                               std::to_string(out.size()) + " arrays; expected two arrays of (" +
                                               std::to_string(curves) + " curves, chunk samples) of equal shape");
    chunks.push_back(torch::stack({out[0].to(torch::kCPU, torch::kFloat), out[1].to(torch::kCPU, torch::kFloat)}));
  }
  return torch::cat(chunks, 2).contiguous();
}

// The joined columns cut back into wells: each well of at least one chunk
// takes as many columns as it has samples, the others none.
DataReady cut_into_wells(const torch::Tensor& joined, const WellArrays& wells,
                         const std::vector<std::string>& curve_names) {
  DataReady result{"predict-current", curve_names, {}};
  std::int64_t position = 0;
  for (const auto& well : wells) {
    const std::int64_t samples = well.array.size(0) >= kWindow ? well.array.size(0) : 0;
    if (position + samples > joined.size(2))
      TRAINER_THROW(std::logic_error, "the predictions hold " + std::to_string(joined.size(2)) +
                                          " samples, fewer than the wells of the run");
    const torch::Tensor columns = joined.narrow(2, position, samples).contiguous();
    WellPrediction entry;
    entry.rows = static_cast<std::size_t>(joined.size(1));
    entry.cols = static_cast<std::size_t>(samples);
    entry.values.assign(columns.data_ptr<float>(), columns.data_ptr<float>() + columns.numel());
    result.data_dict.emplace_back(well.name, std::move(entry));
    position += samples;
  }
  if (position != joined.size(2))
    TRAINER_THROW(std::logic_error, "the predictions hold " + std::to_string(joined.size(2)) + " samples, the wells " +
                                        std::to_string(position));
  return result;
}

// The checkpoint callback's file name template of a run of `model_name`; the name is the
// user's text, never part of the template.
std::string checkpoint_filename(const std::string& model_name) {
  return trainer::ModelCheckpoint::escape_filename(model_name) + "-best-{epoch:02d}-{val_recon_loss:.4f}";
}

// The longest file name a run of `model_name` can write, in UTF-8 bytes: its checkpoint with
// the widest epoch, loss and version texts, in the form of the temporary it is written to.
std::size_t longest_written_name(const std::string& model_name) {
  // As wide as the trainer's 64-bit epoch counter gets.
  const double widest_epoch = std::pow(10.0, std::numeric_limits<std::int64_t>::digits10);
  // A run trains and logs in 32-bit floats, so no finite loss is wider than -FLT_MAX.
  const double losses[] = {-std::numeric_limits<float>::max(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  std::size_t longest = 0;
  for (const double loss : losses) {
    const std::string stem = trainer::ModelCheckpoint::format_checkpoint_name(
        checkpoint_filename(model_name), {{"epoch", widest_epoch, true}, {"val_recon_loss", loss, false}});
    const std::string file =
        trainer::ModelCheckpoint::checkpoint_file_name(stem, std::numeric_limits<int>::max());
    longest = std::max(longest,
                       trainer::temporary_checkpoint_name(file, std::numeric_limits<unsigned int>::max()).size());
  }
  return longest;
}

// The part of `name` before its ending when that is CON, PRN, AUX, NUL, COM1 to COM9 or LPT1
// to LPT9, in any letter case, for which Windows opens the device instead of a file; else empty.
std::string windows_device_in(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  base.erase(base.find_last_not_of(' ') + 1);
  std::string upper = base;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  const bool numbered = upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
                        upper[3] >= '1' && upper[3] <= '9';
  return numbered || upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ? base : std::string();
}

// Why `name` cannot be part of a file name on every system; empty when it can.
std::string file_name_problem(const std::string& name) {
  const std::string trimmed = strip(name);
  if (trimmed.empty()) return "名称为空";
  if (trimmed == "." || trimmed == "..") return "名称不能是 \".\" 或 \"..\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    // C1 controls are U+0080 to U+009F, in UTF-8 0xC2 0x80 to 0xC2 0x9F.
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) return "含有控制字符";
    if (byte == '/' || byte == '\\') return std::string("含有路径分隔符 '") + name[i] + "'";
    if (std::string("<>:\"|?*").find(name[i]) != std::string::npos)
      return std::string("含有 Windows 文件名不允许的字符 '") + name[i] + "'";
  }
  // Windows drops a final dot or blank, so the folder would not have the model's name.
  if (name.back() == '.') return "以点结尾，Windows 不允许这样的文件名";
  if (name.back() == ' ') return "以空格结尾，Windows 不允许这样的文件名";
  const std::string device = windows_device_in(name);
  if (!device.empty()) return quote_text(device) + " 是 Windows 保留的设备名";
  // 255 is the limit of the usual file systems, in bytes or, on Windows, in UTF-16 units,
  // which never outnumber the UTF-8 bytes.
  const std::size_t limit = 255;
  const std::size_t longest = longest_written_name(name);
  if (longest > limit) {
    const std::size_t fixed = longest - name.size();
    return "名称过长：占 " + std::to_string(name.size()) + " 字节（UTF-8），训练写出的文件名可达 " +
           std::to_string(longest) + " 字节，超过 " + std::to_string(limit) + " 字节的上限；名称最多 " +
           std::to_string(limit > fixed ? limit - fixed : 0) + " 字节";
  }
  return {};
}

// LibTorch's own count (physical cores, or OMP_NUM_THREADS), but never every
// processor: busy LibTorch threads on all of them leave the interface thread
// waiting for a core while a run trains or predicts.
void leave_a_processor_to_the_interface() {
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors > 1 && at::get_num_threads() >= processors) torch::set_num_threads(processors - 1);
}

const ModelClass& model_class_of(const QuarloTrainConfig& cfg) {
  if (!cfg.model_class) TRAINER_THROW(TypeError, "the configuration names no model class (model_class is None)");
  return *cfg.model_class;
}

}  // namespace

void ensure_train_runner_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_learning_base_loaded();
    ensure_db_loaded();
    qRegisterMetaType<DataReady>();
  });
}

const WellPrediction* DataReady::find(const std::string& well) const {
  for (const auto& [name, prediction] : data_dict)
    if (name == well) return &prediction;
  return nullptr;
}

LightningTrainWorker::LightningTrainWorker(std::string stage, const nlohmann::ordered_json& cfg_dict, QObject* parent)
    : QThread(parent), stage_(std::move(stage)) {
  ensure_train_runner_loaded();
  cfg_ = QuarloTrainConfig::from_dict(cfg_dict);
  connect(this, &QThread::finished, this, &QObject::deleteLater);
  const std::lock_guard<std::mutex> lock(workers_mutex());
  workers().push_back(this);
}

LightningTrainWorker::~LightningTrainWorker() {
  wait();
  const std::lock_guard<std::mutex> lock(workers_mutex());
  auto& list = workers();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void LightningTrainWorker::request_stop() { _stop_requested = true; }

bool LightningTrainWorker::_should_stop() const { return _stop_requested; }

void LightningTrainWorker::run() {
  trainer::silence_torch_warnings_if_disabled();
  leave_a_processor_to_the_interface();
  // Kept for the run's steps and batches; released when the run ends.
  const trainer::TensorMemoryPoolScope memory_pool;
  try {
    if (stage_ == "fit") require_file_name_safe(cfg_.model_name);
    const std::shared_ptr<WellService> service = get_data_service();
    const WellArrays well_objs = read_wells(*service, cfg_);
    WellDataModuleOptions data_options;
    data_options.train_val_names = cfg_.train_val_names;
    data_options.batch_size = cfg_.batch_size;
    WellDataModule datamodule(well_objs, cfg_.target_curves, kWindow, kWindowStep, data_options);

    const bool cuda = (cfg_.devices == "gpu" || cfg_.devices == "auto") && torch::cuda::is_available();
    UiProgressCallbackOptions progress_options;
    progress_options.show_metrics = true;
    progress_options.on_log = [this](const std::string& text) { emit log(QString::fromStdString(text)); };
    progress_options.on_progress = [this](int percent) { emit progress(percent); };
    progress_options.should_stop_fn = [this] { return _should_stop(); };
    trainer::ModelCheckpointOptions checkpoint;
    checkpoint.monitor = "val_recon_loss";
    checkpoint.dirpath = cfg_.model_dir;
    checkpoint.filename = checkpoint_filename(cfg_.model_name);
    checkpoint.save_top_k = 1;
    checkpoint.save_last = false;
    checkpoint.mode = "min";
    trainer::TrainerOptions options;
    options.callbacks = {std::make_shared<UiProgressCallback>(static_cast<double>(cfg_.epochs), progress_options),
                         std::make_shared<trainer::ModelCheckpoint>(checkpoint)};
    if (cfg_.early_stop_patience > 0)
      options.callbacks.push_back(
          std::make_shared<trainer::EarlyStopping>(trainer::EarlyStoppingOptions{"train_loss", cfg_.early_stop_patience, "min"}));
    options.max_epochs = cfg_.epochs;
    options.devices = 1;
    options.accelerator = cuda ? "gpu" : "cpu";
    options.precision = cfg_.precision;
    options.default_root_dir = cfg_.model_dir;
    options.enable_checkpointing = true;
    options.logger = false;
    trainer::Trainer trainer(options);

    if (stage_ == "fit") {
      datamodule.setup("fit");
      for (const auto& warning : datamodule.scaler_warnings()) emit log(QString::fromStdString(warning));
      const ModelClass& model_class = model_class_of(cfg_);
      const std::shared_ptr<DLModelManager> model = model_class({{"cfg_dict", cfg_.to_dict()},
                                                                 {"scaler_mean", *datamodule.prop_mean()},
                                                                 {"scaler_std", *datamodule.prop_std()}});
      emit log(QString::fromStdString(model_class.class_name() + " [开始训练]\n"));
      if (!cfg_.resume_from.empty()) emit log(QString::fromStdString("[断点恢复]: \n" + cfg_.resume_from));
      trainer.fit(*model, datamodule, cfg_.resume_from);
      if (_should_stop()) {
        emit finished(false, QStringLiteral("[训练停止]"));
      } else {
        emit progress(100);
        emit finished(true, QStringLiteral("[训练完成]"));
      }
    } else if (stage_ == "predict-current" || stage_ == "predict-all") {
      if (cfg_.resume_from.empty()) {
        const fs::path best = path_from_utf8(cfg_.model_dir) / path_from_utf8(cfg_.model_name) / "best.ckpt";
        if (!fs::exists(best))
          TRAINER_THROW(EnvironmentError,
                        "未找到最优权重 " + best.u8string() + "，请先训练或在配置中指定 resume_from 路径");
        cfg_.resume_from = best.u8string();
      }
      const ModelClass& model_class = model_class_of(cfg_);
      const std::shared_ptr<DLModelManager> model = model_class.load_from_checkpoint(cfg_.resume_from);
      datamodule.SetScaler(saved_statistics(model->hparams(), "scaler_mean"),
                           saved_statistics(model->hparams(), "scaler_std"));
      emit log(QString::fromStdString(model_class.class_name() + " [开始预测]\n" +
                                      format_text_list(cfg_.train_val_names) + ":" +
                                      format_text_list(cfg_.target_curves) + "……"));
      const auto outputs = trainer.predict(*model, datamodule);
      const auto curves = static_cast<std::int64_t>(cfg_.target_curves.size());
      emit predict_data_ready(cut_into_wells(joined_predictions(outputs, curves), well_objs, cfg_.target_curves));
      emit finished(true, QStringLiteral("[预测完成]"));
    }
  } catch (const std::exception& error) {
    const QString report = QString::fromStdString(error_report(error));
    emit log(report);
    emit finished(false, report);
  } catch (...) {
    const QString report = QStringLiteral("[错误步骤] 未知步骤\nunknown exception\n");
    emit log(report);
    emit finished(false, report);
  }
}

void wait_for_train_workers() {
  // Held while waiting: a worker destroyed meanwhile waits for its own thread
  // and then for this list, so none is waited for after it is gone.
  const std::lock_guard<std::mutex> lock(workers_mutex());
  for (LightningTrainWorker* worker : workers()) worker->wait();
}

void require_file_name_safe(const std::string& model_name) {
  const std::string problem = file_name_problem(model_name);
  if (!problem.empty())
    TRAINER_THROW(std::invalid_argument, "模型名称 " + quote_text(model_name) + " 不能用作文件名：" + problem);
}

CosineAnnealingLRCallback::CosineAnnealingLRCallback(double initial_lr, std::int64_t total_steps)
    : initial_lr(initial_lr), total_steps(total_steps) {
  std::cout << "已初始化动态学习率回调，初始学习率: " << format_real(initial_lr) << ", 总步数: " << total_steps
            << std::endl;
}

double CosineAnnealingLRCallback::get_lr(std::int64_t current_step) const {
  if (total_steps <= 0) return initial_lr / 10;
  const double step = static_cast<double>(std::min(current_step, total_steps));
  return initial_lr / 10 + (0.5 * initial_lr) * (1 + std::cos(kPi * step / static_cast<double>(total_steps)));
}

void CosineAnnealingLRCallback::on_train_batch_start(trainer::Trainer& trainer, trainer::LightningModule& pl_module,
                                                     const trainer::Batch&, std::int64_t) {
  if (trainer.optimizers().empty()) return;
  const double lr = get_lr(trainer.global_step());
  for (auto& group : trainer.optimizers().front()->param_groups()) group.options().set_lr(lr);
  trainer::LogOptions options;
  options.on_step = true;
  options.on_epoch = false;
  options.prog_bar = true;
  pl_module.log("learning_rate", lr, options);
}

}  // namespace quarlo
