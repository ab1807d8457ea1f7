/*
 * Drives the well filter dialog against a fake platform holding eight wells with differing curves,
 * and checks its layout, status texts, curve list and result. Tests build their own dialogs;
 * settle runs the event loop until the dialog's timer is idle, after which curve names and counts
 * can be examined, while press_ok asks for the result directly. Expected wells pass through
 * in_service_order, so a case need not list them in the service's order. lose_the_service changes
 * global database state so that loading, counting and filtering fail.
 */
#include "quarlo_ui/widgets/well_sieve.h"

#include "quarlo_ui/services/services.h"
#include "tests/services/fake_platform.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using quarlo::WellFilter;
using quarlo::testing::FakePlatform;
using Names = std::vector<std::string>;

class WellFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    quarlo::testing::use_fake_platform(platform);
    auto& project = platform->database("field").project("north");
    // The curves differ so that counts tell the conditions apart: GR is in all eight wells, DT in
    // three and RT in M16-10 alone. Expectations are in lower case, as the service reports names.
    project.well("M16-1").curve("GR", {1, 2}).curve("DT", {1, 2});
    project.well("M26-1").curve("GR", {1, 2});
    project.well("M16-10").curve("GR", {1, 2}).curve("DT", {1, 2}).curve("RT", {1, 2});
    project.well("AM16-1").curve("GR", {1, 2}).curve("DT", {1, 2});
    // Names with characters that mean something in a regular expression: an unescaped "a.b" would
    // also match AXB.
    for (const char* name : {"A?B", "A.B", "AXB", "A(B"}) project.well(name).curve("GR", {1, 2});
    quarlo::reset_pybo_project("field", "north");
  }

  // The project's wells in the data service's order that are in `names`.
  static Names in_service_order(const Names& names) {
    // A name the service does not list is dropped without notice, so a misspelt expectation shows
    // only when the dialog does return the intended well.
    Names ordered;
    for (const auto& well : quarlo::get_data_service()->list_wells())
      if (std::find(names.begin(), names.end(), well) != names.end()) ordered.push_back(well);
    return ordered;
  }

  static QTimer* preview_timer(WellFilter& dialog) {
    // The null name matches a timer of any name; looking at direct children only keeps out timers
    // that belong to nested widgets.
    return dialog.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
  }

  // Runs the event loop until no count is pending.
  static void settle(WellFilter& dialog) {
    QTimer* timer = preview_timer(dialog);
    // Checked again after each timeout, because a timeout's handler may start the timer anew. A
    // failed ASSERT_TRUE leaves this helper only; the calling test goes on.
    while (timer->isActive()) {
      QSignalSpy fired(timer, &QTimer::timeout);
      ASSERT_TRUE(fired.wait(5000));
    }
  }

  static QStringList listed(const QListWidget* list) {
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
    return texts;
  }

  static void check(WellFilter& dialog, const QString& curve) {
    // The curve must already be listed, since front() on an empty result is undefined: settle
    // first, and keep the keyword from hiding it.
    dialog.list_curves->findItems(curve, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  }

  static void press_ok(WellFilter& dialog) { dialog.btn_box->button(QDialogButtonBox::Ok)->click(); }

  // Makes the data service unobtainable: the stored database cannot be reached.
  static void lose_the_service() {
    // Dropping the held service forces a new connection, and "gone" is the name the error texts
    // then carry. in_service_order needs the service too, so tests compare with literal names
    // afterwards.
    quarlo::db_state().GLOBAL_DATASERVICE.reset();
    quarlo::db_state().GLOBAL_DB_NAME = "gone";
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
};

TEST_F(WellFilterTest, PlacesItsOwnStatusBarBetweenTheCurvesAndTheButtons) {
  WellFilter dialog;
  EXPECT_EQ(dialog.windowTitle(), "井过滤设置");
  EXPECT_EQ(dialog.size(), QSize(350, 400));
  auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
  ASSERT_EQ(layout->count(), 4);
  EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(0)->widget())->title(), "井名过滤（支持通配符）");
  EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(1)->widget())->title(), "井曲线必备条件");
  EXPECT_EQ(layout->itemAt(2)->widget(), dialog.statusBar);
  EXPECT_EQ(layout->itemAt(3)->widget(), dialog.btn_box);
  EXPECT_EQ(dialog.line_name_pattern->placeholderText(), "输入井名模式：不含*按包含匹配；如 M*-1；留空=全部");
  // Nothing is read before the event loop runs.
  EXPECT_EQ(dialog.list_curves->count(), 0);
  EXPECT_EQ(dialog.statusBar->currentMessage(), "正在加载曲线数据...");
  EXPECT_EQ(preview_timer(dialog)->interval(), 200);
  EXPECT_TRUE(preview_timer(dialog)->isSingleShot());
}

TEST_F(WellFilterTest, WritesIntoAGivenStatusBarWithoutPlacingIt) {
  // Declared before the dialog, so it outlives the dialog that writes into it.
  QStatusBar given;
  WellFilter dialog(nullptr, &given);
  EXPECT_EQ(dialog.statusBar, &given);
  EXPECT_EQ(dialog.layout()->count(), 3);
  // Attached after construction, so a text shown by the constructor is not among the recorded
  // ones.
  QSignalSpy messages(&given, &QStatusBar::messageChanged);
  settle(dialog);
  QStringList seen;
  for (const auto& message : messages) seen << message.at(0).toString();
  EXPECT_EQ(seen, QStringList({"正在扫描所有井的曲线...", "已加载 3 种曲线类型", "当前符合：8/8 口井"}));
}

TEST_F(WellFilterTest, ListsTheSortedCurveNamesThatHoldTheTrimmedLowerCaseKeyword) {
  struct Case {
    QString keyword;
    QStringList listed;
  };
  // " T " is trimmed and lowered to "t", which dt and rt hold but gr does not; a blank keyword
  // lists everything.
  const std::vector<Case> cases = {
      {"", {"dt", "gr", "rt"}}, {"   ", {"dt", "gr", "rt"}}, {" T ", {"dt", "rt"}}, {"R", {"gr", "rt"}}, {"x", {}}};
  for (const auto& c : cases) {
    WellFilter dialog;
    settle(dialog);
    dialog.line_curve_filter->setText(c.keyword);
    EXPECT_EQ(listed(dialog.list_curves), c.listed) << c.keyword.toStdString();
  }
}

TEST_F(WellFilterTest, AKeywordTypedBeforeTheLoadAppliesOnceTheNamesArrive) {
  WellFilter dialog;
  dialog.line_curve_filter->setText("t");
  EXPECT_EQ(dialog.list_curves->count(), 0);
  settle(dialog);
  EXPECT_EQ(listed(dialog.list_curves), QStringList({"dt", "rt"}));
}

TEST_F(WellFilterTest, AKeywordChangeDropsEveryCheckAndSelectAllActsOnTheListedCurvesOnly) {
  WellFilter dialog;
  settle(dialog);
  check(dialog, "dt");
  check(dialog, "rt");
  // Both checked curves stay listed under "t", so the loss of their checks comes from the change
  // itself and not from being hidden.
  dialog.line_curve_filter->setText("t");
  for (int row = 0; row < dialog.list_curves->count(); ++row)
    EXPECT_EQ(dialog.list_curves->item(row)->checkState(), Qt::Unchecked);
  // Had the hidden gr been checked as well, the text below would name it. Only M16-10 has both dt
  // and rt, hence 1/8.
  dialog.btn_select_all_curves->click();
  settle(dialog);
  EXPECT_EQ(dialog.statusBar->currentMessage(), "当前符合：1/8 口井\n必备曲线：dt, rt");
  dialog.line_curve_filter->clear();
  settle(dialog);
  EXPECT_EQ(dialog.list_curves->count(), 3);
  EXPECT_EQ(dialog.statusBar->currentMessage(), "当前符合：8/8 口井");
}

TEST_F(WellFilterTest, ABurstOfTypingGivesOneCount) {
  WellFilter dialog;
  settle(dialog);
  QSignalSpy messages(dialog.statusBar, &QStatusBar::messageChanged);
  // After the first key each prefix matches another number of wells, so a count per key would show.
  QTest::keyClicks(dialog.line_name_pattern, "*-10");
  // The prefixes "*", "*-", "*-1" and "*-10" match 8, 0, 3 and 1 wells; none of these counts may
  // appear before the timer fires.
  EXPECT_TRUE(messages.isEmpty());
  settle(dialog);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front().at(0).toString(), "当前符合：1/8 口井");
}

TEST_F(WellFilterTest, MatchesNamesByWildcardWithEveryOtherCharacterLiteral) {
  struct Case {
    QString pattern;
    Names matching;
  };
  const Names all = {"m16-1", "m26-1", "m16-10", "am16-1", "a?b", "a.b", "axb", "a(b"};
  // Without a star the pattern may sit anywhere, so "M16" also finds am16-1. With one it must
  // cover the whole name: "M*-1" leaves out m16-10 by its end and am16-1 by its start. A question
  // mark stays literal in both forms.
  const std::vector<Case> cases = {
      {"", all},
      {" \u3000 ", all},
      {"*", all},
      {"M*-1", {"m16-1", "m26-1"}},
      {"*-1", {"m16-1", "m26-1", "am16-1"}},
      {"M16", {"m16-1", "m16-10", "am16-1"}},
      {"m16-1", {"m16-1", "m16-10", "am16-1"}},
      {"a?b", {"a?b"}},
      {"a.b", {"a.b"}},
      {"a(b", {"a(b"}},
      {"A*B", {"a?b", "a.b", "axb", "a(b"}},
      {"a?*", {"a?b"}},
      {"*.b", {"a.b"}},
      {"a(*", {"a(b"}},
      {"zz*", {}},
  };
  for (const auto& c : cases) {
    WellFilter dialog;
    dialog.line_name_pattern->setText(c.pattern);
    // Pressed without running the event loop, so the result must not depend on the curve load or a
    // pending count.
    press_ok(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.pattern.toStdString();
    EXPECT_EQ(dialog.filtered_wells, in_service_order(c.matching)) << c.pattern.toStdString();
  }
}

TEST_F(WellFilterTest, RequiredCurvesExcludeTheWellsThatLackOneAndShowInTheTexts) {
  struct Case {
    QString pattern;
    QStringList required;
    Names matching;
    QString count;
    QString summary;
  };
  // The "*" case selects the same wells as no pattern, yet its summary names the pattern. " m* "
  // is shown trimmed, and curves checked as rt, dt are reported in list order. For "m26" the only
  // match lacks DT, which gives 0/8.
  const std::vector<Case> cases = {
      {"", {}, {"m16-1", "m26-1", "m16-10", "am16-1", "a?b", "a.b", "axb", "a(b"}, "当前符合：8/8 口井",
       "过滤完成：8/8 口井符合条件"},
      {"*", {}, {"m16-1", "m26-1", "m16-10", "am16-1", "a?b", "a.b", "axb", "a(b"}, "当前符合：8/8 口井",
       "过滤完成：8/8 口井符合条件\n井名模式：*"},
      {"", {"rt", "dt"}, {"m16-10"}, "当前符合：1/8 口井\n必备曲线：dt, rt",
       "过滤完成：1/8 口井符合条件\n必备曲线：dt, rt"},
      {" m* ", {"dt"}, {"m16-1", "m16-10"}, "当前符合：2/8 口井\n必备曲线：dt",
       "过滤完成：2/8 口井符合条件\n井名模式：m*\n必备曲线：dt"},
      {"m26", {"dt"}, {}, "当前符合：0/8 口井\n必备曲线：dt", "过滤完成：0/8 口井符合条件\n井名模式：m26\n必备曲线：dt"},
  };
  for (const auto& c : cases) {
    WellFilter dialog;
    settle(dialog);
    dialog.line_name_pattern->setText(c.pattern);
    for (const auto& curve : c.required) check(dialog, curve);
    // Lets the count appear before OK replaces it with the summary.
    settle(dialog);
    EXPECT_EQ(dialog.statusBar->currentMessage(), c.count) << c.pattern.toStdString();
    press_ok(dialog);
    EXPECT_EQ(dialog.filtered_wells, in_service_order(c.matching)) << c.pattern.toStdString();
    EXPECT_EQ(dialog.statusBar->currentMessage(), c.summary) << c.pattern.toStdString();
  }
}

TEST_F(WellFilterTest, AFailedLoadLeavesNameMatchingAndIsNotRetried) {
  lose_the_service();
  ::testing::internal::CaptureStderr();
  WellFilter dialog;
  settle(dialog);
  EXPECT_EQ(dialog.statusBar->currentMessage(), "加载曲线数据失败，仅支持井名过滤");
  dialog.line_name_pattern->setText("m");
  settle(dialog);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dialog.list_curves->count(), 0);
  // The failed count reaches the console only; the load failure stays in the status bar.
  EXPECT_EQ(dialog.statusBar->currentMessage(), "加载曲线数据失败，仅支持井名过滤");
  const std::string load_failure = "[WellFilter] 加载曲线数据失败: 无法连接到数据库 gone\n";
  ASSERT_NE(console.find(load_failure), std::string::npos) << console;
  // Searching on from just past the first hit proves that the load was tried once, even though
  // typing started another count.
  EXPECT_EQ(console.find(load_failure, console.find(load_failure) + 1), std::string::npos) << console;
  EXPECT_NE(console.find("[WellFilter] 实时预览失败: 无法连接到数据库 gone\n"), std::string::npos) << console;
}

TEST_F(WellFilterTest, AFailedOkShowsTheErrorKeepsTheDialogOpenAndTheEarlierResult) {
  WellFilter dialog;
  dialog.show();
  dialog.line_name_pattern->setText("m26");
  press_ok(dialog);
  ASSERT_EQ(dialog.filtered_wells, Names({"m26-1"}));

  // The first OK left the result at Accepted; without this reset the last check could not tell
  // whether the second OK accepted.
  dialog.setResult(QDialog::Rejected);
  // Accepting hid the dialog, so it must be shown again for isVisible to mean anything.
  dialog.show();
  lose_the_service();
  dialog.line_name_pattern->setText("m16");
  press_ok(dialog);
  EXPECT_EQ(dialog.statusBar->currentMessage(), "过滤操作失败: 无法连接到数据库 gone");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.filtered_wells, Names({"m26-1"}));
}

}  // namespace
