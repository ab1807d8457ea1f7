#pragma once
// The multi-track depth plot of one well: a depth track and six curve tracks on one
// downward depth axis, headers that switch a track between curve lines and class
// label strips, crosshairs that follow the pointer across all tracks, and a read-out
// of depth and values in the plotter's own status bar.

#include <QColor>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class QCPItemStraightLine;
class QCPLayer;
class QCPGraph;
class QCustomPlot;
class QHBoxLayout;
class QLabel;
class QPainter;
class QStatusBar;

namespace quarlo {

class CurvePlotter;
class LabelStripItem;

// Red, green and blue, each 0 to 255.
using RgbColor = std::array<int, 3>;
// A curve's colour as its caller gave it: a triple, a colour name such as "#1f77b4",
// or a ready QColor. Label strips use the curve's own colour only when it is a triple.
using CurveColor = std::variant<RgbColor, QString, QColor>;

// A curve's samples as the caller handed them, shared rather than copied. Doubles
// serve the plot as they are; floats (the data service's curve rows) and integers
// (class codes) are kept as given and converted once when a record is made.
class SampleData {
public:
  SampleData();
  SampleData(std::shared_ptr<const std::vector<double>> samples);
  SampleData(std::shared_ptr<const std::vector<float>> samples);
  SampleData(std::vector<double> samples);
  SampleData(std::vector<float> samples);
  SampleData(std::vector<int> samples);
  SampleData(std::initializer_list<double> samples);

  std::size_t size() const;
  // The samples as 64-bit floats: the very shared array when they already are.
  std::shared_ptr<const std::vector<double>> to_float64() const;
  // The samples in the type they were given as, or null for another type.
  template <class T>
  const std::vector<T>* get_if() const {
    const auto* held = std::get_if<std::shared_ptr<const std::vector<T>>>(&samples_);
    return held ? held->get() : nullptr;
  }

private:
  std::variant<std::shared_ptr<const std::vector<double>>, std::shared_ptr<const std::vector<float>>,
               std::shared_ptr<const std::vector<int>>>
      samples_;
};

// One plotted curve. Immutable: a record with other field values is a new record,
// checked and processed again. The processed arrays are what the plot draws: depth
// as 64-bit floats, values with every sample equal to null_value turned into NaN.
class CurveDataPG {
public:
  // Throws std::invalid_argument "深度数据和数值数据长度不匹配: <depths> vs <values>"
  // when the two sample counts differ.
  CurveDataPG(QString name, SampleData depth_data, SampleData value_data, CurveColor color,
              std::optional<double> null_value = std::nullopt, double line_width = 1.5);

  const QString& name() const { return name_; }
  const SampleData& depth_data() const { return depth_data_; }
  const SampleData& value_data() const { return value_data_; }
  const CurveColor& color() const { return color_; }
  const std::optional<double>& null_value() const { return null_value_; }
  double line_width() const { return line_width_; }
  const std::vector<double>& processed_depth() const { return *processed_depth_; }
  const std::vector<double>& processed_value() const { return *processed_value_; }

private:
  std::pair<std::shared_ptr<const std::vector<double>>, std::shared_ptr<const std::vector<double>>>
  _process_data() const;

  QString name_;
  SampleData depth_data_;
  SampleData value_data_;
  CurveColor color_;
  std::optional<double> null_value_;
  double line_width_;
  std::shared_ptr<const std::vector<double>> processed_depth_;
  std::shared_ptr<const std::vector<double>> processed_value_;
};

// The strip above a track: a fixed caption (the depth track's "MD") or the names of
// the track's curves, one band each in its curve's colour, and the track's display
// mode, "curve" or "label", switched by a left double click.
class HeaderWidgetPG : public QWidget {
  Q_OBJECT
public:
  explicit HeaderWidgetPG(QWidget* parent = nullptr, std::optional<QString> fixed_text = std::nullopt);

  void render_curve_names(std::vector<CurveDataPG> curves);
  void toggle_display_mode();
  // Ignores anything but "curve" and "label"; emits also when the mode is unchanged.
  void set_display_mode(const QString& mode);

  const QString& display_mode() const { return display_mode_; }
  const std::vector<CurveDataPG>& curves() const { return curves_; }
  const std::optional<QString>& fixed_text() const { return fixed_text_; }

  // Band i of count curve names in rect: rows floor(h*i/count) to floor(h*(i+1)/count).
  static QRect name_band(const QRect& rect, int i, int count);
  // Point size of the names: the widget's own for one curve, else max(6, 9 - count).
  static int name_point_size(int count, int own_point_size);
  // The QColor of a curve colour; an invalid QColor when it names no colour.
  static QColor _get_curve_color(const CurveColor& color);

signals:
  void mode_changed(const QString& mode);

protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void _draw_mode_indicator(QPainter& painter) const;
  void _draw_curves(QPainter& painter, const QRect& rect) const;

  std::vector<CurveDataPG> curves_;
  std::optional<QString> fixed_text_;
  QString display_mode_ = QStringLiteral("curve");
};

struct TrackOptions {
  std::optional<QString> fixed_text;  // caption instead of curve names ("MD")
  bool show_x_axis = true;            // value axis: pan and zoom, grid, vertical crosshair
  bool show_y_axis = false;           // depth axis: pan and zoom, drawn, grid
  QWidget* parent = nullptr;
  int fixed_width = 150;  // of header and plot, in pixels
  int fixed_height = 60;  // of the header, in pixels
};

// One track: a header over a plot whose vertical axis is depth, growing downward.
// A curve track holds curves by name (in order of first addition) and draws each as
// a line with gaps, or in label mode as a strip of class colours.
class TrackSlotPG : public QWidget {
  Q_OBJECT
public:
  // Index -1 is the depth track, 0 to 5 the curve tracks.
  explicit TrackSlotPG(int index, const TrackOptions& options = {});

  // Draws the record and holds it under its name, in place of a held curve of that
  // name. False on any failure (such as a colour the pen cannot use); the track is
  // then exactly as it was.
  bool add_curve(const CurveDataPG& curve_data);
  bool remove_curve(const QString& curve_name);
  void clear_all_curves();

  bool has_curves() const { return !entries_.empty(); }
  // Names of the held curves, in order of first addition.
  QStringList curve_names() const;
  std::vector<CurveDataPG> curves() const;
  // The held record of that name; throws KeyError naming the curve when none is held.
  const CurveDataPG& curve(const QString& curve_name) const;
  // The line of a held curve, or null.
  QCPGraph* curve_item(const QString& curve_name) const;
  // The label strip of a held curve, or null while none is built (or it has no class).
  LabelStripItem* label_strip(const QString& curve_name) const;

  QCPItemStraightLine* crosshair_h() const { return crosshair_h_; }
  // Null on the depth track, which has no vertical crosshair.
  QCPItemStraightLine* crosshair_v() const { return crosshair_v_; }

  int index() const { return index_; }
  bool show_x_axis() const { return show_x_axis_; }
  bool show_y_axis() const { return show_y_axis_; }
  const QString& display_mode() const { return display_mode_; }
  HeaderWidgetPG* header() const { return header_; }
  QCustomPlot* plot() const { return plot_; }

  // Set once by the plotter that owns the track; until then mouse moves move only
  // this track's crosshairs.
  void set_parent_plotter(CurvePlotter* plotter) { parent_plotter_ = plotter; }
  // Crosshair placement: a position shows the line there, none hides it. The lines
  // live on a layer of their own, which replot_crosshairs redraws alone.
  void set_crosshair_h(std::optional<double> depth);
  void set_crosshair_v(std::optional<double> value);
  void replot_crosshairs();
  // Sets the depth range (the plot library's default margin when asked) within the
  // ±1e6 depth limits, and redraws.
  void set_depth_range(double first, double second, bool with_default_margin);
  // Receiver of the plot's mouse moves; pos in the plot widget's own pixels.
  void _on_mouse_moved(const QPointF& pos);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
  void _on_mode_changed(const QString& mode);

private:
  struct Entry {
    CurveDataPG record;
    QCPGraph* line;
    bool strip_built;
    LabelStripItem* strip;  // null when the curve has no class value
  };

  void _setup_plot();
  void _setup_crosshair();
  QCPGraph* _make_line(const CurveDataPG& curve_data);
  LabelStripItem* _create_label_items(const CurveDataPG& curve_data);
  void _remove_items(const Entry& entry);
  void _refresh_display();
  void _show_curves();
  void _show_labels();
  void _update_view_range();
  void _update_header();
  void _keep_depth_within_limits();
  Entry* _find(const QString& curve_name);
  const Entry* _find(const QString& curve_name) const;

  int index_;
  bool show_x_axis_;
  bool show_y_axis_;
  QString display_mode_ = QStringLiteral("curve");
  std::vector<Entry> entries_;
  HeaderWidgetPG* header_ = nullptr;
  QCustomPlot* plot_ = nullptr;
  QCPItemStraightLine* crosshair_h_ = nullptr;
  QCPItemStraightLine* crosshair_v_ = nullptr;
  QCPLayer* crosshair_layer_ = nullptr;
  CurvePlotter* parent_plotter_ = nullptr;
};

struct CurveOptions {
  std::optional<CurveColor> color;   // empty or an empty name: the plotter's next colour
  std::optional<double> null_value;  // samples equal to it are gaps
  double line_width = 1.5;           // screen pixels
};

struct SlotInfo {
  int index = 0;
  bool has_curves = false;
  QStringList curve_names;
  int num_curves = 0;
};

using DepthRange = std::pair<double, double>;

// The well's title, the depth track and six curve tracks, and a status bar of its
// own. The tracks are built by the first setup_canvas and kept for the plotter's life.
class CurvePlotter : public QWidget {
  Q_OBJECT
public:
  explicit CurvePlotter(QWidget* parent = nullptr);

  // Titles the plot, empties the curve tracks, builds the tracks on the first call
  // and shows depth_range (first to second) with the default margin.
  void setup_canvas(const QString& well_name, DepthRange depth_range = {2000.0, 3000.0});
  // False, with no colour taken, for an index without a curve track; otherwise the
  // track's add_curve result, and false when the record cannot be made.
  bool add_curve_to_slot(int slot_index, const QString& curve_name, SampleData depth_data,
                         SampleData value_data, const CurveOptions& options = {});
  bool remove_curve_from_slot(int slot_index, const QString& curve_name);
  void clear_slot(int slot_index);
  void clear_all_slots();
  // The tracks redraw themselves when their content changes.
  void update_display() {}

  QStringList get_slot_curves(int slot_index) const;
  // Empty for an index without a curve track; throws KeyError for a curve that the
  // track does not hold. The record shares the added samples.
  std::optional<CurveDataPG> get_slot_CurveDataPG(int slot_index, const QString& curve_name) const;
  int get_slot_count() const { return num_slots_; }
  bool has_curves_in_slot(int slot_index) const;
  std::optional<SlotInfo> get_slot_info(int slot_index) const;
  std::map<int, SlotInfo> get_all_slots_info() const;

  const QString& well_name() const { return well_name_; }
  // As last passed to setup_canvas; empty before the first call.
  const std::optional<DepthRange>& depth_range() const { return depth_range_; }
  int num_slots() const { return num_slots_; }
  TrackSlotPG* depth_slot() const { return depth_slot_; }
  const std::map<int, TrackSlotPG*>& curve_slots() const { return curve_slots_; }
  QLabel* title_label() const { return title_label_; }
  QStatusBar* statusBar() const { return status_bar_; }

  // Called by the tracks while the pointer moves over them.
  void _update_other_slots_horizontal_crosshair(double y_pos, int current_slot_index);
  void _show_tooltip_at_mouse_pos(const QPointF& mouse_pos, double x_pos, double y_pos, int slot_index);
  void _hide_all_slots_crosshairs();
  void _hide_tooltip();
  // Whether a track other than except has its plot under the global position.
  bool _pointer_over_other_track(const QPoint& global_pos, const TrackSlotPG* except) const;

private:
  void _setup_ui();
  void _create_track_slots();
  void _setup_depth_range(const DepthRange& depth_range);
  RgbColor _get_next_color();
  void _link_depth_of(TrackSlotPG* source);
  TrackSlotPG* _curve_slot(int slot_index) const;
  std::vector<TrackSlotPG*> _all_tracks() const;

  QLabel* title_label_ = nullptr;
  QHBoxLayout* tracks_row_ = nullptr;
  QHBoxLayout* slots_layout_ = nullptr;
  QStatusBar* status_bar_ = nullptr;
  int num_slots_ = 6;
  QString well_name_;
  std::optional<DepthRange> depth_range_;
  std::size_t color_index_ = 0;
  TrackSlotPG* depth_slot_ = nullptr;
  std::map<int, TrackSlotPG*> curve_slots_;
  bool linking_depth_ = false;
};

}  // namespace quarlo
