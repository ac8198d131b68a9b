#pragma once
// The academy's visual tour: ten numbered stages walking through the app, each with framed
// screenshots of its own screens, and three drawn panels about the desktop's full node between
// stages 8 and 9. Constant: it reads nothing but its pictures.

#include <QWidget>

#include <vector>

#include "academy/academy_shot.h"

namespace mox::screens {

struct TourStage {
  const char* number;
  const char* title;
  const char* subtitle;
};

struct TourPicture {
  int stage;
  ShotEntry entry;
};

const std::vector<TourStage>& tourStages();
// The 37 pictures in display order.
const std::vector<TourPicture>& tourPictures();

// The tour section: heading, introduction, then the stages with their pictures and panels.
QWidget* buildVisualTour(QWidget* parent = nullptr);

}  // namespace mox::screens
