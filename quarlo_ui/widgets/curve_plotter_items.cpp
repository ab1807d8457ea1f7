/*
 * Turns depth samples into what a QCustomPlot can draw at its current zoom, as lines with gaps or
 * as coloured bands. Raw vectors first become graph points in which NaN marks a gap; when the line
 * is drawn, the points are copied or reduced per pixel row, depending on how densely they lie. The
 * strip works the other way round, from each visible pixel row back to a sample.
 */
#include "quarlo_ui/widgets/curve_plotter_items.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarlo {

namespace {

// Appends one pixel row's run: its first, lowest, highest and last sample, each once,
// in the order they occur, so the line keeps its true shape within the row.
void append_run(QCPGraphDataContainer::const_iterator first, QCPGraphDataContainer::const_iterator lowest,
                QCPGraphDataContainer::const_iterator highest, QCPGraphDataContainer::const_iterator last,
                QVector<QCPGraphData>* out) {
  // Iterators of one container compare by position, so this puts the two extremes in order of
  // occurrence. Values 5, 6, 9, 7 give 5, 9, 7: the lowest is also the first and is not repeated.
  const auto earlier = std::min(lowest, highest);
  const auto later = std::max(lowest, highest);
  out->append(*first);
  if (earlier != first) out->append(*earlier);
  if (later != earlier) out->append(*later);
  if (last != later) out->append(*last);
}

}  // namespace

void reduce_to_pixel_rows(QCPGraphDataContainer::const_iterator begin,
                          QCPGraphDataContainer::const_iterator end, double pixels_per_key,
                          double pixel_offset, QVector<QCPGraphData>* out) {
  bool run_open = false;
  double run_row = 0.0;
  QCPGraphDataContainer::const_iterator first, lowest, highest, last;
  for (auto it = begin; it != end; ++it) {
    if (std::isnan(it->value)) {
      // The open run is written before the gap point, which keeps the output in key order.
      if (run_open) append_run(first, lowest, highest, last, out);
      run_open = false;
      // Leading gaps add nothing and neighbouring ones share a point: 1, NaN, NaN, 2 yields 1,
      // NaN, 2.
      if (!out->isEmpty() && !std::isnan(out->constLast().value))
        out->append(QCPGraphData(it->key, std::numeric_limits<double>::quiet_NaN()));
      continue;
    }
    const double row = std::floor(it->key * pixels_per_key + pixel_offset);
    // A gap has closed the run, so a sample after it starts a new run even in the same pixel row.
    if (run_open && row == run_row) {
      if (it->value < lowest->value) lowest = it;
      if (it->value > highest->value) highest = it;
      last = it;
      continue;
    }
    if (run_open) append_run(first, lowest, highest, last, out);
    run_open = true;
    run_row = row;
    first = lowest = highest = last = it;
  }
  if (run_open) append_run(first, lowest, highest, last, out);
}

QVector<QCPGraphData> depth_line_points(const std::vector<double>& depth, const std::vector<double>& values,
                                        bool* sorted) {
  QVector<QCPGraphData> points;
  points.reserve(static_cast<qsizetype>(depth.size()));
  *sorted = true;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    const double key = depth[i];
    if (!std::isfinite(key)) continue;
    // Equal depths still count as sorted; only a step back from the last kept depth clears the
    // flag.
    if (!points.isEmpty() && key < points.constLast().key) *sorted = false;
    // `values` must be at least as long as `depth`, since both are read with the same index.
    const double value = std::isfinite(values[i]) ? values[i] : std::numeric_limits<double>::quiet_NaN();
    points.append(QCPGraphData(key, value));
  }
  return points;
}

DepthLineGraph::DepthLineGraph(QCPAxis* depth_axis, QCPAxis* value_axis) : QCPGraph(depth_axis, value_axis) {}

void DepthLineGraph::getOptimizedLineData(QVector<QCPGraphData>* lineData,
                                          const QCPGraphDataContainer::const_iterator& begin,
                                          const QCPGraphDataContainer::const_iterator& end) const {
  if (!lineData || begin == end) return;
  QCPAxis* depth_axis = keyAxis();
  // A span of 100 pixels puts the limit at 202 samples; from there on the rows are reduced.
  const double span_pixels =
      std::abs(depth_axis->coordToPixel(begin->key) - depth_axis->coordToPixel((end - 1)->key));
  // Fewer than two samples per pixel row: every sample is drawn as it is.
  if (!adaptiveSampling() || static_cast<double>(end - begin) < 2.0 * span_pixels + 2.0) {
    lineData->resize(static_cast<qsizetype>(end - begin));
    std::copy(begin, end, lineData->begin());
    return;
  }
  const QCPRange range = depth_axis->range();
  const double pixel_lower = depth_axis->coordToPixel(range.lower);
  // Negative when depth grows upwards. With 1000 at pixel 600 and 1100 at pixel 100 it is -5, the
  // offset is 5600, and key 1050 lands on pixel 350.
  const double pixels_per_key = (depth_axis->coordToPixel(range.upper) - pixel_lower) / range.size();
  reduce_to_pixel_rows(begin, end, pixels_per_key, pixel_lower - range.lower * pixels_per_key, lineData);
}

LabelStripItem::LabelStripItem(QCustomPlot* plot, std::vector<QRgb> sample_colors, double depth_min,
                               double depth_max)
    : QCPAbstractItem(plot),
      sample_colors_(std::move(sample_colors)),
      depth_min_(depth_min),
      depth_max_(depth_max) {
  setSelectable(false);
}

double LabelStripItem::selectTest(const QPointF&, bool, QVariant*) const { return -1.0; }

void LabelStripItem::draw(QCPPainter* painter) {
  const double span = depth_max_ - depth_min_;
  // The negated test also turns away a NaN span.
  if (sample_colors_.empty() || !(span > 0.0)) return;
  QCPAxis* value_axis = parentPlot()->xAxis;
  QCPAxis* depth_axis = parentPlot()->yAxis;
  const QRect clip = clipRect();
  const double x0 = value_axis->coordToPixel(0.0);
  const double x1 = value_axis->coordToPixel(1.0);
  const double y0 = depth_axis->coordToPixel(depth_min_);
  const double y1 = depth_axis->coordToPixel(depth_max_);
  // An axis may run either way, hence min and max. QRect::right() is the last pixel inside, so 1
  // is added to get an exclusive edge.
  const int left = std::max(clip.left(), static_cast<int>(std::lround(std::min(x0, x1))));
  const int right = std::min(clip.right() + 1, static_cast<int>(std::lround(std::max(x0, x1))));
  const int top = std::max(clip.top(), static_cast<int>(std::lround(std::min(y0, y1))));
  const int bottom = std::min(clip.bottom() + 1, static_cast<int>(std::lround(std::max(y0, y1))));
  if (right <= left || bottom <= top) return;

  const auto count = static_cast<double>(sample_colors_.size());
  const auto last_sample = static_cast<long>(sample_colors_.size()) - 1;
  QImage rows(right - left, bottom - top, QImage::Format_RGB32);
  for (int row = 0; row < rows.height(); ++row) {
    const double depth = depth_axis->pixelToCoord(top + row + 0.5);
    // With 50 samples over 100 to 200, depth 137 gives 18.5 and so sample 18. The clamp catches
    // edge rows whose centre lies just outside the span after rounding.
    const long sample =
        std::clamp(static_cast<long>(std::floor((depth - depth_min_) / span * count)), 0L, last_sample);
    auto* line = reinterpret_cast<QRgb*>(rows.scanLine(row));
    std::fill(line, line + rows.width(), sample_colors_[static_cast<std::size_t>(sample)]);
  }
  painter->drawImage(QPoint(left, top), rows);
}

}  // namespace quarlo
