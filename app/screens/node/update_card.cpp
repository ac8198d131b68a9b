/*
 * Shows the state of the UpdateLogic it is given and turns its two buttons into calls on that
 * logic. The constructor builds the widgets once; after that, each changed signal runs _refresh,
 * which reads the whole state again through the logic's getters, so the card holds no copy that
 * could go stale. Results of a click come back only through changed. Both _refresh and a resize
 * end in _arrangeButtons, which chooses between a row and a column for the buttons.
 */
#include "node/update_card.h"

#include <QHBoxLayout>

#include <algorithm>

#include "node/node_widgets.h"
#include "node/update_logic.h"
#include "ui_kit/busy_indicator.h"

namespace mox::screens {

using namespace mox::ui;
using nodeui::text;

namespace {
// QProgressBar counts in whole numbers, so the fraction from the logic is scaled to this many
// steps: 0.25 becomes 250.
constexpr int kBarSteps = 1000;
}

UpdateCard::UpdateCard(UpdateLogic* logic, QWidget* parent) : Card(parent), _logic(logic) {
  setObjectName(QStringLiteral("updateCard"));
  body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  body()->setSpacing(space::sm);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(space::sm);
  heading->addWidget(Theme::iconLabel(QStringLiteral("system_update"), 22, colors::gold, this));
  heading->addWidget(text(QStringLiteral("Software Updates"), TextRole::title, this));
  heading->addStretch(1);
  body()->addLayout(heading);
  body()->addWidget(text(QStringLiteral("Updates are signed by the network and verified "
                                        "on-device before they apply — a poisoned mirror cannot "
                                        "ship code to you."),
                         TextRole::secondary, this, true));

  _status = text(QString(), TextRole::body, this, true);
  _status->setObjectName(QStringLiteral("updateStatus"));
  _status->setTextInteractionFlags(Qt::TextSelectableByMouse);  // a saved file's path
  body()->addWidget(_status);

  _bar = new QProgressBar(this);
  _bar->setObjectName(QStringLiteral("updateProgress"));
  _bar->setRange(0, kBarSteps);
  _bar->setTextVisible(false);
  _bar->setFixedHeight(6);
  _bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: "
                                     "3px; } QProgressBar::chunk { background: %2; border-radius: "
                                     "3px; }")
                          .arg(Theme::css(colors::raised), Theme::css(colors::gold)));
  body()->addWidget(_bar);
  _strip = new ProgressStrip(this);
  _strip->setObjectName(QStringLiteral("updateProgressStrip"));
  _strip->setColor(colors::gold);
  body()->addWidget(_strip);

  // Side by side where they fit, else one above the other: the row never holds the page wider
  // than a narrow window.
  auto* buttons = new QBoxLayout(QBoxLayout::LeftToRight);
  _buttons = buttons;
  buttons->setSpacing(space::sm);
  _spinner = new BusyIndicator(this, 18, 2);
  _spinner->setObjectName(QStringLiteral("updateChecking"));
  buttons->addWidget(_spinner, 0, Qt::AlignLeft);
  _check = new QPushButton(Theme::icon(QStringLiteral("search"), 18, colors::text),
                           QStringLiteral("Check for updates"), this);
  _check->setObjectName(QStringLiteral("updateCheck"));
  Theme::setRole(_check, ButtonRole::outlined);
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle.
  connect(_check, &QPushButton::clicked, this, [this] { _logic->checkForUpdate(); });
  // An explicit minimum replaces the button's own minimum size hint, so the layout may squeeze it
  // instead of holding the card wide. It has to be 1, because 0 counts as not set.
  _check->setMinimumWidth(1);
  buttons->addWidget(_check, 0, Qt::AlignLeft);
  _update = new QPushButton(Theme::icon(QStringLiteral("download"), 18, colors::textOnAccent),
                            QString(), this);
  _update->setObjectName(QStringLiteral("updateApply"));
  Theme::setRole(_update, ButtonRole::primary);
  connect(_update, &QPushButton::clicked, this, [this] { _logic->downloadAndApply(); });
  _update->setMinimumWidth(1);
  buttons->addWidget(_update, 0, Qt::AlignLeft);
  buttons->addStretch(1);
  body()->addLayout(buttons);

  connect(_logic, &UpdateLogic::changed, this, &UpdateCard::_refresh);
  // Must stay last, since it uses the widgets made above. It also picks up a check or download
  // that was already running when the card was built.
  _refresh();
}

void UpdateCard::resizeEvent(QResizeEvent* event) {
  Card::resizeEvent(event);
  _arrangeButtons();
}

// Compares the width the shown buttons ask for with the width inside the margins. With hints of
// 180 and 160 and a spacing of 8 the row needs 348: a room of 348 keeps the row, 347 stacks it.
void UpdateCard::_arrangeButtons() {
  int needed = _check->sizeHint().width();
  // isVisibleTo also answers correctly before the card itself is on screen, as in the
  // constructor's first call, where isVisible would be false.
  if (_spinner->isVisibleTo(this)) needed += _spinner->sizeHint().width() + _buttons->spacing();
  if (_update->isVisibleTo(this)) needed += _update->sizeHint().width() + _buttons->spacing();
  const int room =
      contentsRect().width() - body()->contentsMargins().left() - body()->contentsMargins().right();
  const auto direction = needed > room ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  if (_buttons->direction() != direction) _buttons->setDirection(direction);
}

void UpdateCard::_refresh() {
  const QString status = _logic->updateStatus();
  _status->setText(status);
  _status->setVisible(!status.isEmpty());
  // The empty sheet takes the red away again when a later status is not a failure.
  _status->setStyleSheet(_logic->statusFailed()
                             ? QStringLiteral("color: %1;").arg(Theme::css(colors::red))
                             : QString());

  const bool downloading = _logic->downloading();
  const double progress = _logic->downloadProgress();
  // At most one of bar and strip shows: the strip while progress is still 0, the bar from the
  // first positive fraction on.
  _bar->setVisible(downloading && progress > 0);
  // Clamped because QProgressBar ignores values outside its range; 1.2 ends up as a full bar.
  _bar->setValue(static_cast<int>(std::clamp(progress, 0.0, 1.0) * kBarSteps));
  _strip->setVisible(downloading && progress <= 0);

  const bool checking = _logic->checkingUpdate();
  _spinner->setVisible(checking);
  _check->setIcon(checking ? QIcon() : Theme::icon(QStringLiteral("search"), 18, colors::text));
  _check->setEnabled(!checking && !downloading);

  const auto& artifact = _logic->updateArtifact();
  // A new check clears the artifact, so the button disappears until that check finds a release
  // again.
  _update->setVisible(artifact.has_value());
  if (artifact) _update->setText(QStringLiteral("Update to ") + artifact->version);
  _update->setEnabled(!downloading);
  // Comes after the changes above, because visibility and the version in the label alter the width
  // needed.
  _arrangeButtons();
}

}  // namespace mox::screens
