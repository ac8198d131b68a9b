/*
 * Builds two stacked views, a spinner and an emblem page, and lets the controller decide which one
 * shows. Clicks go out to the controller, and its `changed` signal comes back through `_refresh`,
 * which reads the whole state again. Independently of that, one animation runs from 0 to 1 and
 * `_applyEntrance` turns its value into the page's opacity and the emblem's ring. The opacity
 * effect lives only as long as that entrance.
 */
#include "shell/splash_screen.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "shell/splash_controller.h"
#include "ui_kit/brand_mark.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
constexpr int kEmblemDisc = 100;

// The part of the controller's 0..1 run that an interval [from, to] covers, eased.
qreal interval(qreal t, qreal from, qreal to, const QEasingCurve& curve) {
  // `to` must be greater than `from`, since their difference is the divisor. With t = 0.5, the
  // interval 0.4 to 1.0 gives 0.1 / 0.6 = 0.167, which InQuad squares to about 0.028; outside the
  // interval the clamp holds the result at the curve's ends.
  const qreal local = std::clamp((t - from) / (to - from), 0.0, 1.0);
  return curve.valueForProgress(local);
}
}  // namespace

SplashScreen::SplashScreen(SplashController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
  setObjectName(QStringLiteral("splash_screen"));
  // From here the controller is deleted with the screen, so it must be non-null and have no other
  // owner.
  controller->setParent(this);
  _views = new QStackedLayout(this);

  // While booting: nothing but a spinner.
  _bootView = new QWidget(this);
  auto* bootColumn = new QVBoxLayout(_bootView);
  auto* spinner = new BusyIndicator(_bootView, 36, 2);
  spinner->setObjectName(QStringLiteral("splash_spinner"));
  bootColumn->addWidget(spinner, 0, Qt::AlignCenter);
  _views->addWidget(_bootView);

  // The emblem view.
  _animatedView = new QWidget(this);
  auto* column = new QVBoxLayout(_animatedView);
  column->setContentsMargins(space::xl, space::xl, space::xl, space::xl);
  column->setSpacing(0);
  column->addStretch(3);
  _emblem = new BrandMark(kEmblemDisc, true, _animatedView);
  column->addWidget(_emblem, 0, Qt::AlignHCenter);
  column->addSpacing(space::lg);

  auto* name = new QLabel(QStringLiteral("MOX NODE"), _animatedView);
  name->setObjectName(QStringLiteral("splash_title"));
  QFont nameFont = Theme::font(type::display, 700);
  constexpr int kTracking = 6;
  nameFont.setLetterSpacing(QFont::AbsoluteSpacing, kTracking);
  name->setFont(nameFont);
  name->setAlignment(Qt::AlignHCenter);
  // Tracking also follows the last letter; an equal indent keeps the word optically centred.
  name->setIndent(0);
  name->setContentsMargins(kTracking, 0, 0, 0);
  column->addWidget(name);
  column->addSpacing(space::xxs);

  auto* network = new QLabel(QStringLiteral("MOX Network"), _animatedView);
  network->setFont(Theme::font(13, 500));
  network->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  network->setAlignment(Qt::AlignHCenter);
  column->addWidget(network);
  column->addSpacing(space::lg);

  column->addWidget(new ProgressStrip(_animatedView, 180), 0, Qt::AlignHCenter);
  column->addSpacing(space::sm);
  _status = new QLabel(_animatedView);
  _status->setObjectName(QStringLiteral("splash_status"));
  // Status text is shown literally; the label's default format would guess from the content
  // whether it is rich text.
  _status->setTextFormat(Qt::PlainText);
  _status->setFont(Theme::font(type::caption));
  _status->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textFaint)));
  _status->setAlignment(Qt::AlignHCenter);
  column->addWidget(_status);

  _choices = new QWidget(_animatedView);
  auto* choiceColumn = new QVBoxLayout(_choices);
  // The gap above the choices is a margin inside `_choices`, so it disappears with them when they
  // are hidden.
  choiceColumn->setContentsMargins(0, space::xl, 0, 0);
  choiceColumn->setSpacing(space::md);
  auto* newcomer = new QLabel(
      QStringLiteral("New to MOX? Enrol on the phone app first — the palm scan needs a phone "
                     "camera and torch. Once enrolled, recover your wallet here to use it on "
                     "this computer and to run a full node."),
      _choices);
  newcomer->setObjectName(QStringLiteral("splash_newcomer"));
  newcomer->setWordWrap(true);
  newcomer->setAlignment(Qt::AlignHCenter);
  Theme::setRole(newcomer, TextRole::secondary);
  choiceColumn->addWidget(newcomer);
  _recover = new QPushButton(QStringLiteral("Recover My Wallet"), _choices);
  _recover->setObjectName(QStringLiteral("recoverWalletButton"));
  Theme::setRole(_recover, ButtonRole::outlined);
  _recover->setIcon(Theme::icon(QStringLiteral("restore"), 20, colors::gold));
  _recover->setIconSize(QSize(20, 20));
  // The click changes nothing here directly; any visible effect arrives through the controller's
  // `changed` signal.
  connect(_recover, &QPushButton::clicked, controller, &SplashController::chooseRecover);
  choiceColumn->addWidget(_recover);
  column->addWidget(_choices);
  // Spare height is shared 3 to 4 with the stretch at the top: of 70 spare pixels 30 go above and
  // 40 below, which keeps the content slightly above the middle.
  column->addStretch(4);

  _fade = new QGraphicsOpacityEffect(_animatedView);
  _animatedView->setGraphicsEffect(_fade);
  _views->addWidget(_animatedView);

  _ctrl.setStartValue(0.0);
  _ctrl.setEndValue(1.0);
  _ctrl.setDuration(kEntranceMs);
  connect(&_ctrl, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { _applyEntrance(value.toReal()); });
  connect(&_ctrl, &QVariantAnimation::finished, this, [this] {
    // Fully shown: drawing through the effect is no longer needed.
    _animatedView->setGraphicsEffect(nullptr);
    // Removing the effect deleted it, so the pointer must be cleared before `_applyEntrance` tests
    // it again.
    _fade = nullptr;
  });
  // Sets the opening look before the first tick of the animation.
  _applyEntrance(0.0);
  _ctrl.start();

  connect(controller, &SplashController::changed, this, &SplashScreen::_refresh);
  // The controller may have reached its present state before the connection was made, so it is
  // read once by hand.
  _refresh();
}

void SplashScreen::_applyEntrance(qreal t) {
  // Over the 1800 ms run the page fades in from 0 to 1080 ms and the ring from 720 to 1800 ms, so
  // the two overlap. `_fade` is null once the entrance has ended.
  if (_fade) _fade->setOpacity(interval(t, 0.0, 0.6, QEasingCurve(QEasingCurve::InQuad)));
  _emblem->setRingOpacity(interval(t, 0.4, 1.0, QEasingCurve(QEasingCurve::InQuad)));
}

void SplashScreen::finishEntrance() {
  _ctrl.setCurrentTime(kEntranceMs);
  _ctrl.stop();
  // Works whether or not the `finished` handler has already run: the fade is skipped when `_fade`
  // is null, and removing the effect a second time does nothing.
  _applyEntrance(1.0);
  _animatedView->setGraphicsEffect(nullptr);
  _fade = nullptr;
}

void SplashScreen::_refresh() {
  _status->setText(_controller->statusText());
  _views->setCurrentWidget(_controller->booting() ? _bootView : _animatedView);
  _choices->setVisible(_controller->showChoices());
}

}  // namespace mox::screens
