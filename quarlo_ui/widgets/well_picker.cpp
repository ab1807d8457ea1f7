/*
 * Lets the user move wells between an available and a selected list, check one current well, and
 * check curves that carry a colour and a line width. A well item holds two separate states: its
 * check box makes it the current well, and a mark under Qt::UserRole picks it for moving. A change
 * to either reaches _on_list_item_changed through itemChanged, which paints the item and maintains
 * _checked_listItem. Checked curves are kept as row numbers in _checked_tableItemIndex, which the
 * curve getters read. Widgets must exist before signals are connected, and the data comes last.
 */
#include "quarlo_ui/widgets/well_picker.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/slot_guard.h"
#include "quarlo_ui/widgets/well_sieve.h"

#include <QBoxLayout>
#include <QColor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>

#include <algorithm>
#include <stdexcept>

namespace quarlo {

// Offered in this order by the colour chooser of each row; a combo box selects its first entry
// when filled, so new rows start with {31, 119, 180}.
const std::vector<WellPicker::Rgb> WellPicker::CURVE_COLORS = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},   {148, 103, 189}, {140, 86, 75},
    {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}, {174, 199, 232}, {255, 187, 120}};

// Kept as text for the combo box. get_current_curve_line_widths parses the chosen entry, so each
// one must read as a number with a decimal point.
const std::vector<std::string> WellPicker::CURVE_LINE_WIDTH = {"1", "1.5", "2", "2.5", "3", "3.5", "4", "4.5", "5"};

namespace {

const char* const kIdleStyle = "color: gray; padding: 5px; background: #f0f0f0; border: 1px solid #ccc;";
const char* const kActiveStyle = "color: black; padding: 5px; background: #e0ffe0; border: 1px solid #0a0;";
// Both positions must match the column order passed to set_curves_table: _update_table_widget
// draws swatches in the colour column, and the getters expect a combo box in each of the two.
constexpr int kColorColumn = 1;
constexpr int kLineWidthColumn = 2;

// The stored type is checked as well as the value, so an item with no mark or one of another type
// counts as unmarked. Writers therefore store a plain int, casting the constant where needed.
bool is_marked(const QListWidgetItem* item) {
  const QVariant mark = item->data(Qt::UserRole);
  return mark.userType() == QMetaType::Int && mark.toInt() == WellPicker::mark;
}

QPushButton* arrow_button(const QString& text) {
  auto* button = new QPushButton(text);
  button->setFixedSize(40, 30);
  return button;
}

QPushButton* mark_button(const QString& text) {
  auto* button = new QPushButton(text);
  button->setMinimumWidth(50);
  return button;
}

QLabel* status_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setStyleSheet(kIdleStyle);
  return label;
}

// Gives for example "可选 (3)" for the prefix "可选" and a count of 3.
QString count_text(const char* prefix, std::size_t count) { return QString("%1 (%2)").arg(prefix).arg(count); }

// Returns a reference into the given value, so the value must outlive its use. The row in the
// message counts from 0.
const std::string& cell_text(const WellPicker::ColumnValue& value, const std::string& column, int row) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text)
    throw std::invalid_argument("curve table column " + column + ", row " + std::to_string(row) +
                                ": a list of choices where a text belongs");
  return *text;
}

// An entry is either a colour name or an RGB triple. QColor reports bad input through isValid
// instead of throwing, so both branches test it; a triple such as {256, 0, 0} is rejected.
QColor palette_color(const WellPicker::ChoiceEntry& entry) {
  QColor color;
  if (const auto* name = std::get_if<std::string>(&entry)) {
    color = QColor(QString::fromStdString(*name));
    if (!color.isValid()) throw std::invalid_argument("curve colour " + *name + " is no colour name");
  } else {
    const auto& rgb = std::get<WellPicker::Rgb>(entry);
    color = QColor(rgb[0], rgb[1], rgb[2]);
    if (!color.isValid())
      throw std::invalid_argument("curve colour (" + std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " +
                                  std::to_string(rgb[2]) + ") is outside 0 to 255");
  }
  return color;
}

void add_choices(QComboBox* combo, const WellPicker::ChoiceList& choices, bool colours, const std::string& column) {
  for (const auto& entry : choices) {
    if (colours) {
      const QColor color = palette_color(entry);
      QPixmap swatch(12, 12);
      swatch.fill(color);
      // The text is the colour as #rrggbb, so {31, 119, 180} reads #1f77b4;
      // get_current_curve_colors returns this text.
      combo->addItem(QIcon(swatch), color.name());
    } else {
      const auto* text = std::get_if<std::string>(&entry);
      if (!text) throw std::invalid_argument("curve table column " + column + ": a colour where a text belongs");
      combo->addItem(QString::fromStdString(*text));
    }
  }
}

std::vector<std::string> item_texts(const QListWidget* widget) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(widget->count()));
  for (int row = 0; row < widget->count(); ++row) names.push_back(widget->item(row)->text().toStdString());
  return names;
}

// A cell without a widget, or with one that is no combo box, gives null from the cast. Throwing
// here keeps the getters from dereferencing it when a table was filled with plain text in that
// column.
QComboBox* combo_at(const QTableWidget* table, int row, int col) {
  auto* combo = qobject_cast<QComboBox*>(table->cellWidget(row, col));
  if (!combo)
    throw std::logic_error("curve table row " + std::to_string(row) + " has no chooser in column " +
                           std::to_string(col));
  return combo;
}

}  // namespace

WellPicker::WellPicker(QWidget* parent, QBoxLayout* parent_layout, QStatusBar* statusBar)
    : QDialog(parent), statusBar(statusBar) {
  // The order matters: _connect_signals needs the widgets that _setup_ui creates, and
  // _init_data_from_pybo fills them and may end the construction with an exception.
  setWindowTitle("井选择与曲线配置");
  resize(300, 620);
  _setup_ui(parent_layout);
  _connect_signals();
  _init_data_from_pybo();
}

// With a parent layout the group boxes go into the caller's layout and no OK/Cancel box is made,
// leaving QPB_Ok_and_cancel unassigned here. Otherwise the dialog gets its own layout and the
// buttons close it.
void WellPicker::_setup_ui(QBoxLayout* parent_layout) {
  QBoxLayout* layout = parent_layout ? parent_layout : new QVBoxLayout(this);
  layout->addWidget(_create_well_selection_area());
  layout->addWidget(_create_curve_selection_area());
  if (!parent_layout) {
    QPB_Ok_and_cancel = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(QPB_Ok_and_cancel);
    connect(QPB_Ok_and_cancel, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(QPB_Ok_and_cancel, &QDialogButtonBox::rejected, this, &QDialog::reject);
  }
  // A status bar handed in is used where it already sits. One made here goes to the end of
  // whichever layout is in use, and later messages rely on the pointer being set.
  if (!statusBar) {
    statusBar = new QStatusBar;
    layout->addWidget(statusBar);
  }
  statusBar->showMessage("就绪");
}

QGroupBox* WellPicker::_create_well_selection_area() {
  auto* group = new QGroupBox("井选择");
  auto* layout = new QVBoxLayout(group);
  QL_current_checked_well = status_label("未选择勾选井");
  layout->addWidget(QL_current_checked_well);
  auto* lists_row = new QHBoxLayout;
  lists_row->addLayout(_create_available_wells_panel());
  lists_row->addLayout(_create_arrow_buttons_panel());
  lists_row->addLayout(_create_selected_wells_panel());
  layout->addLayout(lists_row);
  return group;
}

QVBoxLayout* WellPicker::_create_available_wells_panel() {
  return _create_wells_panel("可选 (0)", "font-weight: bold; color: blue;", QL_available, QLW_available,
                             QPB_ava_check_all, QPB_ava_uncheck_all);
}

QVBoxLayout* WellPicker::_create_selected_wells_panel() {
  return _create_wells_panel("已选 (0)", "font-weight: bold; color: green;", QL_selected, QLW_selected,
                             QPB_sel_check_all, QPB_sel_uncheck_all);
}

// Builds one side of the well area for both lists. The pointers come in by reference so that the
// caller's members are set to the new label, list and buttons, which _connect_signals then uses.
QVBoxLayout* WellPicker::_create_wells_panel(const QString& count, const char* count_style, QLabel*& label,
                                             QListWidget*& list, QPushButton*& mark_all, QPushButton*& unmark_all) {
  label = new QLabel(count);
  label->setStyleSheet(count_style);
  list = new QListWidget;
  list->setAlternatingRowColors(true);
  // Qt's own selection is off because the highlight is drawn from the mark; a second highlight
  // would not match what the arrow buttons move.
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setMinimumHeight(200);
  mark_all = mark_button("全选");
  unmark_all = mark_button("全不选");
  auto* panel = new QVBoxLayout;
  panel->addWidget(label);
  panel->addWidget(list, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(mark_all);
  buttons->addWidget(unmark_all);
  panel->addLayout(buttons);
  return panel;
}

QVBoxLayout* WellPicker::_create_arrow_buttons_panel() {
  auto* column = new QVBoxLayout;
  column->addStretch(1);
  QPB_well_optimize = arrow_button("...");
  QPB_well_optimize->setToolTip("筛选符合条件的井并高亮显示");
  QPB_to_selected = arrow_button(">");
  QPB_to_available = arrow_button("<");
  QPB_all_to_selected = arrow_button(">>");
  QPB_all_to_available = arrow_button("<<");
  for (QPushButton* button : {QPB_well_optimize, QPB_to_selected, QPB_to_available, QPB_all_to_selected,
                              QPB_all_to_available})
    column->addWidget(button);
  column->addStretch(1);
  return column;
}

QGroupBox* WellPicker::_create_curve_selection_area() {
  auto* group = new QGroupBox("曲线选择");
  auto* layout = new QVBoxLayout(group);
  QL_current_checked_curves = status_label("未勾选井曲线");
  layout->addWidget(QL_current_checked_curves);
  QT_curves = new QTableWidget;
  QT_curves->setAlternatingRowColors(true);
  QT_curves->setMinimumHeight(200);
  QT_curves->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(QT_curves, 1);
  auto* buttons = new QHBoxLayout;
  QPB_select_all_curves = new QPushButton("全选");
  QPB_unselect_all_curves = new QPushButton("全不选");
  buttons->addWidget(QPB_select_all_curves);
  buttons->addWidget(QPB_unselect_all_curves);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  return group;
}

// Connects both well lists to the same handlers, which find the list through the item they
// receive. The widget pointers are copied into the lambdas here, so the widgets have to exist by
// now.
void WellPicker::_connect_signals() {
  for (QListWidget* list : {QLW_available, QLW_selected}) {
    connect(list, &QListWidget::itemChanged, this,
            guarded_slot("[WellPicker]", [this](QListWidgetItem* item) { _on_list_item_changed(item); }));
    // Connected without guarded_slot, as the handler does no more than reset a flag.
    connect(list, &QListWidget::itemPressed, this, [this](QListWidgetItem* item) { _on_list_item_pressed(item); });
    connect(list, &QListWidget::itemClicked, this,
            guarded_slot("[WellPicker]", [this](QListWidgetItem* item) { _on_list_item_clicked(item); }));
  }
  const auto marks = [this](QListWidget* list, int status) {
    return guarded_slot("[WellPicker]", [this, list, status](bool) { set_all_mark_status(list, status); });
  };
  connect(QPB_ava_check_all, &QPushButton::clicked, this, marks(QLW_available, mark));
  connect(QPB_ava_uncheck_all, &QPushButton::clicked, this, marks(QLW_available, unmark));
  connect(QPB_sel_check_all, &QPushButton::clicked, this, marks(QLW_selected, mark));
  connect(QPB_sel_uncheck_all, &QPushButton::clicked, this, marks(QLW_selected, unmark));
  // _on_well_filter catches std::exception itself to put the failure into the status bar, so it is
  // connected without the guard.
  connect(QPB_well_optimize, &QPushButton::clicked, this, [this](bool) { _on_well_filter(); });
  connect(QPB_to_selected, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { _move_marked_items(QLW_available, QLW_selected); }));
  connect(QPB_to_available, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { _move_marked_items(QLW_selected, QLW_available); }));
  connect(QPB_all_to_selected, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { _move_all_items(QLW_available, QLW_selected); }));
  connect(QPB_all_to_available, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { _move_all_items(QLW_selected, QLW_available); }));
  connect(QT_curves, &QTableWidget::itemChanged, this,
          guarded_slot("[WellPicker]", [this](QTableWidgetItem* item) { _on_table_item_changed(item); }));
  connect(QPB_select_all_curves, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { set_all_check_state(Qt::Checked); }));
  connect(QPB_unselect_all_curves, &QPushButton::clicked, this,
          guarded_slot("[WellPicker]", [this](bool) { set_all_check_state(Qt::Unchecked); }));
}

// Without a project the constructor is left through ExitApplication(0), before the service is
// asked for anything.
void WellPicker::_init_data_from_pybo() {
  if (!ensure_pybo_project(this)) throw ExitApplication(0);
  const auto service = get_data_service();
  set_available_wells(service->list_wells());
  std::vector<ColumnValue> names;
  for (const auto& curve : service->list_curves()) names.emplace_back(curve);
  const ChoiceList colours(CURVE_COLORS.begin(), CURVE_COLORS.end());
  const ChoiceList widths(CURVE_LINE_WIDTH.begin(), CURVE_LINE_WIDTH.end());
  // The first column lists one text per curve and sets the row count. The other two hold a single
  // value, the whole list of choices, which _update_table_widget turns into a combo box in every
  // row.
  set_curves_table({{"曲线", std::move(names)}, {"颜色", {colours}}, {"线宽", {widths}}});
}

// The item is fully set up before it belongs to a list, so none of these writes emits itemChanged.
// It has no owner until the caller adds it to a list.
QListWidgetItem* WellPicker::_create_list_item(const QString& name) const {
  auto* item = new QListWidgetItem(name);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
  item->setData(Qt::UserRole, static_cast<int>(unmark));
  // A fully transparent background lets the alternating row colours of the list show through.
  item->setBackground(QColor(0, 0, 0, 0));
  item->setForeground(QColor(0, 0, 0));
  return item;
}

void WellPicker::_update_list_widget(QListWidget* widget, const std::vector<std::string>& names) {
  // Blocked so that the refill does not run _on_list_item_changed for items being replaced. The
  // current well is therefore reset by hand below, and checked_list_changed is not emitted.
  const QSignalBlocker blocker(widget);
  // The refill deletes the items; no reference to them may survive it.
  if (_checked_listItem && _checked_listItem->listWidget() == widget) {
    _checked_listItem = nullptr;
    _update_well_status_display(false);
  }
  widget->clear();
  for (const auto& name : names) widget->addItem(_create_list_item(QString::fromStdString(name)));
}

// Replaces this list alone. A current well in the other list stays current, because
// _update_list_widget resets it when it belongs to the list being refilled.
void WellPicker::set_available_wells(const std::vector<std::string>& names) {
  _update_list_widget(QLW_available, names);
  QL_available->setText(count_text("可选", names.size()));
}

void WellPicker::set_selected_wells(const std::vector<std::string>& names) {
  _update_list_widget(QLW_selected, names);
  QL_selected->setText(count_text("已选", names.size()));
}

std::vector<std::string> WellPicker::get_available_wells() const { return item_texts(QLW_available); }

std::vector<std::string> WellPicker::get_selected_wells() const { return item_texts(QLW_selected); }

// Returns an empty string when no well is checked. The well may be in either list, since moving an
// item keeps its check box and its address.
std::string WellPicker::get_current_well_name() const {
  return _checked_listItem ? _checked_listItem->text().toStdString() : std::string();
}

// Names match whole and with letter case. Every item with a matching name gets the status, and a
// name found in neither row is passed over. Colours are not set here: the data change triggers
// itemChanged, whose handler paints the item.
void WellPicker::set_mark_status_by_names(QListWidget* widget, const std::vector<std::string>& names, int status) {
  for (const auto& name : names)
    for (QListWidgetItem* item : widget->findItems(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchCaseSensitive))
      item->setData(Qt::UserRole, status);
}

// Signals stay on for the same reason: blocking them would change the marks but leave the old
// colours on screen.
void WellPicker::set_all_mark_status(QListWidget* widget, int status) {
  for (int row = 0; row < widget->count(); ++row) widget->item(row)->setData(Qt::UserRole, status);
}

// Setting a colour is itself an item change, so without the blocker the handler that calls this
// would be entered again for each colour.
void WellPicker::_update_item_status(QListWidgetItem* item) {
  const QSignalBlocker blocker(item->listWidget());
  if (is_marked(item)) {
    item->setBackground(QColor(0, 120, 215));
    item->setForeground(QColor(255, 255, 255));
  } else {
    item->setBackground(QColor(0, 0, 0, 0));
    item->setForeground(QColor(0, 0, 0));
  }
}

void WellPicker::_update_count_labels() {
  QL_available->setText(count_text("可选", static_cast<std::size_t>(QLW_available->count())));
  QL_selected->setText(count_text("已选", static_cast<std::size_t>(QLW_selected->count())));
}

void WellPicker::_move_marked_items(QListWidget* from_widget, QListWidget* to_widget) {
  _move_items(from_widget, to_widget, true, "没有高亮的井");
}

void WellPicker::_move_all_items(QListWidget* from_widget, QListWidget* to_widget) {
  _move_items(from_widget, to_widget, false, "没有井可移动");
}

// Shared by the marked and the move-all buttons. The counts are refreshed, move_list_changed is
// emitted and a message is shown even when nothing moved. With A, B and C in the list and A and C
// marked, the target receives C, then A.
void WellPicker::_move_items(QListWidget* from_widget, QListWidget* to_widget, bool marked_only,
                             const QString& nothing_moved) {
  int moved = 0;
  // Bottom row first, each appended: the moved wells arrive in reverse order.
  for (int row = from_widget->count() - 1; row >= 0; --row) {
    if (marked_only && !is_marked(from_widget->item(row))) continue;
    // takeItem hands the item over without deleting it, so _checked_listItem stays valid when the
    // current well moves. Going from the bottom up, each removal shifts only rows already visited.
    QListWidgetItem* item = from_widget->takeItem(row);
    to_widget->addItem(item);
    // Written once the item belongs to the target, so the target reports the change.
    item->setData(Qt::UserRole, static_cast<int>(unmark));
    ++moved;
  }
  _update_count_labels();
  emit move_list_changed();
  statusBar->showMessage(moved > 0 ? QString("已移动 %1 口井").arg(moved) : nothing_moved);
}

void WellPicker::_on_list_item_pressed(QListWidgetItem*) {
  // The view takes a press on a check box itself and reports only presses elsewhere, so a
  // check box toggled by the keyboard or by code cannot swallow the click that follows.
  _checkbox_changed_event = false;
}

// A click on the check box should change the current well and not the mark, so the click after a
// check box change is used up here. Any other click flips the mark, and the resulting itemChanged
// repaints the item.
void WellPicker::_on_list_item_clicked(QListWidgetItem* item) {
  if (_checkbox_changed_event) {
    _checkbox_changed_event = false;
    return;
  }
  item->setData(Qt::UserRole, static_cast<int>(is_marked(item) ? unmark : mark));
}

// Runs for changes of the check box and of the mark alike, so checked_list_changed is emitted for
// both. The blocker silences this item's own list, because painting and unchecking below would
// otherwise call the handler again.
void WellPicker::_on_list_item_changed(QListWidgetItem* item) {
  const QSignalBlocker blocker(item->listWidget());
  const bool checked = item->checkState() == Qt::Checked;
  // At most one well is checked and it is the current one, so this tells a change of the
  // check box from a change of the mark.
  if (checked != (item == _checked_listItem)) _checkbox_changed_event = true;
  _update_item_status(item);
  if (checked) {
    // An item of the other list reports its uncheck, which runs this handler for it first.
    if (_checked_listItem && _checked_listItem != item) _checked_listItem->setCheckState(Qt::Unchecked);
    _checked_listItem = item;
    _update_well_status_display(true);
  } else if (item == _checked_listItem) {
    _checked_listItem = nullptr;
    _update_well_status_display(false);
  }
  emit checked_list_changed();
}

// Reads the name through _checked_listItem, so callers must update that pointer before calling
// this with true.
void WellPicker::_update_well_status_display(bool is_checked) {
  if (is_checked) {
    QL_current_checked_well->setText("当前勾选井: " + QString::fromStdString(get_current_well_name()));
    QL_current_checked_well->setStyleSheet(kActiveStyle);
  } else {
    QL_current_checked_well->setText("未选择勾选井");
    QL_current_checked_well->setStyleSheet(kIdleStyle);
  }
}

void WellPicker::_on_well_filter() {
  try {
    WellFilter dialog;
    // Leaving the dialog without accepting it keeps the present marks and the status message.
    if (dialog.exec() != QDialog::Accepted) return;
    const std::vector<std::string> wells = dialog.filtered_wells;
    if (wells.empty()) {
      statusBar->showMessage("没有符合条件的井");
      return;
    }
    // Old marks are cleared in both lists first, so that afterwards just the filter's wells are
    // highlighted. An empty result has returned above and leaves the earlier marks alone.
    set_all_mark_status(QLW_available, unmark);
    set_all_mark_status(QLW_selected, unmark);
    set_mark_status_by_names(QLW_available, wells, mark);
    set_mark_status_by_names(QLW_selected, wells, mark);
    statusBar->showMessage(QString("已高亮 %1 口符合条件的井").arg(wells.size()));
  } catch (const std::exception& error) {
    statusBar->showMessage(QString("过滤操作失败: ") + QString::fromUtf8(error.what()));
  }
}

// The checked rows are cleared after the refill, since every new row starts unchecked. The table's
// signals are blocked meanwhile, so checked_table_changed is not emitted for a refill.
void WellPicker::set_curves_table(const CurveTableColumns& curves_dict) {
  _update_table_widget(QT_curves, curves_dict);
  // The old row numbers point at rows that are gone.
  _checked_tableItemIndex.clear();
  _update_curve_status_display();
}

// The first column fixes the row count and carries the check boxes. A later column holds either
// one text per row or a single list of choices repeated in each row; values beyond the row count
// are ignored.
void WellPicker::_update_table_widget(QTableWidget* widget, const CurveTableColumns& curves_dict) {
  const QSignalBlocker blocker(widget);
  if (curves_dict.empty()) throw std::invalid_argument("the curve table needs at least one column");
  widget->clear();
  const int rows = static_cast<int>(curves_dict.front().second.size());
  QStringList headers;
  for (const auto& column : curves_dict) headers << QString::fromStdString(column.first);
  widget->setColumnCount(static_cast<int>(curves_dict.size()));
  widget->setRowCount(rows);
  widget->setHorizontalHeaderLabels(headers);
  for (int col = 0; col < static_cast<int>(curves_dict.size()); ++col) {
    const auto& [title, values] = curves_dict[static_cast<std::size_t>(col)];
    // Exactly one value in a later column means choices, also when the table has a single row.
    // With 3 rows, a column of 1 value becomes combo boxes, 3 values become texts, and 2 values
    // throw.
    const bool choices = col > 0 && values.size() == 1;
    if (col > 0 && !choices && static_cast<int>(values.size()) < rows)
      throw std::invalid_argument("curve table column " + title + " holds " + std::to_string(values.size()) +
                                  " values for " + std::to_string(rows) + " rows");
    for (int row = 0; row < rows; ++row) {
      if (choices) {
        const auto* list = std::get_if<ChoiceList>(&values.front());
        if (!list) throw std::invalid_argument("curve table column " + title + ": a text where choices belong");
        auto* combo = new QComboBox;
        add_choices(combo, *list, col == kColorColumn, title);
        // Connected after the entries are in, so filling reaches no handler.
        connect(combo, &QComboBox::currentIndexChanged, this,
                guarded_slot("[WellPicker]",
                             [this, row, col](int index) { _on_combo_changed(index, row, col); }));
        widget->setCellWidget(row, col, combo);
        continue;
      }
      auto* item = new QTableWidgetItem(QString::fromStdString(cell_text(values[static_cast<std::size_t>(row)], title, row)));
      if (col == 0) {
        // Setting the flags outright leaves out Qt::ItemIsEditable, so names can be checked and
        // selected but not typed over. Text cells in later columns are merely enabled.
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Unchecked);
      } else {
        item->setFlags(Qt::ItemIsEnabled);
      }
      widget->setItem(row, col, item);
    }
  }
  widget->resizeColumnsToContents();
}

// Each row that changes passes through _on_table_item_changed, so listeners may be notified once
// per row. Rows already checked keep their place: with row 3 checked among 5, checking all gives
// the order 3, 0, 1, 2, 4.
void WellPicker::set_all_check_state(Qt::CheckState state) {
  for (int row = 0; row < QT_curves->rowCount(); ++row) QT_curves->item(row, 0)->setCheckState(state);
}

// Keeps each row at most once, in the order of checking. Checking rows 2, 0 and 5 and then
// unchecking 0 leaves 2, 5.
void WellPicker::_on_table_item_changed(QTableWidgetItem* item) {
  const QSignalBlocker blocker(item->tableWidget());
  const int row = item->row();
  // An item can change without its check state changing, so the search prevents a second entry for
  // a row that is already listed.
  const auto found = std::find(_checked_tableItemIndex.begin(), _checked_tableItemIndex.end(), row);
  if (item->checkState() == Qt::Checked) {
    if (found == _checked_tableItemIndex.end()) _checked_tableItemIndex.push_back(row);
  } else if (found != _checked_tableItemIndex.end()) {
    _checked_tableItemIndex.erase(found);
  }
  _update_curve_status_display();
  emit checked_table_changed();
}

void WellPicker::_update_curve_status_display() {
  if (_checked_tableItemIndex.empty()) {
    QL_current_checked_curves->setText("未勾选井曲线");
    QL_current_checked_curves->setStyleSheet(kIdleStyle);
    return;
  }
  QString text;
  // Each name is followed by "; ", the last one too, so curves GR and DT show as "GR; DT; ".
  for (const auto& name : get_current_curve_names()) text += QString::fromStdString(name) + "; ";
  QL_current_checked_curves->setText(text);
  QL_current_checked_curves->setStyleSheet(kActiveStyle);
}

// Emitted for any row, checked or not, so a listener may find the getters' results unchanged.
void WellPicker::_on_combo_changed(int index, int row, int col) {
  if (col == kColorColumn || col == kLineWidthColumn) emit checked_table_changed();
}

// This getter and the two below walk the same row list, so entry i of the names, colours and line
// widths belongs to one curve.
std::vector<std::string> WellPicker::get_current_curve_names() const {
  // Read from the rows, as the colours and widths are: a name holding "; " stays one name.
  std::vector<std::string> names;
  for (const int row : _checked_tableItemIndex) names.push_back(QT_curves->item(row, 0)->text().toStdString());
  return names;
}

// Returns the chooser's text, a #rrggbb string. A table whose colour column was filled with texts
// makes combo_at throw once a row is checked.
std::vector<std::string> WellPicker::get_current_curve_colors() const {
  std::vector<std::string> colors;
  for (const int row : _checked_tableItemIndex)
    colors.push_back(combo_at(QT_curves, row, kColorColumn)->currentText().toStdString());
  return colors;
}

std::vector<double> WellPicker::get_current_curve_line_widths() const {
  std::vector<double> widths;
  for (const int row : _checked_tableItemIndex) {
    const QString text = combo_at(QT_curves, row, kLineWidthColumn)->currentText();
    bool ok = false;
    const double width = text.toDouble(&ok);
    if (!ok) throw std::invalid_argument("curve table row " + std::to_string(row) + ": line width " +
                                         text.toStdString() + " is no number");
    widths.push_back(width);
  }
  return widths;
}

}  // namespace quarlo
