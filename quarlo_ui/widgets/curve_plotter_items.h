#pragma once
// Plot items of the curve tracks that QCustomPlot lacks: a depth-keyed line that
// keeps every gap at any zoom, and a label strip that paints only its visible rows.

#include <qcustomplot.h>

#include <vector>

namespace quarlo {

// Reduces samples sorted by key to what the screen can show when several share one
// pixel row: per row the first, lowest, highest and last value, in sample order. A
// missing value closes its row and leaves one NaN point, so no line bridges a gap.
// A key maps to the pixel row floor(key * pixels_per_key + pixel_offset).
void reduce_to_pixel_rows(QCPGraphDataContainer::const_iterator begin,
                          QCPGraphDataContainer::const_iterator end, double pixels_per_key,
                          double pixel_offset, QVector<QCPGraphData>* out);

// The graph points of one curve: samples without a finite depth are left out (they
// have no place on the depth axis) and non-finite values become NaN gaps.
QVector<QCPGraphData> depth_line_points(const std::vector<double>& depth, const std::vector<double>& values,
                                        bool* sorted);

// A curve line keyed by depth on the vertical axis. Adaptive sampling of the stock
// graph merges missing samples into their pixel row and so bridges short gaps when
// zoomed out; this one reduces with reduce_to_pixel_rows instead.
class DepthLineGraph : public QCPGraph {
  Q_OBJECT
public:
  DepthLineGraph(QCPAxis* depth_axis, QCPAxis* value_axis);

protected:
  void getOptimizedLineData(QVector<QCPGraphData>* lineData,
                            const QCPGraphDataContainer::const_iterator& begin,
                            const QCPGraphDataContainer::const_iterator& end) const override;
};

// One curve's class colours as a strip from value 0 to 1 over the curve's depth span.
// Sample i fills the i-th of N equal depth bands from depth_min; drawing walks the
// visible pixel rows only and paints each in the colour of the band at its centre,
// so the strip stays crisp and cheap at any zoom.
class LabelStripItem : public QCPAbstractItem {
  Q_OBJECT
public:
  LabelStripItem(QCustomPlot* plot, std::vector<QRgb> sample_colors, double depth_min, double depth_max);

  const std::vector<QRgb>& sample_colors() const { return sample_colors_; }
  double depth_min() const { return depth_min_; }
  double depth_max() const { return depth_max_; }

  double selectTest(const QPointF& pos, bool onlySelectable, QVariant* details = nullptr) const override;

protected:
  void draw(QCPPainter* painter) override;

private:
  std::vector<QRgb> sample_colors_;
  double depth_min_;
  double depth_max_;
};

}  // namespace quarlo
