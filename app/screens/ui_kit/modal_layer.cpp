/*
 * Keeps a scrim and a panel over a host widget until the user answers. Sheet::open and
 * Dialog::open build a layer, fill its panel and only then call ModalLayer::open, which sizes the
 * layer, has the subclass place the panel, shows it and moves the focus. From there an event
 * filter on the host and on the panel keeps the geometry right. The buttons, Escape and a press
 * outside all end in finish(), which records the result once, returns the focus, emits the signal
 * that a waiting result() resumes on, and closes the layer.
 */
#include "ui_kit/modal_layer.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
// The marker is a dynamic property under this name. setModalHost writes it and modalHostFor reads
// it, so both have to use this one constant.
constexpr const char* kHostProperty = "mox_modal_host";
constexpr int kDialogMaxWidth = 400;
// Alpha 140 of 255 dims the screen below by about 55 % and leaves it recognisable.
const QColor kScrim(0, 0, 0, 140);
}  // namespace

void setModalHost(QWidget* widget) {
  widget->setProperty(kHostProperty, true);
}

// Walks from `any` itself up through its parents, so a host passed in finds itself and the
// innermost of several nested hosts wins. `any` must not be null, since the fallback asks it for
// its window.
QWidget* modalHostFor(QWidget* any) {
  for (QWidget* w = any; w; w = w->parentWidget()) {
    // A widget that was never marked returns an invalid QVariant here, which reads as false.
    if (w->property(kHostProperty).toBool()) return w;
  }
  return any->window();
}

// The layer becomes a child of the host, so it is drawn inside the window and deleted with the
// host at the latest. It stays hidden until open(). The constructor must not place the panel:
// placePanel() is pure virtual at this point.
ModalLayer::ModalLayer(QWidget* anyInside) : QWidget(modalHostFor(anyInside)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  _panel = new QFrame(this);
  _panel->setObjectName(QStringLiteral("modal_panel"));
  _panel->setAttribute(Qt::WA_StyledBackground);
  // No layout of the host manages the layer, so it has to watch for the host's resizes to go on
  // covering it.
  parentWidget()->installEventFilter(this);
  // Content that grows or shrinks while open (a line added, an error shown) gets its room.
  _panel->installEventFilter(this);
}

// Runs once the panel has its content. The focus is remembered before anything here moves it, and
// the layer gets its size before placePanel(), which computes from the layer's width and height.
// Showing comes after both, so the panel does not appear in a wrong place first.
void ModalLayer::open() {
  _previousFocus = QApplication::focusWidget();
  setGeometry(parentWidget()->rect());
  placePanel();
  show();
  raise();
  // Focus the first control of the panel so the keyboard lands inside the layer.
  if (QWidget* first = _panel->nextInFocusChain(); first && _panel->isAncestorOf(first)) {
    first->setFocus(Qt::PopupFocusReason);
  } else {
    // With nothing in the panel to focus, the layer takes the keyboard itself, so that Escape
    // still reaches keyPressEvent.
    setFocus(Qt::PopupFocusReason);
  }
}

// The flag and the result are stored before anything else runs, so a slot that calls finish()
// again returns at once and a later result() finds the value. close() comes last: through
// WA_DeleteOnClose it schedules the deletion, and the layer is still alive while the slots of
// `finished` run.
void ModalLayer::finish(int result) {
  if (_finished) return;
  _finished = true;
  _result = result;
  hide();
  // The pointer is a QPointer: it reads null if the widget was deleted while the layer was open,
  // and the focus is then left alone.
  if (_previousFocus) _previousFocus->setFocus(Qt::PopupFocusReason);
  Q_EMIT finished(result);
  close();
}

QCoro::Task<int> ModalLayer::result() {
  // The signal is emitted only once. Waiting for it after the layer has finished would never
  // resume, so the stored value is returned instead.
  if (_finished) co_return _result;
  const int result = co_await qCoro(this, &ModalLayer::finished);
  co_return result;
}

void ModalLayer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kScrim);
}

// Governs Escape, presses on the scrim and a sheet's close button. finish() does not check it, so
// code and a dialog's own buttons can still end the layer. Dialogs leave `_close` null.
void ModalLayer::setDismissible(bool value) {
  _dismissible = value;
  if (_close) _close->setVisible(value);
}

// Presses that the panel's children do not handle travel up to the layer too, so the position has
// to be checked: a press on blank space inside the panel must not dismiss.
void ModalLayer::mousePressEvent(QMouseEvent* event) {
  if (_dismissible && !_panel->geometry().contains(event->position().toPoint())) {
    finish(kDismissed);
  }
}

void ModalLayer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && _dismissible) {
    finish(kDismissed);
    return;
  }
  // Other keys, and Escape while the layer cannot be dismissed, get the default treatment.
  QWidget::keyPressEvent(event);
}

bool ModalLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    placePanel();
  } else if (watched == _panel && event->type() == QEvent::LayoutRequest && isVisible()) {
    placePanel();
  }
  // The filter only watches. Returning true would keep the host from handling its own resize and
  // the panel from laying out its content.
  return false;
}

Sheet::Sheet(QWidget* anyInside)
    : ModalLayer(anyInside), _maxWidth(window::columnWidth + 2 * space::xl) {
  setObjectName(QStringLiteral("sheet"));
  setBackground(colors::surface);
}

// Replaces the panel's whole style sheet, so the corners and border are written again with each
// colour. The #modal_panel selector keeps these rules off the content.
void Sheet::setBackground(const QColor& color) {
  _panel->setStyleSheet(
      QStringLiteral("#modal_panel { background: %1; border-top-left-radius: %2px;"
                     " border-top-right-radius: %2px; border: 1px solid %3;"
                     " border-bottom: none; }")
          .arg(Theme::css(color))
          .arg(radius::sheet)
          .arg(Theme::css(colors::border)));
}

// The sheet takes ownership of `content`, which is deleted together with it. The sheet is already
// open when it is returned.
Sheet* Sheet::open(QWidget* anyInside, QWidget* content) {
  auto* sheet = new Sheet(anyInside);
  auto* column = new QVBoxLayout(sheet->_panel);
  column->setContentsMargins(space::lg, space::xs, space::sm, space::lg);
  column->setSpacing(space::xs);
  // The handle in the middle of the top edge and, on the desktop, a close button at its right
  // (Escape and a click outside close it too).
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  constexpr int kCloseSize = 28;
  // Blank space as wide as the close button at the other end, so that the two equal stretches put
  // the handle in the middle of the row.
  top->addSpacing(kCloseSize);
  top->addStretch(1);
  auto* handle = new QFrame(sheet->_panel);
  handle->setFixedSize(40, 4);
  handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px; border: none;")
                            .arg(Theme::css(QColor(255, 255, 255, 60))));
  top->addWidget(handle, 0, Qt::AlignVCenter);
  top->addStretch(1);
  sheet->_close = new QPushButton(sheet->_panel);
  sheet->_close->setObjectName(QStringLiteral("sheet_close"));
  sheet->_close->setToolTip(QStringLiteral("Close"));
  sheet->_close->setAccessibleName(QStringLiteral("Close"));
  sheet->_close->setIcon(Theme::icon(QStringLiteral("close"), 18, colors::textSecondary));
  sheet->_close->setIconSize(QSize(18, 18));
  sheet->_close->setFocusPolicy(Qt::NoFocus);
  sheet->_close->setFixedSize(kCloseSize, kCloseSize);
  sheet->_close->setStyleSheet(QStringLiteral(
      "QPushButton#sheet_close { min-height: 0; padding: 0; border-radius: 14px;"
      " background: transparent; }"
      "QPushButton#sheet_close:hover { background: rgba(255, 255, 255, 20); }"));
  sheet->_close->setVisible(sheet->dismissible());
  QObject::connect(sheet->_close, &QPushButton::clicked, sheet,
                   [sheet] { sheet->finish(kDismissed); });
  top->addWidget(sheet->_close);
  column->addLayout(top);
  // The content keeps its side margins equal: the right one is narrower only for the button.
  auto* body = new QVBoxLayout;
  // The column's right margin is space::sm. Adding lg − sm brings the content to lg, the same as
  // on the left.
  body->setContentsMargins(0, space::xs, space::lg - space::sm, 0);
  column->addLayout(body, 1);
  content->setParent(sheet->_panel);
  body->addWidget(content);
  sheet->_content = content;
  // Qualified because the static Sheet::open hides the base method of the same name.
  sheet->ModalLayer::open();
  return sheet;
}

void Sheet::setMaxWidth(int width) {
  _maxWidth = width;
  if (isVisible()) placePanel();
}

// Sits on the bottom edge and takes at most nine tenths of the height. In a layer of 1000 × 800
// with a maximum width of 500, content that wants 900 gets 720, and the panel lands at x 250, y
// 80.
void Sheet::placePanel() {
  // On a wide window the sheet keeps the column's width, centred, instead of spanning it all.
  const int width = std::min(this->width(), _maxWidth);
  // heightForWidth is not positive when no content wraps to its width; the size hint then gives
  // the height.
  const int wanted = _panel->heightForWidth(width) > 0 ? _panel->heightForWidth(width)
                                                       : _panel->sizeHint().height();
  const int height = std::min(wanted, this->height() * 9 / 10);
  _panel->setGeometry((this->width() - width) / 2, this->height() - height, width, height);
}

Dialog::Dialog(QWidget* anyInside) : ModalLayer(anyInside) {
  setObjectName(QStringLiteral("dialog"));
  _panel->setStyleSheet(QStringLiteral("#modal_panel { background: %1; border-radius: %2px;"
                                       " border: 1px solid %3; }")
                            .arg(Theme::css(colors::surface))
                            .arg(radius::sheet)
                            .arg(Theme::css(colors::border)));
}

// Text, quote and closing line are left out when empty. Without a cancel label there is no cancel
// button, and `_cancel` stays null, but Escape and a press outside still give kDismissed.
Dialog* Dialog::open(QWidget* anyInside, const Options& options) {
  auto* dialog = new Dialog(anyInside);
  auto* column = new QVBoxLayout(dialog->_panel);
  column->setContentsMargins(space::lg, space::lg, space::lg, space::md);
  column->setSpacing(space::sm);
  auto* title = new QLabel(options.title, dialog->_panel);
  title->setObjectName(QStringLiteral("dialog_title"));
  // Plain text shows any markup in the caller's strings literally instead of rendering it.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  Theme::setRole(title, TextRole::title);
  column->addWidget(title);
  if (!options.text.isEmpty()) {
    auto* text = new QLabel(options.text, dialog->_panel);
    text->setObjectName(QStringLiteral("dialog_text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    Theme::setRole(text, TextRole::secondary);
    column->addWidget(text);
  }
  if (!options.quote.isEmpty()) {
    auto* quote = new QLabel(options.quote, dialog->_panel);
    quote->setObjectName(QStringLiteral("dialog_quote"));
    quote->setTextFormat(Qt::PlainText);
    quote->setWordWrap(true);
    Theme::setRole(quote, TextRole::body);
    QFont italic = quote->font();
    italic.setItalic(true);
    quote->setFont(italic);
    quote->setStyleSheet(QStringLiteral("font-style: italic;"));
    column->addWidget(quote);
  }
  if (!options.textAfter.isEmpty()) {
    auto* after = new QLabel(options.textAfter, dialog->_panel);
    after->setObjectName(QStringLiteral("dialog_text_after"));
    after->setTextFormat(Qt::PlainText);
    after->setWordWrap(true);
    Theme::setRole(after, TextRole::secondary);
    column->addWidget(after);
  }
  column->addSpacing(space::sm);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(space::xs);
  buttons->addStretch(1);
  if (!options.cancelLabel.isEmpty()) {
    dialog->_cancel = new QPushButton(options.cancelLabel, dialog->_panel);
    dialog->_cancel->setObjectName(QStringLiteral("dialog_cancel"));
    Theme::setRole(dialog->_cancel, ButtonRole::text);
    connect(dialog->_cancel, &QPushButton::clicked, dialog,
            [dialog] { dialog->finish(kDismissed); });
    buttons->addWidget(dialog->_cancel);
  }
  dialog->_confirm = new QPushButton(options.confirmLabel, dialog->_panel);
  dialog->_confirm->setObjectName(QStringLiteral("dialog_confirm"));
  Theme::setRole(dialog->_confirm, options.destructive ? ButtonRole::danger : ButtonRole::primary);
  if (options.confirmColor.isValid()) {
    // Dark ink on light colours (gold), light ink on dark ones (teal, dark red).
    const QColor ink = qGray(options.confirmColor.rgb()) > 128 ? colors::textOnAccent : colors::text;
    dialog->_confirm->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; }"
                       "QPushButton:hover { background: %3; }")
            .arg(Theme::css(options.confirmColor), Theme::css(ink),
                 Theme::css(options.confirmColor.lighter(115))));
  }
  connect(dialog->_confirm, &QPushButton::clicked, dialog,
          [dialog] { dialog->finish(kConfirmed); });
  buttons->addWidget(dialog->_confirm);
  column->addLayout(buttons);
  dialog->ModalLayer::open();
  // The safe choice takes the focus when the action cannot be undone.
  if (options.destructive && dialog->_cancel) dialog->_cancel->setFocus();
  return dialog;
}

// `options` is taken by value so that the coroutine holds its own copy while it is suspended. Any
// result other than kConfirmed counts as no.
QCoro::Task<bool> Dialog::ask(QWidget* anyInside, Options options) {
  auto* dialog = open(anyInside, options);
  const int result = co_await dialog->result();
  co_return result == kConfirmed;
}

// At most 400 wide, less when the window leaves no room for a margin of space::lg on both sides.
// The width is fixed first because the height of wrapped text depends on it.
void Dialog::placePanel() {
  const int width = std::min(kDialogMaxWidth, this->width() - 2 * space::lg);
  _panel->setFixedWidth(width);
  const int height = _panel->heightForWidth(width) > 0 ? _panel->heightForWidth(width)
                                                       : _panel->sizeHint().height();
  _panel->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

}  // namespace mox::ui
