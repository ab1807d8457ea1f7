// Timing of the curve plotter, offscreen: first paint of six tracks, pointer moves
// over a track and depth-range changes with their linked redraws, at 10,000, 100,000
// and 500,000 samples per curve. A step ends once every watched widget has painted
// and one more event pass paints nothing. As a baseline measured in the same run, a
// bare repaint of the same widgets (update() with nothing changed) is timed too.

#include "bench/bench_cli.h"
#include "bench/bench_table.h"
#include "quarlo_ui/widgets/curve_plotter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QStatusBar>
#include <QThread>
#include <qcustomplot.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quarlo;
using quarlo::bench::fixed;

namespace {

const char* const kUsage =
    "usage: bench_plot [--sizes LIST] [--screenshot FILE]\n"
    "Times the curve plotter offscreen: the first paint of six tracks, pointer moves over a\n"
    "track and depth-range changes with their linked redraws, against a bare repaint of the\n"
    "same widgets in the same run.\n"
    "  --sizes LIST       samples per curve, comma-separated, each at least 1000\n"
    "                     (10000,100000,500000)\n"
    "  --screenshot FILE  saves a picture of an 8,000-sample well with a prediction overlay\n"
    "                     to FILE (PNG) instead of timing\n"
    "The last line is \"mouse_move_p95_ms_100k: <95th percentile of a mouse move at\n"
    "100,000 samples, ms>\" (nan without 100000 among the sizes).\n";

struct CurveSpec {
  const char* name;
  double low;
  double high;
  const char* color;
};

// A curve's position here is its slot number in the plotter: GR is 0, RHOB 1 and SP 5, which
// save_screenshot relies on.
const std::vector<CurveSpec> kCurves = {{"GR", 0.0, 150.0, "#1f77b4"},  {"RHOB", 1.95, 2.95, "#ff7f0e"},
                                        {"NPHI", 0.0, 0.45, "#2ca02c"}, {"DT", 40.0, 140.0, "#d62728"},
                                        {"RT", 0.2, 200.0, "#9467bd"},  {"SP", -80.0, 20.0, "#8c564b"}};

std::shared_ptr<const std::vector<double>> make_depth(std::size_t samples) {
  std::vector<double> depth(samples);
  for (std::size_t i = 0; i < samples; ++i) depth[i] = 1000.0 + 0.1524 * static_cast<double>(i);
  return std::make_shared<const std::vector<double>>(std::move(depth));
}

// A seeded random walk scaled into the curve's span, 3 % noise, and missing
// stretches of 20 to 199 samples until at least 5 % of the samples are missing.
std::vector<double> make_curve(const CurveSpec& spec, std::size_t samples, unsigned seed) {
  // The fixed seed makes a repeated call return the same values, so each run plots the same curve.
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> values(samples);
  double walk = 0.0;
  for (double& value : values) value = walk += step(random);
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  // Copied out, since the scaling loop overwrites the element that lowest points to.
  const double walk_low = *lowest;
  // The floor keeps the division below defined when the walk is flat, as with a single sample.
  const double walk_span = std::max(*highest - walk_low, 1e-12);
  const double span = spec.high - spec.low;
  std::normal_distribution<double> noise(0.0, 0.03 * span);
  // Maps the walk onto low to high before adding noise: for GR, a value halfway up the walk
  // becomes 75, then shifts by noise with a deviation of 4.5. Noise can carry values slightly
  // outside the span.
  for (double& value : values) value = spec.low + (value - walk_low) / walk_span * span + noise(random);

  std::uniform_int_distribution<std::size_t> start(0, samples - 1);
  std::uniform_int_distribution<std::size_t> length(20, 199);
  std::size_t missing = 0;
  // Integer form of 5 %: for 10,000 samples the loop runs until at least 500 are missing.
  while (missing * 20 < samples) {
    const std::size_t first = start(random);
    const std::size_t last = std::min(samples, first + length(random));
    for (std::size_t i = first; i < last; ++i) {
      // Stretches may overlap, so a sample that is already NaN is not counted twice.
      if (!std::isnan(values[i])) ++missing;
      values[i] = std::nan("");
    }
  }
  return values;
}

// Class codes in runs of 30 to 400 samples, as a facies curve holds them.
std::vector<double> make_facies(std::size_t samples, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> facies(1, 6);
  std::uniform_int_distribution<std::size_t> run(30, 400);
  std::vector<double> values(samples);
  for (std::size_t i = 0; i < samples;) {
    const double code = facies(random);
    // The inner loop moves i on, and the outer loop has no step of its own; min cuts the last run
    // at the end of the curve.
    for (std::size_t end = std::min(samples, i + run(random)); i < end; ++i) values[i] = code;
  }
  return values;
}

struct Well {
  std::shared_ptr<const std::vector<double>> depth;
  std::vector<std::shared_ptr<const std::vector<double>>> curves;
};

Well make_well(std::size_t samples) {
  Well well{make_depth(samples), {}};
  for (std::size_t k = 0; k < kCurves.size(); ++k)
    well.curves.push_back(std::make_shared<const std::vector<double>>(
        make_curve(kCurves[k], samples, 1234u + static_cast<unsigned>(k))));
  return well;
}

void add_curves(CurvePlotter& plotter, const Well& well) {
  for (std::size_t k = 0; k < kCurves.size(); ++k) {
    CurveOptions options;
    options.color = QString::fromLatin1(kCurves[k].color);
    options.null_value = -9999.0;
    options.line_width = 1.0;
    plotter.add_curve_to_slot(static_cast<int>(k), QString::fromLatin1(kCurves[k].name), well.depth,
                              well.curves[k], options);
  }
}

// Records which watched widgets have painted since the last reset.
class PaintWatch : public QObject {
public:
  void watch(QWidget* widget) {
    widget->installEventFilter(this);
    watched_.insert(widget);
  }
  void reset() {
    painted_.clear();
    paints_ = 0;
  }
  // Comparing sizes is enough because eventFilter adds only watched widgets to painted_.
  bool all_painted() const { return painted_.size() == watched_.size(); }
  long paints() const { return paints_; }

protected:
  // Sees a paint event before the widget handles it and returns false, so the widget still paints.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched_.count(object)) {
      painted_.insert(object);
      ++paints_;
    }
    return false;
  }

private:
  std::set<QObject*> watched_;
  std::set<QObject*> painted_;
  long paints_ = 0;
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Runs event passes until every watched widget has painted and a further pass paints
// nothing; returns the end of the last pass that painted.
Clock::time_point settle(PaintWatch& watch) {
  Clock::time_point last_paint = Clock::now();
  // A widget that never paints would keep the loop going for ever; after 20 seconds a message goes
  // to standard error and the run continues with the last paint time.
  const Clock::time_point give_up = last_paint + std::chrono::seconds(20);
  for (;;) {
    const long before = watch.paints();
    QApplication::processEvents();
    const bool painted = watch.paints() != before;
    // The clock is read after the whole pass, so the drawing itself is included; the closing quiet
    // pass is not.
    if (painted) last_paint = Clock::now();
    if (!painted && watch.all_painted()) return last_paint;
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "bench_plot: a watched widget never painted\n");
      return last_paint;
    }
  }
}

void watch_plots(PaintWatch& watch, const CurvePlotter& plotter) {
  watch.watch(plotter.depth_slot()->plot());
  for (const auto& [index, track] : plotter.curve_slots()) watch.watch(track->plot());
}

struct Figures {
  double mean;
  double p95;
};

Figures summarise(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0.0;
  for (double t : times) sum += t;
  // Nearest rank, turned into an index: 500 times give ceil(475) - 1 = 474, and 20 times give 18,
  // the second largest. An empty vector is not allowed, since the rank and the mean both need a
  // value.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(times.size()))) - 1;
  return {sum / static_cast<double>(times.size()), times[std::min(rank, times.size() - 1)]};
}

std::unique_ptr<CurvePlotter> show_plotter(const Well& well) {
  auto plotter = std::make_unique<CurvePlotter>();
  plotter->setup_canvas(QStringLiteral("BENCH-1"), {well.depth->front(), well.depth->back()});
  add_curves(*plotter, well);
  plotter->resize(1000, 800);
  plotter->show();
  return plotter;
}

double time_first_paint(const Well& well) {
  // The clock starts before the plotter exists, so the figure includes construction, adding the
  // curves and showing the window.
  const Clock::time_point start = Clock::now();
  auto plotter = show_plotter(well);
  PaintWatch watch;
  watch_plots(watch, *plotter);
  watch.watch(plotter->statusBar());
  return ms_since(start, settle(watch));
}

void send_move(QWidget* plot, const QPointF& pos) {
  QMouseEvent move(QEvent::MouseMove, pos, plot->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  // sendEvent calls the handler at once, without the event queue, so the handler's work falls
  // inside the caller's timing.
  QApplication::sendEvent(plot, &move);
}

Figures time_mouse_moves(CurvePlotter& plotter) {
  PaintWatch watch;
  watch_plots(watch, plotter);
  // With the status bar watched, a move counts as finished only after the bar, the depth track and
  // the curve tracks have all repainted.
  watch.watch(plotter.statusBar());
  QCustomPlot* plot = plotter.curve_slots().at(0)->plot();
  const QRect area = plot->axisRect()->rect();
  constexpr int moves = 500;
  auto position = [&](int i) {
    // Goes down the axis area with a 2-pixel margin: with a height of 604, move 0 is at top + 2
    // and move 499 at top + 602. The sine swings x by up to 30 % of the width to both sides.
    const double y = area.top() + 2.0 + (area.height() - 4.0) * i / (moves - 1);
    return QPointF(area.center().x() + 0.3 * area.width() * std::sin(i), y);
  };
  // Parks the pointer at the last position, untimed, so that the first timed move is a real change
  // of place and one-time costs are already paid.
  send_move(plot, position(moves - 1));
  watch.reset();
  settle(watch);
  std::vector<double> times;
  Clock::time_point previous = Clock::now();
  // Moves start at least 12 ms apart: after one that took 5 ms, the loop sleeps about 7 ms. The
  // wait comes before the new start time and is not measured.
  for (int i = 0; i < moves; ++i) {
    while (ms_since(previous, Clock::now()) < 12.0) QThread::usleep(500);
    watch.reset();
    const Clock::time_point start = previous = Clock::now();
    send_move(plot, position(i));
    times.push_back(ms_since(start, settle(watch)));
  }
  return summarise(times);
}

Figures time_depth_changes(CurvePlotter& plotter, const Well& well) {
  PaintWatch watch;
  // The status bar is not watched here, so a step does not wait for it.
  watch_plots(watch, plotter);
  const double first = well.depth->front();
  // A quarter of the well. top runs from first to first + 3 spans, so the last window ends at the
  // last depth: for depths 1000 to 2000 the tops go from 1000 to 1750.
  const double span = (well.depth->back() - first) / 4.0;
  constexpr int changes = 20;
  std::vector<double> times;
  for (int i = 0; i < changes; ++i) {
    const double top = first + 3.0 * span * i / (changes - 1);
    watch.reset();
    const Clock::time_point start = Clock::now();
    plotter.depth_slot()->set_depth_range(top, top + span, true);
    times.push_back(ms_since(start, settle(watch)));
  }
  return summarise(times);
}

Figures time_bare_repaints(CurvePlotter& plotter) {
  PaintWatch watch;
  watch_plots(watch, plotter);
  watch.watch(plotter.statusBar());
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    watch.reset();
    const Clock::time_point start = Clock::now();
    // update() only schedules a paint; the painting happens in the event passes of settle.
    plotter.depth_slot()->plot()->update();
    for (const auto& [index, track] : plotter.curve_slots()) track->plot()->update();
    plotter.statusBar()->update();
    times.push_back(ms_since(start, settle(watch)));
  }
  return summarise(times);
}

int save_screenshot(const std::string& path) {
  const std::size_t samples = 8000;
  const Well well = make_well(samples);
  auto shown = show_plotter(well);
  CurvePlotter& plotter = *shown;
  plotter.clear_slot(5);
  CurveOptions facies;
  facies.color = RgbColor{140, 86, 75};
  plotter.add_curve_to_slot(5, QStringLiteral("LITH"), well.depth, make_facies(samples, 99u), facies);
  plotter.curve_slots().at(5)->header()->set_display_mode(QStringLiteral("label"));
  // A prediction overlay as the main window adds it: straight into the track.
  std::vector<double> predicted(*well.curves[0]);
  // Gaps in the measured curve become 60 and other values rise by 10, so the overlay runs on
  // through the gaps and stays apart from GR.
  for (double& value : predicted) value = std::isnan(value) ? 60.0 : value + 10.0;
  const CurveDataPG& measured = plotter.curve_slots().at(0)->curve(QStringLiteral("GR"));
  plotter.curve_slots().at(0)->add_curve(CurveDataPG(QStringLiteral("GR_pred"), measured.depth_data(),
                                                     std::move(predicted), RgbColor{214, 39, 40},
                                                     measured.null_value(), 2.0));
  PaintWatch watch;
  watch_plots(watch, plotter);
  // The window has to be laid out and painted before axisRect gives the final position for the
  // pointer.
  settle(watch);
  QCustomPlot* plot = plotter.curve_slots().at(1)->plot();
  const QRect area = plot->axisRect()->rect();
  send_move(plot, QPointF(area.center().x() + 15, area.top() + area.height() * 0.4));
  watch.reset();
  settle(watch);
  if (!plotter.grab().save(QString::fromStdString(path)))
    throw std::runtime_error("cannot write the screenshot " + path);
  std::printf("screenshot: %s\n", path.c_str());
  return 0;
}

int run(int argc, char** argv, const std::vector<std::int64_t>& sizes, const std::string& screenshot) {
  // Has to be set before QApplication is constructed, which picks the platform plugin; a value
  // already in the environment wins.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!screenshot.empty()) return save_screenshot(screenshot);

  // The result of this small well is discarded, so the cost of first use does not fall on the
  // first size.
  time_first_paint(make_well(1000));
  double mouse_p95_100k = std::nan("");
  std::string goals;
  quarlo::bench::Table figures({"samples", "measure", "mean ms", "p95 ms", "p95 / bare mean"});
  for (const std::int64_t size : sizes) {
    const auto samples = static_cast<std::size_t>(size);
    const Well well = make_well(samples);
    std::vector<double> first_paints;
    for (int run = 0; run < 3; ++run) first_paints.push_back(time_first_paint(well));
    std::sort(first_paints.begin(), first_paints.end());

    auto plotter = show_plotter(well);
    PaintWatch watch;
    watch_plots(watch, *plotter);
    // The first paints must be over before the baseline starts, or they would count in its first
    // repaint.
    settle(watch);
    // Its mean is the divisor of the last column: a mouse p95 of 3 ms over a bare mean of 2 ms
    // gives 1.50.
    const Figures bare = time_bare_repaints(*plotter);
    const Figures mouse = time_mouse_moves(*plotter);
    const Figures depth = time_depth_changes(*plotter, well);

    const std::string size_text = std::to_string(samples);
    figures.add({size_text, "first paint (median of 3)", fixed(first_paints[1], 2)})
        .add({size_text, "bare repaint (baseline)", fixed(bare.mean, 2), fixed(bare.p95, 2)})
        .add({size_text, "mouse move", fixed(mouse.mean, 2), fixed(mouse.p95, 2), fixed(mouse.p95 / bare.mean, 2)})
        .add({size_text, "depth-range change, linked", fixed(depth.mean, 2), fixed(depth.p95, 2),
              fixed(depth.p95 / bare.mean, 2)});
    // Only this size has goals; for other sizes goals stays as it is. A missed goal changes the
    // text, not the exit code.
    if (samples == 100000) {
      mouse_p95_100k = mouse.p95;
      goals = std::string("goals at 100,000: mouse move p95 < 4 ms ") + (mouse.p95 < 4.0 ? "met" : "MISSED") +
              ", full redraw < 50 ms " + (depth.p95 < 50.0 ? "met" : "MISSED") + "\n";
    }
  }
  std::printf("bench_plot: curve plotter offscreen, six tracks, window 1000 x 800\n\n");
  figures.print();
  std::printf("\n%s", goals.c_str());
  std::printf("mouse_move_p95_ms_100k: %.3f\n", mouse_p95_100k);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes{10000, 100000, 500000};
  std::string screenshot;
  quarlo::bench::Options options;
  // The vector's initial values serve as the default sizes. make_curve needs at least one sample,
  // because samples - 1 would wrap at 0; the minimum of 1000 is well above that.
  options.counts("--sizes", sizes, 1000).text("--screenshot", screenshot);
  return quarlo::bench::bench_main(argc, argv, "bench_plot", kUsage, options,
                                   [&] { return run(argc, argv, sizes, screenshot); });
}
