#pragma once
// The well selection panel: the available and the selected wells, the one current well, and
// the curve table with a colour and a line width per curve. Every change is announced by one
// of three signals without arguments; listeners read the state back through the getters.

#include <QDialog>
#include <QString>

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QBoxLayout;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStatusBar;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace quarlo {

class WellPicker : public QDialog {
  Q_OBJECT

public:
  // The highlight mark of a well item, kept under Qt::UserRole.
  enum Status : int { unmark = 0, mark = 1 };

  using Rgb = std::array<int, 3>;
  // One choice of a choice column: a text, or (in the colour column) a colour triple.
  using ChoiceEntry = std::variant<std::string, Rgb>;
  using ChoiceList = std::vector<ChoiceEntry>;
  // A value of a table column: a cell text, or the choices offered in every row.
  using ColumnValue = std::variant<std::string, ChoiceList>;
  // Column title to the column's values, in column order. The first column holds one curve
  // name per row; a later column with exactly one value is a choice column (column 1 the
  // colours, any other plain texts), else it holds one read-only text per row.
  using CurveTableColumns = std::vector<std::pair<std::string, std::vector<ColumnValue>>>;

  static const std::vector<Rgb> CURVE_COLORS;
  static const std::vector<std::string> CURVE_LINE_WIDTH;

  // Embedded when `parent_layout` is given: the two group boxes go into it and the panel
  // object itself is never shown. Without a status bar the panel makes one and appends it
  // to the layout in use. Throws ExitApplication when no platform project is chosen;
  // errors of the data service reach the caller.
  explicit WellPicker(QWidget* parent = nullptr, QBoxLayout* parent_layout = nullptr,
                      QStatusBar* statusBar = nullptr);

  std::vector<std::string> get_available_wells() const;
  // Top to bottom; the last well is the one a training run validates on.
  std::vector<std::string> get_selected_wells() const;
  // Empty when no well is checked.
  std::string get_current_well_name() const;
  // The checked curves, their colour names ("#rrggbb") and their line widths, in check order.
  std::vector<std::string> get_current_curve_names() const;
  std::vector<std::string> get_current_curve_colors() const;
  std::vector<double> get_current_curve_line_widths() const;

  // Refill a list with new unchecked, unmarked items, reaching no handler.
  void set_available_wells(const std::vector<std::string>& names);
  void set_selected_wells(const std::vector<std::string>& names);
  // Refills the curve table; the checked rows are forgotten.
  void set_curves_table(const CurveTableColumns& curves_dict);
  // Mark writes are not blocked: every item whose mark changes is reported as changed.
  void set_mark_status_by_names(QListWidget* widget, const std::vector<std::string>& names, int status);
  void set_all_mark_status(QListWidget* widget, int status);
  void set_all_check_state(Qt::CheckState state);

  QStatusBar* statusBar = nullptr;
  QDialogButtonBox* QPB_Ok_and_cancel = nullptr;  // stand-alone mode only

  QLabel* QL_current_checked_well = nullptr;
  QLabel* QL_available = nullptr;
  QListWidget* QLW_available = nullptr;
  QPushButton* QPB_ava_check_all = nullptr;
  QPushButton* QPB_ava_uncheck_all = nullptr;
  QPushButton* QPB_well_optimize = nullptr;
  QPushButton* QPB_to_selected = nullptr;
  QPushButton* QPB_to_available = nullptr;
  QPushButton* QPB_all_to_selected = nullptr;
  QPushButton* QPB_all_to_available = nullptr;
  QLabel* QL_selected = nullptr;
  QListWidget* QLW_selected = nullptr;
  QPushButton* QPB_sel_check_all = nullptr;
  QPushButton* QPB_sel_uncheck_all = nullptr;
  QLabel* QL_current_checked_curves = nullptr;
  QTableWidget* QT_curves = nullptr;
  QPushButton* QPB_select_all_curves = nullptr;
  QPushButton* QPB_unselect_all_curves = nullptr;

signals:
  void checked_list_changed();
  void move_list_changed();
  void checked_table_changed();

private:
  void _setup_ui(QBoxLayout* parent_layout);
  QGroupBox* _create_well_selection_area();
  QVBoxLayout* _create_available_wells_panel();
  QVBoxLayout* _create_arrow_buttons_panel();
  QVBoxLayout* _create_selected_wells_panel();
  // Makes one list's label, list and mark buttons into the given members and lays them out.
  QVBoxLayout* _create_wells_panel(const QString& count, const char* count_style, QLabel*& label, QListWidget*& list,
                                   QPushButton*& mark_all, QPushButton*& unmark_all);
  QGroupBox* _create_curve_selection_area();
  void _connect_signals();
  void _init_data_from_pybo();

  QListWidgetItem* _create_list_item(const QString& name) const;
  void _update_list_widget(QListWidget* widget, const std::vector<std::string>& names);
  void _update_table_widget(QTableWidget* widget, const CurveTableColumns& curves_dict);
  void _update_item_status(QListWidgetItem* item);
  void _update_count_labels();

  void _move_marked_items(QListWidget* from_widget, QListWidget* to_widget);
  void _move_all_items(QListWidget* from_widget, QListWidget* to_widget);
  void _move_items(QListWidget* from_widget, QListWidget* to_widget, bool marked_only, const QString& nothing_moved);

  void _on_list_item_pressed(QListWidgetItem* item);
  void _on_list_item_clicked(QListWidgetItem* item);
  void _on_list_item_changed(QListWidgetItem* item);
  void _update_well_status_display(bool is_checked);
  void _on_well_filter();

  void _on_table_item_changed(QTableWidgetItem* item);
  void _update_curve_status_display();
  void _on_combo_changed(int index, int row, int col);

  // The current well's item, in whichever list it stands.
  QListWidgetItem* _checked_listItem = nullptr;
  // The checked curve rows, in the order in which they were checked.
  std::vector<int> _checked_tableItemIndex;
  // Set when a well's own check box changes, cleared by the next press on a well name: the
  // click that toggled a check box (Qt reports it after the change) leaves the mark alone.
  bool _checkbox_changed_event = false;
};

}  // namespace quarlo
