#include "tests/services/modal_driver.h"

#include "quarlo_ui/project_picker.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace quarlo::testing {
namespace {

constexpr int kTickMs = 5;
// Long enough for any dialog of these tests to appear; only a broken test waits this long.
constexpr int kGiveUpTicks = 4000;

}  // namespace

ModalDriver::ModalDriver() {
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start();
}

ModalDriver::~ModalDriver() = default;

ModalDriver& ModalDriver::on_dialog(std::function<void(CPyBOProjectDialog&)> action) {
  steps_.push_back({false, [action = std::move(action)](QWidget* widget) {
                      action(*static_cast<CPyBOProjectDialog*>(widget));
                    }});
  return *this;
}

ModalDriver& ModalDriver::click_ok() {
  return on_dialog([](CPyBOProjectDialog& dialog) { QTest::mouseClick(dialog.btn_ok, Qt::LeftButton); });
}

ModalDriver& ModalDriver::click_cancel() {
  return on_dialog([](CPyBOProjectDialog& dialog) { QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton); });
}

ModalDriver& ModalDriver::close_message_box() {
  steps_.push_back({true, [this](QWidget* widget) {
                      auto* box = static_cast<QMessageBox*>(widget);
                      boxes_.push_back({box->windowTitle(), box->text()});
                      box->done(QMessageBox::Ok);
                    }});
  return *this;
}

void ModalDriver::tick() {
  QWidget* top = QApplication::activeModalWidget();
  if (action_pending_) return;
  if (gave_up_) {
    if (auto* dialog = qobject_cast<QDialog*>(top)) dialog->reject();
    return;
  }
  if (steps_.empty()) {
    if (top && top != last_acted_on_) {
      ++unexpected_;
      if (auto* dialog = qobject_cast<QDialog*>(top)) dialog->reject();
    }
    return;
  }
  const Step& next = steps_.front();
  const bool matches = top && (next.wants_message_box ? qobject_cast<QMessageBox*>(top) != nullptr
                                                      : qobject_cast<CPyBOProjectDialog*>(top) != nullptr);
  if (!matches) {
    if (++idle_ticks_ < kGiveUpTicks) return;
    gave_up_ = true;
    steps_.clear();
    return;
  }
  idle_ticks_ = 0;
  if (!next.wants_message_box) ++dialogs_seen_;
  // The action may open a nested modal loop, in which this timer must go on ticking: Qt does
  // not deliver a timer's event again while its handler runs.
  last_acted_on_ = top;
  action_pending_ = true;
  QTimer::singleShot(0, top, [this, action = next.action, top] {
    action_pending_ = false;
    action(top);
  });
  steps_.pop_front();
}

}  // namespace quarlo::testing
