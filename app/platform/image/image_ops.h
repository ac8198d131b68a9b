#pragma once
// Resizing and turning RgbImages, with one sampling rule on every build.
//
// Pixel-centre rule: pixel i covers [i, i + 1) and is sampled at its centre i + 0.5. A
// destination pixel's centre is mapped into the source by scaling the centre coordinate
// (resize) or by the inverse turn about the picture's centre (rotate); interpolation then
// weighs the source pixels whose centres surround that point, neighbours past an edge taking
// the edge pixel's value. Results are rounded to the nearest integer, halves away from zero,
// and clamped to 0..255.
//
// The arithmetic is integer or IEEE double without fused multiply-adds (the library is built
// with -ffp-contract=off), so the same input gives the same bytes on every platform. The only
// library maths are cos and sin of a free rotation angle, which are rounded to 2^-30 first so
// that a last-bit difference between C libraries cannot reach the pixels.

#include "platform/image/rgb_image.h"

namespace mox::platform::image {

enum class Interpolation {
  Nearest,  // the source pixel whose square holds the point
  Linear,   // bilinear over the 2 × 2 nearest centres
  Cubic,    // Catmull-Rom (a = -0.5) over the 4 × 4 nearest centres
};

// A width × height picture (black when the source is empty); sizes below 1 throw.
RgbImage resize(const RgbImage& source, int width, int height,
                Interpolation interpolation = Interpolation::Nearest);

// Turns by `degrees`, positive clockwise as displayed, taken modulo 360. A multiple of 90 is an
// exact quarter turn (0 an unchanged copy). Any other angle turns about the centre onto a
// canvas of floor(|w cos| + |h sin|) × floor(|w sin| + |h cos|), black where no source pixel
// falls. Linear interpolation is bilinear; Cubic is treated as Linear.
RgbImage rotate(const RgbImage& source, double degrees,
                Interpolation interpolation = Interpolation::Nearest);

}  // namespace mox::platform::image
