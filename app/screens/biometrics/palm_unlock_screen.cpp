/*
 * Builds the palm unlock page and keeps it in step with its logic. The logic's changed() leads to
 * _refresh(), which reads the whole state anew and picks one of three stacked views. The buttons
 * and Escape only call usePin(); the page goes away when the logic answers with finished().
 * openPalmUnlock() creates both objects, lays the page over the given widget and passes the
 * outcome on.
 */
#include "biometrics/palm_unlock_screen.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "biometrics/camera_preview.h"
#include "biometrics/palm_unlock_logic.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
const QColor kOvalGold{0xB8, 0x96, 0x0C};
const QColor kSoftRed{0xE5, 0x73, 0x73};
}  // namespace

OvalOverlay::OvalOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("palm_oval"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Called on every refresh, so unchanged flags return early and cost no repaint.
void OvalOverlay::setFlags(bool matched, bool noMatch) {
  if (matched == _matched && noMatch == _noMatch) return;
  _matched = matched;
  _noMatch = noMatch;
  update();
}

// Centres the oval in the area: 400 × 500 gives an oval of 288 × 310 with its corner at (56, 95).
QRectF OvalOverlay::ovalIn(const QRectF& area) {
  const QSizeF size(area.width() * 0.72, area.height() * 0.62);
  return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void OvalOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = rect();
  const QRectF oval = ovalIn(area);
  QPainterPath outside;
  // With this rule a point inside the oval lies in two shapes and stays unfilled, while a point
  // outside lies in one and is darkened. That leaves the picture clear within the oval.
  outside.setFillRule(Qt::OddEvenFill);
  outside.addRect(area);
  outside.addEllipse(oval);
  p.fillPath(outside, QColor(0, 0, 0, 100));
  // A match wins over no match. An error sets neither flag, so the outline stays gold and only the
  // message turns red.
  QColor edge = _matched ? colors::green : (_noMatch ? colors::red : kOvalGold);
  edge.setAlpha(180);
  p.setPen(QPen(edge, 2.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(oval);
}

PalmUnlockScreen::PalmUnlockScreen(PalmUnlockLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("palm_unlock_page"));
  // Without this attribute a QWidget subclass does not paint the background its style sheet sets.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#palm_unlock_page { background: %1; }").arg(Theme::css(colors::page)));
  // The page needs the keyboard focus for Escape to reach keyPressEvent().
  setFocusPolicy(Qt::StrongFocus);
  // From here the page owns the logic, and deleting the page ends the attempt too.
  logic->setParent(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  column->setSpacing(space::md);

  auto* header = new QHBoxLayout;
  header->addWidget(Theme::iconLabel(QStringLiteral("lock"), 24, colors::gold, this));
  auto* title = new QLabel(QStringLiteral("Palm Unlock"), this);
  title->setObjectName(QStringLiteral("palm_unlock_title"));
  Theme::setRole(title, TextRole::headline);
  header->addWidget(title);
  header->addStretch(1);
  auto* close = new QPushButton(this);
  close->setObjectName(QStringLiteral("palm_unlock_close"));
  close->setToolTip(QStringLiteral("Close"));
  close->setIcon(Theme::icon(QStringLiteral("close"), 22, colors::text));
  Theme::setRole(close, ButtonRole::text);
  connect(close, &QPushButton::clicked, logic, &PalmUnlockLogic::usePin);
  header->addWidget(close);
  column->addLayout(header);

  _body = new QStackedWidget(this);
  column->addWidget(_body, 1);

  _matchedView = new QWidget(_body);
  auto* matched = new QVBoxLayout(_matchedView);
  matched->addStretch(1);
  matched->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 96, colors::green, _matchedView),
                     0, Qt::AlignHCenter);
  auto* recognised = new QLabel(QStringLiteral("Palm recognised"), _matchedView);
  recognised->setObjectName(QStringLiteral("palm_unlock_recognised"));
  Theme::setRole(recognised, TextRole::title);
  recognised->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
  matched->addWidget(recognised, 0, Qt::AlignHCenter);
  matched->addStretch(1);
  _body->addWidget(_matchedView);

  _waiting = new QWidget(_body);
  auto* waiting = new QVBoxLayout(_waiting);
  waiting->addStretch(1);
  waiting->addWidget(new BusyIndicator(_waiting, 40), 0, Qt::AlignHCenter);
  waiting->addStretch(1);
  _body->addWidget(_waiting);

  // The picture, the oval over the whole body and the progress indicator share one cell.
  _cameraView = new QWidget(_body);
  auto* layers = new QGridLayout(_cameraView);
  layers->setContentsMargins(0, 0, 0, 0);
  // Later siblings lie above earlier ones, so this order of creation puts the oval over the
  // picture and the indicator over both.
  _preview = new CameraPreview(_cameraView);
  _oval = new OvalOverlay(_cameraView);
  _processing = new BusyIndicator(_cameraView, 48);
  layers->addWidget(_preview, 0, 0);
  layers->addWidget(_oval, 0, 0);
  layers->addWidget(_processing, 0, 0, Qt::AlignCenter);
  _body->addWidget(_cameraView);

  _message = new QLabel(this);
  _message->setObjectName(QStringLiteral("palm_unlock_message"));
  _message->setTextFormat(Qt::PlainText);
  _message->setAlignment(Qt::AlignCenter);
  _message->setWordWrap(true);
  Theme::setRole(_message, TextRole::bodyStrong);
  column->addWidget(_message);

  auto* usePin = new QPushButton(QStringLiteral("Use PIN instead"), this);
  usePin->setObjectName(QStringLiteral("palm_unlock_use_pin"));
  Theme::setRole(usePin, ButtonRole::text);
  connect(usePin, &QPushButton::clicked, logic, &PalmUnlockLogic::usePin);
  column->addWidget(usePin, 0, Qt::AlignHCenter);

  connect(logic, &PalmUnlockLogic::changed, this, &PalmUnlockScreen::_refresh);
  connect(logic, &PalmUnlockLogic::finished, this, &PalmUnlockScreen::finished);
  // Drawn once by hand for the first state. open() comes after the connections because it emits
  // changed() before it returns.
  _refresh();
  logic->open();
}

void PalmUnlockScreen::_refresh() {
  const PalmUnlockLogic& l = *_logic;
  using Status = PalmUnlockLogic::Status;
  // Tested before the camera, which is still initialized after a match and would otherwise keep
  // its picture in front of the check mark.
  if (l.status() == Status::matched) {
    _body->setCurrentWidget(_matchedView);
  } else if (!l.camera() || !l.camera()->isInitialized()) {
    _body->setCurrentWidget(_waiting);
  } else {
    _body->setCurrentWidget(_cameraView);
  }
  // Handed over each time because the logic creates the controller only after a delay and drops it
  // on a camera error; it can be null here.
  _preview->setCamera(l.camera());
  _oval->setFlags(l.status() == Status::matched, l.status() == Status::noMatch);
  _processing->setVisible(l.processing());
  _message->setText(l.message());
  // Text at 70 % opacity while scanning; a match or a failure replaces the whole colour. HexArgb
  // below carries the alpha into the style sheet.
  QColor tone = colors::text;
  tone.setAlphaF(0.7f);
  if (l.status() == Status::matched) tone = colors::green;
  if (l.status() == Status::noMatch || l.status() == Status::error) tone = kSoftRed;
  _message->setStyleSheet(
      QStringLiteral("color: %1; background: rgba(255, 255, 255, 18); border-radius: 12px;"
                     " padding: 12px 16px;")
          .arg(tone.name(QColor::HexArgb)));
}

// Escape takes the same way out as the buttons, so the caller gets false. Other keys go to the
// base class.
void PalmUnlockScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    _logic->usePin();
    return;
  }
  QWidget::keyPressEvent(event);
}

namespace {
// Keeps the page over the whole of the widget it covers.
class FollowSize : public QObject {
 public:
  // A child of the page, so the filter on the covered widget disappears together with the page.
  FollowSize(QWidget* page, QWidget* over) : QObject(page), _page(page) {
    over->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The page is a child of the watched widget, so it takes rect(), which starts at (0, 0), and
    // not the widget's position in its own parent.
    if (event->type() == QEvent::Resize) _page->setGeometry(static_cast<QWidget*>(watched)->rect());
    // The covered widget must still handle its own resize.
    return false;
  }

 private:
  QWidget* _page;
};
}  // namespace

void openPalmUnlock(QWidget* over, std::function<void(bool)> done) {
  auto* page = new PalmUnlockScreen(new PalmUnlockLogic(PalmUnlockServices::real()), over);
  new FollowSize(page, over);
  // Set once by hand, since FollowSize acts only on later resizes.
  page->setGeometry(over->rect());
  page->show();
  page->raise();
  page->setFocus(Qt::OtherFocusReason);
  // The logic is already open here, but finished() needs a key, a click or a timer first, so it
  // cannot be missed. deleteLater() keeps the page alive until this handler has returned, and
  // `done` runs with the page already hidden.
  QObject::connect(page, &PalmUnlockScreen::finished, page, [page, done](bool matched) {
    page->hide();
    page->deleteLater();
    if (done) done(matched);
  });
}

}  // namespace mox::screens
