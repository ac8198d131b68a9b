/*
 * A desktop page with one text field that takes a pasted MOX code and hands it on. Return in the
 * field and the Continue button both lead to submit, which trims the text, tests how it begins
 * with isMoxCode, and then either emits accepted or shows an error under the field. That error
 * goes away through a single-shot timer or at the citizen's next edit.
 */
#include "wallet/code_entry_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

QrScannerScreen::QrScannerScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("code_entry_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Enter MOX Code"), true, this);
  connect(bar, &AppBar::backRequested, this, &QrScannerScreen::backRequested);
  column->addWidget(bar);

  auto scroll = centredScroll(this, QStringLiteral("code_entry_scroll"), kWalletPageWidth);
  auto* body = new QVBoxLayout(scroll.content);
  _body = body;
  body->setContentsMargins(space::lg, space::xl, space::lg, space::lg);
  body->setSpacing(space::md);
  body->addWidget(Theme::iconLabel(QStringLiteral("qr_code_2"), 96, colors::gold, scroll.content),
                  0, Qt::AlignHCenter);
  auto* explain = textLabel(QStringLiteral("On desktop there is no camera to scan a QR code.\n"
                                           "Paste the MOX ID or payment link the other citizen "
                                           "shared."),
                            TextRole::body, scroll.content);
  explain->setWordWrap(true);
  explain->setAlignment(Qt::AlignHCenter);
  body->addWidget(explain);
  _field = new QLineEdit(scroll.content);
  _field->setObjectName(QStringLiteral("code_entry_field"));
  _field->setPlaceholderText(QStringLiteral("MOX-…  /  moxreq://…  /  moxlogin://…"));
  _field->setFont(Theme::monoFont(type::body));
  connect(_field, &QLineEdit::returnPressed, this, &QrScannerScreen::submit);
  body->addWidget(_field);
  _error = fieldError(QStringLiteral("code_entry_error"), scroll.content, TextRole::body);
  _error->setAlignment(Qt::AlignHCenter);
  body->addWidget(_error);
  // One timer serves every refusal: starting a running QTimer restarts it, so a second refusal 3 s
  // after the first still shows for its full 4 s.
  _errorTime = new QTimer(this);
  _errorTime->setSingleShot(true);
  _errorTime->setInterval(std::chrono::seconds(4));
  connect(_errorTime, &QTimer::timeout, _error, &QLabel::hide);
  // textEdited fires for the citizen's own edits and not for setText, so text set by the program
  // leaves the error standing.
  connect(_field, &QLineEdit::textEdited, _error, &QLabel::hide);
  auto* go = new QPushButton(QStringLiteral("Continue"), scroll.content);
  go->setObjectName(QStringLiteral("code_entry_continue"));
  Theme::setRole(go, ButtonRole::primary);
  connect(go, &QPushButton::clicked, this, &QrScannerScreen::submit);
  body->addWidget(go);
  body->addStretch(1);
  column->addWidget(scroll.scroll, 1);
}

// Expects trimmed text: " MOX-1" and "mox-1" fail, while a bare "MOX-" passes, since nothing after
// the prefix is looked at.
bool QrScannerScreen::isMoxCode(const QString& text) {
  return text.startsWith(QLatin1String("moxreq://")) ||
         text.startsWith(QLatin1String("moxlogin://")) || text.startsWith(QLatin1String("MOX-"));
}

void QrScannerScreen::submit() {
  const QString code = _field->text().trimmed();
  // An empty or all-blank field is left without an error; one already showing keeps its time.
  if (code.isEmpty()) return;
  if (isMoxCode(code)) {
    // The last act on this path, since a receiver may close the page in answer to the signal.
    Q_EMIT accepted(code);
    return;
  }
  // Said under the field it concerns, not in a notice at the foot of the window.
  showFieldError(_error, QStringLiteral("Not a recognised MOX code (expects MOX-…, moxreq:// or "
                                        "moxlogin://)"));
  _errorTime->start();
}

void QrScannerScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Done at each showing, so the citizen can paste without clicking into the field first.
  _field->setFocus(Qt::OtherFocusReason);
}

void QrScannerScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A page as narrow as a phone's column gives the field nearly the whole width, so its hint of
  // the three kinds of code shows whole.
  const int side = width() < kWalletNarrowPage ? space::xs : space::lg;
  // Only the sides follow the width; top and bottom repeat the constructor's values.
  _body->setContentsMargins(side, space::xl, side, space::lg);
}

}  // namespace mox::screens
