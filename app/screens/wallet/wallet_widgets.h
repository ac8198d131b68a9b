#pragma once
// Pieces the wallet pages share: the reading width, the round
// type badge, and the label-and-value rows of a detail sheet (copyable ones copy with a notice).

#include <QColor>
#include <QPushButton>
#include <QString>

#include "ui_kit/busy_indicator.h"

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace mox::ui {
enum class TextRole;
}

namespace mox::screens {

constexpr int kWalletPageWidth = 640;

// A circle tinted with `color` holding one glyph.
QLabel* roundBadge(const QString& icon, const QColor& color, QWidget* parent, int size = 40);

// A tinted box with an icon and a wrapped text (its label is named `objectName` + "_text").
QFrame* noteBox(const QString& objectName, const QString& icon, const QString& text,
                const QColor& color, const QColor& tint, QWidget* parent);

// A plain-text label in a text role that wraps its lines.
QLabel* wrappedLabel(const QString& text, ui::TextRole role, QWidget* parent);

// The page's main action with its spinner (the UI kit's).
using ui::BusyButton;

class DetailRows {
 public:
  DetailRows(QWidget* parent, QVBoxLayout* column) : _parent(parent), _column(column) {}
  void add(const QString& label, QWidget* content);
  void addText(const QString& label, const QString& value, bool mono = false);
  // Shown in a monospace face with a copy icon; a click copies it and says "<label> copied".
  void addCopyable(const QString& label, const QString& value);

 private:
  QWidget* _parent;
  QVBoxLayout* _column;
};

}  // namespace mox::screens
