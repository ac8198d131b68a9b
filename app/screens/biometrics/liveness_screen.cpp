/*
 * Builds the pages of a camera challenge once, then only rewrites them from the state of a logic
 * object. The constructor fills a stack with an error page, two waiting pages and a scan page,
 * connects the logic's signals and opens it last. Each change signal then runs _refresh, which
 * picks the page and copies texts, camera and colours into it. Input travels the other way:
 * buttons and Escape call the logic and touch no widget, and its finished signal lets livenessPage
 * pop the page.
 */
#include "biometrics/liveness_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "biometrics/camera_preview.h"
#include "biometrics/liveness_logic.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/navigator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kColumnWidth = 560;

QLabel* label(const QString& name, TextRole role, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  Theme::setRole(l, role);
  return l;
}

// Replaces the label's whole style sheet, so repeated calls from _refresh do not pile up, but
// another rule set the same way on that label would be lost.
void colour(QLabel* l, const QColor& c) {
  l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(c)));
}

}  // namespace

LivenessScreen::LivenessScreen(LivenessLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("liveness_page"));
  setFocusPolicy(Qt::StrongFocus);
  // The challenge keeps a centred column of its own; framed as a phone it would sit in a
  // column within a column.
  DesktopFrame::setWideScreen(this);
  // As a child the logic is deleted with the screen, so _logic can stay a plain pointer.
  logic->setParent(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Proof of Life"), true, this);
  bar->backButton()->setObjectName(QStringLiteral("liveness_close"));
  bar->backButton()->setIcon(Theme::icon(QStringLiteral("close"), 22, colors::text));
  bar->backButton()->setToolTip(QStringLiteral("Close"));
  connect(bar, &AppBar::backRequested, logic, &LivenessLogic::close);
  column->addWidget(bar);

  _body = new QStackedWidget(this);
  column->addWidget(_body, 1);

  // Error view.
  _errorView = new QWidget(_body);
  auto* error = new QVBoxLayout(_errorView);
  error->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  error->addStretch(1);
  error->addWidget(Theme::iconLabel(QStringLiteral("error_outline"), 56, colors::red, _errorView), 0,
                   Qt::AlignHCenter);
  error->addSpacing(space::md);
  _errorText = label(QStringLiteral("liveness_error"), TextRole::body, _errorView);
  _errorText->setMaximumWidth(kColumnWidth);
  _errorText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* errorRow = new QHBoxLayout;
  // The stretches 1, 4 and 1 give the text about two thirds of the row, 400 of 600 pixels; from a
  // row of about 840 on, the maximum width holds it at 560.
  errorRow->addStretch(1);
  errorRow->addWidget(_errorText, 4);
  errorRow->addStretch(1);
  error->addLayout(errorRow);
  error->addSpacing(space::lg);
  auto* tryAgain = new QPushButton(QStringLiteral("Try Again"), _errorView);
  tryAgain->setObjectName(QStringLiteral("liveness_try_again"));
  Theme::setRole(tryAgain, ButtonRole::primary);
  connect(tryAgain, &QPushButton::clicked, logic, [logic] { logic->initCamera(); });
  error->addWidget(tryAgain, 0, Qt::AlignHCenter);
  error->addStretch(2);
  _body->addWidget(_errorView);

  _starting = new BusyView(_body);
  _starting->setObjectName(QStringLiteral("liveness_starting"));
  _starting->setText(QStringLiteral("Starting the camera..."));
  _body->addWidget(_starting);
  _verifying = new BusyView(_body);
  _verifying->setObjectName(QStringLiteral("liveness_verifying"));
  _verifying->setText(QStringLiteral("Verifying..."));
  _body->addWidget(_verifying);

  // Scan view, in a column of reading width on wide windows.
  _scanView = new QWidget(_body);
  auto* outer = new QHBoxLayout(_scanView);
  outer->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  auto* inner = new QWidget(_scanView);
  inner->setMaximumWidth(kColumnWidth);
  outer->addWidget(inner);
  auto* scan = new QVBoxLayout(inner);
  scan->setContentsMargins(0, 0, 0, 0);
  scan->setSpacing(space::xs);
  auto* caption = label(QStringLiteral("liveness_caption"), TextRole::caption, inner);
  caption->setText(QStringLiteral("CHALLENGE"));
  colour(caption, colors::textSecondary);
  scan->addWidget(caption);
  _challenge = label(QStringLiteral("liveness_challenge"), TextRole::display, inner);
  colour(_challenge, colors::gold);
  scan->addWidget(_challenge);
  _countdown = label(QStringLiteral("liveness_countdown"), TextRole::body, inner);
  scan->addWidget(_countdown);
  scan->addSpacing(space::sm);

  _preview = new CameraPreview(inner);
  scan->addWidget(_preview, 1);
  // A child of the preview, not a row of the column, so it lies over the picture and the layout
  // does not jump when _refresh shows or hides it.
  _retry = new QPushButton(QStringLiteral("Retry"), _preview);
  _retry->setObjectName(QStringLiteral("liveness_retry"));
  _retry->setIcon(Theme::icon(QStringLiteral("refresh"), 20, colors::textOnAccent));
  Theme::setRole(_retry, ButtonRole::primary);
  connect(_retry, &QPushButton::clicked, logic, &LivenessLogic::startScan);
  _preview->setCentred(_retry);

  scan->addSpacing(space::sm);
  _mark = new QLabel(inner);
  _mark->setObjectName(QStringLiteral("liveness_mark"));
  _mark->setAlignment(Qt::AlignHCenter);
  scan->addWidget(_mark);
  _hint = label(QStringLiteral("liveness_hint"), TextRole::secondary, inner);
  scan->addWidget(_hint);
  _body->addWidget(_scanView);

  // Connected before open(), so a change signalled while it runs is not lost; the direct _refresh
  // draws the first state even if open() signals nothing.
  connect(logic, &LivenessLogic::changed, this, &LivenessScreen::_refresh);
  connect(logic, &LivenessLogic::finished, this, &LivenessScreen::finished);
  _refresh();
  logic->open();
}

void LivenessScreen::_refresh() {
  const LivenessLogic& l = *_logic;
  // There is no default case, so a View value without a case of its own would end up on the scan
  // page.
  switch (l.view()) {
    case LivenessLogic::View::error:
      _errorText->setText(l.status());
      _body->setCurrentWidget(_errorView);
      return;
    case LivenessLogic::View::starting:
      _body->setCurrentWidget(_starting);
      return;
    case LivenessLogic::View::verifying:
      _body->setCurrentWidget(_verifying);
      return;
    case LivenessLogic::View::scanning:
      break;
  }
  _body->setCurrentWidget(_scanView);
  _challenge->setText(l.challengeLabel());
  _countdown->setText(l.countdownText());
  colour(_countdown, l.timedOut() ? colors::red : colors::textSecondary);
  _preview->setCamera(l.camera());
  // One pass is enough to turn the border, mark and hint green. The timeout is read separately: it
  // reddens the countdown, dims the picture and shows Retry, whatever the pass count.
  const bool passing = l.passes() > 0;
  _preview->setBorder(passing ? colors::green : QColor(255, 255, 255, 40), passing ? 4 : 1.5);
  _preview->setDimmed(l.timedOut());
  _retry->setVisible(l.timedOut());
  const int markSize = 28;
  _mark->setPixmap(
      Theme::icon(passing ? QStringLiteral("check_circle") : QStringLiteral("radio_button_unchecked"),
                  markSize, passing ? colors::green : colors::textFaint)
          .pixmap(markSize, markSize));
  _hint->setText(l.hintText());
  colour(_hint, passing ? colors::green : colors::textSecondary);
}

void LivenessScreen::keyPressEvent(QKeyEvent* event) {
  // Returning without the base call keeps Escape accepted here; other keys go to QWidget, which
  // ignores them so that they can reach the parent.
  if (event->key() == Qt::Key_Escape) {
    _logic->leave();
    return;
  }
  QWidget::keyPressEvent(event);
}

QWidget* livenessPage(const QString& quendalId) {
  auto* screen = new LivenessScreen(new LivenessLogic(quendalId, LivenessServices::real()));
  // The navigator is looked up when the result arrives because the screen has no parent yet at
  // this point. Without a navigator the result is dropped and the page stays.
  QObject::connect(screen, &LivenessScreen::finished, screen, [screen](const QVariant& result) {
    if (auto* navigator = Navigator::of(screen)) navigator->pop(result);
  });
  return screen;
}

}  // namespace mox::screens
