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
// A page at least this wide sets its parts side by side (a list and the open item's details,
// two columns of cards) instead of one narrow column in the middle of the window.
constexpr int kWalletTwoColumnsFrom = 1000;
// The widest the two columns together grow.
constexpr int kWalletWideWidth = 1160;
// Below this width a page is as narrow as a phone's column and its cards take all of it.
constexpr int kWalletNarrowPage = 440;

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
  // Shown with a copy icon; a click copies it and says "<label> copied". A code (an ID, a hash)
  // is set in a monospace face and may break anywhere; prose (a memo) reads as text.
  void addCopyable(const QString& label, const QString& value, bool code = true);

 private:
  QWidget* _parent;
  QVBoxLayout* _column;
};

}  // namespace mox::screens
