// The academy's visual tour and its framed screenshots: the stages, pictures and panels in
// their order, the markers' geometry in the frame, the platform badge's colour, and a picture
// that is missing.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QRegularExpression>

#include "academy/academy_shot.h"
#include "academy/academy_tour.h"
#include "support/widget_test.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

class AcademyTourTest : public testing::WidgetFixture {};

// The object names of the tour's items, top to bottom.
QStringList itemsOf(QWidget* tour) {
  QStringList names;
  auto* layout = tour->layout();
  for (int i = 0; i < layout->count(); ++i) {
    if (auto* widget = layout->itemAt(i)->widget()) {
      if (!widget->objectName().isEmpty()) names << widget->objectName();
    }
  }
  return names;
}

TEST_F(AcademyTourTest, TenStagesThirtySevenPicturesAndThreePanelsInOrder) {
  std::unique_ptr<QWidget> tour(buildVisualTour());
  const QStringList items = itemsOf(tour.get());
  EXPECT_EQ(items.filter(QRegularExpression("^academy_tour_stage_")).size(), 10);
  EXPECT_EQ(items.filter(QRegularExpression("^academy_tour_shot_")).size(), 37);
  EXPECT_EQ(items.filter(QRegularExpression("^academy_tour_panel_")).size(), 3);
  EXPECT_EQ(items.first(), QStringLiteral("academy_tour_stage_1"));
  // Between stage 8's pictures and stage 9: the two panels, the reachability picture, the
  // firewall panel.
  const int eight = static_cast<int>(items.indexOf(QStringLiteral("academy_tour_stage_8")));
  EXPECT_EQ(items.mid(eight, 8),
            (QStringList{"academy_tour_stage_8", "academy_tour_shot_31", "academy_tour_shot_32",
                         "academy_tour_panel_phone_desktop", "academy_tour_panel_full_node",
                         "academy_tour_shot_33", "academy_tour_panel_firewall",
                         "academy_tour_stage_9"}));
  const auto shot = [&](int n) {
    return tour->findChild<AcademyShot*>(QStringLiteral("academy_tour_shot_%1").arg(n));
  };
  EXPECT_EQ(shot(33)->entry().file, QStringLiteral("win_reach_modes.jpg"));
  EXPECT_EQ(shot(1)->entry().markers.size(), 0u);
  EXPECT_EQ(shot(1)->findChild<QWidget*>(QStringLiteral("academy_shot_legend")), nullptr);
  for (int n : {14, 15, 33, 36, 37}) EXPECT_EQ(shot(n)->entry().markers.size(), 3u) << n;
  EXPECT_EQ(shot(37)->entry().title,
            QStringLiteral("Signing in to a website — what the citizen sees"));
}

// Each picture the tour shows is among the app's assets, a JPEG at the width the tool takes it
// (560 for the node's reach modes, 520 for the rest) and at the ratio the tour frames it in.
TEST_F(AcademyTourTest, EveryPictureIsAmongTheAssetsAtItsWidthAndRatio) {
  for (const auto& picture : tourPictures()) {
    const ShotEntry& entry = picture.entry;
    const QImage image(AcademyShot::folder() + QLatin1Char('/') + entry.file, "JPG");
    ASSERT_FALSE(image.isNull()) << entry.file.toStdString();
    EXPECT_EQ(image.width(), entry.file == QLatin1String("win_reach_modes.jpg") ? 560 : 520)
        << entry.file.toStdString();
    EXPECT_NEAR(double(image.width()) / image.height(), entry.aspect, 0.005)
        << entry.file.toStdString();
  }
}

TEST_F(AcademyTourTest, MarkersSitOnTheirPointsAndStayInsideThePicture) {
  const QSizeF area = FramedShot::areaFor(500, 0.447, AcademyShot::kMaxWidth);
  EXPECT_DOUBLE_EQ(area.width(), 340);
  EXPECT_NEAR(area.height(), 760.6, 0.1);
  EXPECT_NEAR(FramedShot::markerRect({0.5, 0.94, {}}, area).top(), 699, 1);
  EXPECT_NEAR(FramedShot::markerRect({0.5, 0.94, {}}, area).left(), 154, 0.01);
  const QRectF corner = FramedShot::markerRect({1, 1, {}}, area);
  EXPECT_TRUE(QRectF(QPointF(0, 0), area).contains(corner));
  EXPECT_EQ(corner.bottomRight(), QPointF(340, area.height()));
  EXPECT_EQ(FramedShot::markerRect({0, 0, {}}, area).topLeft(), QPointF(0, 0));
}

TEST_F(AcademyTourTest, OnlyAFullNodeBadgeIsMint) {
  EXPECT_EQ(AcademyShot::badgeColor(QStringLiteral("Full node")), ui::colors::tealSoft);
  EXPECT_EQ(AcademyShot::badgeColor(QStringLiteral("Phone (APK)")), ui::colors::gold);
  EXPECT_EQ(AcademyShot::badgeColor(QStringLiteral("Phone + Desktop")), ui::colors::gold);
}

TEST_F(AcademyTourTest, AMissingPictureLeavesThePlaceholderMarkersAndLegend) {
  AcademyShot shot({QStringLiteral("no_such_picture.jpg"), 0.447, QStringLiteral("Begin"), {},
                    QStringLiteral("Phone (APK)"),
                    {{0.5, 0.5, QStringLiteral("Tap here")}, {0.5, 0.94, QStringLiteral("Then here")}}});
  shot.resize(380, 900);
  shot.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(shot.framed()->placeholder());
  EXPECT_EQ(shot.findChild<QLabel*>(QStringLiteral("academy_shot_caption")), nullptr);
  EXPECT_NE(shot.findChild<QWidget*>(QStringLiteral("academy_shot_divider")), nullptr);
  EXPECT_EQ(shot.findChild<QLabel*>(QStringLiteral("academy_shot_legend_2"))->text(),
            QStringLiteral("Then here"));
  // The first marker is drawn over the placeholder, gold beside its digit.
  const QImage frame = shot.framed()->grab().toImage();
  const QRectF disc = FramedShot::markerRect({0.5, 0.5, {}}, shot.framed()->area())
                          .translated(FramedShot::kFrame, FramedShot::kFrame);
  const QColor pixel = frame.pixelColor((disc.center() + QPointF(-10, 0)).toPoint());
  EXPECT_GT(pixel.red(), 150);
  EXPECT_LT(pixel.blue(), 120);
}

}  // namespace
}  // namespace mox::screens
