#pragma once
// The pieces the enrollment pages are built from: a plain-text label, a page whose content keeps
// to a centred column (one that scrolls when the window is short, for the long steps), and a
// box tinted with one colour.

#include <QColor>
#include <QString>

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace mox::ui {
enum class TextRole;
}

namespace mox::screens::enrollkit {

// Network texts stay plain text: a label never reads markup.
QLabel* text(const QString& value, ui::TextRole role, const QString& name, QWidget* parent,
             Qt::Alignment align = Qt::AlignHCenter);
QWidget* columnPage(QWidget* parent, QVBoxLayout** column, const QString& name, int width);
QWidget* scrollingColumnPage(QWidget* parent, QVBoxLayout** column, const QString& name, int width);
QFrame* tintedBox(QWidget* parent, const QString& name, const QColor& tint);

}  // namespace mox::screens::enrollkit
