// Completion of hidden gaps by the curve model along the workbench's own road: wells of a
// folder served by the platform stand-in, the data service, the training worker's fit
// and prediction runs of QuarloModel_Lightning. In a held-out well, gaps of 20 and of 100
// samples are hidden in one curve at a time and predicted; the model is scored against
// linear interpolation across each gap and against the training mean, in the same run.

#include "bench/bench_cli.h"
#include "bench/bench_measure.h"
#include "bench/bench_platform.h"
#include "bench/bench_table.h"
#include "bench/bench_wells.h"
#include "bench/completion_stats.h"
#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/db.h"
#include "quarlo_ui/tools/dl/model.h"
#include "quarlo_ui/tools/dl/train_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quarlo::bench::fixed;
using quarlo::bench::Gap;
using quarlo::bench::joined;
using quarlo::bench::ms_since;
using quarlo::bench::Scores;
using quarlo::bench::Split;

namespace {

// The defaults in brackets repeat those in Settings, and the promise about the last two lines
// binds the end of run.
const char* const kUsage =
    "usage: bench_completion [--wells DIR] [--curves LIST] [--epochs N] [--lr R] [--seed S] [--gaps N]\n"
    "                        [--test WELL]\n"
    "Trains QuarloModel_Lightning with the training worker on a folder of LAS wells, then\n"
    "hides gaps of 20 and of 100 samples in one curve at a time of a held-out test well, and\n"
    "in all target curves at once, only where every target curve is present, and predicts\n"
    "them. Prints per curve, gap length and hidden set (\"one\" or \"all\") RMSE, MAE and R2\n"
    "over the hidden samples for the model, for linear interpolation across the gap and for\n"
    "the training wells' mean, then the training time.\n"
    "  --wells DIR    the folder of LAS files, one well each (../shared/data/force2020 beside\n"
    "                 the repository); they are copied into a temporary platform tree\n"
    "  --curves LIST  target curves, comma-separated, matched to the wells' curve names in any\n"
    "                 letter case; a count that divides 30 (gr,rhob,nphi,dtc,cali)\n"
    "  --epochs N     training epochs, which the cosine schedule spans (3)\n"
    "  --lr R         the peak learning rate (the configuration's default, 0.001)\n"
    "  --seed S       seeds LibTorch's generator and the gap placement (2020)\n"
    "  --gaps N       gaps per curve and gap length, at least 100 samples apart (10)\n"
    "  --test WELL    the test well (the last by name); the last of the others by name\n"
    "                 validates, the rest train\n"
    "On the demo project (curves gr, dt, rhob, nphi, rt, sp, cali, pe), after\n"
    "`demo_platform DEMO`:\n"
    "  bench_completion --wells DEMO/databases/demo_field/north_block --curves gr,rhob,nphi,dt,cali\n"
    "The last two lines are \"rmse_model_vs_linear_gap100_all_hidden: <ratio>\" and\n"
    "\"rmse_model_vs_linear_gap100: <ratio>\": the model's RMSE over linear interpolation's on\n"
    "the 100-sample gaps of all curves hidden at once and one at a time, each curve\n"
    "standardised with its mean and standard deviation in the training wells (rows \"all,\n"
    "standardised\", which give no R2).\n";

// print_scores looks up the length 100 by value for the closing ratios; without it in this list
// both would be NaN.
const std::vector<std::size_t> kGapLengths{20, 100};
const std::size_t kGapSpacing = 100;
// Serves in both directions: hide_gaps writes it over hidden samples, and rows_of names it as the
// null when it reads curves.
const double kPlatformNull = -9999.0;

struct Settings {
  fs::path wells = quarlo::bench::force2020_folder();
  std::vector<std::string> curves{"gr", "rhob", "nphi", "dtc", "cali"};
  std::int64_t epochs = 3;
  // Taken from the configuration itself, so the default follows a change there.
  double lr = quarlo::QuarloTrainConfig().lr;
  std::int64_t seed = 2020;
  std::int64_t gaps = 10;
  std::string test;
};

// One well's curves as rows of doubles, NaN where missing.
std::vector<std::vector<double>> rows_of(const quarlo::WellService& service, const std::string& well,
                                         const std::vector<std::string>& curves) {
  // One row per requested curve, in the order of the request. The loop copies the values, so the
  // rows outlive the matrix.
  const quarlo::CurveMatrix matrix = service.get_curves_data(well, curves, kPlatformNull).curves;
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < matrix.rows; ++r) rows.emplace_back(matrix.row(r), matrix.row(r) + matrix.cols);
  return rows;
}

// Pools the samples of all training wells per curve and takes one mean and deviation from them, so
// a well of 3000 samples weighs three times as much as one of 1000. The validation and test wells
// stay out, so neither the mean baseline nor the standardisation draws on the well being scored.
std::vector<quarlo::bench::Moments> training_moments(const quarlo::WellService& service, const Split& split,
                                                     const std::vector<std::string>& curves) {
  std::vector<std::vector<double>> pooled(curves.size());
  for (const auto& well : split.training) {
    try {
      // All rows are read before the first append, so a well that throws leaves nothing half added
      // to the pools.
      const auto rows = rows_of(service, well, curves);
      for (std::size_t c = 0; c < curves.size(); ++c)
        pooled[c].insert(pooled[c].end(), rows[c].begin(), rows[c].end());
    } catch (const std::invalid_argument&) {
      // A training well without any target curve adds nothing.
    }
  }
  std::vector<quarlo::bench::Moments> moments;
  for (std::size_t c = 0; c < curves.size(); ++c) {
    try {
      moments.push_back(quarlo::bench::moments_of(pooled[c]));
    } catch (const std::invalid_argument&) {
      // Throws again to name the curve, which the pooled samples no longer tell.
      throw std::invalid_argument("no training well holds a sample of the curve " + curves[c]);
    }
    // Pool::add divides by this deviation, so a constant curve has to be refused here.
    if (moments.back().std == 0.0)
      throw std::invalid_argument("the curve " + curves[c] + " does not vary in the training wells");
  }
  return moments;
}

// One hidden set: the test well with gaps of one length set to the platform's null in one
// target curve, or in all of them at once (what the model is trained to fill).
struct Hidden {
  // Positions in the list of target curves, which also index the rows of truth, the moments and
  // the prediction.
  std::vector<std::size_t> curves;
  std::size_t length = 0;
  std::string well;
  std::vector<Gap> gaps;
  // With a single target curve this is false, and hide_gaps adds no set of all curves either, so
  // that curve is scored once, as "one".
  bool all() const { return curves.size() > 1; }
};

const char* hidden_label(bool all) { return all ? "all" : "one"; }

// Registers altered copies of the test well with the service and returns what was hidden in each.
// For every gap length there is one copy per curve and one with all curves hidden: five curves and
// two lengths give 2 * (5 + 1) = 12 wells. Expects at least one row in truth.
std::vector<Hidden> hide_gaps(quarlo::WellService& service, const Split& split,
                              const std::vector<std::string>& curves,
                              const std::vector<std::vector<double>>& truth, const Settings& s) {
  // A sample is usable only where every curve has a finite value, so the same gaps fit each curve
  // and a true value exists for each hidden sample.
  std::vector<bool> usable(truth.front().size(), true);
  for (const auto& row : truth)
    for (std::size_t i = 0; i < row.size(); ++i) usable[i] = usable[i] && std::isfinite(row[i]);
  std::vector<std::vector<std::size_t>> hidden_curves;
  for (std::size_t c = 0; c < curves.size(); ++c) hidden_curves.push_back({c});
  std::vector<std::size_t> every_curve(curves.size());
  std::iota(every_curve.begin(), every_curve.end(), std::size_t{0});
  // With one curve this set would repeat the single-curve set under the same well name.
  if (curves.size() > 1) hidden_curves.push_back(every_curve);
  // A copy: adding the hidden wells to the service may move its wells.
  const quarlo::CurveMap measured = service.boWells_curve_obj().at(split.test);
  std::vector<Hidden> hidden;
  for (const std::size_t length : kGapLengths) {
    // Placed once per length and shared by all hidden sets, so "one" and "all" are scored on the
    // same samples. Adding the length to the seed gives each length its own repeatable seed: 2020
    // becomes 2040 for 20 samples and 2120 for 100.
    const auto gaps = quarlo::bench::place_gaps(usable, length, static_cast<std::size_t>(s.gaps), kGapSpacing,
                                                static_cast<std::uint32_t>(s.seed + length));
    if (gaps.empty())
      throw std::runtime_error("the test well " + split.test + " holds no stretch of " +
                               std::to_string(length + 2) +
                               " samples in which every target curve is present");
    for (const auto& hide : hidden_curves) {
      // Starts from the measured curves each time, so gaps of one hidden set do not carry over
      // into the next.
      quarlo::CurveMap copy = measured;
      for (const std::size_t c : hide) {
        // Copies the samples out from behind the shared pointer, because the original curve must
        // stay as measured; the changed copy goes back as a new shared vector.
        std::vector<double> samples = **measured.find(curves[c]);
        for (const Gap& gap : gaps)
          std::fill(samples.begin() + gap.start, samples.begin() + gap.end(), kPlatformNull);
        copy.set(curves[c], std::make_shared<const std::vector<double>>(std::move(samples)));
      }
      // The name has to differ for each set, such as "W gap20 gr" and "W gap100 all", since the
      // prediction run is asked for the wells by it and print_scores finds the results by it.
      const std::string name =
          split.test + " gap" + std::to_string(length) + " " + (hide.size() > 1 ? "all" : curves[hide.front()]);
      service.set_well_data_to_DS(name, std::move(copy));
      hidden.push_back({hide, length, name, gaps});
    }
  }
  return hidden;
}

// data stays empty unless the run emits predict_data_ready; success starts as false, so a thread
// that ends without reporting counts as failed.
struct WorkerResult {
  bool success = false;
  std::string message;
  std::optional<quarlo::DataReady> data;
};

// One run of the training worker, its log echoed, waited for on this thread's event loop.
WorkerResult run_worker(const std::string& stage, const nlohmann::ordered_json& cfg) {
  // Declared before receiver and so destroyed after it: the connections are gone before the
  // variable that their lambdas write.
  WorkerResult result;
  QObject receiver;
  auto* worker = new quarlo::LightningTrainWorker(stage, cfg);
  // With receiver as context the lambdas run in this thread, inside the event loop below, even
  // though the worker emits from its own thread. That is why result needs no lock.
  QObject::connect(worker, &quarlo::LightningTrainWorker::log, &receiver, [](const QString& text) {
    for (const QString& line : text.trimmed().split('\n'))
      std::printf("  | %s\n", line.toStdString().c_str());
    std::fflush(stdout);
  });
  QObject::connect(worker, &quarlo::LightningTrainWorker::finished, &receiver,
                   [&](bool success, const QString& message) {
                     // Passes the present data through, since the assignment replaces the whole
                     // struct and would otherwise drop a prediction that arrived earlier.
                     result = {success, message.toStdString(), result.data};
                   });
  QObject::connect(worker, &quarlo::LightningTrainWorker::predict_data_ready, &receiver,
                   [&](const quarlo::DataReady& data) { result.data = data; });
  QEventLoop loop;
  // Waits for the end of the thread, QThread::finished, and not for the worker's own finished
  // signal with its two arguments. Connected before start(), so even a very short run cannot end
  // unnoticed; its quit is queued and takes effect once the loop runs.
  QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
  worker->start();
  loop.exec();
  // Carries out deletions requested with deleteLater now, since the event loop that would do it
  // has just ended.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Thrown only after the thread has ended, so a failure leaves no run in progress behind it.
  if (!result.success) throw std::runtime_error("the " + stage + " run failed: " + result.message);
  return result;
}

// Searches subfolders too and goes by the time of the last write, so the checkpoint name and
// folder layout do not matter.
fs::path newest_checkpoint(const fs::path& folder) {
  std::optional<fs::path> newest;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".ckpt" &&
        (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)))
      newest = entry.path();
  if (!newest) throw std::runtime_error("the training left no checkpoint in " + folder.string());
  return *newest;
}

// True values and one method's values over the hidden samples.
struct Pool {
  // Both vectors grow together in add, so equal positions belong to the same sample.
  std::vector<double> truth;
  std::vector<double> filled;
  // The default mean 0 and deviation 1 leave values in the curve's own unit. With mean 2.3 and
  // deviation 0.2, a true 2.5 and a filled 2.4 become 1.0 and 0.5.
  void add(double t, double f, const quarlo::bench::Moments& standard = {0.0, 1.0}) {
    truth.push_back((t - standard.mean) / standard.std);
    filled.push_back((f - standard.mean) / standard.std);
  }
  Scores scores() const { return quarlo::bench::scores_of(truth, filled); }
};

// Sets the order of the table rows. The names must be the keys that print_scores gives to its
// filled values, or the lookups find no samples.
const std::vector<std::string> kMethods{"model", "linear", "mean"};

// Pooled over curves, R² would mostly measure how far apart the curves' own means lie.
void add_scores(quarlo::bench::Table& table, const std::string& curve, std::size_t length, bool all,
                const std::string& method, const Pool& pool, bool with_r2 = true) {
  const Scores scores = pool.scores();
  table.add({curve, std::to_string(length), hidden_label(all), method, fixed(scores.rmse, 4), fixed(scores.mae, 4),
             with_r2 ? fixed(scores.r2, 4) : ""});
}

// The model's RMSE over linear interpolation's on the standardised 100-sample gaps of all
// curves, with one curve hidden at a time and with all of them hidden at once.
struct Ratios {
  double one = NAN;
  double all = NAN;
};

// Prints the scores of every hidden curve of every hidden set and of all curves together.
Ratios print_scores(const std::vector<Hidden>& hidden, const quarlo::DataReady& result,
                    const std::vector<std::vector<double>>& truth,
                    const std::vector<quarlo::bench::Moments>& moments, const std::vector<std::string>& curves) {
  quarlo::bench::Table table({"curve", "gap", "hidden", "method", "RMSE", "MAE", "R²"});
  // Keyed by gap length and by whether all curves were hidden, with one pool per method.
  // Standardising puts the curves on one scale, so their errors can share a pool.
  std::map<std::pair<std::size_t, bool>, std::map<std::string, Pool>> standardised;
  for (const auto& h : hidden) {
    const quarlo::WellPrediction* predicted = result.find(h.well);
    // Truth and prediction are compared at the same sample position, so a result of another length
    // cannot be scored.
    if (!predicted || predicted->cols != truth.front().size())
      throw std::runtime_error("the prediction run gave no full result for " + h.well);
    for (const std::size_t c : h.curves) {
      const std::vector<double>& measured = truth[c];
      std::map<std::string, Pool> pools;
      for (const Gap& gap : h.gaps) {
        // Interpolated from the measured curve, not from the copy with nulls. The result counts
        // from the start of the gap: for a gap at 500, sample 503 is line[3].
        const std::vector<double> line = quarlo::bench::linear_across(measured, gap);
        for (std::size_t i = gap.start; i < gap.end(); ++i) {
          // c selects the curve because the prediction run gets the target curves in the same
          // order as truth. The mean baseline is the same value at every sample.
          const std::map<std::string, double> filled{
              {"model", predicted->at(0, c, i)}, {"linear", line[i - gap.start]}, {"mean", moments[c].mean}};
          for (const auto& [method, value] : filled) {
            // Each value is scored twice: here in the curve's own unit for its table rows, and
            // then standardised for the rows over all curves.
            pools[method].add(measured[i], value);
            standardised[{h.length, h.all()}][method].add(measured[i], value, moments[c]);
          }
        }
      }
      for (const auto& method : kMethods) add_scores(table, curves[c], h.length, h.all(), method, pools[method]);
    }
  }
  // The map orders its keys, so shorter gaps come first and, within a length, "one" comes before
  // "all".
  for (const auto& [key, pools] : standardised)
    for (const auto& method : kMethods)
      add_scores(table, "all, standardised", key.first, key.second, method, pools.at(method), false);
  std::printf("\n");
  table.print();
  const auto ratio = [&](bool all) {
    const auto found = standardised.find({100, all});
    // No such set was scored, as with a single target curve, which has no set of all curves
    // hidden; the ratio is then printed as NaN.
    if (found == standardised.end()) return static_cast<double>(NAN);
    // Below 1 the model beats the straight line: an RMSE of 0.30 against 0.40 gives 0.75.
    return found->second["model"].scores().rmse / found->second["linear"].scores().rmse;
  };
  return {ratio(false), ratio(true)};
}

quarlo::QuarloTrainConfig training_config(const Settings& s, const std::vector<std::string>& curves,
                                          const Split& split) {
  quarlo::ensure_model_loaded();
  quarlo::QuarloTrainConfig cfg;
  cfg.model_name = "completion";
  cfg.model_class = quarlo::QuarloModel_Lightning::model_class();
  cfg.epochs = s.epochs;
  cfg.lr = s.lr;
  cfg.target_curves = curves;
  // The test well is left out here, so the fit is not given the well that is scored later. The
  // validation well goes last, after the training wells.
  cfg.train_val_names = split.training;
  cfg.train_val_names.push_back(split.validation);
  cfg.devices = "cpu";
  // run searches this folder for the checkpoint after the fit, so both have to use the same path.
  cfg.model_dir = (fs::path(quarlo::CATCH_PATH()) / "dl_models" / cfg.model_name).string();
  return cfg;
}

// Prepares the wells, hides the gaps, trains, predicts the hidden wells and prints the scores. The
// order matters: the tree must be filled and in use before the project is opened, and the
// application object must exist before run_worker starts its event loop.
int run(int argc, char** argv, const Settings& s) {
  // Declared first and so destroyed last, after the service pointer and the application object
  // that are created below.
  const quarlo::bench::TemporaryPlatform platform("bench", "wells");
  quarlo::bench::copy_las_files(s.wells, platform.tree());
  platform.tree().use();
  QCoreApplication app(argc, argv);
  // Seeded before the fit, so that draws from LibTorch's default generator start from the same
  // state for the same seed.
  torch::manual_seed(static_cast<std::uint64_t>(s.seed));
  quarlo::reset_pybo_project("bench", "wells");
  const std::shared_ptr<quarlo::WellService> service = quarlo::get_data_service();
  // The names returned here, not the ones typed by the user, are used from this point on for
  // lookups, titles and the configuration.
  const std::vector<std::string> curves = quarlo::bench::service_curves(*service, s.curves, s.wells.string());
  const Split split = quarlo::bench::split_wells(*service, s.test);
  const std::vector<std::vector<double>> truth = rows_of(*service, split.test, curves);
  const auto moments = training_moments(*service, split, curves);
  const std::vector<Hidden> hidden = hide_gaps(*service, split, curves, truth, s);

  std::printf("bench_completion: QuarloModel_Lightning on %s, %lld epochs, lr %g, seed %lld, %d LibTorch threads\n",
              s.wells.string().c_str(), static_cast<long long>(s.epochs), s.lr, static_cast<long long>(s.seed),
              at::get_num_threads());
  std::printf("  training: %s\n  validation: %s\n  test: %s (%zu samples)\n  curves: %s\n",
              joined(split.training).c_str(), split.validation.c_str(), split.test.c_str(),
              truth.front().size(), joined(curves).c_str());
  // The number of gaps is the same for all sets of one length, so only the set that hides the
  // first curve alone is printed. The set of all curves also starts with curve 0 and is excluded
  // by all().
  for (const auto& h : hidden)
    if (h.curves.front() == 0 && !h.all()) std::printf("  gaps of %zu samples: %zu\n", h.length, h.gaps.size());
  std::fflush(stdout);

  quarlo::QuarloTrainConfig cfg = training_config(s, curves, split);
  // Covers the whole worker run, including its start and the wait for its thread, not the epochs
  // alone.
  const auto fit_start = std::chrono::steady_clock::now();
  run_worker("fit", cfg.to_dict());
  const double fit_s = ms_since(fit_start) / 1000.0;

  // The configuration of the fit is reused, so the model class and the curves stay the same; only
  // the checkpoint and the wells change. The names are cleared first because the prediction is
  // meant for the hidden copies alone.
  cfg.resume_from = newest_checkpoint(cfg.model_dir).string();
  cfg.train_val_names.clear();
  for (const auto& h : hidden) cfg.train_val_names.push_back(h.well);
  const auto predict_start = std::chrono::steady_clock::now();
  const quarlo::DataReady result = *run_worker("predict-all", cfg.to_dict()).data;
  const double predict_s = ms_since(predict_start) / 1000.0;

  const Ratios ratios = print_scores(hidden, result, truth, moments, curves);
  std::printf(
      "\n  training time s: %.1f (%lld epochs)\n  prediction time s: %.1f (%zu wells of %zu samples)\n",
      fit_s, static_cast<long long>(s.epochs), predict_s, hidden.size(), truth.front().size());
  // The usage text promises these two lines last and in this order.
  std::printf("rmse_model_vs_linear_gap100_all_hidden: %.4f\n", ratios.all);
  std::printf("rmse_model_vs_linear_gap100: %.4f\n", ratios.one);
  // Called before the return, which destroys the application object and then the temporary
  // platform.
  quarlo::wait_for_train_workers();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  quarlo::bench::Options options;
  // Each option writes straight into s, which the lambda given to bench_main reads only after
  // parsing. The check on the curve count applies to the default list as well. A seed below 0 is
  // refused, since run converts it to an unsigned value.
  options.folder("--wells", s.wells)
      .list("--curves", s.curves)
      .count("--epochs", s.epochs, 1)
      .rate("--lr", s.lr)
      .count("--seed", s.seed, 0)
      .count("--gaps", s.gaps, 1)
      .text("--test", s.test)
      .check([&] { quarlo::bench::require_curve_count_divides_base_width("--curves", s.curves); });
  // run needs the command line again because QCoreApplication is built from it.
  return quarlo::bench::bench_main(argc, argv, "bench_completion", kUsage, options,
                                   [&] { return run(argc, argv, s); });
}
