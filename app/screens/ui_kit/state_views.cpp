/*
 * Builds the waiting, empty and failed pages and a stack that shows one of them or the caller's
 * content. The show calls for those three pages fill the page first, then record the state and
 * raise it. The recorded state can run ahead of what is visible: content may be asked for before
 * it exists, and then appears when it is handed over. A click on the banner's button travels as a
 * signal from the banner through the stack to whoever listens there.
 */
#include "ui_kit/state_views.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {

constexpr int kErrorWidth = 640;

// Plain format shows markup in a message as literal characters; a label's default is to guess
// whether a text is rich.
QLabel* plainLabel(QWidget* parent, const char* name, TextRole role) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  Theme::setRole(label, role);
  return label;
}
}  // namespace

ErrorBanner::ErrorBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("error_banner"));
  setAttribute(Qt::WA_StyledBackground);
  // The rule names the banner by its object name, because bare declarations would also reach the
  // labels and the button inside it. The two colours fill %1 and %2 together, and the number then
  // takes the lowest place left, %3.
  setStyleSheet(
      QStringLiteral("#error_banner { background: %1; border: 1px solid %2;"
                     " border-radius: %3px; }")
          .arg(Theme::css(colors::redTint),
               Theme::css(QColor(colors::red.red(), colors::red.green(), colors::red.blue(), 90)))
          .arg(radius::card));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(space::md, space::md, space::md, space::md);
  row->setSpacing(space::sm);
  auto* icon = Theme::iconLabel(QStringLiteral("error_outline"), 22, colors::red, this);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(space::xxs);
  _title = plainLabel(this, "error_title", TextRole::bodyStrong);
  // Hidden until it has a text; a box layout gives a hidden widget no room.
  _title->hide();
  _message = plainLabel(this, "error_message", TextRole::secondary);
  texts->addWidget(_title);
  texts->addWidget(_message);
  _retry = new QPushButton(this);
  _retry->setObjectName(QStringLiteral("error_retry"));
  Theme::setRole(_retry, ButtonRole::outlined);
  _retry->hide();
  connect(_retry, &QPushButton::clicked, this, &ErrorBanner::retry);
  texts->addSpacing(space::xxs);
  texts->addWidget(_retry, 0, Qt::AlignLeft);
  row->addLayout(texts, 1);
}

void ErrorBanner::setTitle(const QString& title) {
  _title->setText(title);
  _title->setVisible(!title.isEmpty());
}

void ErrorBanner::setMessage(const QString& message) {
  _message->setText(message);
}

void ErrorBanner::setRetryLabel(const QString& label) {
  _retry->setText(label);
  _retry->setVisible(!label.isEmpty());
}

QString ErrorBanner::message() const {
  return _message->text();
}

BusyView::BusyView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("busy_view"));
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  _indicator = new BusyIndicator(this);
  column->addWidget(_indicator, 0, Qt::AlignHCenter);
  _text = plainLabel(this, "busy_text", TextRole::secondary);
  _text->setAlignment(Qt::AlignHCenter);
  _text->hide();
  column->addSpacing(space::sm);
  column->addWidget(_text);
  column->addStretch(1);
}

void BusyView::setText(const QString& text) {
  _text->setText(text);
  _text->setVisible(!text.isEmpty());
}

EmptyView::EmptyView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("empty_view"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::xl, space::xl, space::xl, space::xl);
  column->setSpacing(space::xs);
  column->addStretch(1);
  _icon = Theme::iconLabel(QStringLiteral("inbox"), 48, colors::textFaint, this);
  column->addWidget(_icon, 0, Qt::AlignHCenter);
  column->addSpacing(space::xs);
  _title = plainLabel(this, "empty_title", TextRole::title);
  _title->setAlignment(Qt::AlignHCenter);
  column->addWidget(_title);
  _hint = plainLabel(this, "empty_hint", TextRole::secondary);
  _hint->setAlignment(Qt::AlignHCenter);
  column->addWidget(_hint);
  column->addStretch(1);
}

void EmptyView::set(const QString& icon, const QString& title, const QString& hint) {
  _icon->setText(Theme::iconsAvailable() ? icon : QString());
  _title->setText(title);
  // The hint is kept as given, since the label may hold a copy with its line breaks replaced.
  _hintText = hint;
  _fitHint();
  _hint->setVisible(!hint.isEmpty());
}

void EmptyView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _fitHint();
}

// Measures each line of the hint against the width inside the margins. It starts from _hintText,
// so a hint flattened in a narrow view gets its breaks back when the view widens. With 300 pixels
// of room, lines of 280 and 310 make the whole hint flow, while lines of 280 and 300 keep their
// break.
void EmptyView::_fitHint() {
  const QMargins margins = layout()->contentsMargins();
  const int room = width() - margins.left() - margins.right();
  _hint->ensurePolished();  // its font comes from the theme's style sheet
  const QFontMetrics metrics(_hint->font());
  bool fits = true;
  for (const QString& line : _hintText.split(QLatin1Char('\n'))) {
    if (metrics.horizontalAdvance(line) > room) fits = false;
  }
  QString shown = _hintText;
  if (!fits) shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // Setting a label's text can ask for a new layout, and this runs on each resize, so an unchanged
  // text is left alone.
  if (_hint->text() != shown) _hint->setText(shown);
}

StateStack::StateStack(QWidget* parent) : QStackedWidget(parent) {
  _busy = new BusyView(this);
  _empty = new EmptyView(this);
  _errorPage = new QWidget(this);
  auto* errorColumn = new QVBoxLayout(_errorPage);
  // In line with the pages' own cards, and no wider than a reading column on a wide window.
  errorColumn->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  _error = new ErrorBanner(_errorPage);
  _error->setMaximumWidth(kErrorWidth);
  // Held to its largest width in a row of its own, the banner sits in the middle of the page
  // (a column lays it against the left edge instead).
  auto* errorRow = new QHBoxLayout;
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->addWidget(_error, 1);
  // The spare height is shared 2 to 3, so the banner sits a little above the middle: of 500 spare
  // pixels, 200 go above it and 300 below.
  errorColumn->addStretch(2);
  errorColumn->addLayout(errorRow);
  errorColumn->addStretch(3);
  connect(_error, &ErrorBanner::retry, this, &StateStack::retry);
  addWidget(_busy);
  addWidget(_empty);
  addWidget(_errorPage);
  // Agrees with the initial value of _state.
  setCurrentWidget(_busy);
}

// The former content is deleted once control is back in the event loop, so a call from one of its
// own signal handlers does not destroy it midway. The new page is raised only when content is the
// recorded state; otherwise it waits behind the page on show.
void StateStack::setContent(QWidget* content) {
  if (_content) {
    removeWidget(_content);
    _content->deleteLater();
  }
  _content = content;
  addWidget(content);
  if (_state == State::content) setCurrentWidget(content);
}

void StateStack::showLoading(const QString& text) {
  _busy->setText(text);
  _state = State::loading;
  setCurrentWidget(_busy);
}

void StateStack::showEmpty(const QString& icon, const QString& title, const QString& hint) {
  _empty->set(icon, title, hint);
  _state = State::empty;
  setCurrentWidget(_empty);
}

void StateStack::showError(const QString& title, const QString& message,
                           const QString& retryLabel) {
  _error->setTitle(title);
  _error->setMessage(message);
  _error->setRetryLabel(retryLabel);
  _state = State::error;
  setCurrentWidget(_errorPage);
}

void StateStack::showContent() {
  _state = State::content;
  // With no content yet the current page stays, and setContent raises the content later because
  // the state already asks for it.
  if (_content) setCurrentWidget(_content);
}

}  // namespace mox::ui
