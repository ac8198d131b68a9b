#pragma once
// The arithmetic of the runner's operators on float32 NHWC tensors. Shapes are checked by the
// planner before these run; the kernels only compute.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nn/tflite_graph.h"

namespace mox::nn::kernels {

// Height, width and channels of an NHWC tensor, with its batch.
struct Nhwc {
  int n = 0, h = 0, w = 0, c = 0;
  static Nhwc of(const Shape& shape) { return {shape[0], shape[1], shape[2], shape[3]}; }
  std::size_t count() const { return std::size_t(n) * h * w * c; }
};

// Output length and the padding before the first element along one axis.
struct Window {
  int out = 0;
  int padBefore = 0;
};
// Throws ModelError when the window does not fit even once.
Window window(int in, int kernel, int stride, int dilation, Padding padding);

void activate(std::span<float> values, Activation activation);

struct ConvParams {
  int strideH = 1, strideW = 1, dilationH = 1, dilationW = 1;
  int padTop = 0, padLeft = 0;
  Activation activation = Activation::None;
};

// The vectors the convolutions compute with: the widest this processor has (the default), or
// four floats, which every processor with SIMD holds (the tests check both).
enum class Vectors { Widest, Four };
void useVectors(Vectors vectors);

// Filters packed by packConvFilter, bias of `out` values or empty.
void conv2d(const float* input, Nhwc in, const float* packedFilter, int kh, int kw,
            const float* bias, float* output, Nhwc out, const ConvParams& p);
// From the file's [out][kh][kw][in] to [kh][kw][in][out'], so the innermost loop runs along
// output channels in memory order; out' is `out` rounded up to whole blocks of output channels,
// the extra channels' weights zero.
std::vector<float> packConvFilter(std::span<const float> filter, int out, int kh, int kw, int in);

// Filter [1][kh][kw][in × multiplier]; output channel c × multiplier + m reads input channel c.
void depthwiseConv2d(const float* input, Nhwc in, const float* filter, int kh, int kw,
                     int multiplier, const float* bias, float* output, Nhwc out,
                     const ConvParams& p);

void maxPool2d(const float* input, Nhwc in, int kh, int kw, float* output, Nhwc out,
               const ConvParams& p);

void resizeBilinear(const float* input, Nhwc in, float* output, Nhwc out, bool alignCorners,
                    bool halfPixelCenters);

enum class Binary { Add, Sub, Mul, Prelu };
// Broadcasting as usual: shapes are right-aligned and a dimension of 1 stretches.
void binary(Binary op, const float* a, const Shape& aShape, const float* b, const Shape& bShape,
            float* output, const Shape& outShape);
// The broadcast shape, or nothing when the shapes do not broadcast.
std::optional<Shape> broadcastShape(const Shape& a, const Shape& b);

// Writes the input into its place in the output and leaves the padding as it is: the runner
// zeroes every tensor once when it plans the model, and no other step writes a padded tensor, so
// refilling the zeros on every run would only cost time.
void pad(const float* input, const Shape& inShape, std::span<const std::int32_t> paddings,
         float* output, const Shape& outShape);

}  // namespace mox::nn::kernels
