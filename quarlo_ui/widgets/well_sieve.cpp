/*
 * Drives the well filter dialog. Edits to the name pattern and clicks on curves restart one timer;
 * when it runs out, the preview counts the wells that pass. OK runs the matching again on the
 * current inputs and keeps the result. Both go through _matching_wells, so the count and the
 * result follow the same rules. The curve cache is filled on the first preview and then feeds the
 * checkable list, which the keyword narrows. Code that changes many list items blocks the list's
 * signals and asks for one preview itself.
 */
#include "quarlo_ui/widgets/well_sieve.h"

#include "quarlo_ui/services/services.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

namespace quarlo {
namespace {

// Quiet time in milliseconds after the last change before the count runs.
constexpr int kPreviewDelayMs = 200;

// The set is already sorted, so {gr, dt} reads "dt, gr".
QString curve_list_text(const std::set<std::string>& curves) {
  QStringList names;
  for (const auto& name : curves) names << QString::fromStdString(name);
  return names.join(", ");
}

}  // namespace

// The parameter hides the member of the same name in this body, while _setup_ui works on the
// member and may fill it. The widgets must exist before _connect_signals uses them, and the timer
// before the first _schedule_preview.
WellFilter::WellFilter(QWidget* parent, QStatusBar* statusBar) : QDialog(parent), statusBar(statusBar) {
  setWindowTitle("井过滤设置");
  resize(350, 400);
  _preview_timer = new QTimer(this);
  _preview_timer->setSingleShot(true);
  connect(_preview_timer, &QTimer::timeout, this, [this] { _update_preview(); });
  _setup_ui();
  _connect_signals();
  _schedule_preview();
}

void WellFilter::_setup_ui() {
  auto* layout = new QVBoxLayout(this);

  auto* name_group = new QGroupBox("井名过滤（支持通配符）");
  auto* name_layout = new QVBoxLayout(name_group);
  auto* name_hint = new QLabel("支持通配符：* 示例：M*-1 可匹配 M16-1、M26-1 等");
  name_hint->setStyleSheet("color: gray;");
  name_layout->addWidget(name_hint);
  line_name_pattern = new QLineEdit;
  line_name_pattern->setPlaceholderText("输入井名模式：不含*按包含匹配；如 M*-1；留空=全部");
  name_layout->addWidget(line_name_pattern);
  layout->addWidget(name_group);

  auto* curve_group = new QGroupBox("井曲线必备条件");
  auto* curve_layout = new QVBoxLayout(curve_group);
  auto* filter_row = new QHBoxLayout;
  filter_row->addWidget(new QLabel("曲线过滤："));
  line_curve_filter = new QLineEdit;
  line_curve_filter->setPlaceholderText("关键字...");
  filter_row->addWidget(line_curve_filter, 1);
  btn_select_all_curves = new QPushButton("全选");
  filter_row->addWidget(btn_select_all_curves);
  btn_unselect_all_curves = new QPushButton("全不选");
  filter_row->addWidget(btn_unselect_all_curves);
  // The row has no parent widget until here; adding it hands its widgets to curve_group, which
  // then owns them.
  curve_layout->addLayout(filter_row);
  list_curves = new QListWidget;
  list_curves->setAlternatingRowColors(true);
  curve_layout->addWidget(list_curves, 1);
  auto* curve_hint = new QLabel("选中的曲线将作为必备条件，只显示包含所有选中曲线的井");
  curve_hint->setStyleSheet("color: gray; font-size: 9pt;");
  curve_layout->addWidget(curve_hint);
  layout->addWidget(curve_group);

  // The other methods use statusBar without a check, so it must be set from here on.
  if (!statusBar) {
    statusBar = new QStatusBar;
    layout->addWidget(statusBar);
  }
  statusBar->showMessage("正在加载曲线数据...");

  btn_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  layout->addWidget(btn_box);
}

void WellFilter::_connect_signals() {
  // Only the count and OK reach the data service, and both report their own failures.
  connect(line_curve_filter, &QLineEdit::textChanged, this, [this](const QString&) { _rebuild_curve_list(); });
  connect(btn_select_all_curves, &QPushButton::clicked, this, [this](bool) { _check_all_curves(); });
  connect(btn_unselect_all_curves, &QPushButton::clicked, this, [this](bool) { _uncheck_all_curves(); });
  connect(line_name_pattern, &QLineEdit::textChanged, this, [this](const QString&) { _schedule_preview(); });
  connect(list_curves, &QListWidget::itemChanged, this, [this](QListWidgetItem*) { _schedule_preview(); });
  connect(btn_box, &QDialogButtonBox::accepted, this, [this] { _on_accept(); });
  // Cancel leaves filtered_wells as it was.
  connect(btn_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The cache must be set before _rebuild_curve_list is called, which returns at once without it.
void WellFilter::_load_all_curves() {
  try {
    statusBar->showMessage("正在扫描所有井的曲线...");
    _all_curves_cache = get_data_service()->list_curves();
    _rebuild_curve_list();
    statusBar->showMessage(QString("已加载 %1 种曲线类型").arg(_all_curves_cache->size()));
    _schedule_preview();
  } catch (const std::exception& error) {
    std::cerr << "[WellFilter] 加载曲线数据失败: " << error.what() << std::endl;
    statusBar->showMessage("加载曲线数据失败，仅支持井名过滤");
    // An engaged but empty cache keeps _update_preview from loading again, and the name pattern
    // still works without curves.
    _all_curves_cache.emplace();
  }
}

void WellFilter::_rebuild_curve_list() {
  // A keyword typed before the names are loaded is not lost: the load calls this method again,
  // which reads it then.
  if (!_all_curves_cache) return;
  const QString keyword = line_curve_filter->text().trimmed().toLower();
  {
    const QSignalBlocker blocker(list_curves);
    list_curves->clear();
    // Sorts a copy, so the cache keeps the order of the data service.
    std::vector<std::string> names = *_all_curves_cache;
    // UTF-8 byte order is code-point order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const QString text = QString::fromStdString(name);
      if (!keyword.isEmpty() && !text.toLower().contains(keyword)) continue;
      auto* item = new QListWidgetItem(text);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      // Each rebuild makes new unchecked items, so no curve is required until one is checked
      // again.
      item->setCheckState(Qt::Unchecked);
      list_curves->addItem(item);
    }
  }
  _schedule_preview();
}

void WellFilter::_check_all_curves() { _set_listed_curves(Qt::Checked); }

void WellFilter::_uncheck_all_curves() { _set_listed_curves(Qt::Unchecked); }

// Touches just the rows that pass the keyword, since the others are not in the list. Without the
// blocker, every changed row would restart the timer.
void WellFilter::_set_listed_curves(Qt::CheckState state) {
  {
    const QSignalBlocker blocker(list_curves);
    for (int row = 0; row < list_curves->count(); ++row) list_curves->item(row)->setCheckState(state);
  }
  _schedule_preview();
}

// Reads the item texts back as UTF-8, the form they came in, so they compare equal to the
// service's names. Curves the keyword hides are not in the list and so are not required.
std::set<std::string> WellFilter::_get_selected_curves() const {
  std::set<std::string> curves;
  for (int row = 0; row < list_curves->count(); ++row) {
    const QListWidgetItem* item = list_curves->item(row);
    if (item->checkState() == Qt::Checked) curves.insert(item->text().toStdString());
  }
  return curves;
}

// Starting a running timer restarts it, so a burst of changes ends in a single count.
void WellFilter::_schedule_preview() { _preview_timer->start(kPreviewDelayMs); }

// Ignores case. Without a star the pattern may stand anywhere in the name, so "m16" finds M16-1.
// With a star it must cover the whole name: "M*-1" takes M16-1 but not M16-12. A star also matches
// nothing at all, so "M*" takes a plain M.
bool WellFilter::_match_wildcard_pattern(const QString& well_name, const QString& pattern) {
  const QString trimmed = pattern.trimmed();
  if (trimmed.isEmpty()) return true;
  if (!trimmed.contains('*')) return well_name.toLower().contains(trimmed.toLower());
  // Only the star is a wildcard; every other character stands for itself.
  QStringList pieces = trimmed.split('*');
  for (QString& piece : pieces) piece = QRegularExpression::escape(piece);
  const QRegularExpression expression(QRegularExpression::anchoredPattern(pieces.join(".*")),
                                      QRegularExpression::CaseInsensitiveOption);
  return expression.isValid() && expression.match(well_name).hasMatch();
}

// Curve names must match exactly, case included. With nothing required, the service is not asked.
// A well whose curves cannot be read counts as not matching, so one failure does not end the whole
// run.
bool WellFilter::_well_has_all_curves(const std::string& well_name,
                                      const std::set<std::string>& required_curves) const {
  if (required_curves.empty()) return true;
  try {
    const std::vector<std::string> curves = get_data_service()->get_well_curves(well_name);
    return std::all_of(required_curves.begin(), required_curves.end(), [&curves](const std::string& name) {
      return std::find(curves.begin(), curves.end(), name) != curves.end();
    });
  } catch (const std::exception& error) {
    std::cerr << "[WellFilter] 检查井 " << well_name << " 曲线失败: " << error.what() << std::endl;
    return false;
  }
}

// The name test comes first because it needs no service call: && skips the curve query for wells
// whose name already fails.
std::vector<std::string> WellFilter::_matching_wells(const std::vector<std::string>& wells, const QString& pattern,
                                                     const std::set<std::string>& required_curves) const {
  std::vector<std::string> matching;
  for (const auto& well : wells)
    if (_match_wildcard_pattern(QString::fromStdString(well), pattern) && _well_has_all_curves(well, required_curves))
      matching.push_back(well);
  return matching;
}

QString WellFilter::_name_pattern() const { return line_name_pattern->text().trimmed(); }

// A failed count is only logged, so the status bar keeps its last message.
void WellFilter::_update_preview() {
  if (!_all_curves_cache) _load_all_curves();
  try {
    const QString pattern = _name_pattern();
    const std::set<std::string> required = _get_selected_curves();
    const auto service = get_data_service();
    const std::size_t matching = _matching_wells(service->list_wells(), pattern, required).size();
    QString text = QString("当前符合：%1/%2 口井").arg(matching).arg(service->list_wells().size());
    if (!required.empty()) text += "\n必备曲线：" + curve_list_text(required);
    statusBar->showMessage(text);
  } catch (const std::exception& error) {
    std::cerr << "[WellFilter] 实时预览失败: " << error.what() << std::endl;
  }
}

// Matches afresh instead of reusing the preview, which may lag behind the latest input by the
// timer's delay.
void WellFilter::_on_accept() {
  try {
    const QString pattern = _name_pattern();
    const std::set<std::string> required = _get_selected_curves();
    statusBar->showMessage("正在应用过滤条件...");
    const auto service = get_data_service();
    std::vector<std::string> wells = _matching_wells(service->list_wells(), pattern, required);
    // The count must be read before wells is moved into filtered_wells below.
    QString summary = QString("过滤完成：%1/%2 口井符合条件").arg(wells.size()).arg(service->list_wells().size());
    if (!pattern.isEmpty()) summary += "\n井名模式：" + pattern;
    if (!required.empty()) summary += "\n必备曲线：" + curve_list_text(required);
    filtered_wells = std::move(wells);
    statusBar->showMessage(summary);
  } catch (const std::exception& error) {
    // The dialog stays open for another try or Cancel; the earlier result stands.
    std::cerr << "[WellFilter] 过滤操作失败: " << error.what() << std::endl;
    statusBar->showMessage(QString("过滤操作失败: ") + QString::fromUtf8(error.what()));
    return;
  }
  accept();
}

}  // namespace quarlo
