// The multi-track plotter: its track queries, the default colour cycle, the linked
// depth axis, the synchronised crosshairs and the depth read-out.
#include "quarlo_ui/widgets/curve_plotter.h"

#include "quarlo_ui/errors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QStatusBar>
#include <qcustomplot.h>

#include <cmath>
#include <limits>

namespace quarlo {
namespace {

// Drives a multi-track plotter through its public calls and checks what its tracks, axes,
// crosshairs and status bar show afterwards. Each test builds its own plotter, and setup_canvas
// must run before a track exists; the first test covers the time before that. Curve tracks have
// the indexes 0 to 5 and the depth track has -1. The plain tests call the queries or the read-out
// directly, while the ShownPlotter tests lay out a visible window, send synthetic mouse events to
// one plot and compare the effect across all tracks. The widgets need a running QApplication.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Puts the depth track first, then the curve tracks in the order of curve_slots(). The pointers
// are borrowed from the plotter, so the list must not outlive it.
std::vector<TrackSlotPG*> all_tracks(const CurvePlotter& plotter) {
  std::vector<TrackSlotPG*> tracks{plotter.depth_slot()};
  for (const auto& [index, track] : plotter.curve_slots()) tracks.push_back(track);
  return tracks;
}

QString status(const CurvePlotter& plotter) { return plotter.statusBar()->currentMessage(); }

TEST(CurvePlotter, BeforeTheFirstSetupEveryTrackIsMissing) {
  CurvePlotter plotter;
  // Takes both ends of the range 0 to 5 and the first index beyond each end. Before setup even 0
  // and 5 are refused, without an exception.
  for (int index : {-1, 0, 5, 6}) {
    EXPECT_FALSE(plotter.add_curve_to_slot(index, QStringLiteral("GR"), {1.0}, {2.0}));
    EXPECT_TRUE(plotter.get_slot_curves(index).isEmpty());
    EXPECT_EQ(plotter.get_slot_CurveDataPG(index, QStringLiteral("GR")), std::nullopt);
    EXPECT_EQ(plotter.get_slot_info(index), std::nullopt);
  }
  EXPECT_TRUE(plotter.get_all_slots_info().empty());
  EXPECT_EQ(plotter.well_name(), QString());
  EXPECT_EQ(plotter.depth_range(), std::nullopt);
  // The slot count is a fixed setting here, not a count of existing tracks: it is 6 while the info
  // map is still empty.
  EXPECT_EQ(plotter.num_slots(), 6);
  EXPECT_EQ(plotter.get_slot_count(), 6);
  // Index -1 normally means the depth track, but that does not exist yet either, so no message may
  // appear.
  plotter._show_tooltip_at_mouse_pos(QPointF(), 0.0, 2000.0, -1);
  EXPECT_EQ(status(plotter), QString());
}

TEST(CurvePlotter, SetupCanvasShowsTheRangeAndCentresTheDepthCrosshair) {
  struct Case {
    std::optional<DepthRange> range;
    double middle;
  };
  // The crosshair belongs at (first + second) / 2, for example (1000 + 1500) / 2 = 1250. The range
  // one unit deep gives 2000.5, which shows that the middle is not rounded to a whole depth.
  for (const Case& c : {Case{std::nullopt, 2500.0}, Case{DepthRange{1000, 1500}, 1250.0},
                        Case{DepthRange{2000, 2001}, 2000.5}}) {
    CurvePlotter plotter;
    if (c.range)
      plotter.setup_canvas(QStringLiteral("W-1"), *c.range);
    else
      plotter.setup_canvas(QStringLiteral("W-1"));
    const DepthRange expected = c.range.value_or(DepthRange{2000, 3000});
    EXPECT_EQ(plotter.depth_range(), expected);
    EXPECT_EQ(plotter.title_label()->text(), "W-1");
    QCPItemStraightLine* crosshair = plotter.depth_slot()->crosshair_h();
    EXPECT_TRUE(crosshair->visible());
    EXPECT_EQ(crosshair->point1->coords().y(), c.middle);
    // The axis is padded beyond the requested range, while depth_range() above still returns the
    // range without padding. Both comparisons are therefore strict.
    const QCPRange shown = plotter.depth_slot()->plot()->yAxis->range();
    EXPECT_LT(shown.lower, expected.first);  // the default margin
    EXPECT_GT(shown.upper, expected.second);
    for (TrackSlotPG* track : all_tracks(plotter)) EXPECT_EQ(track->plot()->yAxis->range(), shown);
  }
}

TEST(CurvePlotter, LaterSetupsKeepTheTracksAndEmptyThem) {
  CurvePlotter plotter;
  plotter.setup_canvas(QStringLiteral("A"));
  const std::vector<TrackSlotPG*> tracks = all_tracks(plotter);
  ASSERT_TRUE(plotter.add_curve_to_slot(2, QStringLiteral("GR"), {1.0, 2.0}, {3.0, 4.0}));
  plotter.setup_canvas(QStringLiteral("B"), {10, 20});
  // Compares pointers, not contents: a second setup has to reuse the same track objects, so that
  // code holding a track pointer can go on using it.
  EXPECT_EQ(all_tracks(plotter), tracks);
  EXPECT_EQ(plotter.depth_slot()->index(), -1);
  for (const auto& [index, track] : plotter.curve_slots()) EXPECT_EQ(track->index(), index);
  EXPECT_FALSE(plotter.has_curves_in_slot(2));
  EXPECT_EQ(plotter.title_label()->text(), "B");
  EXPECT_EQ(plotter.well_name(), "B");
}

TEST(CurvePlotter, DefaultColoursCycleAcrossRedrawsAndFailedAdds) {
  CurvePlotter plotter;
  plotter.setup_canvas(QStringLiteral("W"));
  auto add = [&](int slot, const char* name, CurveOptions options = {}) {
    return plotter.add_curve_to_slot(slot, QString::fromLatin1(name), {1.0, 2.0}, {3.0, 4.0}, options);
  };
  // Works only for a curve that is present, since an unknown name throws. The auto return type
  // gives a copy of the colour, so it outlives the temporary record.
  auto color_of = [&](int slot, const char* name) {
    return plotter.get_slot_CurveDataPG(slot, QString::fromLatin1(name))->color();
  };
  // Entries 4 and 5 are equal, so the checks for A3 and A4 cannot tell these two positions apart;
  // A5 at entry 6 shows that both were used up.
  const std::vector<RgbColor> cycle = {{0, 114, 189},  {217, 83, 25},  {119, 172, 48}, {148, 103, 189},
                                       {23, 190, 207}, {23, 190, 207}, {44, 160, 44}};

  EXPECT_TRUE(add(0, "A0"));   // colour 1
  EXPECT_FALSE(add(-1, "X"));  // no track: no colour taken
  EXPECT_FALSE(add(6, "X"));
  // Here the track exists and only the sample counts differ, 3 against 2. The colour is taken
  // before the record is refused, so the next default curve gets the third entry, not the second.
  EXPECT_FALSE(
      plotter.add_curve_to_slot(1, QStringLiteral("X"), {1.0, 2.0, 3.0}, {1.0, 2.0}));  // colour 2 spent
  EXPECT_FALSE(plotter.has_curves_in_slot(1));
  CurveOptions named;
  named.color = QStringLiteral("#123456");
  EXPECT_TRUE(add(1, "N", named));  // its own colour, none taken
  CurveOptions empty_name;
  empty_name.color = QString();
  EXPECT_TRUE(add(1, "A1", empty_name));  // colour 3
  // Setup empties the tracks but does not restart the colour cycle. Three entries are gone by now,
  // so A2 starts at cycle[3].
  plotter.setup_canvas(QStringLiteral("W"));
  const char* names[] = {"A2", "A3", "A4", "A5", "A6", "A7"};
  for (int slot = 0; slot < 6; ++slot) EXPECT_TRUE(add(slot, names[slot]));

  EXPECT_EQ(std::get<RgbColor>(color_of(0, "A2")), cycle[3]);
  EXPECT_EQ(std::get<RgbColor>(color_of(1, "A3")), cycle[4]);
  EXPECT_EQ(std::get<RgbColor>(color_of(2, "A4")), cycle[5]);
  EXPECT_EQ(std::get<RgbColor>(color_of(3, "A5")), cycle[6]);
  // After cycle[6] the seven entries are used up and the cycle wraps: A6 gets cycle[0] and A7 gets
  // cycle[1].
  EXPECT_EQ(std::get<RgbColor>(color_of(4, "A6")), cycle[0]);
  EXPECT_EQ(std::get<RgbColor>(color_of(5, "A7")), cycle[1]);
}

TEST(CurvePlotter, QueriesReportWhatTheTracksHold) {
  CurvePlotter plotter;
  plotter.setup_canvas(QStringLiteral("W"));
  // Held as a shared pointer so that the test can later compare addresses and prove that the
  // stored record uses this very vector.
  auto depth = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3});
  CurveOptions options;
  options.null_value = -9999.0;
  ASSERT_TRUE(plotter.add_curve_to_slot(0, QStringLiteral("GR"), depth, {5.0, -9999.0, 7.0}, options));
  ASSERT_TRUE(plotter.add_curve_to_slot(0, QStringLiteral("DEN"), depth, {1.0, 2.0, 3.0}));
  // Adds straight to the track and bypasses the plotter. The queries below must still find the
  // curve, so they have to read the tracks and not a separate list.
  ASSERT_TRUE(plotter.curve_slots().at(2)->add_curve(
      CurveDataPG(QStringLiteral("GR_pred"), depth, {1.0, 2.0, 3.0}, RgbColor{214, 39, 40}, -9999.0, 2.0)));

  // The names come in the order they were added; sorted by name, DEN would come first.
  EXPECT_EQ(plotter.get_slot_curves(0), (QStringList{"GR", "DEN"}));
  const std::optional<CurveDataPG> gr = plotter.get_slot_CurveDataPG(0, QStringLiteral("GR"));
  ASSERT_TRUE(gr);
  EXPECT_EQ(gr->depth_data().get_if<double>(), depth.get());
  EXPECT_EQ(gr->null_value(), -9999.0);
  EXPECT_TRUE(std::isnan(gr->processed_value()[1]));
  // An existing track without the curve throws, whereas a missing track, as in the next line,
  // gives an empty optional. Callers have to handle both.
  EXPECT_THROW(plotter.get_slot_CurveDataPG(0, QStringLiteral("SP")), KeyError);
  EXPECT_EQ(plotter.get_slot_CurveDataPG(-1, QStringLiteral("GR")), std::nullopt);
  EXPECT_FALSE(plotter.remove_curve_from_slot(0, QStringLiteral("SP")));
  EXPECT_FALSE(plotter.remove_curve_from_slot(7, QStringLiteral("GR")));

  const std::map<int, SlotInfo> infos = plotter.get_all_slots_info();
  ASSERT_EQ(infos.size(), 6u);
  for (const auto& [index, info] : infos) EXPECT_EQ(info.index, index);
  EXPECT_EQ(infos.at(0).num_curves, 2);
  EXPECT_TRUE(infos.at(2).has_curves);
  EXPECT_EQ(infos.at(2).curve_names, QStringList{"GR_pred"});
  EXPECT_FALSE(infos.at(1).has_curves);
  EXPECT_TRUE(infos.at(1).curve_names.isEmpty());

  plotter.clear_slot(0);
  // No curve track has the index -1; the call must return without an exception.
  plotter.clear_slot(-1);
  EXPECT_FALSE(plotter.has_curves_in_slot(0));
  plotter.clear_all_slots();
  EXPECT_FALSE(plotter.has_curves_in_slot(2));
}

// A shown plotter, as the main window holds it.
class ShownPlotter : public ::testing::Test {
protected:
  // Sizes and pixel positions are only meaningful once the window is shown and laid out. Handling
  // events can queue further layout work, hence several passes.
  void SetUp() override {
    plotter.setup_canvas(QStringLiteral("W"), {1000, 1500});
    plotter.resize(1000, 800);
    plotter.show();
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();
  }

  // Converts a depth to a row of the whole window. The axis gives a pixel inside its own plot, and
  // mapTo adds the plot's offset, so rows of different tracks can be compared.
  int screen_row(TrackSlotPG* track, double depth) {
    QCustomPlot* plot = track->plot();
    return plot->mapTo(&plotter, QPoint(0, qRound(plot->yAxis->coordToPixel(depth)))).y();
  }

  // Delivers the move directly and synchronously, so the caller can check the result at once. The
  // position may lie outside the plot, as it does during a drag, and the real cursor stays where
  // it is.
  void move(TrackSlotPG* track, const QPointF& pos) {
    QCustomPlot* plot = track->plot();
    QMouseEvent event(QEvent::MouseMove, pos, plot->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(plot, &event);
  }

  // A leave event carries no position, so the real cursor has to be placed first for the plotter
  // to find out where the pointer went.
  void leave(TrackSlotPG* track, const QPoint& cursor) {
    QCursor::setPos(cursor);
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(track->plot(), &event);
  }

  TrackSlotPG* curve_track(int index) { return plotter.curve_slots().at(index); }

  CurvePlotter plotter;
};

TEST_F(ShownPlotter, OneDepthSitsOnOneScreenRowInEveryTrack) {
  // Takes the depth track's row as the reference for the others. Probes must run from shallow to
  // deep, because the last check expects the first one higher on the screen, that is, at a smaller
  // row.
  auto expect_rows_agree = [&](const std::vector<double>& probe) {
    for (double depth : probe) {
      const int row = screen_row(plotter.depth_slot(), depth);
      for (TrackSlotPG* track : all_tracks(plotter)) EXPECT_EQ(screen_row(track, depth), row) << depth;
    }
    EXPECT_LT(screen_row(plotter.depth_slot(), probe.front()),
              screen_row(plotter.depth_slot(), probe.back()));
  };
  expect_rows_agree({1000, 1250, 1500});

  // A pan or zoom of the depth track carries every curve track along.
  plotter.depth_slot()->plot()->yAxis->setRange(1100, 1200);
  for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();
  for (TrackSlotPG* track : all_tracks(plotter))
    EXPECT_EQ(track->plot()->yAxis->range(), QCPRange(1100, 1200));
  expect_rows_agree({1110, 1150, 1190});

  // The requested span of 3e6 is wider than the whole allowed span of 2e6, so every track ends up
  // with the full limits. No events are processed in between: the link between the axes acts at
  // once.
  plotter.depth_slot()->plot()->yAxis->setRange(-3e6, 0);
  for (TrackSlotPG* track : all_tracks(plotter))
    EXPECT_EQ(track->plot()->yAxis->range(), QCPRange(-1e6, 1e6));
}

TEST_F(ShownPlotter, CrosshairsFollowThePointerAcrossTracks) {
  const QPointF inside(60, 200);
  move(curve_track(0), inside);
  // Reads the expected depth from the axis at the same pixel row as the pointer, so the test
  // depends on no particular layout.
  const double depth = curve_track(0)->plot()->yAxis->pixelToCoord(200);
  for (TrackSlotPG* track : all_tracks(plotter)) {
    EXPECT_TRUE(track->crosshair_h()->visible()) << track->index();
    EXPECT_DOUBLE_EQ(track->crosshair_h()->point1->coords().y(), depth);
    // The depth track has no vertical crosshair and returns null. Among the others only the track
    // under the pointer may show its own.
    if (track->crosshair_v()) {
      EXPECT_EQ(track->crosshair_v()->visible(), track->index() == 0) << track->index();
    }
  }
  EXPECT_TRUE(status(plotter).startsWith(QStringLiteral("槽位 1 | 深度: ")));

  // Moving onto the depth track must also hide the vertical line that track 0 still shows from the
  // move above.
  move(plotter.depth_slot(), QPointF(30, 300));
  const double depth_track_depth = plotter.depth_slot()->plot()->yAxis->pixelToCoord(300);
  for (const auto& [index, track] : plotter.curve_slots()) {
    EXPECT_FALSE(track->crosshair_v()->visible());
    EXPECT_DOUBLE_EQ(track->crosshair_h()->point1->coords().y(), depth_track_depth);
  }
  EXPECT_TRUE(status(plotter).startsWith(QStringLiteral("深度槽位 | 深度: ")));
}

TEST_F(ShownPlotter, LeavingAllTracksHidesEveryCrosshairInCommonCoordinates) {
  // The status bar lies inside the window but outside every plot. Both points are global, so each
  // can be converted to the coordinates of whichever plot receives the event.
  const QPoint far_away = plotter.statusBar()->mapToGlobal(plotter.statusBar()->rect().center());
  const QPoint over_track_3 = curve_track(3)->plot()->mapToGlobal(QPoint(60, 200));
  // Hidden means that no line is visible in any track and that the status bar is back to its idle
  // text.
  auto all_hidden = [&] {
    for (TrackSlotPG* track : all_tracks(plotter)) {
      if (track->crosshair_h()->visible()) return false;
      if (track->crosshair_v() && track->crosshair_v()->visible()) return false;
    }
    return status(plotter) == QStringLiteral("就绪");
  };

  // Track 0 still receives moves while a drag goes on: a position beyond its plot
  // but over another track's plot is not "outside all tracks".
  move(curve_track(0), QPointF(60, 200));
  const QString readout = status(plotter);
  move(curve_track(0), curve_track(0)->plot()->mapFromGlobal(over_track_3));
  // The pointer has left track 0, so its vertical line goes, but the horizontal lines and the old
  // read-out stay because another plot lies under the pointer.
  EXPECT_FALSE(curve_track(0)->crosshair_v()->visible());
  EXPECT_TRUE(curve_track(3)->crosshair_h()->visible());
  EXPECT_EQ(status(plotter), readout);
  move(curve_track(0), curve_track(0)->plot()->mapFromGlobal(far_away));
  EXPECT_TRUE(all_hidden());

  // Moves stop at the plot's edge; leaving it is what hides the crosshairs.
  move(curve_track(0), QPointF(60, 200));
  leave(curve_track(0), over_track_3);
  EXPECT_TRUE(curve_track(3)->crosshair_h()->visible());
  EXPECT_EQ(status(plotter), readout);
  leave(curve_track(0), far_away);
  EXPECT_TRUE(all_hidden());
}

TEST(CurvePlotter, ReadOutShowsTheNearestUsableSampleOfEachCurve) {
  CurvePlotter plotter;
  plotter.setup_canvas(QStringLiteral("W"));
  CurveOptions options;
  options.null_value = -9999.0;
  const std::vector<double> depth = {2100, 2100.5, 2101, 2101.5};
  ASSERT_TRUE(
      plotter.add_curve_to_slot(1, QStringLiteral("GR"), depth, {45.1234, -9999.0, 50, -9999.0}, options));
  ASSERT_TRUE(plotter.add_curve_to_slot(1, QStringLiteral("DEN"), depth, {2.35, kNaN, kNaN, 2.5}, options));
  // Decreasing depths, one of them missing; and a curve without any depth.
  ASSERT_TRUE(plotter.add_curve_to_slot(2, QStringLiteral("DT"), {kNaN, 103, 102, 101}, {1, 2, 3, 4}));
  // A curve without a single depth is accepted, since the counts match, but it can never be
  // nearest to anything and must not appear in the read-out.
  ASSERT_TRUE(plotter.add_curve_to_slot(2, QStringLiteral("BAD"), {kNaN, kNaN}, {1, 2}));
  ASSERT_TRUE(plotter.add_curve_to_slot(3, QStringLiteral("SP"), {100, 101, 102}, {7, 8, 9}));

  struct Case {
    int slot;
    double depth;
    const char* message;
  };
  // The nearest sample by depth is picked first and left out if it is null or NaN; no search for
  // the next usable one follows. At 2101 DEN is NaN and vanishes. On a tie the earlier sample
  // wins: 2100.25 is 0.25 from both 2100 and 2100.5 and gives GR 45.123. There is no distance
  // limit, so 2300 still finds the last sample at 2101.5.
  const std::vector<Case> cases = {
      {-1, 2345.678, "深度槽位 | 深度: 2345.68"},
      {0, 2000, "槽位 1 | 深度: 2000.00"},
      {1, 2100.25, "槽位 2 | 深度: 2100.25 | GR: 45.123 | DEN: 2.350"},
      {1, 2101, "槽位 2 | 深度: 2101.00 | GR: 50.000"},
      {1, 2100.5, "槽位 2 | 深度: 2100.50"},
      {1, 2300, "槽位 2 | 深度: 2300.00 | DEN: 2.500"},
      {2, 102.2, "槽位 3 | 深度: 102.20 | DT: 3.000"},
      {3, 100.5, "槽位 4 | 深度: 100.50 | SP: 7.000"},
      {3, -12.345, "槽位 4 | 深度: -12.35 | SP: 7.000"},
  };
  for (const Case& c : cases) {
    plotter._show_tooltip_at_mouse_pos(QPointF(), 0.0, c.depth, c.slot);
    EXPECT_EQ(status(plotter), QString::fromUtf8(c.message));
  }
  // An unknown track leaves the previous message standing instead of clearing it.
  plotter._show_tooltip_at_mouse_pos(QPointF(), 0.0, 1.0, 7);
  EXPECT_EQ(status(plotter), QString::fromUtf8(cases.back().message));
}

}  // namespace
}  // namespace quarlo
