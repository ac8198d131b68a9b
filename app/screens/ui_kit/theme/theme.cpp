#include "ui_kit/theme/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QTemporaryDir>

#include <functional>
#include <thread>

#ifdef MOX_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "platform/diag.h"

namespace mox::ui {
namespace {

// Where Debian puts the two font packages the app draws with. Fontconfig usually knows them
// already; loading them by path covers platforms (offscreen, minimal sessions) where it does not.
constexpr const char* kTextFontDir = "/usr/share/fonts/opentype/inter";
constexpr const char* kIconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
constexpr const char* kTextFamily = "Inter";
constexpr const char* kIconFamily = "Material Icons";
constexpr const char* kMonoFamily = "DejaVu Sans Mono";

bool gIconsAvailable = false;

// Draws focus rings only while the keyboard is in use, like a browser's :focus-visible: a
// pointer user sees no ring on the button they just clicked, a keyboard user always sees where
// the focus is. The style sheet keys on the "focusRing" property set here.
class FocusRing : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        if (!_keyboard) {
          _keyboard = true;
          mark(QApplication::focusWidget(), true);
        }
        break;
      case QEvent::MouseButtonPress:
        if (_keyboard) {
          _keyboard = false;
          mark(QApplication::focusWidget(), false);
        }
        break;
      case QEvent::FocusIn:
        mark(qobject_cast<QWidget*>(watched), _keyboard);
        break;
      case QEvent::FocusOut:
        mark(qobject_cast<QWidget*>(watched), false);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static void mark(QWidget* widget, bool ring) {
    if (!widget || widget->property("focusRing").toBool() == ring) return;
    widget->setProperty("focusRing", ring);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
  }
  bool _keyboard = false;
};

// The thread that reads the font configuration ahead of Qt; joined before the theme first asks
// Qt for fonts, and at exit when the start ended before that.
struct FontSetup {
  std::thread thread;
  void wait() {
    if (thread.joinable()) thread.join();
  }
  ~FontSetup() { wait(); }
};

FontSetup& fontSetup() {
  static FontSetup setup;
  return setup;
}

bool hasFamily(const QString& family) {
  return QFontDatabase::families().contains(family);
}

void ensureFonts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  fontSetup().wait();
  if (!hasFamily(QString::fromUtf8(kTextFamily))) {
    for (const char* face :
         {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"}) {
      QFontDatabase::addApplicationFont(QString::fromUtf8(kTextFontDir) + '/' + face);
    }
  }
  // Always by path, even when fontconfig knows the family: it also lists the package's WOFF2
  // copy, and a face read from that is decompressed on every start.
  QFontDatabase::addApplicationFont(QString::fromUtf8(kIconFontFile));
  gIconsAvailable = hasFamily(QString::fromUtf8(kIconFamily));
  if (!gIconsAvailable) {
    platform::diag(QStringLiteral("UI"), QStringLiteral("icon font not found; icons are left out"));
  }
}

QString px(int value) {
  return QString::number(value) + QStringLiteral("px");
}

// A style sheet that restyles a check box's indicator or a drop-down box's arrow draws no mark
// of its own, and it takes pictures only from files: each mark is drawn once per process into a
// private folder (at two densities, so it stays sharp on high-DPI screens). Empty when it cannot
// be written: the box still fills when checked, the drop-down still opens.
QString markFile(const QString& name, int side, const std::function<void(QPainter&)>& draw) {
  static QTemporaryDir folder;
  static QHash<QString, QString> written;
  if (const auto it = written.constFind(name); it != written.constEnd()) return *it;
  QString path;
  if (folder.isValid()) {
    bool ok = true;
    for (const int ratio : {1, 2}) {
      QPixmap pixmap(side * ratio, side * ratio);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      // Drawn on an 18-unit square, whatever the size.
      painter.scale(ratio * side / 18.0, ratio * side / 18.0);
      draw(painter);
      painter.end();
      const QString file = folder.path() + QLatin1Char('/') + name +
                           (ratio == 1 ? QString() : QStringLiteral("@2x")) + QStringLiteral(".png");
      ok = pixmap.save(file, "PNG") && ok;
    }
    if (ok) path = folder.path() + QLatin1Char('/') + name + QStringLiteral(".png");
  }
  written.insert(name, path);
  return path;
}

QString checkMarkFile(const QColor& color) {
  return markFile(QStringLiteral("check"), 18, [color](QPainter& painter) {
    painter.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(4, 9.5), QPointF(7.5, 13), QPointF(14, 5.5)}));
  });
}

QString arrowFile(const QColor& color) {
  return markFile(QStringLiteral("arrow_down"), 12, [color](QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({QPointF(3, 6), QPointF(15, 6), QPointF(9, 13)}));
  });
}

}  // namespace

QString Theme::css(const QColor& color) {
  if (color.alpha() == 255) return color.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

QString Theme::textFamily() {
  ensureFonts();
  return hasFamily(QString::fromUtf8(kTextFamily)) ? QString::fromUtf8(kTextFamily)
                                                   : QStringLiteral("sans-serif");
}

QString Theme::monoFamily() {
  return hasFamily(QString::fromUtf8(kMonoFamily)) ? QString::fromUtf8(kMonoFamily)
                                                   : QStringLiteral("monospace");
}

QString Theme::iconFamily() {
  return QString::fromUtf8(kIconFamily);
}

bool Theme::iconsAvailable() {
  ensureFonts();
  return gIconsAvailable;
}

QFont Theme::font(int pixelSize, int weight) {
  QFont f(textFamily());
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

QFont Theme::monoFont(int pixelSize) {
  QFont f(monoFamily());
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(pixelSize);
  return f;
}

QFont Theme::iconFont(int pixelSize) {
  ensureFonts();
  QFont f(iconFamily());
  f.setPixelSize(pixelSize);
  return f;
}

QIcon Theme::icon(const QString& name, int pixelSize, const QColor& color) {
  if (!iconsAvailable()) return {};
  QIcon result;
  // Two densities, so the icon stays sharp on high-DPI screens; on a greyed button the icon
  // greys with its words, as the style's own dimming of a glyph this light barely shows.
  for (const qreal ratio : {1.0, 2.0}) {
    for (const auto mode : {QIcon::Normal, QIcon::Disabled}) {
      QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
      pixmap.setDevicePixelRatio(ratio);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::TextAntialiasing);
      painter.setFont(iconFont(pixelSize));
      painter.setPen(mode == QIcon::Normal ? color : colors::textFaint);
      painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
      painter.end();
      result.addPixmap(pixmap, mode);
    }
  }
  return result;
}

QLabel* Theme::iconLabel(const QString& name, int pixelSize, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFont(iconFont(pixelSize));
  label->setTextFormat(Qt::PlainText);
  label->setText(iconsAvailable() ? name : QString());
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
  label->setAlignment(Qt::AlignCenter);
  label->setFixedSize(pixelSize, pixelSize);
  return label;
}

namespace {
const char* roleName(TextRole role) {
  switch (role) {
    case TextRole::hero:
      return "hero";
    case TextRole::display:
      return "display";
    case TextRole::headline:
      return "headline";
    case TextRole::title:
      return "title";
    case TextRole::body:
      return "body";
    case TextRole::bodyStrong:
      return "bodyStrong";
    case TextRole::secondary:
      return "secondary";
    case TextRole::caption:
      return "caption";
    case TextRole::mono:
      return "mono";
  }
  return "body";
}

const char* roleName(ButtonRole role) {
  switch (role) {
    case ButtonRole::primary:
      return "primary";
    case ButtonRole::outlined:
      return "outlined";
    case ButtonRole::text:
      return "text";
    case ButtonRole::danger:
      return "danger";
  }
  return "primary";
}

void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}
}  // namespace

void Theme::setRole(QLabel* label, TextRole role) {
  label->setProperty("role", QString::fromUtf8(roleName(role)));
  if (role == TextRole::mono) label->setFont(monoFont(type::small));
  repolish(label);
}

void Theme::setRole(QWidget* button, ButtonRole role) {
  button->setProperty("role", QString::fromUtf8(roleName(role)));
  button->setCursor(Qt::PointingHandCursor);
  repolish(button);
}

QString Theme::styleSheet() {
  using namespace colors;
  QString s;
  // Base: text colour everywhere; labels transparent so cards show through. The face and size
  // come from the application font, not from here: a font rule on every widget would override
  // the icon font that glyph labels set for themselves.
  s += QStringLiteral(
           "QWidget { color: %1; }"
           "QLabel { background: transparent; }"
           "QToolTip { background: %2; color: %1; border: 1px solid %3; padding: 6px 8px;"
           " border-radius: 6px; }")
           .arg(css(text), css(raised), css(border));

  // Text roles: one size, weight and colour each.
  const auto role = [&](const char* name, int size, int weight, const QColor& colour) {
    s += QStringLiteral("QLabel[role=\"%1\"] { font-size: %2; font-weight: %3; color: %4; }")
             .arg(QString::fromUtf8(name), px(size))
             .arg(weight)
             .arg(css(colour));
  };
  role("hero", type::hero, 700, text);
  role("display", type::display, 700, text);
  role("headline", type::headline, 600, text);
  role("title", type::title, 600, text);
  role("body", type::body, 400, text);
  role("bodyStrong", type::body, 600, text);
  role("secondary", type::body, 400, textSecondary);
  role("caption", type::small, 400, textFaint);
  s += QStringLiteral("QLabel[role=\"mono\"] { color: %1; }").arg(css(textSecondary));

  // Buttons. Focus shows as a teal ring on every variant, so keyboard users always see where
  // they are.
  s += QStringLiteral(
           "QPushButton { min-height: 44px; padding: 0 %1; border-radius: %2; font-size: %3;"
           " font-weight: 600; border: 1px solid transparent; outline: none; }"
           "QPushButton[focusRing=\"true\"] { border: 2px solid %4; }"
           "QPushButton:disabled { color: %5; }")
           .arg(px(space::lg), px(radius::control), px(type::bodyLarge), css(teal), css(textFaint));
  s += QStringLiteral(
           "QPushButton, QPushButton[role=\"primary\"] { background: %1; color: %2; }"
           "QPushButton:hover, QPushButton[role=\"primary\"]:hover { background: %3; }"
           "QPushButton:pressed, QPushButton[role=\"primary\"]:pressed { background: %4; }"
           // A greyed button keeps readable words: the accent's dark text would vanish on it.
           "QPushButton:disabled, QPushButton[role=\"primary\"]:disabled { background: %5;"
           " color: %6; }")
           .arg(css(gold), css(textOnAccent), css(gold.lighter(110)), css(goldDeep), css(raised),
                css(textFaint));
  s += QStringLiteral(
           "QPushButton[role=\"outlined\"] { background: transparent; color: %1;"
           " border: 1px solid %2; }"
           "QPushButton[role=\"outlined\"]:hover { background: %3; }"
           "QPushButton[role=\"outlined\"]:pressed { background: %4; }"
           "QPushButton[role=\"outlined\"][focusRing=\"true\"] { border: 2px solid %5; }"
           "QPushButton[role=\"outlined\"]:disabled { background: transparent; color: %6;"
           " border-color: %7; }")
           .arg(css(gold), css(QColor(gold.red(), gold.green(), gold.blue(), 150)),
                css(QColor(gold.red(), gold.green(), gold.blue(), 24)),
                css(QColor(gold.red(), gold.green(), gold.blue(), 44)), css(teal), css(textFaint),
                css(border));
  s += QStringLiteral(
           "QPushButton[role=\"text\"] { background: transparent; color: %1; padding: 0 %2; }"
           "QPushButton[role=\"text\"]:hover { background: %3; }"
           "QPushButton[role=\"text\"]:pressed { background: %4; }"
           "QPushButton[role=\"text\"]:disabled { background: transparent; }")
           .arg(css(gold), px(space::sm), css(QColor(255, 255, 255, 14)),
                css(QColor(255, 255, 255, 26)));
  s += QStringLiteral(
           "QPushButton[role=\"danger\"] { background: %1; color: %2; }"
           "QPushButton[role=\"danger\"]:hover { background: %3; }"
           "QPushButton[role=\"danger\"]:pressed { background: %4; }"
           // Nothing alarming until it can act.
           "QPushButton[role=\"danger\"]:disabled { background: %5; color: %6; }")
           .arg(css(red), css(QColor(0x1A, 0x06, 0x08)), css(red.lighter(110)),
                css(red.darker(115)), css(raised), css(textFaint));

  // Number-pad keys: round, quiet until pressed; the submit key turns gold once it can act.
  s += QStringLiteral(
           "QPushButton[pinKey=\"true\"], QPushButton[pinKey=\"quiet\"],"
           " QPushButton[pinKey=\"submit\"] { min-height: 0; padding: 0; border-radius: 34px;"
           " border: none; font-size: 26px; font-weight: 500; }"
           "QPushButton[pinKey=\"true\"] { background: %1; color: %2; }"
           "QPushButton[pinKey=\"true\"]:hover { background: %3; }"
           "QPushButton[pinKey=\"true\"]:pressed { background: %4; }"
           "QPushButton[pinKey=\"true\"]:disabled { background: %5; color: %6; }"
           "QPushButton[pinKey=\"quiet\"] { background: transparent; }"
           "QPushButton[pinKey=\"quiet\"]:hover { background: %5; }"
           "QPushButton[pinKey=\"quiet\"]:pressed { background: %1; }"
           "QPushButton[pinKey=\"quiet\"]:disabled { background: transparent; }"
           "QPushButton[pinKey=\"submit\"] { background: %7; }"
           "QPushButton[pinKey=\"submit\"]:hover { background: %8; }"
           "QPushButton[pinKey=\"submit\"]:disabled { background: %5; }")
           .arg(css(raised), css(text), css(pressed), css(pressed.lighter(120)),
                css(QColor(raised.red(), raised.green(), raised.blue(), 110)), css(textFaint),
                css(gold), css(gold.lighter(110)));

  // Inputs.
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2;"
           " border: 1px solid %3; border-radius: %4; padding: 10px 12px;"
           " selection-background-color: %5; selection-color: %6; }"
           "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %7; }"
           "QLineEdit:disabled { color: %8; }")
           .arg(css(raised), css(text), css(border), px(radius::control), css(goldDeep),
                css(textOnAccent), css(teal), css(textFaint));

  // Choices: drop-down boxes as the text fields, check boxes in the accent colours.
  s += QStringLiteral(
           "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4;"
           " padding: 8px 12px; min-height: 22px; }"
           "QComboBox:hover { border-color: %5; }"
           "QComboBox:focus { border: 2px solid %6; }"
           "QComboBox:disabled { color: %7; }"
           "QComboBox QAbstractItemView { background: %8; color: %2; border: 1px solid %3;"
           " selection-background-color: %1; selection-color: %2; outline: none; padding: 4px; }"
           "QCheckBox { color: %2; spacing: 10px; }"
           "QCheckBox:disabled { color: %7; }"
           "QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px;"
           " border: 2px solid %9; background: transparent; }"
           "QCheckBox::indicator:hover { border-color: %5; }"
           "QCheckBox::indicator:checked { background: %6; border-color: %6; }")
           .arg(css(raised), css(text), css(border), px(radius::control), css(gold), css(teal),
                css(textFaint), css(surface), css(textSecondary));
  const QString tick = checkMarkFile(textOnAccent);
  if (!tick.isEmpty()) {
    s += QStringLiteral("QCheckBox::indicator:checked { image: url(%1); }").arg(tick);
  }
  // The drop-down button as part of the field, not a grey block on its edge.
  s += QStringLiteral(
           "QComboBox { padding-right: 32px; }"
           "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
           " width: 28px; border: none; background: transparent; }");
  const QString arrow = arrowFile(textSecondary);
  if (!arrow.isEmpty()) {
    s += QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 12px; height: 12px; }"
                        "QComboBox::down-arrow:disabled { image: none; }")
             .arg(arrow);
  }

  // Scroll bars: thin and quiet.
  s += QStringLiteral(
           "QScrollArea { background: transparent; border: none; }"
           "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
           "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px; }"
           "QScrollBar:horizontal { background: transparent; height: 8px; margin: 2px; }"
           "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 32px; }"
           "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
           "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
           .arg(css(QColor(255, 255, 255, 40)));

  // Menus (the tray's context menu among them).
  s +=
      QStringLiteral(
          "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
          " padding: 6px; }"
          "QMenu::item { padding: 8px 18px; border-radius: 6px; }"
          "QMenu::item:selected { background: %4; }"
          "QMenu::item:disabled { color: %5; }"
          "QMenu::separator { height: 1px; background: %6; margin: 6px 8px; }")
          .arg(css(surface), css(text), css(border), css(raised), css(textSecondary), css(divider));

  // Cards: any frame marked as one.
  s += QStringLiteral(
           "QFrame[card=\"true\"] { background: %1; border: 1px solid %2; border-radius: %3; }")
           .arg(css(surface), css(border), px(radius::card));
  return s;
}

void Theme::beginFontSetup() {
#ifdef MOX_HAVE_FONTCONFIG
  // Parsing the configuration and mapping the font caches is most of what a first text costs;
  // Qt finds it done and only lists the fonts.
  FontSetup& setup = fontSetup();
  if (!setup.thread.joinable()) setup.thread = std::thread([] { FcInit(); });
#endif
}

void Theme::apply(QApplication& app) {
  ensureFonts();
  static FocusRing* ring = nullptr;
  if (!ring) {
    ring = new FocusRing(&app);
    app.installEventFilter(ring);
  }
  app.setFont(font(type::body));

  QPalette palette;
  palette.setColor(QPalette::Window, colors::page);
  palette.setColor(QPalette::WindowText, colors::text);
  palette.setColor(QPalette::Base, colors::raised);
  palette.setColor(QPalette::AlternateBase, colors::surface);
  palette.setColor(QPalette::Text, colors::text);
  palette.setColor(QPalette::Button, colors::raised);
  palette.setColor(QPalette::ButtonText, colors::text);
  palette.setColor(QPalette::Highlight, colors::goldDeep);
  palette.setColor(QPalette::HighlightedText, colors::textOnAccent);
  palette.setColor(QPalette::ToolTipBase, colors::raised);
  palette.setColor(QPalette::ToolTipText, colors::text);
  palette.setColor(QPalette::PlaceholderText, colors::textFaint);
  palette.setColor(QPalette::Link, colors::teal);
  palette.setColor(QPalette::Disabled, QPalette::Text, colors::textFaint);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, colors::textFaint);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, colors::textFaint);
  app.setPalette(palette);
  app.setStyleSheet(styleSheet());
}

}  // namespace mox::ui
