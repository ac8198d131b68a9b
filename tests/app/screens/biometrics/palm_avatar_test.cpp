// The palm avatar: what a name and an ID choose (palette, motif, hue shift, rings, star
// points), the colour rule, the placeholder, and the widget rendered offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <functional>

#include "screens/biometrics/palm_avatar.h"

namespace mox::screens {

struct PalmAvatarPainterTestAccess {
  static PalmPalette paletteFor(const QString& adjective) {
    return PalmAvatarPainter::_paletteFor(adjective);
  }
  static PalmArchetype archetypeFor(const QString& noun) {
    return PalmAvatarPainter::_archetypeFor(noun);
  }
  static QColor hsl(int hue, double saturation, double lightness) {
    return PalmAvatarPainter::_hsl(hue, saturation, lightness);
  }
};

namespace {

using Painter = PalmAvatarPainter;
using PainterAccess = PalmAvatarPainterTestAccess;

class PalmAvatarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "palm-avatar-tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  // The first ID of the form MOX-TEST-n whose look satisfies `wanted`.
  static Painter::Look firstLook(const QString& name,
                                 const std::function<bool(const Painter::Look&)>& wanted) {
    for (int n = 0; n < 10'000; ++n) {
      const Painter painter(name, QStringLiteral("MOX-TEST-%1").arg(n));
      if (wanted(painter.look())) return painter.look();
    }
    ADD_FAILURE() << "no ID found";
    return {};
  }
  static QImage render(const QString& name, const QString& id, int size) {
    PalmAvatar avatar(name, id, size);
    const QImage image = avatar.grab().toImage();
    if (const QByteArray dir = qgetenv("MOX_SCREENSHOT_DIR"); !dir.isEmpty()) {
      QDir().mkpath(QString::fromLocal8Bit(dir));
      image.save(QDir(QString::fromLocal8Bit(dir))
                     .filePath(QStringLiteral("palm_avatar_%1_%2.png")
                                   .arg(name.isEmpty() ? QStringLiteral("empty") : name)
                                   .arg(size)));
    }
    return image;
  }
};

TEST_F(PalmAvatarTest, WordsChoosePaletteAndMotif) {
  struct Case {
    const char* word;
    PalmPalette palette;
    PalmArchetype archetype;
  };
  for (const Case& c : {Case{"Still", PalmPalette::cool, PalmArchetype::edge},
                        Case{"Iron", PalmPalette::warm, PalmArchetype::edge},
                        Case{"Tide", PalmPalette::ethereal, PalmArchetype::flow},
                        Case{"Ash", PalmPalette::ethereal, PalmArchetype::fire},
                        Case{"Hollow", PalmPalette::vivid, PalmArchetype::edge},
                        Case{"Hawk", PalmPalette::vivid, PalmArchetype::wings},
                        Case{"Prism", PalmPalette::vivid, PalmArchetype::mountain},
                        Case{"Flint", PalmPalette::vivid, PalmArchetype::force},
                        Case{"Wolf", PalmPalette::vivid, PalmArchetype::edge},
                        Case{"", PalmPalette::vivid, PalmArchetype::edge}}) {
    EXPECT_EQ(PainterAccess::paletteFor(QString::fromLatin1(c.word)), c.palette) << c.word;
    EXPECT_EQ(PainterAccess::archetypeFor(QString::fromLatin1(c.word)), c.archetype) << c.word;
  }
}

TEST_F(PalmAvatarTest, HslFollowsTheStandardConversionWithHalvesAwayFromZero) {
  EXPECT_EQ(PainterAccess::hsl(0, 1, 0.5), QColor(255, 0, 0));
  EXPECT_EQ(PainterAccess::hsl(120, 1, 0.5), QColor(0, 255, 0));
  EXPECT_EQ(PainterAccess::hsl(240, 1, 0.25), QColor(0, 0, 128));  // 127.5
  EXPECT_EQ(PainterAccess::hsl(-11, 0.30, 0.95), PainterAccess::hsl(349, 0.30, 0.95));
  EXPECT_EQ(PainterAccess::hsl(-11, 0.30, 0.95), QColor(246, 238, 240));
  EXPECT_EQ(PainterAccess::hsl(720 + 40, 1, 0.65), PainterAccess::hsl(40, 1, 0.65));
}

TEST_F(PalmAvatarTest, IronHawkIsWarmWithWingsForEveryIdAndTheIdShiftsTheHue) {
  for (const char* id : {"MOX-12ABCDEF", "", "MOX-0000", "someone else"}) {
    const Painter painter(QStringLiteral("IronHawk"), QString::fromLatin1(id));
    EXPECT_FALSE(painter.look().placeholder);
    EXPECT_EQ(painter.look().palette, PalmPalette::warm);
    EXPECT_EQ(painter.look().archetype, PalmArchetype::wings);
    EXPECT_GE(painter.look().rings, 3);
    EXPECT_LE(painter.look().rings, 6);
  }
  // Hue shift -16: the warm outline hue 5 becomes 349.
  const auto shifted =
      firstLook(QStringLiteral("IronHawk"), [](const auto& l) { return (l.hash[0] & 31) == 0; });
  EXPECT_EQ(shifted.colours[3], PainterAccess::hsl(349, 0.30, 0.95));
  EXPECT_EQ(shifted.colours[0], PainterAccess::hsl(-1, 0.80, 0.16));
  const auto six =
      firstLook(QStringLiteral("IronHawk"), [](const auto& l) { return (l.hash[20] & 3) == 3; });
  EXPECT_EQ(six.rings, 6);
  // Same palm name, another ID: another picture.
  EXPECT_NE(Painter(QStringLiteral("IronHawk"), QStringLiteral("A")).look().hash,
            Painter(QStringLiteral("IronHawk"), QStringLiteral("B")).look().hash);
}

TEST_F(PalmAvatarTest, NotAPalmNameGivesThePlaceholder) {
  for (const char* name : {"", "Alice", "ironhawk", "IronHawkX", "Iron"}) {
    EXPECT_TRUE(Painter(QString::fromLatin1(name), QStringLiteral("MOX-1")).look().placeholder)
        << name;
  }
  // Without an ID: an empty ring.
  const QImage image = render(QString(), QString(), 80);
  EXPECT_EQ(image.pixel(40, 40), 0xFF2A5070u);  // the core
  EXPECT_EQ(image.pixel(40, 6), 0xFF0D1F35u);   // between the ring and the edge
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);      // clipped corner
}

// A citizen whose palm name is not known yet (the ID card before the answer, "MOX Citizen") is
// told apart by the ID's letters in the ring, drawn in a colour of that ID, not by an empty ring.
TEST_F(PalmAvatarTest, ThePlaceholderCarriesTheIdsLettersInItsColour) {
  const QString amber = QStringLiteral("MOX-B41C07D2E99A3F10");
  const QString reed = QStringLiteral("MOX-0D5E6F7A8B9C1D2E");
  EXPECT_EQ(Painter(QStringLiteral("MOX Citizen"), amber).look().initials, "B4");
  EXPECT_EQ(Painter(QString(), QStringLiteral("mox-x")).look().initials, "X");
  EXPECT_EQ(Painter(QString(), QStringLiteral("7F3A")).look().initials, "7F");
  EXPECT_TRUE(Painter(QString(), QStringLiteral("MOX-")).look().initials.isEmpty());
  const auto inkOf = [](const QString& id) {
    return Painter(QStringLiteral("MOX Citizen"), id).look().colours[2];
  };
  EXPECT_EQ(inkOf(amber), inkOf(amber));
  EXPECT_NE(inkOf(amber), inkOf(reed));

  // The letters are drawn: the middle of the picture holds their ink, not only the dark ground.
  const QImage image = render(QStringLiteral("MOX Citizen"), amber, 80);
  const QColor ink = inkOf(amber);
  int inked = 0;
  for (int y = 24; y < 56; ++y) {
    for (int x = 16; x < 64; ++x) {
      const QColor c = QColor::fromRgb(image.pixel(x, y));
      if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) +
              std::abs(c.blue() - ink.blue()) < 40) {
        ++inked;
      }
    }
  }
  EXPECT_GT(inked, 40);
  EXPECT_EQ(image.pixel(40, 6), 0xFF0D1F35u);
}

TEST_F(PalmAvatarTest, RepaintsOnlyForAnotherNameOrId) {
  const Painter a(QStringLiteral("IronHawk"), QStringLiteral("MOX-1"));
  EXPECT_FALSE(Painter(QStringLiteral("IronHawk"), QStringLiteral("MOX-1")).shouldRepaint(a));
  EXPECT_TRUE(Painter(QStringLiteral("IronHawk"), QStringLiteral("MOX-2")).shouldRepaint(a));
  EXPECT_TRUE(Painter(QStringLiteral("BoldHawk"), QStringLiteral("MOX-1")).shouldRepaint(a));
}

TEST_F(PalmAvatarTest, RendersEveryMotifOffscreen) {
  for (const char* name :
       {"IronHawk", "StillRiver", "DawnFlame", "SwiftPeak", "BoldStorm", "DeepWolf"}) {
    const QString palm = QString::fromLatin1(name);
    const QString id = QStringLiteral("MOX-9F3A21C0");
    const Painter painter(palm, id);
    for (const int size : {72, 80}) {
      const QImage image = render(palm, id, size);
      ASSERT_EQ(image.width(), size);
      EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name;  // rounded corner clipped
      // The core disc in the outline colour, nearly opaque over the glow.
      const QColor core = QColor::fromRgb(image.pixel(size / 2, size / 2));
      const QColor c3 = painter.look().colours[3];
      EXPECT_NEAR(core.red(), c3.red(), 40) << name;
      EXPECT_NEAR(core.green(), c3.green(), 40) << name;
      // Somewhere off-centre the background is dark, as the palette's c0/c1 are.
      EXPECT_LT(QColor::fromRgb(image.pixel(size / 5, size - size / 5)).lightness(), 110) << name;
    }
  }
}

}  // namespace
}  // namespace mox::screens
