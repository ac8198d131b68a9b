#pragma once
// The one look of the app: a calm dark theme on deep navy, gold for the brand and for anything
// still in progress, teal for serving and connected, red for failing. Screens take every colour,
// size and distance from here and never invent their own, so the product reads as one piece.
//
// Icons are glyphs of the Material Icons font (Debian's fonts-material-design-icons-iconfont),
// addressed by name through the font's ligatures ("restore", "lock", "check").

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;
class QWidget;
class QLabel;

namespace mox::ui {

namespace colors {
// Surfaces, darkest first.
inline const QColor backdrop{0x06, 0x0E, 0x1A};  // around the centred column on wide windows
inline const QColor page{0x0A, 0x16, 0x28};      // every screen's background
inline const QColor surface{0x0D, 0x1F, 0x3A};   // cards, sheets, dialogs
inline const QColor raised{0x14, 0x2A, 0x4A};    // keys, inputs, hovered rows
inline const QColor pressed{0x1C, 0x37, 0x5E};
inline const QColor border{0xFF, 0xFF, 0xFF, 20};
inline const QColor divider{0xFF, 0xFF, 0xFF, 14};

// Text on dark surfaces.
inline const QColor text{0xEE, 0xF2, 0xF8};
inline const QColor textSecondary{0xA9, 0xB6, 0xC8};
inline const QColor textFaint{0x7D, 0x8B, 0xA0};
inline const QColor textOnAccent{0x0A, 0x16, 0x28};

// Brand and status. Gold: the brand, and anything in progress. Teal: serving, connected, done.
inline const QColor gold{0xF5, 0xC5, 0x18};
inline const QColor goldDeep{0xD4, 0xAF, 0x37};
inline const QColor goldSeed{0xB8, 0x96, 0x0C};
inline const QColor teal{0x00, 0xC4, 0xB4};
inline const QColor tealSoft{0x00, 0xD4, 0xAA};
inline const QColor red{0xF2, 0x5C, 0x5C};
inline const QColor amber{0xFF, 0xA7, 0x26};
inline const QColor green{0x3D, 0xD6, 0x8C};
// Information and alternatives (a note that explains, a second way to do something).
inline const QColor blue{0x5C, 0xAE, 0xF5};

// Tinted backgrounds behind status texts (banners, chips).
inline const QColor redTint{0x3A, 0x17, 0x1E};
inline const QColor goldTint{0x2E, 0x27, 0x0A};
inline const QColor tealTint{0x06, 0x2E, 0x33};
}  // namespace colors

// Type scale in logical pixels.
namespace type {
constexpr int caption = 11;
constexpr int small = 12;
constexpr int body = 14;
constexpr int bodyLarge = 15;
constexpr int title = 18;
constexpr int headline = 22;
constexpr int display = 26;
constexpr int hero = 34;
}  // namespace type

// Spacing scale in logical pixels; every margin and gap is one of these.
namespace space {
constexpr int xxs = 4;
constexpr int xs = 8;
constexpr int sm = 12;
constexpr int md = 16;
constexpr int lg = 24;
constexpr int xl = 32;
constexpr int xxl = 48;
}  // namespace space

namespace radius {
constexpr int small = 8;
constexpr int control = 12;
constexpr int card = 16;
constexpr int sheet = 20;
}  // namespace radius

// Sizes of the window itself.
namespace window {
constexpr int defaultWidth = 1280;
constexpr int defaultHeight = 720;
constexpr int minimumWidth = 400;
constexpr int minimumHeight = 640;
// Wider windows draw the screens in a centred column of this width.
constexpr int columnWidth = 540;
}  // namespace window

// Roles a label can take; each maps to one size, weight and colour of the scales above.
enum class TextRole { hero, display, headline, title, body, bodyStrong, secondary, caption, mono };

// Looks a button can take.
enum class ButtonRole { primary, outlined, text, danger };

class Theme {
 public:
  Theme() = delete;

  // Starts reading the system's font configuration on a thread of its own, so that it runs
  // beside the application object's start. Called first thing in a windowed start; `apply`
  // waits for it. Optional: without it `apply` reads the configuration itself.
  static void beginFontSetup();

  // Loads the fonts, sets the palette, the style sheet and the application font. Once per
  // process, before the first widget is shown.
  static void apply(QApplication& app);

  static QString textFamily();
  static QString monoFamily();
  static QString iconFamily();
  // True when the icon font was found; without it icons draw nothing and labels stand alone.
  static bool iconsAvailable();

  static QFont font(int pixelSize, int weight = 400);
  static QFont monoFont(int pixelSize);
  static QFont iconFont(int pixelSize);

  // An icon drawn from the glyph `name` in `color`, `pixelSize` square.
  static QIcon icon(const QString& name, int pixelSize, const QColor& color);

  // Applies a role to a widget (the style sheet keys on the dynamic property it sets).
  static void setRole(QLabel* label, TextRole role);
  static void setRole(QWidget* button, ButtonRole role);
  // A label that shows one glyph.
  static QLabel* iconLabel(const QString& name, int pixelSize, const QColor& color,
                           QWidget* parent = nullptr);

  // The application style sheet (exposed for tests and the screenshot tool).
  static QString styleSheet();

  // "#RRGGBB" or "rgba(r, g, b, a)" for style sheets.
  static QString css(const QColor& color);
};

}  // namespace mox::ui
