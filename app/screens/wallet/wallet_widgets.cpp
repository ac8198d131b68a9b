/*
 * Builds small widgets for the wallet pages: a round badge, a wrapped label, a note box and the
 * rows of a detail view. DetailRows holds only two pointers, so it can live on the stack while a
 * page is put together; the rows it adds belong to the caller's layout and widget. addText and
 * addCopyable each make the value widget and pass it to add, which sets it beside its label.
 */
#include "wallet/wallet_widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
// One fixed width for the labels makes the values of successive rows start at the same edge.
constexpr int kLabelColumn = 110;
}

// Half the size serves both as glyph size and as corner radius, which makes the square a circle:
// 40 gives a 20 pixel glyph and a 20 pixel radius. The background is the same colour at an alpha
// of 36 out of 255.
QLabel* roundBadge(const QString& icon, const QColor& color, QWidget* parent, int size) {
  auto* badge = Theme::iconLabel(icon, size / 2, color, parent);
  badge->setFixedSize(size, size);
  badge->setAlignment(Qt::AlignCenter);
  badge->setStyleSheet(
      QStringLiteral("color: %1; background: %2; border-radius: %3px;")
          .arg(Theme::css(color), Theme::css(QColor(color.red(), color.green(), color.blue(), 36)))
          .arg(size / 2));
  passClicks(badge);
  return badge;
}

QLabel* wrappedLabel(const QString& text, TextRole role, QWidget* parent) {
  auto* label = textLabel(text, role, parent);
  label->setWordWrap(true);
  return label;
}

QFrame* noteBox(const QString& objectName, const QString& icon, const QString& text,
                const QColor& color, const QColor& tint, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(objectName);
  // QLabel derives from QFrame, so a bare QFrame rule would also draw the border around the icon
  // and the text inside; the object name limits it to the box.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                                    " border-radius: %4px; }")
                         .arg(objectName, Theme::css(tint), Theme::css(color))
                         .arg(radius::control));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(space::md, space::sm, space::md, space::sm);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(icon, 18, color, box), 0, Qt::AlignTop);
  auto* label = textLabel(text, TextRole::body, box);
  label->setObjectName(objectName + QStringLiteral("_text"));
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  row->addWidget(label, 1);
  return box;
}

void DetailRows::add(const QString& label, QWidget* content) {
  auto* row = new QHBoxLayout;
  row->setSpacing(space::sm);
  auto* name = textLabel(label, TextRole::secondary, _parent);
  name->setFixedWidth(kLabelColumn);
  // Aligned to the top, so the label stays level with the first line of a value that wraps.
  row->addWidget(name, 0, Qt::AlignTop);
  row->addWidget(content, 1);
  _column->addLayout(row);
}

void DetailRows::addText(const QString& label, const QString& value, bool mono) {
  auto* text = textLabel(value, TextRole::body, _parent);
  text->setWordWrap(true);
  if (mono) text->setFont(Theme::monoFont(type::small));
  add(label, text);
}

void DetailRows::addCopyable(const QString& label, const QString& value) {
  auto* button = new RowButton(_parent);
  // The label gives the object name, so "TX Hash" becomes copy_tx_hash. Two rows with the same
  // label in one view would share a name.
  button->setObjectName(QStringLiteral("copy_") + QString(label).replace(' ', '_').toLower());
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(QStringLiteral("Copy"));
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none;"
                                       " padding: 0; text-align: left; }"));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xs);
  auto* text = textLabel(value, TextRole::body, button);
  text->setFont(Theme::monoFont(type::small));
  text->setWordWrap(true);
  // IDs and hashes have no spaces: break points every 8 characters keep them inside the sheet
  // (the copy takes the value as it is).
  QString shown;
  // A value of 20 characters is cut into 8, 8 and 4, each followed by a zero-width space; mid()
  // returns just what is left for the last piece.
  for (qsizetype i = 0; i < value.size(); i += 8) shown += value.mid(i, 8) + QChar(0x200B);
  text->setText(shown);
  // With the width hint ignored, a long value wraps in the space the row has instead of widening
  // it.
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  passClicks(text);
  row->addWidget(text, 1);
  auto* icon = Theme::iconLabel(QStringLiteral("content_copy"), 16, colors::teal, button);
  passClicks(icon);
  row->addWidget(icon, 0, Qt::AlignTop);
  // Label and value are captured as copies, since the references end with this call while the
  // button lives on. The copied value is the original, without the break points.
  QObject::connect(button, &QPushButton::clicked, button, [button, label, value] {
    Notice::copied(button, value, label + QStringLiteral(" copied"));
  });
  add(label, button);
}

}  // namespace mox::screens
