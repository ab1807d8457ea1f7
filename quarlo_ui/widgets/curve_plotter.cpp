/*
 * Draws well curves in side-by-side tracks that share one depth scale, with a depth track on the
 * left and a status line below. Samples enter through the plotter, are checked and cleaned of null
 * values in a curve record, and become a line or a coloured strip in one track. A range change in
 * one track is copied to the others, and pointer moves go from a track to the plotter, which
 * updates the other tracks' crosshairs and the status text. The canvas must be set up before
 * curves are added, because that step creates the tracks.
 */
#include "quarlo_ui/widgets/curve_plotter.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/pyformat.h"
#include "quarlo_ui/slot_guard.h"
#include "quarlo_ui/widgets/curve_plotter_items.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quarlo {

namespace {

const QString kCurveMode = QStringLiteral("curve");
const QString kLabelMode = QStringLiteral("label");

const QColor kPlotBackground(255, 255, 255);
const QColor kHeaderBorder(136, 136, 136);
const QColor kModeIndicator(0, 100, 200);

// Bound on the depth axis in both directions; a range that passes it is shifted or cut back after
// each change.
constexpr double kDepthLimit = 1000000.0;
// Every track reserves the same rows above and below its data area, so that one
// depth sits on one screen row in all tracks whichever axes a track draws.
constexpr int kPlotTopMargin = 8;
constexpr int kPlotBottomMargin = 30;

const std::array<QRgb, 8> kLabelPalette = {qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(0, 0, 255),
                                           qRgb(255, 255, 0), qRgb(255, 0, 255), qRgb(0, 255, 255),
                                           qRgb(255, 128, 0), qRgb(128, 0, 255)};
const QRgb kLabelFallback = qRgb(100, 150, 200);

const std::array<RgbColor, 7> kDefaultColors = {{{0, 114, 189},
                                                 {217, 83, 25},
                                                 {119, 172, 48},
                                                 {148, 103, 189},
                                                 {23, 190, 207},
                                                 {23, 190, 207},
                                                 {44, 160, 44}}};

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> samples) {
  return std::make_shared<const std::vector<T>>(std::move(samples));
}

// The margin a range gets when none is asked for: a share of the span that shrinks
// with the length of the view in pixels.
double default_padding(int view_pixels) {
  // The share is one over the square root of the pixel count, held between 0.02 and 0.1: 100
  // pixels give 0.1, 400 give 0.05, and 2500 or more give 0.02. A view without pixels yet also
  // gets 0.02.
  return view_pixels > 0 ? std::clamp(1.0 / std::sqrt(static_cast<double>(view_pixels)), 0.02, 0.1) : 0.02;
}

// Accepts the two ends in either order. The margin is added to both sides, so 1000 to 2000 in a
// 400-pixel view becomes 950 to 2050. Equal ends take the other branch and get no margin.
void set_axis_range(QCPAxis* axis, double first, double second, int view_pixels, bool with_default_margin) {
  double lower = std::min(first, second);
  double upper = std::max(first, second);
  if (lower == upper) {
    // A range without extent keeps the present scale, centred on the one value.
    const double span = axis->range().size() > 0.0 ? axis->range().size() : 1.0;
    lower -= span / 2.0;
    upper += span / 2.0;
  } else if (with_default_margin) {
    const double margin = default_padding(view_pixels) * (upper - lower);
    lower -= margin;
    upper += margin;
  }
  axis->setRange(lower, upper);
}

// Percentile with linear interpolation between the two nearest ranks; reorders the values.
double percentile(std::vector<double>& values, double q) {
  // The values must not be empty, since the size is unsigned and subtracting one from zero would
  // wrap. With 11 values and q = 1 the rank is 0.1, so the result lies a tenth of the way from the
  // smallest value to the next.
  const double rank = q / 100.0 * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const double fraction = rank - static_cast<double>(below);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
  const double low = values[below];
  if (fraction == 0.0 || below + 1 >= values.size()) return low;
  // After nth_element nothing behind the chosen position is smaller than it, so the minimum of
  // that tail is the next rank. This avoids a full sort.
  const double high =
      *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
  return low + (high - low) * fraction;
}

// Colours of the class values, in their order: with one class the curve's own colour,
// else the palette and, past it, the curve's own colour. Only a triple counts as the
// curve's own colour here; any other form gives the fallback.
std::vector<QRgb> colors_for_classes(std::size_t class_count, const CurveColor& base_color) {
  const auto* triple = std::get_if<RgbColor>(&base_color);
  const QRgb own = triple ? qRgb((*triple)[0], (*triple)[1], (*triple)[2]) : kLabelFallback;
  if (class_count == 1) return {own};
  std::vector<QRgb> colors(class_count, own);
  // The vector starts filled with the curve's own colour and the palette overwrites the front.
  // With ten classes the first eight take the palette and the last two keep the own colour.
  std::copy_n(kLabelPalette.begin(), std::min(class_count, kLabelPalette.size()), colors.begin());
  return colors;
}

// The value of the sample nearest to depth, or nothing when that sample is missing.
// Depths need not be sorted; equally near samples give the first; samples without a
// depth take no part.
std::optional<double> nearest_value(const CurveDataPG& curve, double depth) {
  const auto& depths = curve.processed_depth();
  std::size_t nearest = depths.size();
  double nearest_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < depths.size(); ++i) {
    const double distance = std::abs(depths[i] - depth);
    // The strict comparison keeps the first of equally near samples. It also leaves out a NaN
    // depth, whose distance compares false, and an infinite one, whose distance is not below
    // infinity.
    if (distance < nearest_distance) {
      nearest_distance = distance;
      nearest = i;
    }
  }
  if (nearest == depths.size()) return std::nullopt;
  const double value = curve.processed_value()[nearest];
  if (std::isnan(value)) return std::nullopt;
  return value;
}

QString fixed(double value, int decimals) { return QString::fromStdString(format_fixed(value, decimals)); }

}  // namespace

// ---------------------------------------------------------------------------
// SampleData

SampleData::SampleData() : samples_(share(std::vector<double>{})) {}
SampleData::SampleData(std::shared_ptr<const std::vector<double>> samples) : samples_(std::move(samples)) {}
SampleData::SampleData(std::shared_ptr<const std::vector<float>> samples) : samples_(std::move(samples)) {}
SampleData::SampleData(std::vector<double> samples) : samples_(share(std::move(samples))) {}
SampleData::SampleData(std::vector<float> samples) : samples_(share(std::move(samples))) {}
SampleData::SampleData(std::vector<int> samples) : samples_(share(std::move(samples))) {}
SampleData::SampleData(std::initializer_list<double> samples)
    : samples_(share(std::vector<double>(samples))) {}

// A null pointer counts as no samples, here and in the conversion, so a holder built from one
// behaves like an empty vector.
std::size_t SampleData::size() const {
  return std::visit([](const auto& held) { return held ? held->size() : std::size_t{0}; }, samples_);
}

std::shared_ptr<const std::vector<double>> SampleData::to_float64() const {
  // Samples already held as doubles are handed out as the same shared vector without a copy;
  // floats and ints are converted into a new vector on each call.
  if (const auto* doubles = std::get_if<std::shared_ptr<const std::vector<double>>>(&samples_))
    return *doubles ? *doubles : share(std::vector<double>{});
  return std::visit(
      [](const auto& held) {
        std::vector<double> converted;
        if (held) converted.assign(held->begin(), held->end());
        return share(std::move(converted));
      },
      samples_);
}

// ---------------------------------------------------------------------------
// CurveDataPG

CurveDataPG::CurveDataPG(QString name, SampleData depth_data, SampleData value_data, CurveColor color,
                         std::optional<double> null_value, double line_width)
    : name_(std::move(name)),
      depth_data_(std::move(depth_data)),
      value_data_(std::move(value_data)),
      color_(std::move(color)),
      null_value_(null_value),
      line_width_(line_width) {
  // The check reads the members because the parameters have been moved from by now. It must come
  // before the processing, since later code uses one index for both depth and value.
  if (depth_data_.size() != value_data_.size())
    throw std::invalid_argument("深度数据和数值数据长度不匹配: " + std::to_string(depth_data_.size()) +
                                " vs " + std::to_string(value_data_.size()));
  std::tie(processed_depth_, processed_value_) = _process_data();
}

std::pair<std::shared_ptr<const std::vector<double>>, std::shared_ptr<const std::vector<double>>>
CurveDataPG::_process_data() const {
  auto depth = depth_data_.to_float64();
  auto values = value_data_.to_float64();
  // The sentinel is matched by exact equality after widening to double. A float sample of -999.25
  // matches -999.25, but a float 0.1 does not match the double 0.1. Without a sentinel the values
  // may share the caller's vector, so the masking works on a copy.
  if (null_value_) {
    std::vector<double> masked(*values);
    std::replace(masked.begin(), masked.end(), *null_value_, std::numeric_limits<double>::quiet_NaN());
    values = share(std::move(masked));
  }
  return {std::move(depth), std::move(values)};
}

// ---------------------------------------------------------------------------
// HeaderWidgetPG

HeaderWidgetPG::HeaderWidgetPG(QWidget* parent, std::optional<QString> fixed_text)
    : QWidget(parent), fixed_text_(std::move(fixed_text)) {
  setFixedHeight(60);
  setFixedWidth(80);
  setMouseTracking(true);
}

// Keeps its own copy of the records for painting, so the track must call this again after each
// change to its curves.
void HeaderWidgetPG::render_curve_names(std::vector<CurveDataPG> curves) {
  curves_ = std::move(curves);
  update();
}

void HeaderWidgetPG::toggle_display_mode() {
  display_mode_ = display_mode_ == kCurveMode ? kLabelMode : kCurveMode;
  // The mode is stored before the signal goes out, so a receiver that asks the header sees the new
  // one. The track listens to this signal to swap its lines and strips.
  emit mode_changed(display_mode_);
  update();
}

void HeaderWidgetPG::set_display_mode(const QString& mode) {
  // An unknown mode is ignored without a signal. A known one is announced even when it equals the
  // present mode, which makes the track refresh again.
  if (mode != kCurveMode && mode != kLabelMode) return;
  display_mode_ = mode;
  emit mode_changed(display_mode_);
  update();
}

// Both edges come from the same integer formula, so each band ends where the next begins and
// rounding leaves no gap. A height of 60 with 7 names gives edges 0, 8, 17 and so on up to 60.
// Edges count from y = 0, which suits the header's own rectangle.
QRect HeaderWidgetPG::name_band(const QRect& rect, int i, int count) {
  if (count == 1) return rect;
  const int top = rect.height() * i / count;
  const int bottom = rect.height() * (i + 1) / count;
  return QRect(rect.left(), top, rect.width(), bottom - top);
}

int HeaderWidgetPG::name_point_size(int count, int own_point_size) {
  // Two names get 7 points, and three or more get the minimum of 6; a single name keeps the size
  // it has.
  return count > 1 ? std::max(6, 9 - count) : own_point_size;
}

// An unknown colour name or a triple with a part outside 0 to 255 gives an invalid QColor rather
// than an error. The line builder tests for this and refuses the curve.
QColor HeaderWidgetPG::_get_curve_color(const CurveColor& color) {
  if (const auto* ready = std::get_if<QColor>(&color)) return *ready;
  if (const auto* name = std::get_if<QString>(&color)) return QColor::fromString(*name);
  const auto& triple = std::get<RgbColor>(color);
  const bool in_range = std::all_of(triple.begin(), triple.end(), [](int c) { return c >= 0 && c <= 255; });
  return in_range ? QColor(triple[0], triple[1], triple[2]) : QColor();
}

void HeaderWidgetPG::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) toggle_display_mode();
  QWidget::mouseDoubleClickEvent(event);
}

void HeaderWidgetPG::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(rect(), display_mode_ == kLabelMode ? QColor(200, 220, 255) : QColor(232, 232, 232));
  painter.setPen(QPen(kHeaderBorder, 1));
  // A one-pixel outline is drawn one pixel past the right and bottom of its rectangle, so the
  // rectangle is shrunk by one to keep those edges inside the widget.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  _draw_mode_indicator(painter);
  // A fixed text takes the place of the curve names, so a header with one never lists its curves.
  if (fixed_text_ && !fixed_text_->isEmpty()) {
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(rect(), Qt::AlignCenter, *fixed_text_);
  } else if (!curves_.empty()) {
    _draw_curves(painter, rect());
  }
}

void HeaderWidgetPG::_draw_mode_indicator(QPainter& painter) const {
  constexpr int size = 8;
  constexpr int margin = 4;
  // Sits 4 pixels in from the top right corner: in a header 80 wide the square starts at x = 68.
  // It is filled in label mode and replaced by a small wave in curve mode.
  const QRect square(width() - size - margin, margin, size, size);
  if (display_mode_ == kLabelMode) {
    painter.fillRect(square, kModeIndicator);
    painter.setPen(QPen(QColor(255, 255, 255), 1));
    painter.drawRect(square);
    return;
  }
  painter.setPen(QPen(kModeIndicator, 2));
  const int cy = (square.top() + square.bottom()) / 2;
  auto wave_point = [&](int k) {
    // One sine period in four straight pieces: x steps by 2 pixels from the left edge, while the
    // offsets from the middle are 0, 2, 0, -2 and 0.
    return QPointF(square.left() + k * size / 4, cy + 2.0 * std::sin(k * M_PI / 2.0));
  };
  for (int k = 0; k < 4; ++k) painter.drawLine(wave_point(k), wave_point(k + 1));
}

void HeaderWidgetPG::_draw_curves(QPainter& painter, const QRect& rect) const {
  const int count = static_cast<int>(curves_.size());
  for (int i = 0; i < count; ++i) {
    const QRect band = name_band(rect, i, count);
    // Set anew for each name because the separator drawn at the end of the previous round leaves
    // the border pen in the painter.
    painter.setPen(_get_curve_color(curves_[static_cast<std::size_t>(i)].color()));
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(name_point_size(count, font.pointSize()));
    painter.setFont(font);
    painter.drawText(band, Qt::AlignCenter, curves_[static_cast<std::size_t>(i)].name());
    if (i < count - 1) {
      painter.setPen(QPen(kHeaderBorder, 1));
      // The same formula as the band edges, so the separator lies exactly between two names. It
      // covers the middle 80 percent of the width, and the last name has none below it.
      const int y = rect.height() * (i + 1) / count;
      painter.drawLine(QPointF(0.1 * rect.width(), y), QPointF(0.9 * rect.width(), y));
    }
  }
}

// ---------------------------------------------------------------------------
// TrackSlotPG

TrackSlotPG::TrackSlotPG(int index, const TrackOptions& options)
    : QWidget(options.parent),
      index_(index),
      show_x_axis_(options.show_x_axis),
      show_y_axis_(options.show_y_axis) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new HeaderWidgetPG(this, options.fixed_text);
  header_->setFixedWidth(options.fixed_width);
  header_->setFixedHeight(options.fixed_height);
  connect(header_, &HeaderWidgetPG::mode_changed, this, &TrackSlotPG::_on_mode_changed);
  plot_ = new QCustomPlot(this);
  plot_->setFixedWidth(options.fixed_width);
  // The plot takes the track's height, as a graphics view would.
  plot_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // The plot must exist before this call, and the crosshair set-up below relies on the plot too.
  // The header is already connected, so a double click switches this track's display.
  _setup_plot();
  layout->addWidget(header_);
  layout->addWidget(plot_);
  _setup_crosshair();
}

void TrackSlotPG::_setup_plot() {
  // Dragging and zooming are allowed along the shown axes alone. The depth track therefore moves
  // in depth and never in value, and a track without axes takes no interaction at all.
  Qt::Orientations active;
  if (show_x_axis_) active |= Qt::Horizontal;
  if (show_y_axis_) active |= Qt::Vertical;
  plot_->setInteractions(active ? QCP::iRangeDrag | QCP::iRangeZoom : QCP::Interactions());
  plot_->axisRect()->setRangeDrag(active);
  plot_->axisRect()->setRangeZoom(active);
  // Depth grows downwards, so the smaller depth is at the top of the track.
  plot_->yAxis->setRangeReversed(true);
  if (!show_y_axis_)
    plot_->yAxis->setVisible(false);
  else if (!show_x_axis_)
    plot_->xAxis->setVisible(false);

  const QPen grid_pen(QColor(0, 0, 0, 77), 0, Qt::SolidLine);
  for (QCPAxis* axis : {plot_->xAxis, plot_->yAxis}) {
    axis->grid()->setPen(grid_pen);
    axis->grid()->setZeroLinePen(grid_pen);
  }
  plot_->xAxis->grid()->setVisible(show_x_axis_);
  plot_->yAxis->grid()->setVisible(show_y_axis_);
  plot_->xAxis->ticker()->setTickCount(3);
  plot_->setBackground(QBrush(kPlotBackground));

  // Only the depth axis labels may claim their own width; rows above and below the
  // data area are the same in every track.
  plot_->axisRect()->setAutoMargins(show_y_axis_ ? QCP::msLeft : QCP::msNone);
  plot_->axisRect()->setMargins(QMargins(show_y_axis_ ? 0 : 2, kPlotTopMargin, 2, kPlotBottomMargin));

  // Correcting the range inside this slot emits the signal again; the second pass finds nothing to
  // correct and the chain ends. This connection is made before the plotter's depth link, so the
  // link sees the corrected range.
  connect(plot_->yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
          [this] { run_guarded("[TrackSlotPG] depth range", [this] { _keep_depth_within_limits(); }); });
  plot_->setMouseTracking(true);
  connect(plot_, &QCustomPlot::mouseMove, this, [this](QMouseEvent* event) {
    run_guarded("[TrackSlotPG] mouse move", [&] { _on_mouse_moved(event->position()); });
  });
  plot_->installEventFilter(this);
}

void TrackSlotPG::_setup_crosshair() {
  plot_->addLayer(QStringLiteral("crosshair"), plot_->layer(QStringLiteral("overlay")),
                  QCustomPlot::limAbove);
  crosshair_layer_ = plot_->layer(QStringLiteral("crosshair"));
  // A buffered layer has its own paint buffer, so the crosshair can be redrawn on each pointer
  // move without drawing the curves again.
  crosshair_layer_->setMode(QCPLayer::lmBuffered);
  QPen pen(QColor(Qt::red), 2, Qt::SolidLine);
  pen.setCosmetic(true);
  auto make_line = [&] {
    auto* line = new QCPItemStraightLine(plot_);
    line->setLayer(crosshair_layer_);
    line->setPen(pen);
    line->setSelectable(false);
    return line;
  };
  crosshair_h_ = make_line();
  set_crosshair_h(0.0);
  // A track without a value axis gets no vertical line. The pointer stays null there, which the
  // setter below tests for.
  if (show_x_axis_) {
    crosshair_v_ = make_line();
    set_crosshair_v(std::nullopt);
  }
}

// The line runs without end through its two points, so the x values 0 and 1 need only differ. No
// depth hides the line and leaves its last position in place. The change shows after the crosshair
// layer is replotted.
void TrackSlotPG::set_crosshair_h(std::optional<double> depth) {
  if (depth) {
    crosshair_h_->point1->setCoords(0.0, *depth);
    crosshair_h_->point2->setCoords(1.0, *depth);
  }
  crosshair_h_->setVisible(depth.has_value());
}

void TrackSlotPG::set_crosshair_v(std::optional<double> value) {
  if (!crosshair_v_) return;
  if (value) {
    crosshair_v_->point1->setCoords(*value, 0.0);
    crosshair_v_->point2->setCoords(*value, 1.0);
  }
  crosshair_v_->setVisible(value.has_value());
}

void TrackSlotPG::replot_crosshairs() { crosshair_layer_->replot(); }

void TrackSlotPG::set_depth_range(double first, double second, bool with_default_margin) {
  set_axis_range(plot_->yAxis, first, second, plot_->axisRect()->height(), with_default_margin);
  // Queued replots asked for in one pass of the event loop are merged into one, so several changes
  // in a row cost a single drawing.
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

// Keeps the extent where it can and shifts the range back: 999900 to 1000100 becomes 999800 to
// 1000000. A range wider than the whole allowed span is cut to that span.
void TrackSlotPG::_keep_depth_within_limits() {
  const QCPRange range = plot_->yAxis->range();
  QCPRange kept = range;
  if (range.size() > 2.0 * kDepthLimit)
    kept = QCPRange(-kDepthLimit, kDepthLimit);
  else if (range.lower < -kDepthLimit)
    kept = QCPRange(-kDepthLimit, -kDepthLimit + range.size());
  else if (range.upper > kDepthLimit)
    kept = QCPRange(kDepthLimit - range.size(), kDepthLimit);
  if (kept != range) plot_->yAxis->setRange(kept);
}

QCPGraph* TrackSlotPG::_make_line(const CurveDataPG& curve_data) {
  const QColor color = HeaderWidgetPG::_get_curve_color(curve_data.color());
  // Colour and width are checked before the graph is created, because a new graph belongs to the
  // plot at once and would have to be removed again on failure.
  if (!color.isValid())
    throw std::invalid_argument("curve " + curve_data.name().toStdString() + ": its colour is not a colour");
  if (!std::isfinite(curve_data.line_width()) || curve_data.line_width() < 0.0)
    throw std::invalid_argument("curve " + curve_data.name().toStdString() + ": line width " +
                                format_real(curve_data.line_width()) + " is not a width");
  QPen pen(color);
  pen.setWidthF(curve_data.line_width());
  pen.setCosmetic(true);
  bool sorted = true;
  const QVector<QCPGraphData> points =
      depth_line_points(curve_data.processed_depth(), curve_data.processed_value(), &sorted);
  // The depth axis is the key axis and the value axis is the other one, so the curve runs down the
  // track instead of across it.
  auto* line = new DepthLineGraph(plot_->yAxis, plot_->xAxis);
  line->setPen(pen);
  line->setName(curve_data.name());
  line->setAntialiased(false);
  // The flag comes from building the points; when it is false the container sorts them by depth
  // itself.
  line->data()->set(points, sorted);
  return line;
}

bool TrackSlotPG::add_curve(const CurveDataPG& curve_data) {
  QCPGraph* line = nullptr;
  LabelStripItem* strip = nullptr;
  const bool in_label_mode = display_mode_ == kLabelMode;
  // The new line and strip are finished before a held curve of the same name is touched, so a
  // failure returns false and leaves the old curve on display. A line made before the strip failed
  // is taken out again.
  try {
    line = _make_line(curve_data);
    if (in_label_mode) {
      line->setVisible(false);
      strip = _create_label_items(curve_data);
    }
  } catch (const std::exception&) {
    if (line) plot_->removeGraph(line);
    return false;
  }
  // In label mode the strip counts as built even when it is null, which happens for a curve
  // without classes, so a later mode switch does not try again.
  Entry entry{curve_data, line, in_label_mode, strip};
  // A curve with a name already present replaces the old one at its place in the list, so the
  // order of names in the header stays the same.
  if (Entry* held = _find(curve_data.name())) {
    _remove_items(*held);
    *held = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  _update_view_range();
  _update_header();
  plot_->replot(QCustomPlot::rpQueuedReplot);
  return true;
}

bool TrackSlotPG::remove_curve(const QString& curve_name) {
  const auto held = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& entry) { return entry.record.name() == curve_name; });
  // An unknown name returns false with nothing changed. Removing the last curve leaves the value
  // axis where it was.
  if (held == entries_.end()) return false;
  _remove_items(*held);
  entries_.erase(held);
  _update_view_range();
  _update_header();
  plot_->replot(QCustomPlot::rpQueuedReplot);
  return true;
}

void TrackSlotPG::clear_all_curves() {
  for (const Entry& entry : entries_) _remove_items(entry);
  entries_.clear();
  // With no data left the value axis returns to 0 to 1 plus the default margin, for example -0.1
  // to 1.1 at 100 pixels. The depth axis is not touched, as it is shared with the other tracks.
  set_axis_range(plot_->xAxis, 0.0, 1.0, plot_->axisRect()->width(), true);
  _update_header();
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

void TrackSlotPG::_remove_items(const Entry& entry) {
  // The plot owns its graphs and items and deletes them here, so the entry must be dropped or
  // overwritten straight after; its pointers are dead.
  plot_->removeGraph(entry.line);
  if (entry.strip) plot_->removeItem(entry.strip);
}

QStringList TrackSlotPG::curve_names() const {
  QStringList names;
  for (const Entry& entry : entries_) names << entry.record.name();
  return names;
}

std::vector<CurveDataPG> TrackSlotPG::curves() const {
  std::vector<CurveDataPG> records;
  records.reserve(entries_.size());
  for (const Entry& entry : entries_) records.push_back(entry.record);
  return records;
}

const CurveDataPG& TrackSlotPG::curve(const QString& curve_name) const {
  if (const Entry* held = _find(curve_name)) return held->record;
  // Unlike the two look-ups below, which return null, an unknown name throws here because a
  // reference has no empty form.
  throw KeyError(curve_name.toStdString());
}

QCPGraph* TrackSlotPG::curve_item(const QString& curve_name) const {
  const Entry* held = _find(curve_name);
  return held ? held->line : nullptr;
}

LabelStripItem* TrackSlotPG::label_strip(const QString& curve_name) const {
  const Entry* held = _find(curve_name);
  return held ? held->strip : nullptr;
}

// The returned pointer goes into the entry vector and is good only until an entry is added or
// erased.
TrackSlotPG::Entry* TrackSlotPG::_find(const QString& curve_name) {
  return const_cast<Entry*>(static_cast<const TrackSlotPG*>(this)->_find(curve_name));
}

const TrackSlotPG::Entry* TrackSlotPG::_find(const QString& curve_name) const {
  for (const Entry& entry : entries_)
    if (entry.record.name() == curve_name) return &entry;
  return nullptr;
}

void TrackSlotPG::_update_view_range() {
  if (entries_.empty()) return;
  // Strips use a fixed scale from 0 to 1 across the track, whatever the values of the curves are.
  if (display_mode_ == kLabelMode) {
    set_axis_range(plot_->xAxis, 0.0, 1.0, 0, false);
    return;
  }
  // Infinite samples are as unusable for the range as missing ones.
  std::vector<double> finite;
  for (const Entry& entry : entries_)
    std::copy_if(entry.record.processed_value().begin(), entry.record.processed_value().end(),
                 std::back_inserter(finite), [](double v) { return std::isfinite(v); });
  if (finite.empty()) return;
  // Taken over the samples of all curves in the track together, so a few spikes do not flatten the
  // rest. The values 0 to 100 in steps of one give 1 and 99, a margin of 4.9 and a range of -3.9
  // to 103.9.
  const double low = percentile(finite, 1.0);
  const double high = percentile(finite, 99.0);
  // When both percentiles agree the range would have no extent, so one unit is added on each side:
  // a constant 5 is shown from 4 to 6.
  const double margin = high != low ? 0.05 * (high - low) : 1.0;
  set_axis_range(plot_->xAxis, low - margin, high + margin, 0, false);
}

void TrackSlotPG::_update_header() { header_->render_curve_names(curves()); }

void TrackSlotPG::_on_mode_changed(const QString& mode) {
  run_guarded("[TrackSlotPG] mode change", [&] {
    display_mode_ = mode;
    _refresh_display();
  });
}

void TrackSlotPG::_refresh_display() {
  if (display_mode_ == kCurveMode)
    _show_curves();
  else
    _show_labels();
  _update_view_range();
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

void TrackSlotPG::_show_curves() {
  for (const Entry& entry : entries_) {
    if (entry.strip) entry.strip->setVisible(false);
    entry.line->setVisible(true);
  }
}

void TrackSlotPG::_show_labels() {
  for (const Entry& entry : entries_) entry.line->setVisible(false);
  for (Entry& entry : entries_) {
    // A strip is built once; a curve whose strip could not be built is tried again
    // on the next switch.
    if (!entry.strip_built) {
      entry.strip = _create_label_items(entry.record);
      // Reached only when the strip was made without an error. A null result counts as built as
      // well, since the records do not change and would give no classes again.
      entry.strip_built = true;
    } else if (entry.strip) {
      entry.strip->setVisible(true);
    }
  }
}

LabelStripItem* TrackSlotPG::_create_label_items(const CurveDataPG& curve_data) {
  // Classes come from the processed values, so a null sentinel is never a class.
  const auto& values = curve_data.processed_value();
  std::vector<double> classes;
  // Zero counts as background, just like a missing value. The samples 2, NaN, 0, 5, 2 give the
  // classes 2 and 5, and their colours are red, white, white, green and red.
  std::copy_if(values.begin(), values.end(), std::back_inserter(classes),
               [](double v) { return !std::isnan(v) && v != 0.0; });
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  if (classes.empty()) return nullptr;

  const std::vector<QRgb> class_colors = colors_for_classes(classes.size(), curve_data.color());
  std::vector<QRgb> sample_colors(values.size(), kPlotBackground.rgb());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i]) || values[i] == 0.0) continue;
    // The classes are sorted and hold each value that gets this far, so the search lands on an
    // exact match and its position picks the colour.
    const auto position = std::lower_bound(classes.begin(), classes.end(), values[i]) - classes.begin();
    sample_colors[i] = class_colors[static_cast<std::size_t>(position)];
  }
  double depth_min = std::numeric_limits<double>::infinity();
  double depth_max = -std::numeric_limits<double>::infinity();
  for (double depth : curve_data.processed_depth()) {
    if (!std::isfinite(depth)) continue;
    depth_min = std::min(depth_min, depth);
    depth_max = std::max(depth_max, depth);
  }
  return new LabelStripItem(plot_, std::move(sample_colors), depth_min, depth_max);
}

void TrackSlotPG::_on_mouse_moved(const QPointF& pos) {
  // Qt keeps sending moves to a widget while a button is held, even outside it, so the position
  // may lie beyond the plot during a drag. Inside, this track draws its own crosshair first and
  // the plotter then updates the others.
  if (QRectF(plot_->rect()).contains(pos)) {
    const double x_pos = plot_->xAxis->pixelToCoord(pos.x());
    const double y_pos = plot_->yAxis->pixelToCoord(pos.y());
    set_crosshair_h(y_pos);
    if (show_x_axis_) set_crosshair_v(x_pos);
    replot_crosshairs();
    if (parent_plotter_) {
      parent_plotter_->_update_other_slots_horizontal_crosshair(y_pos, index_);
      parent_plotter_->_show_tooltip_at_mouse_pos(pos, x_pos, y_pos, index_);
    }
    return;
  }
  if (crosshair_v_) {
    set_crosshair_v(std::nullopt);
    replot_crosshairs();
  }
  // The common crosshairs stay when the pointer has moved on to another track's plot, since that
  // track now takes over.
  if (parent_plotter_ &&
      !parent_plotter_->_pointer_over_other_track(plot_->mapToGlobal(pos.toPoint()), this)) {
    parent_plotter_->_hide_all_slots_crosshairs();
    parent_plotter_->_hide_tooltip();
  }
}

bool TrackSlotPG::eventFilter(QObject* watched, QEvent* event) {
  // Moves stop when the pointer leaves a plot, so leaving is where the crosshairs go.
  if (watched == plot_ && event->type() == QEvent::Leave && parent_plotter_) {
    run_guarded("[TrackSlotPG] pointer leave", [this] {
      if (!parent_plotter_->_pointer_over_other_track(QCursor::pos(), this)) {
        parent_plotter_->_hide_all_slots_crosshairs();
        parent_plotter_->_hide_tooltip();
      }
    });
  }
  // The event is only watched, not consumed, so the plot still handles its own leave event.
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// CurvePlotter

CurvePlotter::CurvePlotter(QWidget* parent) : QWidget(parent) { _setup_ui(); }

void CurvePlotter::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  title_label_ = new QLabel(this);
  title_label_->setAlignment(Qt::AlignCenter);
  title_label_->setFixedHeight(50);
  title_label_->setStyleSheet(QStringLiteral(
      "background-color: #f0f0f0; border: 1px solid #888888; border-radius: 5px; padding: 8px; "
      "font-weight: bold; font-size: 12pt;"));
  layout->addWidget(title_label_);

  tracks_row_ = new QHBoxLayout();
  tracks_row_->setContentsMargins(0, 0, 0, 0);
  tracks_row_->setSpacing(1);
  slots_layout_ = new QHBoxLayout();
  slots_layout_->setContentsMargins(0, 0, 0, 0);
  slots_layout_->setSpacing(1);
  tracks_row_->addLayout(slots_layout_);
  // Spare width goes to the right of the tracks, never between the depth axis and
  // the curves.
  tracks_row_->addStretch(1);
  layout->addLayout(tracks_row_);

  status_bar_ = new QStatusBar(this);
  status_bar_->setStyleSheet(
      QStringLiteral("background-color: #f0f0f0; border-top: 1px solid #c0c0c0; font-size: 12px;"));
  layout->addWidget(status_bar_);
}

void CurvePlotter::setup_canvas(const QString& well_name, DepthRange depth_range) {
  well_name_ = well_name;
  depth_range_ = depth_range;
  title_label_->setText(well_name);
  // Tracks from an earlier call are emptied and used again, and are created on the first call
  // alone. The depth range comes last because it needs the depth track and its links to the
  // others.
  clear_all_slots();
  _create_track_slots();
  _setup_depth_range(depth_range);
}

void CurvePlotter::_create_track_slots() {
  if (depth_slot_ && !curve_slots_.empty()) return;
  TrackOptions depth_options;
  depth_options.fixed_text = QStringLiteral("MD");
  depth_options.show_x_axis = false;
  depth_options.show_y_axis = true;
  depth_options.fixed_width = 60;
  depth_options.fixed_height = 60;
  // The index -1 marks the depth track in the calls that tracks make to the plotter; curve tracks
  // count from 0.
  depth_slot_ = new TrackSlotPG(-1, depth_options);
  depth_slot_->set_parent_plotter(this);
  tracks_row_->insertWidget(0, depth_slot_);

  TrackOptions curve_options;
  curve_options.fixed_width = 120;
  curve_options.fixed_height = 60;
  for (int index = 0; index < num_slots_; ++index) {
    auto* track = new TrackSlotPG(index, curve_options);
    track->set_parent_plotter(this);
    // Takes the depth track's range before the links exist, so all tracks start out equal and no
    // signal is passed around during creation.
    track->plot()->yAxis->setRange(depth_slot_->plot()->yAxis->range());
    curve_slots_[index] = track;
    slots_layout_->addWidget(track);
  }
  for (TrackSlotPG* track : _all_tracks())
    connect(track->plot()->yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this, track] { run_guarded("CurvePlotter depth link", [&] { _link_depth_of(track); }); });
}

std::vector<TrackSlotPG*> CurvePlotter::_all_tracks() const {
  std::vector<TrackSlotPG*> tracks;
  if (depth_slot_) tracks.push_back(depth_slot_);
  for (const auto& [index, track] : curve_slots_) tracks.push_back(track);
  return tracks;
}

void CurvePlotter::_link_depth_of(TrackSlotPG* source) {
  // Setting the range of another track emits its signal and leads back here; the flag ends that
  // nested call at once. The range is read from the axis, so a correction made by the depth limit
  // is already included.
  if (linking_depth_) return;
  linking_depth_ = true;
  const QCPRange range = source->plot()->yAxis->range();
  const std::vector<TrackSlotPG*> tracks = _all_tracks();
  for (TrackSlotPG* track : tracks)
    if (track != source && track->plot()->yAxis->range() != range) track->plot()->yAxis->setRange(range);
  linking_depth_ = false;
  for (TrackSlotPG* track : tracks) track->plot()->replot(QCustomPlot::rpQueuedReplot);
}

void CurvePlotter::_setup_depth_range(const DepthRange& depth_range) {
  if (!depth_slot_) return;
  // Setting the depth track is enough, as its range change reaches the curve tracks through the
  // link. The crosshair starts in the middle: 1000 to 2000 puts it at 1500.
  depth_slot_->set_depth_range(depth_range.first, depth_range.second, true);
  depth_slot_->set_crosshair_h((depth_range.first + depth_range.second) / 2.0);
  depth_slot_->replot_crosshairs();
}

RgbColor CurvePlotter::_get_next_color() {
  // The counter runs on through all tracks and wraps with the list: with seven entries the eighth
  // call gives the first colour again.
  const RgbColor color = kDefaultColors[color_index_ % kDefaultColors.size()];
  ++color_index_;
  return color;
}

TrackSlotPG* CurvePlotter::_curve_slot(int slot_index) const {
  const auto found = curve_slots_.find(slot_index);
  return found == curve_slots_.end() ? nullptr : found->second;
}

bool CurvePlotter::add_curve_to_slot(int slot_index, const QString& curve_name, SampleData depth_data,
                                     SampleData value_data, const CurveOptions& options) {
  TrackSlotPG* track = _curve_slot(slot_index);
  if (!track) return false;
  const auto* name = options.color ? std::get_if<QString>(&*options.color) : nullptr;
  // An empty colour name counts as no colour, so the next default is taken. That colour is used up
  // even if adding the curve then fails.
  const bool color_given = options.color && !(name && name->isEmpty());
  const CurveColor color = color_given ? *options.color : CurveColor(_get_next_color());
  // Making the record throws when depths and values differ in length, so it happens inside the
  // guarded part and the caller gets false.
  try {
    return track->add_curve(CurveDataPG(curve_name, std::move(depth_data), std::move(value_data), color,
                                        options.null_value, options.line_width));
  } catch (const std::exception&) {
    return false;
  }
}

bool CurvePlotter::remove_curve_from_slot(int slot_index, const QString& curve_name) {
  TrackSlotPG* track = _curve_slot(slot_index);
  return track && track->remove_curve(curve_name);
}

void CurvePlotter::clear_slot(int slot_index) {
  if (TrackSlotPG* track = _curve_slot(slot_index)) track->clear_all_curves();
}

void CurvePlotter::clear_all_slots() {
  for (const auto& [index, track] : curve_slots_) track->clear_all_curves();
}

QStringList CurvePlotter::get_slot_curves(int slot_index) const {
  const TrackSlotPG* track = _curve_slot(slot_index);
  return track ? track->curve_names() : QStringList();
}

std::optional<CurveDataPG> CurvePlotter::get_slot_CurveDataPG(int slot_index,
                                                              const QString& curve_name) const {
  const TrackSlotPG* track = _curve_slot(slot_index);
  if (!track) return std::nullopt;
  // An unknown slot gives an empty result, but an unknown curve name in a known slot lets the
  // KeyError through to the caller.
  return track->curve(curve_name);
}

bool CurvePlotter::has_curves_in_slot(int slot_index) const {
  const TrackSlotPG* track = _curve_slot(slot_index);
  return track && track->has_curves();
}

std::optional<SlotInfo> CurvePlotter::get_slot_info(int slot_index) const {
  const TrackSlotPG* track = _curve_slot(slot_index);
  if (!track) return std::nullopt;
  const QStringList names = track->curve_names();
  return SlotInfo{slot_index, track->has_curves(), names, static_cast<int>(names.size())};
}

std::map<int, SlotInfo> CurvePlotter::get_all_slots_info() const {
  std::map<int, SlotInfo> infos;
  // Slots that do not exist yet are left out, so the map is empty until the canvas has been set
  // up.
  for (int index = 0; index < num_slots_; ++index)
    if (auto info = get_slot_info(index)) infos.emplace(index, std::move(*info));
  return infos;
}

void CurvePlotter::_update_other_slots_horizontal_crosshair(double y_pos, int current_slot_index) {
  if (depth_slot_ && current_slot_index != -1) {
    depth_slot_->set_crosshair_h(y_pos);
    depth_slot_->replot_crosshairs();
  }
  for (const auto& [index, track] : curve_slots_) {
    if (index == current_slot_index) continue;
    track->set_crosshair_h(y_pos);
    // Depth is common to all tracks but values are not, so the vertical line stays in the track
    // under the pointer and is hidden in the rest.
    track->set_crosshair_v(std::nullopt);
    track->replot_crosshairs();
  }
}

void CurvePlotter::_show_tooltip_at_mouse_pos(const QPointF&, double, double y_pos, int slot_index) {
  if (slot_index == -1 && depth_slot_) {
    status_bar_->showMessage(QStringLiteral("深度槽位 | 深度: ") + fixed(y_pos, 2));
    return;
  }
  const TrackSlotPG* track = _curve_slot(slot_index);
  if (!track) return;
  // Slots count from 0 in the code and from 1 in the text. Each curve adds its value at the
  // nearest depth with three decimals, and a curve whose nearest sample is missing is left out.
  QString message = QStringLiteral("槽位 ") + QString::number(slot_index + 1) + QStringLiteral(" | 深度: ") +
                    fixed(y_pos, 2);
  QStringList parts;
  for (const CurveDataPG& curve : track->curves())
    if (const auto value = nearest_value(curve, y_pos))
      parts << curve.name() + QStringLiteral(": ") + fixed(*value, 3);
  if (!parts.isEmpty()) message += QStringLiteral(" | ") + parts.join(QStringLiteral(" | "));
  status_bar_->showMessage(message);
}

void CurvePlotter::_hide_tooltip() { status_bar_->showMessage(QStringLiteral("就绪")); }

void CurvePlotter::_hide_all_slots_crosshairs() {
  _hide_tooltip();
  if (depth_slot_) {
    depth_slot_->set_crosshair_h(std::nullopt);
    depth_slot_->replot_crosshairs();
  }
  for (const auto& [index, track] : curve_slots_) {
    track->set_crosshair_h(std::nullopt);
    track->set_crosshair_v(std::nullopt);
    track->replot_crosshairs();
  }
}

bool CurvePlotter::_pointer_over_other_track(const QPoint& global_pos, const TrackSlotPG* except) const {
  const std::vector<TrackSlotPG*> tracks = _all_tracks();
  return std::any_of(tracks.begin(), tracks.end(), [&](const TrackSlotPG* track) {
    const QCustomPlot* plot = track->plot();
    // Compared in global coordinates because each plot has its own origin. The test covers the
    // plots without their headers, so a pointer on a header counts as outside.
    return track != except && QRect(plot->mapToGlobal(QPoint(0, 0)), plot->size()).contains(global_pos);
  });
}

}  // namespace quarlo
