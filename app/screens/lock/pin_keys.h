#pragma once
// The keyboard on a PIN pad: a digit key types it, Backspace or Delete takes one back.

#include <QKeyEvent>

namespace mox::screens {

// Calls `digit` or `back` for a key press that means one of them; true when it did.
template <typename Digit, typename Back>
bool applyPinKey(const QKeyEvent* event, Digit&& digit, Back&& back) {
  if (event->type() != QEvent::KeyPress) return false;
  if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
    back();
    return true;
  }
  const QString text = event->text();
  if (text.size() == 1 && text.at(0) >= '0' && text.at(0) <= '9') {
    digit(text.at(0).digitValue());
    return true;
  }
  return false;
}

}  // namespace mox::screens
