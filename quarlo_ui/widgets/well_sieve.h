#pragma once
// The well filter dialog: narrows the project's wells by a wildcard name pattern and a set of
// curves every kept well must have, with a debounced live count of the matching wells.

#include <QDialog>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QDialogButtonBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStatusBar;
class QTimer;

namespace quarlo {

class WellFilter : public QDialog {
  Q_OBJECT

public:
  // Messages go to `statusBar`; without one the dialog shows a status bar of its own.
  // Building the dialog reads no data: the first count, 200 ms into the event loop, loads
  // the curve names.
  explicit WellFilter(QWidget* parent = nullptr, QStatusBar* statusBar = nullptr);

  QStatusBar* statusBar = nullptr;
  // The matching wells in the data service's order, set by OK; empty until then.
  std::vector<std::string> filtered_wells;

  QLineEdit* line_name_pattern = nullptr;
  QLineEdit* line_curve_filter = nullptr;
  QPushButton* btn_select_all_curves = nullptr;
  QPushButton* btn_unselect_all_curves = nullptr;
  QListWidget* list_curves = nullptr;
  QDialogButtonBox* btn_box = nullptr;

private:
  void _setup_ui();
  void _connect_signals();
  void _load_all_curves();
  void _rebuild_curve_list();
  void _check_all_curves();
  void _uncheck_all_curves();
  void _set_listed_curves(Qt::CheckState state);
  std::set<std::string> _get_selected_curves() const;
  void _schedule_preview();
  static bool _match_wildcard_pattern(const QString& well_name, const QString& pattern);
  bool _well_has_all_curves(const std::string& well_name, const std::set<std::string>& required_curves) const;
  // The wells of the service's list that pass the name pattern and then the curve test.
  std::vector<std::string> _matching_wells(const std::vector<std::string>& wells, const QString& pattern,
                                           const std::set<std::string>& required_curves) const;
  QString _name_pattern() const;
  void _update_preview();
  void _on_accept();

  // Empty until the first count loads the names; an empty list after a failed load, which
  // is never retried.
  std::optional<std::vector<std::string>> _all_curves_cache;
  QTimer* _preview_timer = nullptr;
};

}  // namespace quarlo
