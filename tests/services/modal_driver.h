#pragma once
// Plays the user in front of modal windows: each step waits until a modal window of its kind
// is on top, then acts on it. Message boxes are answered and recorded.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

namespace quarlo {
class CPyBOProjectDialog;
}

namespace quarlo::testing {

struct SeenMessageBox {
  QString title;
  QString text;
};

class ModalDriver : public QObject {
public:
  ModalDriver();
  ~ModalDriver() override;

  // On the next modal project dialog: run `action` on it.
  ModalDriver& on_dialog(std::function<void(CPyBOProjectDialog&)> action);
  ModalDriver& click_ok();
  ModalDriver& click_cancel();
  // On the next modal message box: record it and close it.
  ModalDriver& close_message_box();

  // True when every step ran and no other modal window came up. A modal window that no step
  // waits for is closed at once; a driver that waits too long closes every modal window.
  bool finished() const { return steps_.empty() && !gave_up_ && unexpected_ == 0; }
  const std::vector<SeenMessageBox>& message_boxes() const { return boxes_; }
  int dialogs_seen() const { return dialogs_seen_; }

private:
  struct Step {
    bool wants_message_box;
    std::function<void(QWidget*)> action;
  };
  void tick();

  QTimer timer_;
  std::deque<Step> steps_;
  std::vector<SeenMessageBox> boxes_;
  int dialogs_seen_ = 0;
  int idle_ticks_ = 0;
  bool gave_up_ = false;
  bool action_pending_ = false;
  int unexpected_ = 0;
  QPointer<QWidget> last_acted_on_;
};

}  // namespace quarlo::testing
