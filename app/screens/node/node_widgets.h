#pragma once
// Small pieces the node pages share: plain-text labels in a text role, and a row of a label
// column and a value.

#include <QLabel>
#include <QString>

#include "ui_kit/theme/theme.h"

namespace mox::screens::nodeui {

// Plain text (node texts come from the network), optionally wrapping.
QLabel* text(const QString& value, ui::TextRole role, QWidget* parent, bool wrap = false);
// A fixed-width label column and the value beside it; `mono` sets the value in the mono face.
QWidget* infoRow(const QString& label, const QString& value, QWidget* parent, bool mono = false);
// A label coloured `color` (status lines).
void setColor(QLabel* label, const QColor& color);

}  // namespace mox::screens::nodeui
