#include "ui_kit/notice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr const char* kHostProperty = "mox_notice";
constexpr int kMaxWidth = 420;

QString iconFor(Notice::Kind kind) {
  switch (kind) {
    case Notice::Kind::success:
      return QStringLiteral("check_circle");
    case Notice::Kind::error:
      return QStringLiteral("error_outline");
    case Notice::Kind::info:
      break;
  }
  return QStringLiteral("info_outline");
}

QColor colorFor(Notice::Kind kind) {
  switch (kind) {
    case Notice::Kind::success:
      return colors::teal;
    case Notice::Kind::error:
      return colors::red;
    case Notice::Kind::info:
      break;
  }
  return colors::gold;
}

QRect inHost(QWidget* host, const QWidget* w) {
  return QRect(host->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))), w->size());
}

}  // namespace

Notice* Notice::show(QWidget* host, const QString& text, std::chrono::milliseconds duration,
                     Kind kind) {
  if (auto* old = current(host)) old->deleteLater();
  auto* notice = new Notice(host, text, kind);
  // A guarded pointer: a notice whose time is up is gone before the next one asks for it.
  host->setProperty(kHostProperty, QVariant::fromValue(QPointer<QObject>(notice)));
  notice->_timer.setSingleShot(true);
  notice->_timer.start(duration);
  notice->_place();
  notice->QWidget::show();
  notice->raise();
  return notice;
}

Notice* Notice::current(QWidget* host) {
  auto* notice = qobject_cast<Notice*>(host->property(kHostProperty).value<QPointer<QObject>>());
  return notice && notice->isVisible() ? notice : nullptr;
}

Notice::Notice(QWidget* host, const QString& text, Kind kind) : QWidget(host), _kind(kind) {
  setObjectName(QStringLiteral("notice"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#notice { background: %1; border: 1px solid %2;"
                               " border-radius: %3px; }")
                    .arg(Theme::css(colors::raised), Theme::css(colors::border))
                    .arg(radius::control));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(space::md, space::sm, space::md, space::sm);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(iconFor(kind), 20, colorFor(kind), this));
  _text = new QLabel(this);
  _text->setObjectName(QStringLiteral("notice_text"));
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  _text->setText(text);
  row->addWidget(_text, 1);
  connect(&_timer, &QTimer::timeout, this, &QObject::deleteLater);
  // The host forgets a notice that is gone, so that current() never reads a deleted one.
  connect(this, &QObject::destroyed, host, [host](QObject* gone) {
    if (host->property(kHostProperty).value<QObject*>() == gone) {
      host->setProperty(kHostProperty, QVariant());
    }
  });
  host->installEventFilter(this);
  // The citizen moving to another field moves the notice off it.
  connect(qApp, &QApplication::focusChanged, this, [this] { _place(); });
}

QString Notice::text() const {
  return _text->text();
}

bool Notice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) {
    _place();
  } else if (watched != parent()) {
    // A field's error that appears, or lands in its place once the form's layout has run,
    // while the notice shows: the notice moves off it. Hiding one frees room and needs nothing.
    const auto type = event->type();
    if (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) _place();
  }
  return false;
}

// What a notice must leave uncovered: the input that has the focus, and the screen's main
// buttons.
std::vector<QRect> Notice::_keepClear() const {
  // A sheet over the host may sit in a layer of the window rather than in the host itself.
  auto* host = parentWidget();
  QWidget* window = host->window();
  std::vector<QRect> rects;
  const auto add = [&](QWidget* w) {
    if (!w || w == this || isAncestorOf(w) || !w->isVisible() || w->window() != window) return;
    const QRect r = inHost(host, w);
    if (r.intersects(host->rect())) rects.push_back(r);
  };
  add(QApplication::focusWidget());
  for (auto* button : window->findChildren<QAbstractButton*>()) {
    if (button->property("role").toString() == QLatin1String("primary")) add(button);
  }
  return rects;
}

// The error lines under the window's fields that show, which a notice covers only when nothing
// else is left: a citizen reading why a form was refused must not have the reason hidden. Every
// such line, shown or not, tells the notice when it appears or moves.
std::vector<QRect> Notice::_fieldErrors() {
  auto* host = parentWidget();
  QWidget* window = host->window();
  std::vector<QRect> rects;
  for (auto* label : window->findChildren<QLabel*>()) {
    if (!label->property(kFieldErrorProperty).toBool() || label->window() != window) continue;
    label->installEventFilter(this);
    if (!label->isVisible() || label->text().isEmpty()) continue;
    const QRect r = inHost(host, label);
    if (r.intersects(host->rect())) rects.push_back(r);
  }
  return rects;
}

namespace {

// What the page shows under the host: texts, buttons and fields that a notice would hide. A
// notice over a sheet's scrim still hides what is under it, so those count too.
std::vector<QRect> contentRects(const QWidget* notice, QWidget* host) {
  std::vector<QRect> rects;
  QWidget* window = host->window();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (w == notice || notice->isAncestorOf(w) || !w->isVisible()) continue;
    const bool shows = (qobject_cast<QLabel*>(w) && !qobject_cast<QLabel*>(w)->text().isEmpty()) ||
                       qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                       qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
    if (!shows) continue;
    const QRect r = inHost(host, w);
    if (r.intersects(host->rect())) rects.push_back(r);
  }
  return rects;
}

long overlap(const QRect& mine, const std::vector<QRect>& rects) {
  long area = 0;
  for (const QRect& r : rects) {
    const QRect both = mine.intersected(r);
    if (!both.isEmpty()) area += long(both.width()) * both.height();
  }
  return area;
}

}  // namespace

void Notice::_place() {
  auto* host = parentWidget();
  const int width = std::min(kMaxWidth, host->width() - 2 * space::md);
  setFixedWidth(width);
  // As tall as the wrapped text at this width: the size it would like is for a wider line, and
  // on a narrow host that cut a third line off.
  setFixedHeight(layout()->totalHeightForWidth(width));
  const int bottom = host->height() - height() - space::lg;
  const int top = space::lg;
  // The bottom centre, as ever, unless that covers what the citizen is using (the focused
  // field, the main buttons), a field's error, or what the page shows: then the top, the
  // nearest place beside what it must not cover, or a corner of a wide window's empty sides.
  // With no place free of all of these, it gives up the page's text first, then the errors,
  // and the focused field and main buttons never while any other place is left.
  std::vector<int> rows{bottom, top};
  const std::vector<QRect> clear = _keepClear();
  const std::vector<QRect> errors = _fieldErrors();
  for (const auto* rects : {&clear, &errors}) {
    for (const QRect& r : *rects) {
      rows.push_back(r.top() - height() - space::sm);
      rows.push_back(r.bottom() + 1 + space::sm);
    }
  }
  const std::vector<int> columns{(host->width() - width) / 2, host->width() - width - space::md,
                                 space::md};
  const std::vector<QRect> content = contentRects(this, host);
  using Cost = std::tuple<long, long, long>;
  QPoint best(columns[0], bottom);
  std::optional<Cost> bestCost;
  for (int x : columns) {
    for (int y : rows) {
      if (y < 0 || y > bottom || x < 0) continue;
      const QRect mine(x, y, width, height());
      const Cost cost{overlap(mine, clear), overlap(mine, errors), overlap(mine, content)};
      if (!bestCost || cost < *bestCost) {
        best = QPoint(x, y);
        bestCost = cost;
      }
      if (cost == Cost{0, 0, 0}) {
        move(best);
        return;
      }
    }
  }
  move(best);
}

void Notice::copied(QWidget* from, const QString& text, const QString& said) {
  QApplication::clipboard()->setText(text);
  QWidget* host = modalHostFor(from);
  show(host ? host : from, said, std::chrono::seconds(2), Kind::success);
}

}  // namespace mox::ui
