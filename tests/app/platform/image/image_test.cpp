// Our own picture operations: the quarter and free turns, the pixel-centre sampling of the
// three resizes, the JPEG and QImage codecs, and the size limit checked before decoding.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <QTemporaryFile>

#include <chrono>
#include <cmath>

#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"
#include "platform/image/picture_limit.h"
#include "support/oversized_picture.h"

namespace mox::platform::image {
namespace {

// A picture whose every pixel tells where it came from: r = x, g = y.
RgbImage coordinates(int w, int h) {
  RgbImage out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out.setPixel(x, y, {std::uint8_t(x), std::uint8_t(y), 7});
  }
  return out;
}

TEST(ImageOps, QuarterTurnsAreExactAndNormalisedModulo360) {
  const RgbImage source = coordinates(3, 2);
  EXPECT_EQ(rotate(source, 0), source);
  EXPECT_EQ(rotate(source, 360, Interpolation::Linear), source);

  // Clockwise as displayed: the top-left pixel ends top-right, the canvas turns to 2 × 3.
  const RgbImage cw = rotate(source, 90);
  ASSERT_EQ(cw.width(), 2);
  ASSERT_EQ(cw.height(), 3);
  EXPECT_EQ(cw.pixel(1, 0), (Rgb{0, 0, 7}));
  EXPECT_EQ(cw.pixel(0, 0), (Rgb{0, 1, 7}));
  EXPECT_EQ(cw.pixel(0, 2), (Rgb{2, 1, 7}));

  const RgbImage half = rotate(source, 180);
  EXPECT_EQ(half.pixel(0, 0), (Rgb{2, 1, 7}));
  EXPECT_EQ(rotate(source, -90), rotate(source, 270));
  EXPECT_EQ(rotate(source, 450, Interpolation::Linear), cw);
  EXPECT_EQ(rotate(rotate(source, -90), 90), source);
  EXPECT_EQ(rotate(source, -180), half);
}

TEST(ImageOps, FreeTurnsEnlargeTheCanvasAndLeaveCornersBlack) {
  struct Case {
    double degrees;
    int width, height;
  };
  // floor(|w cos| + |h sin|) × floor(|w sin| + |h cos|) for a 100 × 50 picture.
  for (const Case& c : {Case{30, 111, 93}, Case{45, 106, 106}, Case{-30, 111, 93},
                        Case{10, 107, 66}, Case{135, 106, 106}}) {
    RgbImage source(100, 50);
    source.fill({200, 100, 50});
    for (auto mode : {Interpolation::Nearest, Interpolation::Linear}) {
      const RgbImage turned = rotate(source, c.degrees, mode);
      EXPECT_EQ(turned.width(), c.width) << c.degrees;
      EXPECT_EQ(turned.height(), c.height) << c.degrees;
      EXPECT_EQ(turned.pixel(0, 0), (Rgb{0, 0, 0})) << c.degrees;
      EXPECT_EQ(turned.pixel(c.width / 2, c.height / 2), (Rgb{200, 100, 50})) << c.degrees;
    }
  }
  // A small clockwise turn moves the right end of a horizontal bar down.
  RgbImage bar(41, 41);
  for (int x = 0; x < 41; ++x) bar.setPixel(x, 20, {255, 255, 255});
  const RgbImage turned = rotate(bar, 20);
  const int cx = turned.width() / 2;
  const int cy = turned.height() / 2;
  const int dx = 15;
  const int dy = static_cast<int>(std::round(dx * std::tan(20 * M_PI / 180)));
  EXPECT_EQ(turned.pixel(cx + dx, cy + dy).r, 255);
  EXPECT_EQ(turned.pixel(cx + dx, cy - dy).r, 0);
}

TEST(ImageOps, ResizeSamplesPixelCentres) {
  RgbImage ramp(2, 1);
  ramp.setPixel(0, 0, {0, 0, 0});
  ramp.setPixel(1, 0, {255, 255, 255});
  // Destination centres land at -0.25, 0.25, 0.75 and 1.25 source pixels.
  const RgbImage linear = resize(ramp, 4, 1, Interpolation::Linear);
  EXPECT_EQ(linear.pixel(0, 0).r, 0);
  EXPECT_EQ(linear.pixel(1, 0).r, 64);  // 63.75, to nearest
  EXPECT_EQ(linear.pixel(2, 0).r, 191);
  EXPECT_EQ(linear.pixel(3, 0).r, 255);
  const RgbImage nearest = resize(ramp, 4, 1);
  EXPECT_EQ(nearest.pixel(1, 0).r, 0);
  EXPECT_EQ(nearest.pixel(2, 0).r, 255);
  // Catmull-Rom overshoots at a step and is clamped.
  RgbImage step(4, 1);
  for (int x = 0; x < 4; ++x) step.setPixel(x, 0, x < 2 ? Rgb{50, 50, 50} : Rgb{200, 200, 200});
  const RgbImage cubic = resize(step, 8, 1, Interpolation::Cubic);
  EXPECT_LT(cubic.pixel(2, 0).r, 50);  // the undershoot before the step
  EXPECT_GT(cubic.pixel(5, 0).r, 200);

  // Same size is a copy in every mode; a flat picture stays flat; halving picks centres.
  const RgbImage coords = coordinates(9, 7);
  for (auto mode : {Interpolation::Nearest, Interpolation::Linear, Interpolation::Cubic}) {
    EXPECT_EQ(resize(coords, 9, 7, mode), coords);
    RgbImage flat(13, 11);
    flat.fill({17, 130, 251});
    const RgbImage scaled = resize(flat, 5, 29, mode);
    for (int y = 0; y < 29; ++y) EXPECT_EQ(scaled.pixel(y % 5, y), (Rgb{17, 130, 251}));
  }
  const RgbImage halved = resize(coordinates(8, 8), 4, 4);
  EXPECT_EQ(halved.pixel(1, 2), (Rgb{3, 5, 7}));
  EXPECT_THROW(resize(coords, 0, 3), std::invalid_argument);
}

TEST(ImageCodec, JpegRoundTripAndOtherFormats) {
  RgbImage picture(40, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x)
      picture.setPixel(x, y, {std::uint8_t(x * 6), 90, std::uint8_t(y * 8)});
  }
  const QByteArray best = ImageCodec::encodeJpeg(picture);
  const QByteArray rough = ImageCodec::encodeJpeg(picture, 20);
  EXPECT_LT(rough.size(), best.size());  // the default is the highest quality
  const auto decoded = ImageCodec::decode(best);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width(), 40);
  ASSERT_EQ(decoded->height(), 30);
  for (int x = 0; x < 40; x += 7) {
    EXPECT_NEAR(decoded->pixel(x, 15).r, x * 6, 4);
    EXPECT_NEAR(decoded->pixel(x, 15).b, 120, 4);
  }
  EXPECT_EQ(ImageCodec::encodeJpeg(*decoded, 95), ImageCodec::encodeJpeg(*decoded, 95));

  QImage png(3, 2, QImage::Format_Grayscale8);
  png.fill(77);
  png.setPixel(2, 1, qRgb(200, 200, 200));
  QByteArray pngBytes;
  QBuffer buffer(&pngBytes);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(png.save(&buffer, "PNG"));
  const auto fromPng = ImageCodec::decode(pngBytes);
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(fromPng->pixel(0, 0), (Rgb{77, 77, 77}));
  EXPECT_EQ(fromPng->pixel(2, 1), (Rgb{200, 200, 200}));

  EXPECT_FALSE(ImageCodec::decode(QByteArray()));
  EXPECT_FALSE(ImageCodec::decode(QByteArray("not a picture")));
  // A JPEG cut short keeps what was decoded; one whose header is cut is no picture; either
  // way nothing crashes.
  RgbImage large(200, 150);
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x)
      large.setPixel(x, y, {std::uint8_t(x * y), std::uint8_t(x ^ y), 9});
  }
  const QByteArray big = ImageCodec::encodeJpeg(large);
  const auto truncated = ImageCodec::decode(big.left(big.size() * 3 / 4));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->width(), 200);
  EXPECT_FALSE(ImageCodec::decode(big.left(8)));
}

// A header may claim any size: the claim is refused before a pixel is decoded, at once and
// without the memory it claims, wherever the picture comes from.
TEST(PictureLimit, PicturesClaimingMoreThanTheCapAreRefusedFromTheirHeader) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {{"JPEG", testing::oversizedJpeg(20000, 20000)},
                        {"PNG", testing::oversizedPng(20000, 20000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.isEmpty());
    const auto refusal = pictureRefusal(c.bytes);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "This picture is too large (20000 × 20000 pixels): pictures of up to 50 "
                        "megapixels can be used.");
    const auto started = std::chrono::steady_clock::now();
    try {
      ImageCodec::decode(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), *refusal);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(readPicture(c.bytes).isNull());
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(c.bytes);
    file.flush();
    EXPECT_EQ(pictureFileRefusal(file.fileName()), refusal);
    EXPECT_TRUE(readPictureFile(file.fileName()).isNull());
  }
  // The same pictures at a size that fits are read as ever.
  EXPECT_FALSE(pictureRefusal(testing::oversizedPng(8, 8)));
  EXPECT_EQ(readPicture(testing::oversizedPng(8, 8)).size(), QSize(8, 8));

  // The bound itself, with sides whose product would overflow 32 bits.
  EXPECT_FALSE(pictureSizeRefusal(10000, 5000));
  EXPECT_TRUE(pictureSizeRefusal(10000, 5001));
  EXPECT_TRUE(pictureSizeRefusal(65535, 65535));
  EXPECT_FALSE(pictureSizeRefusal(0, 0));  // no size known: the decoder decides
}

}  // namespace
}  // namespace mox::platform::image
