#include "node/node_widgets.h"

#include <QHBoxLayout>

namespace mox::screens::nodeui {

using namespace mox::ui;

QLabel* text(const QString& value, TextRole role, QWidget* parent, bool wrap) {
  auto* label = new QLabel(value, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  Theme::setRole(label, role);
  return label;
}

QWidget* infoRow(const QString& label, const QString& value, QWidget* parent, bool mono) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::sm);
  auto* name = text(label, TextRole::secondary, row);
  name->setFixedWidth(104);
  line->addWidget(name, 0, Qt::AlignTop);
  // An ID has no spaces to wrap at: it may break every few characters instead of widening the
  // card past a narrow page.
  QString breakable = value;
  if (!value.contains(' ') && value.size() > 16) {
    breakable.clear();
    for (qsizetype i = 0; i < value.size(); i += 8) breakable += value.mid(i, 8) + QChar(0x200B);
  }
  auto* shown = text(breakable, mono ? TextRole::mono : TextRole::body, row, true);
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(shown, 1);
  return row;
}

void setColor(QLabel* label, const QColor& color) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
}

}  // namespace mox::screens::nodeui
