/*
 * Assembles the enrollment pages' labels, columns and tinted boxes from plain Qt widgets, each
 * created under a parent that owns it. Both page builders hand their body to one column helper, so
 * a fixed page and a scrolling page are laid out alike. The caller gets back the widget to place
 * and, through the out-parameter, the inner layout to fill.
 */
#include "enrollment/enrollment_page_kit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui_kit/theme/theme.h"

namespace mox::screens::enrollkit {

namespace space = ui::space;

QLabel* text(const QString& value, ui::TextRole role, const QString& name, QWidget* parent,
             Qt::Alignment align) {
  auto* label = new QLabel(value, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(align);
  ui::Theme::setRole(label, role);
  return label;
}

namespace {

// The column inside `body`, centred, at most `width` wide.
void addColumn(QWidget* body, QVBoxLayout** column, int width, int top) {
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(space::lg, top, space::lg, space::lg);
  auto* inner = new QWidget(body);
  // A cap, not a fixed width: in a narrower window the column shrinks with its body.
  inner->setMaximumWidth(width);
  *column = new QVBoxLayout(inner);
  (*column)->setContentsMargins(0, 0, 0, 0);
  (*column)->setSpacing(space::md);
  row->addWidget(inner, 1);
}

}  // namespace

QWidget* columnPage(QWidget* parent, QVBoxLayout** column, const QString& name, int width) {
  auto* page = new QWidget(parent);
  page->setObjectName(name);
  addColumn(page, column, width, space::md);
  return page;
}

QWidget* scrollingColumnPage(QWidget* parent, QVBoxLayout** column, const QString& name, int width) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(name);
  // The body follows the viewport's width, which is what the column's cap works against; otherwise
  // it would keep its own size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  addColumn(body, column, width, space::md);
  scroll->setWidget(body);
  return scroll;
}

QFrame* tintedBox(QWidget* parent, const QString& name, const QColor& tint) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  // Each arg() replaces every occurrence of its marker, so the three colour parts serve both
  // background and border.
  frame->setStyleSheet(QStringLiteral("#%1 { background: rgba(%2, %3, %4, 0.12); border: 1px solid "
                                      "rgba(%2, %3, %4, 0.45); border-radius: 12px; }")
                           .arg(name)
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue()));
  return frame;
}

}  // namespace mox::screens::enrollkit
