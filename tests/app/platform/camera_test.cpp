// The camera service's pieces that run without a camera: the preset's resolution, stream frames
// in their three planes (planar, semi-planar and packed formats), the fake camera's failure
// switches, the time limit the callers put on a picture, and the keep-awake hold.

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "platform/devices/fake_camera_service.h"
#include "platform/devices/keep_awake.h"
#include "platform/devices/qt_camera_service.h"
#include "platform/time_limit.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using namespace std::chrono_literals;
using mox::testing::runTask;

// The result is an index into the list: the low preset picks 640 × 360 at index 1 and medium picks
// 1280 × 720 at index 3. Of two equal candidates the earlier wins, and an empty list gives -1, so
// a caller has to check before indexing.
TEST(CameraPreset, PicksTheNearestResolution) {
  const std::vector<QSize> sizes{{320, 240}, {640, 360}, {800, 600}, {1280, 720}, {1920, 1080}};
  EXPECT_EQ(nearestResolution(sizes, presetResolution(ResolutionPreset::low)), 1);
  EXPECT_EQ(nearestResolution(sizes, presetResolution(ResolutionPreset::medium)), 3);
  EXPECT_EQ(nearestResolution({{640, 480}, {640, 480}}, {640, 480}), 0);
  EXPECT_EQ(nearestResolution({}, {640, 480}), -1);
}

// A 4 × 2 frame whose luma is 10, 11, …, chroma samples 100 + i (first) and 200 + i (second).
QVideoFrame frameOf(QVideoFrameFormat::PixelFormat format) {
  QVideoFrame frame(QVideoFrameFormat(QSize(4, 2), format));
  EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
  for (int i = 0; i < 8; ++i) frame.bits(0)[i] = uchar(10 + i);
  // At 4 × 2 with chroma halved both ways, each chroma component has just two samples. Three
  // planes means that each component has a plane to itself.
  if (frame.planeCount() == 3) {
    for (int i = 0; i < 2; ++i) {
      frame.bits(1)[i] = uchar(100 + i);
      frame.bits(2)[i] = uchar(200 + i);
    }
  } else {
    // With two planes the components share plane 1 as pairs, stored here as 100, 200, 101, 201.
    // The 100s go to whichever component the format stores first, which is why the expected U and
    // V swap between NV12 and NV21.
    for (int i = 0; i < 2; ++i) {
      frame.bits(1)[2 * i] = uchar(100 + i);
      frame.bits(1)[2 * i + 1] = uchar(200 + i);
    }
  }
  // Ends the write mapping before the frame is handed on, since a frame still mapped for writing
  // cannot be mapped again for reading.
  frame.unmap();
  return frame;
}

// The i-th chroma sample of a plane, honouring its bytes per pixel.
int sample(const CameraPlane& plane, int i) {
  // QByteArray holds char, which may be signed, so without the cast a sample of 200 could read as
  // -56. With two bytes per pixel, sample 1 is at byte 2.
  return uchar(plane.bytes[qsizetype(i) * plane.bytesPerPixel]);
}

TEST(CameraFrames, EveryFormatArrivesAsThreePlanes) {
  struct Case {
    QVideoFrameFormat::PixelFormat format;
    // Expected step in bytes between neighbouring samples, the same for the U and the V plane.
    int uPixel;
    int u0, v0;  // the first U and V sample the caller reads
  };
  const Case cases[] = {
      {QVideoFrameFormat::Format_YUV420P, 1, 100, 200},
      {QVideoFrameFormat::Format_YV12, 1, 200, 100},  // V is stored first
      {QVideoFrameFormat::Format_NV12, 2, 100, 200},
      {QVideoFrameFormat::Format_NV21, 2, 200, 100},  // V first in each pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    const CameraFrame frame = cameraFrameFrom(frameOf(c.format));
    // An assertion rather than an expectation, because the lines below index all three planes.
    ASSERT_EQ(frame.planes.size(), 3u);
    EXPECT_EQ(frame.width, 4);
    EXPECT_EQ(frame.height, 2);
    EXPECT_EQ(uchar(frame.planes[0].bytes[5]), 15);
    EXPECT_EQ(frame.planes[1].bytesPerPixel, c.uPixel);
    EXPECT_EQ(frame.planes[2].bytesPerPixel, c.uPixel);
    EXPECT_EQ(sample(frame.planes[1], 0), c.u0);
    EXPECT_EQ(sample(frame.planes[2], 0), c.v0);
    EXPECT_EQ(sample(frame.planes[1], 1), c.u0 + 1);
    EXPECT_EQ(sample(frame.planes[2], 1), c.v0 + 1);
  }
}

TEST(CameraFrames, PackedFramesAreConvertedToI420) {
  QVideoFrame frame(QVideoFrameFormat(QSize(4, 2), QVideoFrameFormat::Format_BGRX8888));
  ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
  for (int i = 0; i < 8; ++i) {
    uchar* px = frame.bits(0) + 4 * i;
    px[0] = 255;  // white, whichever byte order
    px[1] = 255;
    px[2] = 255;
    px[3] = 255;
  }
  frame.unmap();
  const CameraFrame out = cameraFrameFrom(frame);
  ASSERT_EQ(out.planes.size(), 3u);
  // 4 × 2 luma samples make 8 bytes; each chroma plane is 2 × 1, so 2 bytes.
  EXPECT_EQ(out.planes[0].bytes.size(), 8);
  EXPECT_EQ(out.planes[1].bytes.size(), 2);
  EXPECT_EQ(out.planes[2].bytes.size(), 2);
  EXPECT_EQ(uchar(out.planes[0].bytes[0]), 235);  // studio-range white
  // White carries no colour, so both chroma planes sit at the neutral middle value.
  EXPECT_EQ(uchar(out.planes[1].bytes[0]), 128);
  EXPECT_EQ(uchar(out.planes[2].bytes[0]), 128);
  // An invalid frame yields a result without planes instead of an error.
  EXPECT_TRUE(cameraFrameFrom(QVideoFrame()).planes.empty());

  // YUYV, as most webcams send: Y0 U Y1 V.
  QVideoFrame yuyv(QVideoFrameFormat(QSize(4, 2), QVideoFrameFormat::Format_YUYV));
  ASSERT_TRUE(yuyv.map(QVideoFrame::WriteOnly));
  for (int row = 0; row < 2; ++row) {
    // Steps by the frame's own line length, as rows may be padded beyond their 8 bytes of pixels.
    uchar* line = yuyv.bits(0) + row * yuyv.bytesPerLine(0);
    const uchar bytes[8] = {10, 100, 11, 200, 12, 101, 13, 201};
    std::copy(bytes, bytes + 8, line);
  }
  yuyv.unmap();
  const CameraFrame planes = cameraFrameFrom(yuyv);
  ASSERT_EQ(planes.planes.size(), 3u);
  // Luma 10 to 13 in hex, once per row. Both rows also carry the same chroma, so the expected 100,
  // 101 and 200, 201 hold whether the conversion takes one row or averages the two.
  EXPECT_EQ(planes.planes[0].bytes, QByteArray("\x0a\x0b\x0c\x0d\x0a\x0b\x0c\x0d", 8));
  EXPECT_EQ(planes.planes[1].bytes, QByteArray("\x64\x65", 2));
  EXPECT_EQ(uchar(planes.planes[2].bytes[0]), 200);
  EXPECT_EQ(uchar(planes.planes[2].bytes[1]), 201);
}

class FakeCameraTest : public mox::testing::AppDataFixture {};

TEST_F(FakeCameraTest, StreamsFramesOrStaysSilent) {
  FakeCameraService service;
  QImage red(64, 48, QImage::Format_RGB888);
  red.fill(Qt::red);
  service.play({red});
  for (const bool silent : {false, true}) {
    // Set before the controller is created, so the whole life of each camera runs under one
    // setting.
    service.switches.silentStream = silent;
    auto camera = service.createController(
        pickCamera(runTask(service.availableCameras()), LensDirection::back),
        ResolutionPreset::low, ImageFormat::yuv420);
    runTask(camera->initialize());
    int frames = 0;
    CameraFrame last;
    // The callback writes to locals of this loop pass by reference, so the stream has to be
    // stopped before they go out of scope.
    camera->startImageStream([&](const CameraFrame& f) {
      ++frames;
      last = f;
    });
    EXPECT_TRUE(camera->isStreaming());
    // Waiting in the event loop, not blocking the thread, gives frames the chance to arrive.
    runTask(QCoro::sleepFor(200ms));
    runTask(camera->stopImageStream());
    EXPECT_FALSE(camera->isStreaming());
    if (silent) {
      EXPECT_EQ(frames, 0);
    } else {
      EXPECT_GT(frames, 0);
      ASSERT_EQ(last.planes.size(), 3u);
      // The width is that of the image played, 64.
      EXPECT_EQ(last.width, 64);
    }
    EXPECT_THROW(camera->setTorch(true), CameraError);  // like most webcams
    runTask(camera->dispose());
  }
  EXPECT_EQ(service.lastCamera().lens, LensDirection::back);
  // Each controller went out of scope at the end of its loop pass, so none may still be counted.
  EXPECT_EQ(service.controllersAlive(), 0);
}

TEST_F(FakeCameraTest, ASecondPictureWhileOneIsPendingIsRefused) {
  FakeCameraService service;
  // Keeps the first picture pending long enough for the second request to meet it.
  service.switches.pictureDelay = 100ms;
  auto camera = service.createController({}, ResolutionPreset::medium, ImageFormat::jpeg);
  EXPECT_THROW(runTask(camera->takePicture()), CameraError);  // not initialised
  runTask(camera->initialize());
  // The task starts running at the call and is deliberately not awaited yet; its result is
  // collected after the refusal, which shows that the refused request did not disturb it.
  auto first = camera->takePicture();
  try {
    runTask(camera->takePicture());
    ADD_FAILURE() << "the second picture was taken";
  } catch (const CameraError& e) {
    EXPECT_STREQ(e.what(), "busy");
  }
  const QString path = runTask(std::move(first));
  EXPECT_TRUE(QFile::exists(path));
  QFile::remove(path);
  // Only the busy refusal counts: the earlier attempt before initialisation threw as well but is
  // not included.
  EXPECT_EQ(service.picturesRefused(), 1);
  // A picture later than the caller's limit is dropped by the caller, not delivered.
  service.switches.pictureDelay = 300ms;
  EXPECT_FALSE(runTask(within(camera->takePicture(), 50ms)));
  // Outlasts the rest of the 300 ms delay, so that a late picture's file exists by the time the
  // leftovers are listed and removed.
  runTask(QCoro::sleepFor(400ms));
  for (const auto& left : service.leftoverPictures()) QFile::remove(service.pictureFolder() + "/" + left);
}

TEST_F(FakeCameraTest, ATimeLimitGivesTheValueNothingOrTheError) {
  // Captures nothing and takes its arguments by value, so they live in the coroutine's frame and
  // remain valid after the suspension.
  const auto after = [](std::chrono::milliseconds wait, bool fail) -> QCoro::Task<int> {
    co_await QCoro::sleepFor(wait);
    if (fail) throw CameraError("broken");
    co_return 7;
  };
  // The three outcomes of the limit: 1 ms of work within 1 s gives the value, 300 ms against 20 ms
  // gives an empty optional, and an error raised in time passes through to the awaiter.
  EXPECT_EQ(runTask(within(after(1ms, false), 1s)), 7);
  EXPECT_EQ(runTask(within(after(300ms, false), 20ms)), std::nullopt);
  EXPECT_THROW(runTask(within(after(1ms, true), 1s)), CameraError);
}

TEST_F(FakeCameraTest, KeepAwakeHoldsWithOrWithoutADesktopBus) {
  // No screen saver service here: asking and giving back must neither hang nor throw.
  for (int i = 0; i < 3; ++i) {
    // The hold is released at the end of each pass, so the three rounds also cover asking again
    // after giving back. The short sleep lets the event loop handle any pending reply while the
    // hold is alive.
    auto hold = keepDisplayAwake(QStringLiteral("test"));
    ASSERT_TRUE(hold);
    runTask(QCoro::sleepFor(20ms));
  }
}

}  // namespace
}  // namespace mox::platform
