// Track headers, the curve and label display of one track, and the line reduction
// that keeps gaps at any zoom.
#include "quarlo_ui/widgets/curve_plotter.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/widgets/curve_plotter_items.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <qcustomplot.h>

#include <cmath>
#include <limits>

namespace quarlo {
namespace {

// Checks one track from the outside in: the header that paints names and switches the mode, the
// track that turns records into graphs or label strips, and the free functions that prepare line
// points. A record added to a track reaches its plot and its header together, and the header's
// mode decides whether graph or strip is visible. Label mode may be set before or after a curve is
// added, and the tests use both orders. Painted results are read back as exact pixel colours,
// ranges are compared with worked percentiles. The widget tests need a running QApplication.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Gives evenly spaced depths one unit apart; a count of 3 yields 1000, 1001 and 1002.
std::vector<double> depths(std::size_t count, double first = 1000.0) {
  std::vector<double> d(count);
  for (std::size_t i = 0; i < count; ++i) d[i] = first + static_cast<double>(i);
  return d;
}

CurveDataPG record(const QString& name, std::vector<double> values, CurveColor color = RgbColor{0, 114, 189},
                   std::optional<double> null_value = std::nullopt) {
  // The depths are built before the values are moved from, since their count comes from
  // values.size(). The two counts therefore match in every record made here.
  std::vector<double> depth = depths(values.size());
  return CurveDataPG(name, std::move(depth), std::move(values), std::move(color), null_value);
}

TrackOptions curve_track_options() {
  TrackOptions options;
  options.fixed_width = 120;
  return options;
}

// Looks for one exact match, so text counts as found only if some pixel has the full colour
// without smoothing. QRect's bottom and right are inclusive, hence the <= in both loops; the area
// must lie inside the image.
bool image_has_color(const QImage& image, const QRect& area, const QColor& color) {
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixelColor(x, y).rgb() == color.rgb()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Header

TEST(HeaderWidgetPG, NameBandsSplitTheHeightInIntegerSteps) {
  struct Case {
    int count;
    std::vector<int> tops;
    std::vector<int> heights;
    int point_size;
  };
  // A band starts at i * 60 / count, rounded down, and ends where the next one starts, so there
  // are no gaps or overlaps. For seven names the step is 8.57, which gives the tops 0, 8, 17, 25
  // and so on, with heights of 8 or 9 that add up to 60. The font size does not shrink below 6
  // between three and seven names.
  const std::vector<Case> cases = {
      {1, {0}, {60}, 11},
      {2, {0, 30}, {30, 30}, 7},
      {3, {0, 20, 40}, {20, 20, 20}, 6},
      {7, {0, 8, 17, 25, 34, 42, 51}, {8, 9, 8, 9, 8, 9, 9}, 6},
  };
  const QRect rect(0, 0, 120, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    for (int i = 0; i < c.count; ++i) {
      const QRect band = HeaderWidgetPG::name_band(rect, i, c.count);
      EXPECT_EQ(band.top(), c.tops[static_cast<std::size_t>(i)]);
      EXPECT_EQ(band.height(), c.heights[static_cast<std::size_t>(i)]);
      EXPECT_EQ(band.width(), 120);
    }
    EXPECT_EQ(HeaderWidgetPG::name_point_size(c.count, 11), c.point_size);
  }
}

TEST(HeaderWidgetPG, CurveColoursConvertFromEveryForm) {
  EXPECT_EQ(HeaderWidgetPG::_get_curve_color(QStringLiteral("#2ca02c")), QColor(0x2c, 0xa0, 0x2c));
  EXPECT_EQ(HeaderWidgetPG::_get_curve_color(RgbColor{0, 114, 189}), QColor(0, 114, 189));
  EXPECT_EQ(HeaderWidgetPG::_get_curve_color(QColor(1, 2, 3, 4)), QColor(1, 2, 3, 4));
  // A component above 255 or an unknown name gives an invalid QColor and no exception, so callers
  // have to test isValid().
  EXPECT_FALSE(HeaderWidgetPG::_get_curve_color(RgbColor{300, 0, 0}).isValid());
  EXPECT_FALSE(HeaderWidgetPG::_get_curve_color(QStringLiteral("no colour")).isValid());
}

TEST(HeaderWidgetPG, LeftDoubleClickTogglesTheModeAndOtherButtonsDoNot) {
  HeaderWidgetPG header;
  QSignalSpy spy(&header, &HeaderWidgetPG::mode_changed);
  QTest::mouseDClick(&header, Qt::RightButton);
  QTest::mouseDClick(&header, Qt::MiddleButton);
  // The other buttons must neither change the mode nor emit the signal.
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(header.display_mode(), "curve");

  QTest::mouseDClick(&header, Qt::LeftButton);
  EXPECT_EQ(header.display_mode(), "label");
  QTest::mouseDClick(&header, Qt::LeftButton);
  EXPECT_EQ(header.display_mode(), "curve");
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "label");
  EXPECT_EQ(spy.at(1).at(0).toString(), "curve");
}

TEST(HeaderWidgetPG, SetDisplayModeTakesOnlyTheTwoModeNames) {
  HeaderWidgetPG header;
  QSignalSpy spy(&header, &HeaderWidgetPG::mode_changed);
  header.set_display_mode(QStringLiteral("label"));
  header.set_display_mode(QStringLiteral("label"));
  header.set_display_mode(QString());
  header.set_display_mode(QStringLiteral("LABEL"));
  // Two signals for two valid calls: setting the mode that is already active still emits. The null
  // string and the upper-case name are ignored without a signal, so the comparison is
  // case-sensitive.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(header.display_mode(), "label");
}

TEST(HeaderWidgetPG, PaintsModeBackgroundAndNamesInTheirColours) {
  HeaderWidgetPG header;
  header.setFixedSize(120, 60);
  const QColor green(0x2c, 0xa0, 0x2c);
  const QColor blue(0, 114, 189);
  // Two names split the 60 rows into the bands 0 to 29 and 30 to 59, in the order given. The areas
  // searched below leave out the edge rows and the right-hand columns, where the mode square is
  // drawn.
  header.render_curve_names(
      {record("GR", {1}, QStringLiteral("#2ca02c")), record("DEN", {1}, RgbColor{0, 114, 189})});
  QImage image = header.grab().toImage();
  EXPECT_EQ(image.pixelColor(60, 2), QColor(232, 232, 232));
  EXPECT_TRUE(image_has_color(image, QRect(0, 1, 100, 28), green));
  // Green must not spill into the second band, which shows that each name keeps to its own.
  EXPECT_FALSE(image_has_color(image, QRect(0, 31, 100, 28), green));
  EXPECT_TRUE(image_has_color(image, QRect(0, 31, 100, 28), blue));

  header.set_display_mode(QStringLiteral("label"));
  image = header.grab().toImage();
  EXPECT_EQ(image.pixelColor(60, 2), QColor(200, 220, 255));
  EXPECT_EQ(image.pixelColor(111, 7), QColor(0, 100, 200));  // the filled square

  // With a fixed caption the header does not paint curve names, so the curve's green must appear
  // nowhere in the whole image.
  HeaderWidgetPG captioned(nullptr, QStringLiteral("MD"));
  captioned.setFixedSize(120, 60);
  captioned.render_curve_names({record("GR", {1}, QStringLiteral("#2ca02c"))});
  EXPECT_FALSE(image_has_color(captioned.grab().toImage(), QRect(0, 0, 120, 60), green));
}

// ---------------------------------------------------------------------------
// Curve display

TEST(TrackSlotPG, ValueRangeSpansTheFirstToNinetyNinthPercentileWithMargin) {
  struct Case {
    const char* label;
    std::vector<std::vector<double>> curves;
    double lower;
    double upper;
  };
  std::vector<double> ramp;
  for (int v = 0; v <= 100; ++v) ramp.push_back(v);
  // The range is the 1st to 99th percentile, interpolated between sorted samples, plus 5 percent
  // of the span on each side. For 10 to 50 the percentiles are 10.4 and 49.6, the span is 39.2 and
  // the margin 1.96, which gives 8.44 and 51.56. A constant curve has no span and gets one unit on
  // each side. The last two rows reuse these numbers, because infinite samples drop out and curves
  // are pooled before the percentiles are taken.
  const std::vector<Case> cases = {
      {"0 to 100", {ramp}, -3.9, 103.9},
      {"10 to 50", {{10, 20, 30, 40, 50}}, 8.44, 51.56},
      {"constant", {{5, 5, kNaN, 5}}, 4.0, 6.0},
      {"infinite samples are dropped", {{10, kInf, 20, 30, -kInf, 40, 50}}, 8.44, 51.56},
      {"two curves pooled", {{10, 20, 30}, {40, 50}}, 8.44, 51.56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TrackSlotPG track(0, curve_track_options());
    // The running number serves as the name, since a second record with the same name would
    // replace the first.
    for (std::size_t k = 0; k < c.curves.size(); ++k)
      ASSERT_TRUE(track.add_curve(record(QString::number(k), c.curves[k])));
    EXPECT_NEAR(track.plot()->xAxis->range().lower, c.lower, 1e-9);
    EXPECT_NEAR(track.plot()->xAxis->range().upper, c.upper, 1e-9);
  }
}

TEST(TrackSlotPG, CurveWithoutUsableValuesIsHeldAndLeavesTheRange) {
  TrackSlotPG track(0, curve_track_options());
  // With each sample masked there is nothing to derive a range from, so the axis must keep its old
  // one. The curve itself still counts as held and appears in the header.
  const QCPRange before = track.plot()->xAxis->range();
  ASSERT_TRUE(track.add_curve(record("GR", {-9999.0, -9999.0}, RgbColor{0, 0, 0}, -9999.0)));
  EXPECT_EQ(track.plot()->xAxis->range(), before);
  EXPECT_EQ(track.curve_names(), QStringList{"GR"});
  EXPECT_EQ(track.header()->curves().size(), 1u);
}

TEST(TrackSlotPG, ReplacingACurveKeepsItsPlaceAndDropsItsOldItems) {
  TrackSlotPG track(0, curve_track_options());
  ASSERT_TRUE(track.add_curve(record("GR", {1, 2, 3})));
  ASSERT_TRUE(track.add_curve(record("DEN", {4, 5, 6})));
  // The strip is built on the switch to label mode, so the replacement below has both a graph and
  // a strip to clean up.
  track.header()->set_display_mode(QStringLiteral("label"));
  ASSERT_NE(track.label_strip("GR"), nullptr);

  ASSERT_TRUE(track.add_curve(record("GR", {7, 8, 9})));
  EXPECT_EQ(track.curve_names(), (QStringList{"GR", "DEN"}));
  // Still two graphs: the old one has to leave the plot, or it would go on being drawn under the
  // new one.
  EXPECT_EQ(track.plot()->graphCount(), 2);
  EXPECT_EQ(track.curve(QStringLiteral("GR")).processed_value(), (std::vector<double>{7, 8, 9}));
  EXPECT_EQ(track.curve_item("GR")->data()->at(0)->value, 7.0);
  // A graph that replaces another while label mode is on must start out hidden.
  EXPECT_FALSE(track.curve_item("GR")->visible());
  // The old strip went with the old record; the new one was built in label mode.
  EXPECT_EQ(track.plot()->itemCount(), 2 + 2);  // two crosshair lines and two strips
  ASSERT_EQ(track.header()->curves().size(), 2u);
  EXPECT_EQ(track.header()->curves()[0].processed_value(), (std::vector<double>{7, 8, 9}));
}

TEST(TrackSlotPG, FailedAddLeavesTheTrackExactlyAsItWas) {
  TrackSlotPG track(0, curve_track_options());
  ASSERT_TRUE(track.add_curve(record("GR", {1, 2, 3})));
  track.header()->set_display_mode(QStringLiteral("label"));
  QCPGraph* line = track.curve_item("GR");
  LabelStripItem* strip = track.label_strip("GR");
  const QCPRange range = track.plot()->xAxis->range();

  // One name that cannot be parsed and one component out of range. Each is tried as a replacement
  // and as a new curve, since a replacement could lose the old record if it were removed before
  // the colour is checked.
  for (const CurveColor& unusable :
       {CurveColor(QStringLiteral("not a colour")), CurveColor(RgbColor{0, 300, 0})}) {
    EXPECT_FALSE(track.add_curve(record("GR", {7, 8, 9}, unusable)));
    EXPECT_FALSE(track.add_curve(record("NEW", {7, 8, 9}, unusable)));
  }
  EXPECT_EQ(track.curve_names(), QStringList{"GR"});
  EXPECT_EQ(track.curve(QStringLiteral("GR")).processed_value(), (std::vector<double>{1, 2, 3}));
  // The same pointers as before show that the graph and the strip were never torn down and
  // rebuilt.
  EXPECT_EQ(track.curve_item("GR"), line);
  EXPECT_EQ(track.label_strip("GR"), strip);
  EXPECT_EQ(track.plot()->graphCount(), 1);
  // Two crosshair lines and the one strip; a leftover item from a failed attempt would raise the
  // count.
  EXPECT_EQ(track.plot()->itemCount(), 2 + 1);
  EXPECT_EQ(track.plot()->xAxis->range(), range);
  ASSERT_EQ(track.header()->curves().size(), 1u);
  EXPECT_EQ(track.header()->curves()[0].processed_value(), (std::vector<double>{1, 2, 3}));
}

TEST(TrackSlotPG, RemoveAndClearKeepTheModeAndEmptyTheHeader) {
  TrackSlotPG track(0, curve_track_options());
  ASSERT_TRUE(track.add_curve(record("GR", {1, 2, 3})));
  ASSERT_TRUE(track.add_curve(record("DEN", {4, 5, 6})));
  EXPECT_FALSE(track.remove_curve(QStringLiteral("SP")));
  EXPECT_TRUE(track.remove_curve(QStringLiteral("GR")));
  EXPECT_EQ(track.curve_names(), QStringList{"DEN"});
  // Asking a track for a removed curve throws, whereas removing an unknown one only returns false.
  EXPECT_THROW(track.curve(QStringLiteral("GR")), KeyError);

  track.header()->set_display_mode(QStringLiteral("label"));
  track.clear_all_curves();
  EXPECT_FALSE(track.has_curves());
  EXPECT_EQ(track.display_mode(), "label");
  EXPECT_TRUE(track.header()->curves().empty());
  EXPECT_EQ(track.plot()->graphCount(), 0);
  // The two crosshair lines belong to the track and not to a curve, so clearing must spare them.
  EXPECT_EQ(track.plot()->itemCount(), 2);
  const QCPRange range = track.plot()->xAxis->range();
  EXPECT_LT(range.lower, 0.0);
  // A sum of 1 means that the range is centred on 0.5, whatever the size of the margin.
  EXPECT_NEAR(range.lower + range.upper, 1.0, 1e-12);  // 0 to 1 with an even margin
}

TEST(TrackSlotPG, DepthTrackHasNoVerticalCrosshairAndKeepsDepthLimits) {
  // Sets up a track as the depth column: index -1, a fixed caption and a visible depth axis
  // instead of a value axis.
  TrackOptions options;
  options.fixed_text = QStringLiteral("MD");
  options.show_x_axis = false;
  options.show_y_axis = true;
  TrackSlotPG track(-1, options);
  EXPECT_EQ(track.crosshair_v(), nullptr);
  EXPECT_TRUE(track.crosshair_h()->visible());

  struct Case {
    double first, second, lower, upper;
  };
  // Depths stay within -1e6 to 1e6. A range that crosses a limit is shifted and keeps its width:
  // 999000 to 1001000 is 2000 wide and becomes 998000 to 1000000. Only a range wider than the
  // limits themselves, such as -2e6 to 3e6, is cut to them. The final case lies inside and comes
  // back unchanged, as no margin is asked for.
  for (const Case& c : {Case{-2e6, 3e6, -1e6, 1e6}, Case{-1.5e6, -1.4e6, -1e6, -0.9e6},
                        Case{999000.0, 1001000.0, 998000.0, 1e6}, Case{2000.0, 3000.0, 2000.0, 3000.0}}) {
    track.set_depth_range(c.first, c.second, false);
    EXPECT_NEAR(track.plot()->yAxis->range().lower, c.lower, 1e-6);
    EXPECT_NEAR(track.plot()->yAxis->range().upper, c.upper, 1e-6);
  }
}

// ---------------------------------------------------------------------------
// Label display

std::vector<QRgb> strip_colors(const CurveDataPG& curve) {
  // Label mode is set before the curve is added, so the strip has to be built during the add. The
  // colours are returned as a copy, since the track and its strip end with this function.
  TrackSlotPG track(0, curve_track_options());
  track.header()->set_display_mode(QStringLiteral("label"));
  // A refused curve returns a marker that matches no expected list, so it cannot be mistaken for
  // the empty result that means no strip.
  if (!track.add_curve(curve)) return {0xdeadbeef};
  const LabelStripItem* strip = track.label_strip(curve.name());
  return strip ? strip->sample_colors() : std::vector<QRgb>{};
}

TEST(TrackSlotPG, LabelColoursFollowTheSortedClassValues) {
  const QRgb white = qRgb(255, 255, 255), red = qRgb(255, 0, 0), green = qRgb(0, 255, 0),
             blue = qRgb(0, 0, 255);
  const QRgb fallback = qRgb(100, 150, 200), own = qRgb(214, 39, 40);
  // The values run from 9 down to 1 so that sample order and class order differ. Colours go by
  // sorted value: 1 is red although it comes last, and 9 is the ninth class, one more than the
  // eight palette colours.
  std::vector<double> nine;
  for (int v = 9; v >= 1; --v) nine.push_back(v);
  std::vector<QRgb> nine_colors = {own,
                                   qRgb(128, 0, 255),
                                   qRgb(255, 128, 0),
                                   qRgb(0, 255, 255),
                                   qRgb(255, 0, 255),
                                   qRgb(255, 255, 0),
                                   blue,
                                   green,
                                   red};
  // Only the first sample differs, the class beyond the palette: a colour given by name is not
  // used there, and the fixed fallback takes its place.
  std::vector<QRgb> nine_named = nine_colors;
  nine_named[0] = fallback;

  struct Case {
    const char* label;
    CurveDataPG curve;
    std::vector<QRgb> colors;
  };
  // Zero, NaN and the null value form no class and are painted white. Two or more classes take
  // palette colours in sorted order, so {1, 1, 2, 3, 3} gives red, red, green, blue, blue. A
  // single class takes the curve's own colour if that is given as numbers. With no class at all
  // there is no strip.
  const std::vector<Case> cases = {
      {"three classes", record("L", {1, 1, 2, 3, 3}), {red, red, green, blue, blue}},
      {"null value is no class",
       record("L", {-9999.0, 1, 2}, RgbColor{0, 0, 0}, -9999.0),
       {white, red, green}},
      {"one class takes the curve colour",
       record("L", {0, 5, 5, 0}, RgbColor{214, 39, 40}),
       {white, own, own, white}},
      {"a colour name gives the fallback",
       record("L", {0, 5, 5, 0}, QStringLiteral("#2ca02c")),
       {white, fallback, fallback, white}},
      {"past the palette the curve colour", record("L", nine, RgbColor{214, 39, 40}), nine_colors},
      {"past the palette a name gives the fallback", record("L", nine, QStringLiteral("#d62728")),
       nine_named},
      {"no class value, no strip", record("L", {0, kNaN, 0}), {}},
      {"only null and zero, no strip", record("L", {-9999.0, 0}, RgbColor{0, 0, 0}, -9999.0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(strip_colors(c.curve), c.colors);
  }
}

TEST(TrackSlotPG, ModeSwitchesHideAndShowStripsBuiltOnce) {
  TrackSlotPG track(0, curve_track_options());
  ASSERT_TRUE(track.add_curve(record("L", {1, 2, 3})));
  ASSERT_TRUE(track.add_curve(record("EMPTY", {0, 0, 0})));
  // Strips are built only when label mode needs them, so a track in curve mode has none.
  EXPECT_EQ(track.label_strip("L"), nullptr);

  track.header()->set_display_mode(QStringLiteral("label"));
  LabelStripItem* strip = track.label_strip("L");
  ASSERT_NE(strip, nullptr);
  EXPECT_TRUE(strip->visible());
  EXPECT_FALSE(track.curve_item("L")->visible());
  // Label mode uses exactly 0 to 1 without a margin, so that a strip fills the width of the track.
  EXPECT_EQ(track.plot()->xAxis->range(), QCPRange(0.0, 1.0));

  track.header()->set_display_mode(QStringLiteral("curve"));
  EXPECT_FALSE(strip->visible());
  EXPECT_TRUE(track.curve_item("L")->visible());
  // Pooled and sorted the samples are 0, 0, 0, 1, 2, 3. The 99th percentile lies at position 0.99
  // * 5 = 4.95 and is 2.95, the 1st is 0, and 5 percent of that span is 0.1475, so the upper end
  // is 3.0975.
  EXPECT_NEAR(track.plot()->xAxis->range().upper, 3.0975, 1e-9);  // pooled with EMPTY's zeros

  track.header()->set_display_mode(QStringLiteral("label"));
  // The second switch must show the existing strip again and not build another.
  EXPECT_EQ(track.label_strip("L"), strip);
  EXPECT_TRUE(strip->visible());
  // A curve of zeros has no class, so even label mode gives it no strip and callers must expect
  // null.
  EXPECT_EQ(track.label_strip("EMPTY"), nullptr);
  EXPECT_EQ(track.plot()->xAxis->range(), QCPRange(0.0, 1.0));
}

TEST(TrackSlotPG, LabelStripPaintsEachSampleBandCrisply) {
  TrackSlotPG track(0, curve_track_options());
  track.header()->set_display_mode(QStringLiteral("label"));
  // Ten samples at depths 1000 to 1009: bands 0.9 deep, alternating two classes.
  ASSERT_TRUE(track.add_curve(record("L", {1, 2, 1, 2, 1, 2, 1, 2, 1, 2})));
  const LabelStripItem* strip = track.label_strip("L");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->depth_min(), 1000.0);
  EXPECT_EQ(strip->depth_max(), 1009.0);

  track.resize(120, 460);
  track.show();
  QApplication::processEvents();
  // Without a margin the ten bands fill the full height of the axis. The replot that follows draws
  // them before the image is taken.
  track.set_depth_range(1000.0, 1009.0, false);
  track.plot()->replot();
  const QImage image = track.plot()->grab().toImage();
  QCPAxis* depth_axis = track.plot()->yAxis;
  for (int band = 0; band < 10; ++band) {
    // The depths span 9 units over ten samples, so a band is 0.9 deep and not 1. Band 0 has its
    // centre at 1000.45 and band 9 at 1008.55, well away from the edges.
    const double centre = 1000.0 + 0.9 * (band + 0.5);
    const int row = static_cast<int>(depth_axis->coordToPixel(centre));
    // Even bands hold class 1, red, and odd ones class 2, green. An exact match rules out colours
    // blended between neighbouring bands.
    EXPECT_EQ(image.pixel(60, row), band % 2 == 0 ? qRgb(255, 0, 0) : qRgb(0, 255, 0)) << "band " << band;
  }
}

// ---------------------------------------------------------------------------
// Line points and their reduction to pixel rows

TEST(DepthLine, PointsLeaveOutSamplesWithoutDepthAndTurnInfiniteValuesIntoGaps) {
  bool sorted = false;
  // The second sample has no depth and is dropped. The third keeps its depth but gets NaN as its
  // value, so the line breaks there. Sample order is kept, and the keys 1, 3, 2 are reported as
  // unsorted.
  const QVector<QCPGraphData> points = depth_line_points({1, kNaN, 3, 2}, {10, 20, kInf, 40}, &sorted);
  ASSERT_EQ(points.size(), 3);
  EXPECT_EQ(points[0].key, 1.0);
  EXPECT_TRUE(std::isnan(points[1].value));
  EXPECT_EQ(points[2].key, 2.0);
  EXPECT_FALSE(sorted);
  // Equal neighbouring depths still count as sorted.
  depth_line_points({1, 2, 2}, {0, 0, 0}, &sorted);
  EXPECT_TRUE(sorted);
}

// Runs the reduction on plain pairs and returns plain pairs, so that a test reads as input and
// expected output. The samples should be in key order, since the container sorts by key.
std::vector<std::pair<double, double>> reduce(const std::vector<std::pair<double, double>>& samples) {
  QCPGraphDataContainer container;
  for (const auto& [key, value] : samples) container.add(QCPGraphData(key, value));
  QVector<QCPGraphData> out;
  // One pixel row per whole key.
  reduce_to_pixel_rows(container.constBegin(), container.constEnd(), 1.0, 0.0, &out);
  std::vector<std::pair<double, double>> result;
  for (const QCPGraphData& point : out) result.emplace_back(point.key, point.value);
  return result;
}

::testing::AssertionResult same_points(const std::vector<std::pair<double, double>>& actual,
                                       const std::vector<std::pair<double, double>>& expected) {
  // Keys must match exactly. For values an expected NaN accepts any NaN, since a gap point never
  // equals itself.
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i)
    same = actual[i].first == expected[i].first &&
           (std::isnan(expected[i].second) ? std::isnan(actual[i].second)
                                           : actual[i].second == expected[i].second);
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "got";
  for (const auto& [key, value] : actual) failure << " (" << key << ", " << value << ")";
  return failure;
}

// In the first case keys 0.1 to 0.5 share row 0. The first sample 5, the highest 9, the lowest 1
// and the last 4 stay, and the 6 at 0.4 goes because it adds nothing to the row's outline. In the
// second, the NaNs at 0.3 and 0.4 shrink to one point at 0.3, which is enough to break the line.
// In the third, the leading NaN goes, as there is nothing before it to separate, while the one at
// 0.3 keeps 0.2 from being joined to 2.5.
TEST(DepthLine, ReductionKeepsTheRowShapeAndNeverBridgesAGap) {
  // A row's first, lowest, highest and last sample, in sample order.
  EXPECT_TRUE(same_points(reduce({{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.4, 6}, {0.5, 4}, {1.1, 3}}),
                          {{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.5, 4}, {1.1, 3}}));
  // A missing sample inside a row splits it and leaves one gap point.
  EXPECT_TRUE(same_points(reduce({{0.1, 5}, {0.2, 6}, {0.3, kNaN}, {0.4, kNaN}, {0.5, 7}, {0.6, 8}}),
                          {{0.1, 5}, {0.2, 6}, {0.3, kNaN}, {0.5, 7}, {0.6, 8}}));
  // A lone sample between gaps stays alone, so no segment reaches it.
  EXPECT_TRUE(
      same_points(reduce({{0.1, kNaN}, {0.2, 3}, {0.3, kNaN}, {2.5, 4}}), {{0.2, 3}, {0.3, kNaN}, {2.5, 4}}));
}

}  // namespace
}  // namespace quarlo
