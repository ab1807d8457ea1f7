/*
 * Drives a WellPicker through its real widgets against a fake platform, using mouse clicks, key
 * presses, button clicks and direct item changes, then reads back lists, labels, colours and
 * signal counts. The fixture installs the platform and opens a project before any panel is built,
 * and embed() builds a fresh panel in a shown host window. Two states of a well are kept apart
 * throughout: its check, which makes it the current well, and its mark, which selects it for a
 * move. The later tests fill the curve table and follow the order in which rows are checked.
 */
#include "quarlo_ui/widgets/well_picker.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/widgets/well_sieve.h"
#include "tests/services/fake_platform.h"
#include "tests/services/modal_driver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using quarlo::WellFilter;
using quarlo::WellPicker;
using quarlo::testing::FakePlatform;
using Names = std::vector<std::string>;

// Compared as whole strings with the labels' style sheets, so even a changed space in the panel's
// style makes the tests fail.
const char* const kIdleStyle = "color: gray; padding: 5px; background: #f0f0f0; border: 1px solid #ccc;";
const char* const kActiveStyle = "color: black; padding: 5px; background: #e0ffe0; border: 1px solid #0a0;";

// Gives access to the option set-up with which the view's delegate lays out an item.
struct OptionProbe : QStyledItemDelegate {
  using QStyledItemDelegate::initStyleOption;
};

// Where Qt's delegate puts an item's check box or its text, in viewport coordinates.
QPoint item_point(QListWidget* list, QListWidgetItem* item, QStyle::SubElement element) {
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.widget = list;
  option.rect = list->visualItemRect(item);
  OptionProbe().initStyleOption(&option, list->model()->index(list->row(item), 0));
  return list->style()->subElementRect(element, &option, list).center();
}

void click_check_box(QListWidget* list, QListWidgetItem* item) {
  // The click goes to the viewport, since that is the widget which receives the mouse events of an
  // item view and the one whose coordinates item_point returns.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item_point(list, item, QStyle::SE_ItemViewItemCheckIndicator));
}

void click_name(QListWidget* list, QListWidgetItem* item) {
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item_point(list, item, QStyle::SE_ItemViewItemText));
}

// An item with no data under Qt::UserRole also reads as 0 here, the same as an unmarked one, so
// this cannot tell whether the role was ever set.
int mark_of(const QListWidgetItem* item) { return item->data(Qt::UserRole).toInt(); }

// Acts on the well filter dialog as soon as it runs modally.
void when_filter_opens(std::function<void(WellFilter&)> action) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, action] {
    auto* dialog = qobject_cast<WellFilter*>(QApplication::activeModalWidget());
    if (!dialog) return;
    // Stopped before the action runs, so that a further timeout cannot apply the action twice.
    // Deletion is deferred because this code is itself running from the timer's signal.
    poll->stop();
    poll->deleteLater();
    action(*dialog);
  });
  poll->start(5);
}

void filter_by_name(const QString& pattern) {
  when_filter_opens([pattern](WellFilter& dialog) {
    dialog.line_name_pattern->setText(pattern);
    dialog.btn_box->button(QDialogButtonBox::Ok)->click();
  });
}

// Members are destroyed in reverse order of declaration, so picker, declared last, goes before the
// host that owns the layout and status bar it was given. Keep that order when adding members.
class WellPickerTest : public ::testing::Test {
public:
  void SetUp() override {
    quarlo::testing::use_fake_platform(platform);
    auto& project = platform->database("field").project("north");
    // The wells are created in upper case, while the tests look them up in the panel in lower
    // case, as in "nb-01". With SB-02 below there are five, which is the count in the label "可选
    // (5)".
    for (const char* name : {"NB-01", "NB-02", "NB-03", "SB-01"}) project.well(name).curve("GR", {1, 2}).curve("DT", {1, 2});
    // Has RT in place of DT, so the wells do not all carry the same curves.
    project.well("SB-02").curve("GR", {1, 2}).curve("RT", {1, 2});
    quarlo::reset_pybo_project("field", "north");
  }

  // The panel as the main window embeds it, shown so that clicks land where Qt draws.
  void embed() {
    // The old panel goes first, because assigning a new host deletes the previous one together
    // with the layout and status bar the old panel was using. This lets a test call embed() once
    // per case.
    picker.reset();
    host = std::make_unique<QWidget>();
    layout = new QVBoxLayout(host.get());
    status = new QStatusBar(host.get());
    picker = std::make_unique<WellPicker>(nullptr, layout, status);
    host->resize(500, 800);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }

  // Embeds the panel with the given wells in each list.
  void embed_with(const Names& available, const Names& selected) {
    embed();
    picker->set_available_wells(available);
    picker->set_selected_wells(selected);
  }

  QListWidgetItem* well(QListWidget* list, const QString& name) {
    // The name must be in the list, as front() needs at least one match. With duplicates the first
    // match is returned. Matching is exact, so "a" finds neither "A" nor "ab".
    return list->findItems(name, Qt::MatchExactly).front();
  }
  QListWidgetItem* available(const QString& name) { return well(picker->QLW_available, name); }
  QListWidgetItem* selected(const QString& name) { return well(picker->QLW_selected, name); }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::unique_ptr<QWidget> host;
  QVBoxLayout* layout = nullptr;
  QStatusBar* status = nullptr;
  std::unique_ptr<WellPicker> picker;
};

// ---- construction ----------------------------------------------------------------------

TEST_F(WellPickerTest, FillsFromTheDataServiceInItsOrder) {
  embed();
  const auto service = quarlo::get_data_service();
  EXPECT_EQ(picker->get_available_wells(), service->list_wells());
  EXPECT_TRUE(picker->get_selected_wells().empty());
  EXPECT_EQ(picker->QL_available->text(), "可选 (5)");
  EXPECT_EQ(picker->QL_selected->text(), "已选 (0)");
  ASSERT_EQ(picker->QT_curves->columnCount(), 3);
  EXPECT_EQ(picker->QT_curves->horizontalHeaderItem(0)->text(), "曲线");
  EXPECT_EQ(picker->QT_curves->horizontalHeaderItem(1)->text(), "颜色");
  EXPECT_EQ(picker->QT_curves->horizontalHeaderItem(2)->text(), "线宽");
  const Names curves = service->list_curves();
  // The row count is asserted before the loop, which would otherwise index curves beyond its end
  // if the table had too many rows.
  ASSERT_EQ(picker->QT_curves->rowCount(), static_cast<int>(curves.size()));
  for (int row = 0; row < picker->QT_curves->rowCount(); ++row) {
    EXPECT_EQ(picker->QT_curves->item(row, 0)->text().toStdString(), curves[static_cast<std::size_t>(row)]);
    EXPECT_EQ(picker->QT_curves->item(row, 0)->checkState(), Qt::Unchecked);
  }
  EXPECT_EQ(picker->get_current_well_name(), "");
  EXPECT_TRUE(picker->get_current_curve_names().empty());
  EXPECT_TRUE(picker->get_current_curve_colors().empty());
  EXPECT_TRUE(picker->get_current_curve_line_widths().empty());
  EXPECT_EQ(picker->QL_current_checked_well->text(), "未选择勾选井");
  EXPECT_EQ(picker->QL_current_checked_curves->text(), "未勾选井曲线");
  EXPECT_EQ(status->currentMessage(), "就绪");
}

TEST_F(WellPickerTest, LaysItselfOutIntoTheGivenLayoutOrItsOwn) {
  struct Case {
    bool give_layout;
    bool give_status_bar;
    QStringList contents;
  };
  // The two arguments act independently: a missing layout adds the button box, and a missing
  // status bar makes the panel create one and place it last. A status bar that was passed in is
  // used for messages but is not put into the layout.
  const std::vector<Case> cases = {
      {true, true, {"井选择", "曲线选择"}},
      {true, false, {"井选择", "曲线选择", "status bar"}},
      {false, false, {"井选择", "曲线选择", "buttons", "status bar"}},
      {false, true, {"井选择", "曲线选择", "buttons"}},
  };
  for (const auto& c : cases) {
    QWidget owner;
    auto* given_layout = new QVBoxLayout(&owner);
    QStatusBar given_status_bar;
    // Declared after the layout's owner and the status bar, so it is destroyed before both of
    // them.
    WellPicker panel(nullptr, c.give_layout ? given_layout : nullptr, c.give_status_bar ? &given_status_bar : nullptr);
    QLayout* used = c.give_layout ? given_layout : panel.layout();
    // Collects only the widgets it recognises, in layout order, so a spacer or an unknown widget
    // would not show up in the comparison.
    QStringList contents;
    for (int i = 0; i < used->count(); ++i) {
      QWidget* widget = used->itemAt(i)->widget();
      if (auto* group = qobject_cast<QGroupBox*>(widget)) contents << group->title();
      if (widget == panel.QPB_Ok_and_cancel) contents << "buttons";
      if (widget == panel.statusBar) contents << "status bar";
    }
    EXPECT_EQ(contents, c.contents) << c.give_layout << c.give_status_bar;
    EXPECT_EQ(panel.QPB_Ok_and_cancel != nullptr, !c.give_layout);
    EXPECT_EQ(panel.statusBar == &given_status_bar, c.give_status_bar);
    EXPECT_EQ(panel.statusBar->currentMessage(), "就绪");
  }
}

TEST_F(WellPickerTest, ArrowButtonsKeepTheirSizeAndNewItemsLookUnmarked) {
  // Equal names are kept as separate items, so "a", "a", "b" counts as 3 in the label.
  embed_with({"a", "a", "b"}, {});
  EXPECT_EQ(picker->get_available_wells(), Names({"a", "a", "b"}));
  EXPECT_EQ(picker->QL_available->text(), "可选 (3)");
  for (QPushButton* button : {picker->QPB_well_optimize, picker->QPB_to_selected, picker->QPB_to_available,
                              picker->QPB_all_to_selected, picker->QPB_all_to_available})
    EXPECT_EQ(button->size(), QSize(40, 30)) << button->text().toStdString();
  const QListWidgetItem* item = picker->QLW_available->item(0);
  EXPECT_TRUE(item->flags() & Qt::ItemIsUserCheckable);
  EXPECT_EQ(item->checkState(), Qt::Unchecked);
  // Compares the variant itself and not its toInt(), so an item whose mark was never stored would
  // fail here. Likewise the background must have alpha 0, whereas an unset brush would report
  // opaque black.
  EXPECT_EQ(item->data(Qt::UserRole), QVariant(0));
  EXPECT_EQ(item->background().color(), QColor(0, 0, 0, 0));
  EXPECT_EQ(item->foreground().color(), QColor(0, 0, 0));
}

TEST_F(WellPickerTest, EndsTheApplicationWhenNoProjectIsChosen) {
  // Undoes the project choice made in SetUp. The cancel is queued before the constructor runs,
  // because a modal dialog would hold the constructor until it is answered.
  quarlo::db_state().GLOBAL_PYBO_PROJECT.reset();
  quarlo::testing::ModalDriver driver;
  driver.click_cancel();
  QWidget owner;
  auto* given_layout = new QVBoxLayout(&owner);
  EXPECT_THROW(WellPicker(nullptr, given_layout), quarlo::ExitApplication);
  EXPECT_TRUE(driver.finished());
}

// ---- marks and the current well ---------------------------------------------------------

TEST_F(WellPickerTest, AClickOnTheCheckBoxChecksAndAClickOnTheNameMarks) {
  embed_with({"a", "b"}, {});
  QSignalSpy changes(picker.get(), &WellPicker::checked_list_changed);
  QListWidgetItem* a = available("a");

  // Qt reports such a click twice, first as a change of the item and then as a click on it. The
  // second report must not mark the well, hence unmark and a single signal.
  click_check_box(picker->QLW_available, a);
  EXPECT_EQ(a->checkState(), Qt::Checked);
  EXPECT_EQ(mark_of(a), WellPicker::unmark);
  EXPECT_EQ(picker->get_current_well_name(), "a");
  EXPECT_EQ(picker->QL_current_checked_well->text(), "当前勾选井: a");
  EXPECT_EQ(picker->QL_current_checked_well->styleSheet(), kActiveStyle);
  EXPECT_EQ(changes.size(), 1);

  QListWidgetItem* b = available("b");
  click_name(picker->QLW_available, b);
  EXPECT_EQ(b->checkState(), Qt::Unchecked);
  EXPECT_EQ(mark_of(b), WellPicker::mark);
  EXPECT_EQ(b->background().color(), QColor(0, 120, 215));
  EXPECT_EQ(b->foreground().color(), QColor(255, 255, 255));
  EXPECT_EQ(changes.size(), 2);
  click_name(picker->QLW_available, b);
  EXPECT_EQ(mark_of(b), WellPicker::unmark);
  EXPECT_EQ(b->background().color(), QColor(0, 0, 0, 0));

  // Unchecking the current well leaves no current well at all, and this click too must leave the
  // mark alone.
  click_check_box(picker->QLW_available, a);
  EXPECT_EQ(a->checkState(), Qt::Unchecked);
  EXPECT_EQ(mark_of(a), WellPicker::unmark);
  EXPECT_EQ(picker->get_current_well_name(), "");
  EXPECT_EQ(picker->QL_current_checked_well->text(), "未选择勾选井");
  EXPECT_EQ(picker->QL_current_checked_well->styleSheet(), kIdleStyle);

}

TEST_F(WellPickerTest, ACurrentWellPassingToTheOtherListIsAnnouncedTwiceFirstWithoutOne) {
  struct Case {
    bool new_well_in_other_list;
    std::vector<std::pair<std::string, QString>> announced;  // current well and label at each signal
  };
  // With "a" current in the available list, checking "x" in the other list first clears "a" and
  // announces an empty name, then announces "x". Checking "b" in the same list gives one signal,
  // with "b" already current.
  const std::vector<Case> cases = {
      {true, {{"", "未选择勾选井"}, {"x", "当前勾选井: x"}}},
      {false, {{"b", "当前勾选井: b"}}},
  };
  for (const auto& c : cases) {
    embed_with({"a", "b"}, {"x"});
    // Done before the listener is connected, so only the signals of the second check are recorded.
    available("a")->setCheckState(Qt::Checked);
    std::vector<std::pair<std::string, QString>> announced;
    // Name and label are read inside the signal, which shows that they already agree with each
    // other at the moment listeners are told.
    QObject::connect(picker.get(), &WellPicker::checked_list_changed, [&] {
      announced.emplace_back(picker->get_current_well_name(), picker->QL_current_checked_well->text());
    });
    QListWidgetItem* next = c.new_well_in_other_list ? selected("x") : available("b");
    next->setCheckState(Qt::Checked);
    EXPECT_EQ(announced, c.announced) << c.new_well_in_other_list;
    EXPECT_EQ(available("a")->checkState(), Qt::Unchecked);
  }
}

TEST_F(WellPickerTest, OnlyTheClickThatToggledACheckBoxIsSwallowed) {
  // Each step follows checking "nb-01" with a real click; afterwards a click on a name toggles
  // its mark.
  struct Case {
    const char* step;
    std::function<void(WellPickerTest&)> run;
  };
  // After a check box click the panel ignores the click report that follows it. Each step then
  // changes an item by another route, and none may leave the panel still waiting to ignore a
  // click. The space key, for instance, toggles a check box without any mouse click, so nothing
  // would use up a pending ignore.
  const std::vector<Case> cases = {
      {"a click on the current well's name",
       [](WellPickerTest& t) { click_name(t.picker->QLW_available, t.available("nb-01")); }},
      {"全选 over the current well's list", [](WellPickerTest& t) { t.picker->QPB_ava_check_all->click(); }},
      {"a move of the current well",
       [](WellPickerTest& t) {
         // The move button takes only marked wells, so the current well has to be marked before it
         // can be moved.
         t.picker->set_mark_status_by_names(t.picker->QLW_available, {"nb-01"}, WellPicker::mark);
         t.picker->QPB_to_selected->click();
       }},
      {"the space key checking another well",
       [](WellPickerTest& t) {
         t.picker->QLW_available->setCurrentItem(t.available("sb-01"));
         QTest::keyClick(t.picker->QLW_available, Qt::Key_Space);
         ASSERT_EQ(t.picker->get_current_well_name(), "sb-01");
       }},
      {"the filter marking the current well",
       [](WellPickerTest& t) {
         filter_by_name("nb-01");
         t.picker->QPB_well_optimize->click();
         ASSERT_EQ(t.status->currentMessage(), "已高亮 1 口符合条件的井");
       }},
  };
  for (const auto& c : cases) {
    embed();
    click_check_box(picker->QLW_available, available("nb-01"));
    ASSERT_EQ(picker->get_current_well_name(), "nb-01");
    c.run(*this);
    // The starting mark depends on the step: 全选 has already marked nb-02, so the click must clear
    // it, while after the other steps the click must set it. Comparing with the earlier value
    // covers both.
    const int before = mark_of(available("nb-02"));
    click_name(picker->QLW_available, available("nb-02"));
    EXPECT_NE(mark_of(available("nb-02")), before) << c.step;
  }
}

TEST_F(WellPickerTest, MarkButtonsPaintEveryWellOfTheirListAndLeaveTheChecks) {
  embed_with({"a", "b"}, {"x"});
  available("b")->setCheckState(Qt::Checked);
  QSignalSpy changes(picker.get(), &WellPicker::checked_list_changed);
  picker->QPB_ava_check_all->click();
  // One signal for each well painted: two for marking "a" and "b", and two more below for clearing
  // them, which makes 4.
  EXPECT_EQ(changes.size(), 2);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(mark_of(available(name)), WellPicker::mark);
    EXPECT_EQ(available(name)->background().color(), QColor(0, 120, 215));
  }
  EXPECT_EQ(mark_of(selected("x")), WellPicker::unmark);
  EXPECT_EQ(picker->get_current_well_name(), "b");
  picker->QPB_ava_uncheck_all->click();
  EXPECT_EQ(changes.size(), 4);
  EXPECT_EQ(available("a")->foreground().color(), QColor(0, 0, 0));
  EXPECT_EQ(available("b")->checkState(), Qt::Checked);
}

TEST_F(WellPickerTest, MarksByNameMatchWholeTextsOfTheGivenListOnly) {
  struct Case {
    Names names;
    std::vector<int> marks;  // of the available wells a, A, a, ab
  };
  // For {"a"} the marks are 1, 0, 1, 0: both items named "a" are marked, but not "A", which
  // differs in case, or "ab", which only begins with it. In the third case "x" sits in the other
  // list and "b" is only part of "ab".
  const std::vector<Case> cases = {
      {{"a"}, {1, 0, 1, 0}},
      {{"A", "ab"}, {0, 1, 0, 1}},
      {{"x", "b"}, {0, 0, 0, 0}},
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    embed_with({"a", "A", "a", "ab"}, {"x"});
    picker->set_mark_status_by_names(picker->QLW_available, c.names, WellPicker::mark);
    std::vector<int> marks;
    for (int row = 0; row < picker->QLW_available->count(); ++row) marks.push_back(mark_of(picker->QLW_available->item(row)));
    EXPECT_EQ(marks, c.marks);
  }
}

// ---- the filter button ------------------------------------------------------------------

TEST_F(WellPickerTest, TheFilterReplacesEveryMarkWithItsWellsInBothLists) {
  embed_with({"nb-01", "nb-02", "sb-01"}, {"nb-03", "sb-02"});
  // This mark does not fit the pattern "nb" and must vanish, since the filter result replaces
  // earlier marks and is not added to them.
  picker->set_mark_status_by_names(picker->QLW_available, {"sb-01"}, WellPicker::mark);
  selected("nb-03")->setCheckState(Qt::Checked);
  filter_by_name("nb");
  picker->QPB_well_optimize->click();
  for (const char* name : {"nb-01", "nb-02"}) EXPECT_EQ(mark_of(available(name)), WellPicker::mark) << name;
  EXPECT_EQ(mark_of(available("sb-01")), WellPicker::unmark);
  EXPECT_EQ(mark_of(selected("nb-03")), WellPicker::mark);
  EXPECT_EQ(mark_of(selected("sb-02")), WellPicker::unmark);
  // Counts the matches over both lists: nb-01 and nb-02 among the available wells and nb-03 among
  // the selected ones.
  EXPECT_EQ(status->currentMessage(), "已高亮 3 口符合条件的井");
  EXPECT_EQ(picker->get_current_well_name(), "nb-03");
}

TEST_F(WellPickerTest, AnEmptyOrCancelledFilterKeepsTheMarks) {
  struct Case {
    std::function<void(WellFilter&)> answer;
    QString message;
  };
  // "zz" matches no well and leaves a message, whereas a cancel leaves the status bar untouched,
  // so the "就绪" of the fresh panel is still there.
  const std::vector<Case> cases = {
      {[](WellFilter& dialog) {
         dialog.line_name_pattern->setText("zz");
         dialog.btn_box->button(QDialogButtonBox::Ok)->click();
       },
       "没有符合条件的井"},
      {[](WellFilter& dialog) { dialog.btn_box->button(QDialogButtonBox::Cancel)->click(); }, "就绪"},
  };
  for (const auto& c : cases) {
    embed();
    // All wells start marked, so a mark dropped by either answer would be noticed.
    picker->set_all_mark_status(picker->QLW_available, WellPicker::mark);
    when_filter_opens(c.answer);
    picker->QPB_well_optimize->click();
    EXPECT_EQ(status->currentMessage(), c.message);
    for (int row = 0; row < picker->QLW_available->count(); ++row)
      EXPECT_EQ(mark_of(picker->QLW_available->item(row)), WellPicker::mark);
  }
}

// ---- moves ------------------------------------------------------------------------------

TEST_F(WellPickerTest, MovedWellsArriveUnmarkedAtTheEndInReverseOrder) {
  embed_with({"A", "B", "C", "D"}, {"X"});
  picker->set_mark_status_by_names(picker->QLW_available, {"B", "D"}, WellPicker::mark);
  picker->set_mark_status_by_names(picker->QLW_selected, {"X"}, WellPicker::mark);
  QSignalSpy changes(picker.get(), &WellPicker::checked_list_changed);
  Names seen_by_listener;
  // Copies the list inside the signal, which proves that the wells have already arrived when
  // listeners are told.
  QObject::connect(picker.get(), &WellPicker::move_list_changed,
                   [&] { seen_by_listener = picker->get_selected_wells(); });

  picker->QPB_to_selected->click();
  EXPECT_EQ(picker->get_available_wells(), Names({"A", "C"}));
  // B and D are marked in row order but are appended as D, then B, after the X that was already
  // there. X keeps its own mark, because only wells that move are cleared.
  EXPECT_EQ(seen_by_listener, Names({"X", "D", "B"}));
  EXPECT_EQ(changes.size(), 2);
  EXPECT_EQ(mark_of(selected("D")), WellPicker::unmark);
  EXPECT_EQ(selected("B")->background().color(), QColor(0, 0, 0, 0));
  EXPECT_EQ(mark_of(selected("X")), WellPicker::mark);
  EXPECT_EQ(picker->QL_available->text(), "可选 (2)");
  EXPECT_EQ(picker->QL_selected->text(), "已选 (3)");
  EXPECT_EQ(status->currentMessage(), "已移动 2 口井");

  picker->QPB_all_to_selected->click();
  // The remaining A and C arrive as C, then A, so the same reversal holds when the whole list
  // moves.
  EXPECT_EQ(seen_by_listener, Names({"X", "D", "B", "C", "A"}));
  EXPECT_EQ(picker->QL_available->text(), "可选 (0)");
  EXPECT_EQ(changes.size(), 2);  // none of them was marked
}

TEST_F(WellPickerTest, EveryMovePressAnnouncesOnceAlsoWhenNothingMoves) {
  struct Case {
    QPushButton* WellPicker::*button;
    Names available;
    Names selected;
    QString message;
  };
  // The marked-well buttons report missing marks even though wells are present, while the move-all
  // buttons need no marks and only complain about an empty source list. In the last case both "x"
  // and "y" move under a single signal.
  const std::vector<Case> cases = {
      {&WellPicker::QPB_to_selected, {"a", "b"}, {"x"}, "没有高亮的井"},
      {&WellPicker::QPB_to_available, {"a"}, {"x"}, "没有高亮的井"},
      {&WellPicker::QPB_all_to_selected, {}, {"x"}, "没有井可移动"},
      {&WellPicker::QPB_all_to_available, {"a", "b"}, {}, "没有井可移动"},
      {&WellPicker::QPB_all_to_available, {"a"}, {"x", "y"}, "已移动 2 口井"},
  };
  for (const auto& c : cases) {
    embed_with(c.available, c.selected);
    QSignalSpy moves(picker.get(), &WellPicker::move_list_changed);
    (picker.get()->*c.button)->click();
    EXPECT_EQ(moves.size(), 1);
    EXPECT_EQ(status->currentMessage(), c.message);
  }
}

TEST_F(WellPickerTest, TheCurrentWellMovesWithItsCheckAndStaysCurrent) {
  embed_with({"a", "b"}, {});
  available("a")->setCheckState(Qt::Checked);
  picker->set_mark_status_by_names(picker->QLW_available, {"a"}, WellPicker::mark);
  // The move clears the mark but carries the check along, so "a" stays the current well in its new
  // list.
  picker->QPB_to_selected->click();
  EXPECT_EQ(selected("a")->checkState(), Qt::Checked);
  EXPECT_EQ(mark_of(selected("a")), WellPicker::unmark);
  EXPECT_EQ(picker->get_current_well_name(), "a");
  EXPECT_EQ(picker->QL_current_checked_well->text(), "当前勾选井: a");
  // Checking another well still clears the moved one.
  available("b")->setCheckState(Qt::Checked);
  EXPECT_EQ(selected("a")->checkState(), Qt::Unchecked);
  EXPECT_EQ(picker->get_current_well_name(), "b");
}

TEST_F(WellPickerTest, ARefillForgetsTheCurrentWellItRemoves) {
  embed_with({"a", "b"}, {});
  available("a")->setCheckState(Qt::Checked);
  // The new list also contains an "a", but it is a new, unchecked item, so the current well is
  // still forgotten. Checking "c" afterwards shows that the panel no longer depends on the removed
  // item.
  picker->set_available_wells({"a", "c"});
  EXPECT_EQ(picker->get_current_well_name(), "");
  EXPECT_EQ(picker->QL_current_checked_well->text(), "未选择勾选井");
  available("c")->setCheckState(Qt::Checked);
  EXPECT_EQ(picker->get_current_well_name(), "c");
}

// ---- the curve table --------------------------------------------------------------------

class CurveTableTest : public WellPickerTest {
protected:
  // The panel's table over the given curve names, rows in this order.
  void fill(const Names& curves) {
    std::vector<WellPicker::ColumnValue> names(curves.begin(), curves.end());
    const WellPicker::ChoiceList colours(WellPicker::CURVE_COLORS.begin(), WellPicker::CURVE_COLORS.end());
    const WellPicker::ChoiceList widths(WellPicker::CURVE_LINE_WIDTH.begin(), WellPicker::CURVE_LINE_WIDTH.end());
    picker->set_curves_table({{"曲线", names}, {"颜色", {colours}}, {"线宽", {widths}}});
  }

  void check_rows(std::initializer_list<int> rows, Qt::CheckState state = Qt::Checked) {
    // Rows are changed in the order written, which matters because the panel reports curves in
    // check order and not in row order.
    for (const int row : rows) picker->QT_curves->item(row, 0)->setCheckState(state);
  }

  // Gives null for a cell that holds a plain item and no combo box, so call it only for columns of
  // choices.
  QComboBox* combo(int row, int col) { return qobject_cast<QComboBox*>(picker->QT_curves->cellWidget(row, col)); }
};

TEST_F(CurveTableTest, EveryRowOffersThePaletteAndTheWidthsStartingAtTheFirst) {
  embed();
  fill({"gr", "dt"});
  const QStringList colours = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#aec7e8", "#ffbb78"};
  for (int row = 0; row < 2; ++row) {
    QStringList offered;
    for (int i = 0; i < combo(row, 1)->count(); ++i) offered << combo(row, 1)->itemText(i);
    EXPECT_EQ(offered, colours);
    // Index 3 is the fourth colour, #d62728, which is 214, 39, 40 in decimal. The middle pixel is
    // sampled, away from any border of the 12 by 12 icon.
    const QImage swatch = combo(row, 1)->itemIcon(3).pixmap(12, 12).toImage();
    EXPECT_EQ(swatch.size(), QSize(12, 12));
    EXPECT_EQ(QColor(swatch.pixel(6, 6)), QColor(214, 39, 40));
    EXPECT_EQ(combo(row, 2)->count(), 9);
    EXPECT_EQ(combo(row, 2)->itemText(8), "5");
    EXPECT_FALSE(picker->QT_curves->item(row, 0)->flags() & Qt::ItemIsEditable);
  }
  check_rows({1});
  EXPECT_EQ(picker->get_current_curve_colors(), Names({"#1f77b4"}));
  EXPECT_EQ(picker->get_current_curve_line_widths(), std::vector<double>({1.0}));
}

TEST_F(CurveTableTest, ReadsNamesColoursAndWidthsBackInCheckOrder) {
  embed();
  fill({"r0", "r1", "r2", "r3"});
  QSignalSpy changes(picker.get(), &WellPicker::checked_table_changed);
  // Index 2 is the third colour, #2ca02c. It is set before row 1 is checked, so the values read
  // back later have to come from the combo box as it stands then.
  combo(1, 1)->setCurrentIndex(2);
  combo(2, 2)->setCurrentText("2.5");
  EXPECT_EQ(changes.size(), 2);  // colour and width changes count on unchecked rows too
  check_rows({3, 1, 2});
  EXPECT_EQ(changes.size(), 5);
  EXPECT_EQ(picker->get_current_curve_names(), Names({"r3", "r1", "r2"}));
  EXPECT_EQ(picker->get_current_curve_colors(), Names({"#1f77b4", "#2ca02c", "#1f77b4"}));
  EXPECT_EQ(picker->get_current_curve_line_widths(), std::vector<double>({1.0, 1.0, 2.5}));
  EXPECT_EQ(picker->QL_current_checked_curves->text(), "r3; r1; r2; ");
  EXPECT_EQ(picker->QL_current_checked_curves->styleSheet(), kActiveStyle);

  // Unchecking and checking r1 again sends it to the end of the order, and its colour moves with
  // it. These two changes raise the count from 5 to 7.
  check_rows({1}, Qt::Unchecked);
  check_rows({1});
  EXPECT_EQ(picker->get_current_curve_names(), Names({"r3", "r2", "r1"}));
  EXPECT_EQ(picker->get_current_curve_colors(), Names({"#1f77b4", "#1f77b4", "#2ca02c"}));
  combo(2, 2)->setCurrentText("2.5");  // already current: no change
  EXPECT_EQ(changes.size(), 7);
}

TEST_F(CurveTableTest, SelectAllAppendsTheUncheckedRowsInRowOrder) {
  embed();
  fill({"r0", "r1", "r2", "r3", "r4"});
  check_rows({4, 2});
  QSignalSpy changes(picker.get(), &WellPicker::checked_table_changed);
  // Rows 4 and 2 keep their places at the front, and only r0, r1 and r3 are newly checked, which
  // gives 3 signals. Unselecting then clears all five rows, for a total of 8.
  picker->QPB_select_all_curves->click();
  EXPECT_EQ(picker->get_current_curve_names(), Names({"r4", "r2", "r0", "r1", "r3"}));
  EXPECT_EQ(changes.size(), 3);
  picker->QPB_unselect_all_curves->click();
  EXPECT_EQ(changes.size(), 8);
  EXPECT_TRUE(picker->get_current_curve_names().empty());
  EXPECT_TRUE(picker->get_current_curve_line_widths().empty());
  EXPECT_EQ(picker->QL_current_checked_curves->text(), "未勾选井曲线");
  EXPECT_EQ(picker->QL_current_checked_curves->styleSheet(), kIdleStyle);
}

TEST_F(CurveTableTest, ANameHoldingTheLabelSeparatorStaysOneNameAlignedWithItsColour) {
  embed();
  fill({"gr; raw", "dt"});
  combo(1, 1)->setCurrentIndex(1);
  check_rows({0, 1});
  // The label alone reads like three names. Splitting it on "; " would give three names against
  // two colours, so names must come from the checked rows and not from the label text.
  EXPECT_EQ(picker->QL_current_checked_curves->text(), "gr; raw; dt; ");
  EXPECT_EQ(picker->get_current_curve_names(), Names({"gr; raw", "dt"}));
  EXPECT_EQ(picker->get_current_curve_colors(), Names({"#1f77b4", "#ff7f0e"}));
}

TEST_F(CurveTableTest, FillsAnyColumnMapAndRefusesBrokenOnes) {
  embed();
  QSignalSpy changes(picker.get(), &WellPicker::checked_table_changed);
  using Map = WellPicker::CurveTableColumns;
  // Both notations end up as the same lower-case text, since 44, 160, 44 is 2c, a0, 2c in
  // hexadecimal. The third column shows that choices in a column that is not for colours are kept
  // as plain text.
  picker->set_curves_table(Map{{"曲线", {std::string("gr")}},
                               {"颜色", {WellPicker::ChoiceList{std::string("#2CA02C"), WellPicker::Rgb{44, 160, 44}}}},
                               {"备注", {WellPicker::ChoiceList{std::string("x"), std::string("y")}}}});
  EXPECT_EQ(combo(0, 1)->itemText(0), "#2ca02c");
  EXPECT_EQ(combo(0, 1)->itemText(1), "#2ca02c");
  EXPECT_EQ(combo(0, 2)->itemText(1), "y");
  // A column of plain strings supplies one value per row and becomes items that are enabled but
  // cannot be edited, selected or checked.
  picker->set_curves_table(Map{{"曲线", {std::string("a"), std::string("b")}}, {"单位", {std::string("m"), std::string("s")}}});
  EXPECT_EQ(picker->QT_curves->item(1, 1)->text(), "s");
  EXPECT_EQ(picker->QT_curves->item(1, 1)->flags(), Qt::ItemIsEnabled);
  // No curves means no rows, yet both headers remain, and an empty choice list is accepted here.
  picker->set_curves_table(Map{{"曲线", {}}, {"颜色", {WellPicker::ChoiceList{}}}});
  EXPECT_EQ(picker->QT_curves->rowCount(), 0);
  EXPECT_EQ(picker->QT_curves->columnCount(), 2);
  picker->QPB_select_all_curves->click();
  // Counts everything since the spy was created, so neither filling the table three times nor
  // selecting all in an empty one may announce a change.
  EXPECT_EQ(changes.size(), 0);

  // In order: no columns at all, three names against two units, an unreadable colour text, a red
  // value of 300 where 255 is the highest, a colour given as a line width, and a choice list where
  // the curve names belong.
  const std::vector<Map> broken = {
      {},
      {{"曲线", {std::string("a"), std::string("b"), std::string("c")}}, {"单位", {std::string("m"), std::string("s")}}},
      {{"曲线", {std::string("a")}}, {"颜色", {WellPicker::ChoiceList{std::string("not a colour")}}}},
      {{"曲线", {std::string("a")}}, {"颜色", {WellPicker::ChoiceList{WellPicker::Rgb{300, 0, 0}}}}},
      {{"曲线", {std::string("a")}},
       {"颜色", {WellPicker::ChoiceList{std::string("#000000")}}},
       {"线宽", {WellPicker::ChoiceList{WellPicker::Rgb{1, 2, 3}}}}},
      {{"曲线", {WellPicker::ChoiceList{}}}},
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    EXPECT_THROW(picker->set_curves_table(broken[i]), std::invalid_argument) << i;
    // The panel hears of checked rows through the table's signals, so a refused map must not leave
    // them blocked, or later checks would go unnoticed.
    EXPECT_FALSE(picker->QT_curves->signalsBlocked()) << i;
  }
}

}  // namespace
