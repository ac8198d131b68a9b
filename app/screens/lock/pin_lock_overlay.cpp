/*
 * Builds the lock screen and keeps it in step with a PinLockLogic. The number pad and the keyboard
 * feed the logic; its changed signal runs _refresh, which sets the dots, status line, pad and palm
 * button from the logic's getters. The widget keeps no PIN state of its own. A palm check reports
 * back through a callback that either unlocks or makes the logic read the stored counts again.
 */
#include "lock/pin_lock_overlay.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "lock/pin_lock_logic.h"
#include "ui_kit/brand_mark.h"
#include "ui_kit/format.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

PinLockOverlay::PinLockOverlay(PinLockLogic* logic, PalmUnlock openPalmUnlock, QWidget* parent)
    : QWidget(parent), _logic(logic), _openPalmUnlock(std::move(openPalmUnlock)) {
  setObjectName(QStringLiteral("pin_lock_overlay"));
  // A plain QWidget subclass needs this attribute to paint a style sheet background; the id
  // selector below keeps that background off the child widgets.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#pin_lock_overlay { background: %1; }").arg(Theme::css(colors::page)));
  setFocusPolicy(Qt::StrongFocus);
  // The overlay takes ownership: the logic is deleted with it, so the caller must not delete it or
  // hand it to a second overlay.
  logic->setParent(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  column->setSpacing(0);
  column->addStretch(2);
  column->addWidget(new BrandMark(64, false, this), 0, Qt::AlignHCenter);
  column->addSpacing(space::sm);

  _citizenId = new QLabel(this);
  _citizenId->setObjectName(QStringLiteral("lock_id"));
  // The ID is shown as typed characters, never read as rich text.
  _citizenId->setTextFormat(Qt::PlainText);
  Theme::setRole(_citizenId, TextRole::mono);
  _citizenId->setAlignment(Qt::AlignHCenter);
  column->addWidget(_citizenId);
  column->addSpacing(space::md);

  auto* title = new QLabel(QStringLiteral("Enter PIN to unlock"), this);
  title->setObjectName(QStringLiteral("lock_title"));
  Theme::setRole(title, TextRole::headline);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  column->addSpacing(space::lg);

  _dots = new PinDots(this);
  column->addWidget(_dots, 0, Qt::AlignHCenter);
  column->addSpacing(space::md);

  // The status line keeps its height when empty, so the pad never jumps.
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(space::xs);
  statusRow->addStretch(1);
  _statusIcon = Theme::iconLabel(QStringLiteral("schedule"), 18, colors::amber, this);
  statusRow->addWidget(_statusIcon, 0, Qt::AlignVCenter);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("lock_status"));
  _status->setTextFormat(Qt::PlainText);
  // Centred in its reserved height, the text stays level with the clock icon beside it.
  _status->setAlignment(Qt::AlignCenter);
  // Room for two lines of body text, which the recovery message needs because it contains a line
  // break.
  _status->setMinimumHeight(2 * QFontMetrics(Theme::font(type::body)).lineSpacing());
  statusRow->addWidget(_status, 0, Qt::AlignVCenter);
  statusRow->addStretch(1);
  column->addLayout(statusRow);
  column->addSpacing(space::md);

  _pad = new PinPad(this);
  column->addWidget(_pad, 0, Qt::AlignHCenter);
  connect(_pad, &PinPad::digit, logic, &PinLockLogic::onDigit);
  connect(_pad, &PinPad::backspace, logic, &PinLockLogic::onBackspace);
  // The sixth digit already starts a check by itself, and verify ignores a submit with fewer
  // digits or one made while a check runs.
  connect(_pad, &PinPad::submit, logic, [logic] { logic->verify(); });

  _palm = new QPushButton(QStringLiteral("Use Palm"), this);
  _palm->setObjectName(QStringLiteral("lock_use_palm"));
  Theme::setRole(_palm, ButtonRole::text);
  _palm->setIcon(Theme::icon(QStringLiteral("back_hand"), 20, colors::gold));
  connect(_palm, &QPushButton::clicked, this, [this] {
    if (!_openPalmUnlock) return;
    // The palm check may finish after the overlay has been destroyed. The guarded pointer is null
    // by then, and the callback returns without touching it.
    QPointer<PinLockOverlay> self(this);
    _openPalmUnlock(this, [self](bool matched) {
      if (!self) return;
      // Only an exact match unlocks; a palm that did not match counted as a wrong PIN.
      if (matched) {
        self->_logic->confirmUnlocked();
      } else {
        self->_logic->reloadAttempts();
      }
    });
  });
  column->addSpacing(space::sm);
  column->addWidget(_palm, 0, Qt::AlignHCenter);
  // With the stretch of 2 at the top, spare height is split 2 to 3, so 100 spare pixels put 40
  // above the content and 60 below, a little over the middle.
  column->addStretch(3);

  connect(logic, &PinLockLogic::changed, this, &PinLockOverlay::_refresh);
  // The logic loaded its ID, counts and any lock-out before this connection existed, so the first
  // state has to be drawn by hand.
  _refresh();
}

void PinLockOverlay::_refresh() {
  _citizenId->setText(fmt::idLock(_logic->quendalId()));
  _citizenId->setToolTip(_logic->quendalId());
  _citizenId->setVisible(!_logic->quendalId().isEmpty());
  _dots->setFilled(static_cast<int>(_logic->entry().size()));
  const bool lockedOut = _logic->lockedOut();
  _statusIcon->setVisible(lockedOut);
  // The countdown takes the place of any error text while input is locked.
  if (lockedOut) {
    _status->setText(
        QStringLiteral("Too many attempts. Try again in %1 seconds").arg(_logic->lockoutSeconds()));
    _status->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::amber)));
  } else {
    _status->setText(_logic->error().value_or(QString()));
    _status->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  }
  // A wrong PIN leaves an error and an empty entry, which marks the dots; the next digit clears
  // the error and so the mark.
  _dots->setError(_logic->error().has_value() && _logic->entry().isEmpty());
  _pad->setKeysEnabled(!lockedOut && !_logic->verifying());
  _pad->setSubmit(PinPad::Submit::confirm,
                  _logic->entry().size() == PinLockLogic::kPinLength && !_logic->verifying());
  // Needs both a stored palm template and a callback to open the check; without either the button
  // is hidden, while a lock-out only disables it.
  _palm->setVisible(_logic->hasPalm() && _openPalmUnlock);
  _palm->setEnabled(!lockedOut);
}

// Keys the logic does not take go to the base class, so they can travel on to the parent.
void PinLockOverlay::keyPressEvent(QKeyEvent* event) {
  if (_logic->onKey(event)) return;
  QWidget::keyPressEvent(event);
}

// Takes the focus on each show, so digits typed on the keyboard arrive without a click first.
void PinLockOverlay::showEvent(QShowEvent*) {
  setFocus(Qt::OtherFocusReason);
}

}  // namespace mox::screens
