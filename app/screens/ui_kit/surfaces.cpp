#include "ui_kit/surfaces.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kChipHeight = 24;
constexpr int kBarHeight = 56;

QPushButton* iconButton(QWidget* parent, const QString& icon, const QString& name,
                        const QString& tip) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setIcon(Theme::icon(icon, 24, colors::text));
  button->setIconSize(QSize(24, 24));
  button->setFixedSize(40, 40);
  button->setStyleSheet(
      QStringLiteral(
          "QPushButton { min-height: 0; padding: 0; border-radius: 20px; background: transparent; }"
          "QPushButton:hover { background: rgba(255, 255, 255, 18); }"
          "QPushButton[focusRing=\"true\"] { border: 2px solid %1; }")
          .arg(Theme::css(colors::teal)));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}
}  // namespace

Card::Card(QWidget* parent) : QFrame(parent) {
  setProperty("card", true);
  setAttribute(Qt::WA_StyledBackground);
  _body = new QVBoxLayout(this);
  _body->setContentsMargins(space::md, space::md, space::md, space::md);
  _body->setSpacing(space::xs);
}

Chip::Chip(const QString& text, const QColor& color, QWidget* parent)
    : QLabel(text, parent), _color(color) {
  setTextFormat(Qt::PlainText);
  setFont(Theme::font(type::small, 600));
  setAlignment(Qt::AlignCenter);
  setFixedHeight(kChipHeight);
}

void Chip::setColor(const QColor& color) {
  _color = color;
  update();
}

QSize Chip::sizeHint() const {
  const int textWidth = fontMetrics().horizontalAdvance(text());
  return {textWidth + 2 * space::sm, kChipHeight};
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = _color;
  fill.setAlpha(38);
  QColor edge = _color;
  edge.setAlpha(110);
  painter.setPen(QPen(edge, 1));
  painter.setBrush(fill);
  const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  painter.setPen(_color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

AppBar::AppBar(const QString& title, bool back, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("app_bar"));
  setFixedHeight(kBarHeight);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(space::xs, 0, space::xs, 0);
  _row->setSpacing(space::xs);
  if (back) {
    _back = iconButton(this, QStringLiteral("arrow_back"), QStringLiteral("back"),
                       QStringLiteral("Back"));
    connect(_back, &QPushButton::clicked, this, &AppBar::backRequested);
    _row->addWidget(_back);
  } else {
    _row->addSpacing(space::xs);
  }
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("app_bar_title"));
  _title->setTextFormat(Qt::PlainText);
  Theme::setRole(_title, TextRole::title);
  _row->addWidget(_title, 1);
}

void AppBar::setTitle(const QString& title) {
  _title->setText(title);
}

QPushButton* AppBar::addAction(const QString& icon, const QString& objectName, const QString& tip) {
  auto* button = iconButton(this, icon, objectName, tip);
  _row->addWidget(button);
  return button;
}

}  // namespace mox::ui
