/*
 * Builds the full-screen picture and video pages on a shared black column, whose back bar ends in
 * closeRequested. A picture passes a refusal check before it is decoded, and the page then holds
 * either a zoomable view or a line of text. The video page owns its player, connects to its
 * signals before opening the file, and works out what to show from two flags and the player's
 * state in a single refresh.
 */
#include "messaging/media_viewers.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "platform/image/picture_limit.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// A factor on top of the fit, not of the picture's own size: with a fit of 0.2 the largest drawn
// scale is 1.2.
constexpr double kMaxZoom = 6.0;

// A black page with a black bar that only goes back.
QVBoxLayout* blackPage(QWidget* page, const QString& objectName, std::function<void()> back) {
  page->setObjectName(objectName);
  // A QWidget subclass does not paint a style sheet background by itself; this attribute makes it
  // do so.
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(QStringLiteral("#%1 { background: black; }").arg(objectName));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QString(), true, page);
  bar->setObjectName(objectName + QStringLiteral("Bar"));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("background: black;"));
  QObject::connect(bar, &AppBar::backRequested, page, std::move(back));
  column->addWidget(bar);
  return column;
}

QLabel* centredText(QWidget* parent, const QString& text, const QString& objectName) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  Theme::setRole(label, TextRole::body);
  return label;
}

}  // namespace

FullImageViewer* FullImageViewer::fromFile(const QString& path, QWidget* parent) {
  // The check comes first, so a refused picture is never decoded; the page gets a null image
  // together with the reason.
  if (auto refused = platform::image::pictureFileRefusal(path)) {
    return new FullImageViewer(QImage(), parent, *refused);
  }
  return new FullImageViewer(platform::image::readPictureFile(path), parent);
}

FullImageViewer* FullImageViewer::fromBytes(const QByteArray& bytes, QWidget* parent) {
  if (auto refused = platform::image::pictureRefusal(bytes)) {
    return new FullImageViewer(QImage(), parent, *refused);
  }
  return new FullImageViewer(platform::image::readPicture(bytes), parent);
}

FullImageViewer::FullImageViewer(QImage image, QWidget* parent, const QString& refusal)
    : QWidget(parent), _image(std::move(image)) {
  auto* column = blackPage(this, QStringLiteral("fullImageViewer"),
                           [this] { Q_EMIT closeRequested(); });
  // Reached by a refusal and by a failed read alike; only a refusal brings its own text. _view
  // stays null here, so view() returns null whenever loaded() is false.
  if (_image.isNull()) {
    column->addWidget(
        centredText(this, refusal.isEmpty() ? QStringLiteral("Unable to load image") : refusal,
                    QStringLiteral("imageError")),
        1);
    return;
  }
  _view = new ZoomableImage(_image, this);
  column->addWidget(_view, 1);
}

ZoomableImage::ZoomableImage(QImage image, QWidget* parent)
    : QWidget(parent), _image(std::move(image)) {
  setObjectName(QStringLiteral("zoomableImage"));
  setMinimumSize(120, 120);
  setCursor(Qt::OpenHandCursor);
}

// Takes the smaller of the two side ratios, capped at 1. A 2000x1000 picture in a 500x500 area
// gives 0.25 and 0.5, so 0.25; a 100x100 one stays at 1. The early return keeps a null picture
// from causing a division by zero.
double ZoomableImage::fitScale() const {
  if (_image.isNull() || width() <= 0 || height() <= 0) return 1.0;
  return std::min({1.0, double(width()) / _image.width(), double(height()) / _image.height()});
}

void ZoomableImage::setZoom(double zoom) {
  _zoom = std::clamp(zoom, 1.0, kMaxZoom);
  // Back at the fit the picture is centred again. Dragging is ignored at that zoom, so a leftover
  // offset could not be dragged away.
  if (_zoom == 1.0) _pan = {};
  update();
}

void ZoomableImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double scale = fitScale() * _zoom;
  const QSizeF size(_image.width() * scale, _image.height() * scale);
  // Half the difference centres the picture and goes negative once it is larger than the widget:
  // 1000x500 drawn in 500x500 starts at (-250, 0). The pan is added in widget pixels, so zooming
  // does not scale it.
  const QPointF topLeft(QPointF(width() - size.width(), height() - size.height()) / 2 + _pan);
  p.drawImage(QRectF(topLeft, size), _image);
}

void ZoomableImage::wheelEvent(QWheelEvent* event) {
  // The two factors are inverses (1.25 x 0.8 = 1), so one step in and one step out return to the
  // same zoom, unless a limit was hit between them.
  setZoom(_zoom * (event->angleDelta().y() > 0 ? 1.25 : 0.8));
  event->accept();
}

void ZoomableImage::mousePressEvent(QMouseEvent* event) {
  _dragFrom = event->position().toPoint();
}

void ZoomableImage::mouseMoveEvent(QMouseEvent* event) {
  if (_zoom <= 1.0) return;
  const QPoint now = event->position().toPoint();
  _pan += QPointF(now - _dragFrom);
  // Each move adds only the distance since the last one; without this update the earlier distance
  // would be added again on every event.
  _dragFrom = now;
  update();
}

VideoPlayerScreen::VideoPlayerScreen(const QString& path, std::unique_ptr<VideoPlayback> player,
                                     QWidget* parent)
    : QWidget(parent), _ctrl(std::move(player)) {
  auto* column = blackPage(this, QStringLiteral("videoPlayer"), [this] { Q_EMIT closeRequested(); });
  // The order of the pages matters: waiting is 0, the error text 1 and the video 2, and _refresh
  // selects them by these numbers.
  _body = new QStackedWidget(this);
  auto* waiting = new QWidget(_body);
  auto* waitingColumn = new QVBoxLayout(waiting);
  waitingColumn->addStretch();
  waitingColumn->addWidget(new BusyIndicator(waiting), 0, Qt::AlignHCenter);
  waitingColumn->addStretch();
  _body->addWidget(waiting);
  _body->addWidget(
      centredText(_body, QStringLiteral("Unable to play video"), QStringLiteral("videoError")));
  // The video in a square frame, centred.
  auto* frame = new QWidget(_body);
  auto* frameColumn = new QVBoxLayout(frame);
  QWidget* surface = _ctrl->surface();
  // From here the frame owns the surface, while the player still draws into it.
  surface->setParent(frame);
  surface->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  frameColumn->addWidget(surface, 1);
  _body->addWidget(frame);
  column->addWidget(_body, 1);

  _button = new QPushButton(this);
  _button->setObjectName(QStringLiteral("videoPlayPause"));
  // The radius set below is half of this size, which makes the button a circle.
  _button->setFixedSize(56, 56);
  Theme::setRole(_button, ButtonRole::primary);
  _button->setStyleSheet(QStringLiteral("border-radius: 28px;"));
  connect(_button, &QPushButton::clicked, this, [this] {
    if (_ctrl->playing()) {
      _ctrl->pause();
    } else {
      _ctrl->play();
    }
  });
  column->addWidget(_button, 0, Qt::AlignRight);
  column->addSpacing(space::lg);

  // The player belongs to this page: a page closed while loading hears nothing more from it.
  connect(_ctrl.get(), &VideoPlayback::ready, this, [this] {
    _initialised = true;
    _ctrl->play();
    _refresh();
  });
  connect(_ctrl.get(), &VideoPlayback::failed, this, [this] {
    _failed = true;
    _refresh();
  });
  connect(_ctrl.get(), &VideoPlayback::playingChanged, this, [this] { _refresh(); });
  // Opened only after the connections stand, so an outcome reported during the call would not be
  // missed.
  _ctrl->open(path);
  _refresh();
}

VideoPlayerScreen::~VideoPlayerScreen() {
  // Destroying the player stops it, which can emit playingChanged; without the disconnect _refresh
  // would then call into a player that is half destroyed.
  _ctrl->disconnect(this);
}

void VideoPlayerScreen::_refresh() {
  // A failure wins over a finished load. The icon and tooltip below come from the player's actual
  // state, not from the last click, so they also change when playback ends by itself.
  _body->setCurrentIndex(_failed ? 1 : _initialised ? 2 : 0);
  _button->setVisible(_initialised && !_failed);
  _button->setIcon(Theme::icon(_ctrl->playing() ? QStringLiteral("pause")
                                                : QStringLiteral("play_arrow"),
                               28, colors::textOnAccent));
  _button->setToolTip(_ctrl->playing() ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

}  // namespace mox::screens
