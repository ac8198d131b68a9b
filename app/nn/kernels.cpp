#include "nn/kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

// On x86-64 the convolutions are built twice, with vectors of eight floats for processors with
// AVX2 and FMA (nearly every one since 2015) and with vectors of four for the baseline; the
// first call picks one. Elsewhere they use vectors of four, which every SIMD unit holds.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MOX_WIDE_VECTORS 1
#define MOX_WIDE_TARGET __attribute__((target("avx2,fma")))
#else
#define MOX_WIDE_VECTORS 0
#endif

namespace mox::nn::kernels {

Window window(int in, int kernel, int stride, int dilation, Padding padding) {
  const long effective = long(kernel - 1) * dilation + 1;
  Window w;
  if (padding == Padding::Same) {
    w.out = (in + stride - 1) / stride;
    const long total = std::max<long>((long(w.out) - 1) * stride + effective - in, 0);
    w.padBefore = static_cast<int>(total / 2);
  } else {
    w.out = in >= effective ? static_cast<int>((in - effective) / stride + 1) : 0;
  }
  if (w.out < 1) throw ModelError("model: a window larger than its input");
  return w;
}

void activate(std::span<float> values, Activation activation) {
  switch (activation) {
    case Activation::None:
      return;
    case Activation::Relu:
      for (float& v : values) v = std::max(v, 0.0f);
      return;
    case Activation::ReluN1To1:
      for (float& v : values) v = std::clamp(v, -1.0f, 1.0f);
      return;
    case Activation::Relu6:
      for (float& v : values) v = std::clamp(v, 0.0f, 6.0f);
      return;
    case Activation::Tanh:
      for (float& v : values) v = std::tanh(v);
      return;
  }
}

namespace {

// `L` floats as one value: the compiler maps it onto the target's vector registers. Loads and
// stores go through memcpy because tensors and packed filters are not aligned to the vector.
template <int L>
struct LanesOf;
template <>
struct LanesOf<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct LanesOf<8> {
  typedef float type __attribute__((vector_size(32)));
};

template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Output channels are computed in blocks of two vectors; packed filters are padded to a multiple
// of the widest block.
constexpr int kPackedBlock = 16;
// Output pixels of one row computed together, so that each filter value loaded serves several
// pixels: six pixels by two vectors keep twelve vectors of sums in registers, which leaves room
// for the two filter vectors and the broadcast input among the sixteen that x86-64 has.
constexpr int kPixels = 6;

std::size_t packedStride(int out) {
  return std::size_t((out + kPackedBlock - 1) / kPackedBlock) * kPackedBlock;
}

// The taps of output pixel (n, oy, ox) whose input pixel lies inside the input, in filter order:
// the input pixel's channels and the tap's filter (tapStride values per tap). Returns how many.
[[gnu::always_inline]] inline int gatherTaps(const float* input, Nhwc in, const float* filter,
                                             std::size_t tapStride, int kh, int kw, int n, int oy,
                                             int ox, const ConvParams& p, const float** taps,
                                             const float** weights) {
  int count = 0;
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = oy * p.strideH - p.padTop + ky * p.dilationH;
    if (iy < 0 || iy >= in.h) continue;
    for (int kx = 0; kx < kw; ++kx) {
      const int ix = ox * p.strideW - p.padLeft + kx * p.dilationW;
      if (ix < 0 || ix >= in.w) continue;
      taps[count] = input + ((std::size_t(n) * in.h + iy) * in.w + ix) * in.c;
      weights[count] = filter + (std::size_t(ky) * kw + kx) * tapStride;
      ++count;
    }
  }
  return count;
}

// Whether the windows of output columns ox .. ox + count - 1 all lie wholly inside the input's
// width: such neighbours share their taps, each shifted by one stride.
[[gnu::always_inline]] inline bool columnsInside(int ox, int count, int outW, int kw, int inW,
                                                 const ConvParams& p) {
  const auto inside = [&](int x) {
    const int first = x * p.strideW - p.padLeft;
    return first >= 0 && first + (kw - 1) * p.dilationW < inW;
  };
  return ox + count <= outW && inside(ox) && inside(ox + count - 1);
}

// Sums of `P` pixels for the block of 2 × L output channels starting at `o`: taps[t] is the
// first pixel's input at tap t (the others lie pixelStep further each), weights[t] the packed
// filter of that tap. The sums start from biasBlock and add taps in order, channels in order.
template <int L, int P>
[[gnu::always_inline]] inline void convBlock(const float* const* taps, const float* const* weights,
                                             int tapCount, int channels, std::size_t pixelStep,
                                             std::size_t filterStride, int o,
                                             const float* biasBlock, float* dst,
                                             std::size_t dstStep, int width) {
  using V = typename LanesOf<L>::type;
  V acc[P][2];
  V b0, b1;
  load(b0, biasBlock);
  load(b1, biasBlock + L);
  for (int q = 0; q < P; ++q) {
    acc[q][0] = b0;
    acc[q][1] = b1;
  }
  for (int t = 0; t < tapCount; ++t) {
    const float* in = taps[t];
    const float* w = weights[t] + o;
    for (int c = 0; c < channels; ++c, w += filterStride) {
      V w0, w1;
      load(w0, w);
      load(w1, w + L);
#pragma GCC unroll 8
      for (int q = 0; q < P; ++q) {
        const float v = in[std::size_t(q) * pixelStep + std::size_t(c)];
        acc[q][0] += v * w0;
        acc[q][1] += v * w1;
      }
    }
  }
  for (int q = 0; q < P; ++q) {
    float* d = dst + std::size_t(q) * dstStep;
    if (width == 2 * L) {
      store(d, acc[q][0]);
      store(d + L, acc[q][1]);
    } else {
      float sums[2 * L];
      store(sums, acc[q][0]);
      store(sums + L, acc[q][1]);
      std::copy(sums, sums + width, d);
    }
  }
}

template <int L>
[[gnu::always_inline]] inline void conv2dWith(const float* input, Nhwc in,
                                              const float* packedFilter, int kh, int kw,
                                              const float* bias, float* output, Nhwc out,
                                              const ConvParams& p) {
  constexpr int kBlock = 2 * L;
  const int oc = out.c;
  const std::size_t stride = packedStride(oc);
  std::vector<float> biases(stride, 0.0f);
  if (bias) std::copy(bias, bias + oc, biases.begin());
  std::vector<const float*> taps(std::size_t(kh) * kw);
  std::vector<const float*> weights(std::size_t(kh) * kw);
  const std::size_t pixelStep = std::size_t(p.strideW) * std::size_t(in.c);
  for (int n = 0; n < out.n; ++n) {
    for (int oy = 0; oy < out.h; ++oy) {
      for (int ox = 0; ox < out.w;) {
        const int tapCount = gatherTaps(input, in, packedFilter, in.c * stride, kh, kw, n, oy, ox,
                                        p, taps.data(), weights.data());
        const bool together = columnsInside(ox, kPixels, out.w, kw, in.w, p);
        const int pixels = together ? kPixels : 1;
        float* dst = output + ((std::size_t(n) * out.h + oy) * out.w + ox) * oc;
        for (int o = 0; o < oc; o += kBlock) {
          const int width = std::min(kBlock, oc - o);
          if (together) {
            convBlock<L, kPixels>(taps.data(), weights.data(), tapCount, in.c, pixelStep, stride, o,
                                  biases.data() + o, dst + o, std::size_t(oc), width);
          } else {
            convBlock<L, 1>(taps.data(), weights.data(), tapCount, in.c, pixelStep, stride, o,
                            biases.data() + o, dst + o, std::size_t(oc), width);
          }
        }
        activate({dst, std::size_t(oc) * std::size_t(pixels)}, p.activation);
        ox += pixels;
      }
    }
  }
}

// Depthwise sums of `P` pixels for every channel: sources[t] is the first pixel's input at tap
// t (the others lie pixelStep further each), weights[t] the filter of that tap. Four vectors of
// channels at a time stay in registers over all taps; the sums start from the bias and add taps
// in order.
template <int L, int P>
[[gnu::always_inline]] inline void depthwiseBlock(const float* const* sources,
                                                  const float* const* weights, int tapCount,
                                                  std::size_t pixelStep, const float* bias,
                                                  float* dst, int oc) {
  using V = typename LanesOf<L>::type;
  int c = 0;
  for (; c + 4 * L <= oc; c += 4 * L) {
    V acc[P][4] = {};
    if (bias) {
      for (int k = 0; k < 4; ++k) {
        V b;
        load(b, bias + c + k * L);
        for (int q = 0; q < P; ++q) acc[q][k] = b;
      }
    }
    for (int t = 0; t < tapCount; ++t) {
      for (int k = 0; k < 4; ++k) {
        V w;
        load(w, weights[t] + c + k * L);
        for (int q = 0; q < P; ++q) {
          V x;
          load(x, sources[t] + std::size_t(q) * pixelStep + c + k * L);
          acc[q][k] += x * w;
        }
      }
    }
    for (int q = 0; q < P; ++q) {
      for (int k = 0; k < 4; ++k) store(dst + std::size_t(q) * oc + c + k * L, acc[q][k]);
    }
  }
  for (; c + L <= oc; c += L) {
    V acc[P] = {};
    if (bias) {
      for (int q = 0; q < P; ++q) load(acc[q], bias + c);
    }
    for (int t = 0; t < tapCount; ++t) {
      V w;
      load(w, weights[t] + c);
      for (int q = 0; q < P; ++q) {
        V x;
        load(x, sources[t] + std::size_t(q) * pixelStep + c);
        acc[q] += x * w;
      }
    }
    for (int q = 0; q < P; ++q) store(dst + std::size_t(q) * oc + c, acc[q]);
  }
  for (; c < oc; ++c) {
    for (int q = 0; q < P; ++q) {
      float acc = bias ? bias[c] : 0.0f;
      for (int t = 0; t < tapCount; ++t) {
        acc += sources[t][std::size_t(q) * pixelStep + c] * weights[t][c];
      }
      dst[std::size_t(q) * oc + c] = acc;
    }
  }
}

template <int L>
[[gnu::always_inline]] inline void depthwiseWith(const float* input, Nhwc in, const float* filter,
                                                 int kh, int kw, int multiplier, const float* bias,
                                                 float* output, Nhwc out, const ConvParams& p) {
  // Two pixels of a row at a time where both windows lie inside the input's width: each filter
  // value loaded serves both.
  constexpr int kPair = 2;
  const int oc = out.c;
  std::vector<const float*> sources(std::size_t(kh) * kw);
  std::vector<const float*> weights(std::size_t(kh) * kw);
  const std::size_t pixelStep = std::size_t(p.strideW) * std::size_t(in.c);
  for (int n = 0; n < out.n; ++n) {
    for (int oy = 0; oy < out.h; ++oy) {
      for (int ox = 0; ox < out.w;) {
        const int tapCount = gatherTaps(input, in, filter, std::size_t(oc), kh, kw, n, oy, ox, p,
                                        sources.data(), weights.data());
        float* dst = output + ((std::size_t(n) * out.h + oy) * out.w + ox) * oc;
        if (multiplier != 1) {
          for (int o = 0; o < oc; ++o) dst[o] = bias ? bias[o] : 0.0f;
          for (int t = 0; t < tapCount; ++t) {
            for (int c = 0; c < in.c; ++c) {
              for (int m = 0; m < multiplier; ++m) {
                dst[c * multiplier + m] += sources[t][c] * weights[t][c * multiplier + m];
              }
            }
          }
          activate({dst, std::size_t(oc)}, p.activation);
          ++ox;
          continue;
        }
        const bool together = columnsInside(ox, kPair, out.w, kw, in.w, p);
        if (together) {
          depthwiseBlock<L, kPair>(sources.data(), weights.data(), tapCount, pixelStep, bias, dst,
                                   oc);
        } else {
          depthwiseBlock<L, 1>(sources.data(), weights.data(), tapCount, pixelStep, bias, dst, oc);
        }
        const int pixels = together ? kPair : 1;
        activate({dst, std::size_t(oc) * std::size_t(pixels)}, p.activation);
        ox += pixels;
      }
    }
  }
}

std::atomic<bool> fourOnly{false};

#if MOX_WIDE_VECTORS
bool wideVectors() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported && !fourOnly.load(std::memory_order_relaxed);
}

MOX_WIDE_TARGET void conv2dWide(const float* input, Nhwc in, const float* packedFilter, int kh,
                                int kw, const float* bias, float* output, Nhwc out,
                                const ConvParams& p) {
  conv2dWith<8>(input, in, packedFilter, kh, kw, bias, output, out, p);
}

MOX_WIDE_TARGET void depthwiseWide(const float* input, Nhwc in, const float* filter, int kh, int kw,
                                   int multiplier, const float* bias, float* output, Nhwc out,
                                   const ConvParams& p) {
  depthwiseWith<8>(input, in, filter, kh, kw, multiplier, bias, output, out, p);
}
#endif

}  // namespace

void useVectors(Vectors vectors) {
  fourOnly = vectors == Vectors::Four;
}

std::vector<float> packConvFilter(std::span<const float> filter, int out, int kh, int kw, int in) {
  const std::size_t stride = packedStride(out);
  std::vector<float> packed(std::size_t(kh) * kw * in * stride, 0.0f);
  for (int o = 0; o < out; ++o) {
    for (int y = 0; y < kh; ++y) {
      for (int x = 0; x < kw; ++x) {
        for (int c = 0; c < in; ++c) {
          packed[((std::size_t(y) * kw + x) * in + c) * stride + o] =
              filter[((std::size_t(o) * kh + y) * kw + x) * in + c];
        }
      }
    }
  }
  return packed;
}

void conv2d(const float* input, Nhwc in, const float* packedFilter, int kh, int kw,
            const float* bias, float* output, Nhwc out, const ConvParams& p) {
#if MOX_WIDE_VECTORS
  if (wideVectors()) return conv2dWide(input, in, packedFilter, kh, kw, bias, output, out, p);
#endif
  conv2dWith<4>(input, in, packedFilter, kh, kw, bias, output, out, p);
}

void depthwiseConv2d(const float* input, Nhwc in, const float* filter, int kh, int kw,
                     int multiplier, const float* bias, float* output, Nhwc out,
                     const ConvParams& p) {
#if MOX_WIDE_VECTORS
  if (wideVectors()) {
    return depthwiseWide(input, in, filter, kh, kw, multiplier, bias, output, out, p);
  }
#endif
  depthwiseWith<4>(input, in, filter, kh, kw, multiplier, bias, output, out, p);
}

void maxPool2d(const float* input, Nhwc in, int kh, int kw, float* output, Nhwc out,
               const ConvParams& p) {
  for (int n = 0; n < out.n; ++n) {
    for (int oy = 0; oy < out.h; ++oy) {
      for (int ox = 0; ox < out.w; ++ox) {
        float* dst = output + ((std::size_t(n) * out.h + oy) * out.w + ox) * out.c;
        std::fill(dst, dst + out.c, -std::numeric_limits<float>::infinity());
        bool any = false;
        for (int ky = 0; ky < kh; ++ky) {
          const int iy = oy * p.strideH - p.padTop + ky;
          if (iy < 0 || iy >= in.h) continue;
          for (int kx = 0; kx < kw; ++kx) {
            const int ix = ox * p.strideW - p.padLeft + kx;
            if (ix < 0 || ix >= in.w) continue;
            const float* src = input + ((std::size_t(n) * in.h + iy) * in.w + ix) * in.c;
            for (int c = 0; c < out.c; ++c) dst[c] = std::max(dst[c], src[c]);
            any = true;
          }
        }
        // A window wholly in the padding (possible only with odd strides and windows): 0.
        if (!any) std::fill(dst, dst + out.c, 0.0f);
        activate({dst, std::size_t(out.c)}, p.activation);
      }
    }
  }
}

namespace {

struct Sample {
  int lower, upper;
  float fraction;
};

Sample sample(int outIndex, float scale, bool halfPixelCenters, int inSize) {
  const auto index = static_cast<float>(outIndex);  // exact: sizes stay far below 2^24
  const float at = halfPixelCenters ? (index + 0.5f) * scale - 0.5f : index * scale;
  const float floor = std::floor(at);
  Sample s;
  s.lower = std::clamp(static_cast<int>(floor), 0, inSize - 1);
  s.upper = std::clamp(static_cast<int>(std::ceil(at)), 0, inSize - 1);
  s.fraction = at - static_cast<float>(s.lower);
  return s;
}

float scaleOf(int in, int out, bool alignCorners) {
  return alignCorners && out > 1 ? float(in - 1) / float(out - 1) : float(in) / float(out);
}

}  // namespace

void resizeBilinear(const float* input, Nhwc in, float* output, Nhwc out, bool alignCorners,
                    bool halfPixelCenters) {
  const float sy = scaleOf(in.h, out.h, alignCorners);
  const float sx = scaleOf(in.w, out.w, alignCorners);
  for (int n = 0; n < out.n; ++n) {
    for (int y = 0; y < out.h; ++y) {
      const Sample ys = sample(y, sy, halfPixelCenters, in.h);
      for (int x = 0; x < out.w; ++x) {
        const Sample xs = sample(x, sx, halfPixelCenters, in.w);
        const auto at = [&](int iy, int ix) {
          return input + ((std::size_t(n) * in.h + iy) * in.w + ix) * in.c;
        };
        const float* tl = at(ys.lower, xs.lower);
        const float* tr = at(ys.lower, xs.upper);
        const float* bl = at(ys.upper, xs.lower);
        const float* br = at(ys.upper, xs.upper);
        float* dst = output + ((std::size_t(n) * out.h + y) * out.w + x) * out.c;
        for (int c = 0; c < out.c; ++c) {
          dst[c] = tl[c] * (1 - ys.fraction) * (1 - xs.fraction) +
                   bl[c] * ys.fraction * (1 - xs.fraction) +
                   tr[c] * (1 - ys.fraction) * xs.fraction + br[c] * ys.fraction * xs.fraction;
        }
      }
    }
  }
}

std::optional<Shape> broadcastShape(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const int da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = da == 1 ? db : da;
  }
  return out;
}

namespace {

template <typename F>
void binaryWith(F f, const float* a, const Shape& aShape, const float* b, const Shape& bShape,
                float* output, const Shape& outShape) {
  const std::size_t count = elementCount(outShape);
  if (aShape == bShape) {
    for (std::size_t i = 0; i < count; ++i) output[i] = f(a[i], b[i]);
    return;
  }
  const std::size_t aCount = elementCount(aShape), bCount = elementCount(bShape);
  // One operand repeats whole along the leading dimensions (a per-channel vector, a scalar).
  const auto isSuffix = [&](const Shape& s) {
    const std::size_t skip = outShape.size() - s.size();
    std::size_t i = 0;
    while (i < s.size() && s[i] == 1) ++i;  // leading ones repeat like missing dimensions
    for (; i < s.size(); ++i) {
      if (s[i] != outShape[skip + i]) return false;
    }
    return true;
  };
  if (aCount == count && isSuffix(bShape)) {
    for (std::size_t i = 0; i < count; i += bCount) {
      for (std::size_t j = 0; j < bCount; ++j) output[i + j] = f(a[i + j], b[j]);
    }
    return;
  }
  if (bCount == count && isSuffix(aShape)) {
    for (std::size_t i = 0; i < count; i += aCount) {
      for (std::size_t j = 0; j < aCount; ++j) output[i + j] = f(a[j], b[i + j]);
    }
    return;
  }
  // General case: walk the output with a counter per dimension.
  const std::size_t rank = outShape.size();
  std::array<std::size_t, kMaxRank> aStride{}, bStride{};
  std::array<int, kMaxRank> index{};
  std::size_t as = 1, bs = 1;
  for (std::size_t k = rank; k-- > 0;) {
    const std::size_t ai = k + aShape.size(), bi = k + bShape.size();
    const int da = ai >= rank ? aShape[ai - rank] : 1;
    const int db = bi >= rank ? bShape[bi - rank] : 1;
    aStride[k] = da == 1 ? 0 : as;
    bStride[k] = db == 1 ? 0 : bs;
    as *= da;
    bs *= db;
  }
  std::size_t ao = 0, bo = 0;
  for (std::size_t i = 0; i < count; ++i) {
    output[i] = f(a[ao], b[bo]);
    for (std::size_t k = rank; k-- > 0;) {
      ao += aStride[k];
      bo += bStride[k];
      if (++index[k] < outShape[k]) break;
      ao -= aStride[k] * outShape[k];
      bo -= bStride[k] * outShape[k];
      index[k] = 0;
    }
  }
}

}  // namespace

void binary(Binary op, const float* a, const Shape& aShape, const float* b, const Shape& bShape,
            float* output, const Shape& outShape) {
  switch (op) {
    case Binary::Add:
      return binaryWith([](float x, float y) { return x + y; }, a, aShape, b, bShape, output,
                        outShape);
    case Binary::Sub:
      return binaryWith([](float x, float y) { return x - y; }, a, aShape, b, bShape, output,
                        outShape);
    case Binary::Mul:
      return binaryWith([](float x, float y) { return x * y; }, a, aShape, b, bShape, output,
                        outShape);
    case Binary::Prelu:
      // The positive part plus the scaled negative part: minimum and maximum become vector
      // instructions, where a choice per value kept the loop scalar.
      return binaryWith(
          [](float x, float alpha) { return std::max(x, 0.0f) + std::min(x, 0.0f) * alpha; }, a,
          aShape, b, bShape, output, outShape);
  }
}

void pad(const float* input, const Shape& inShape, std::span<const std::int32_t> paddings,
         float* output, const Shape& outShape) {
  const std::size_t rank = inShape.size();
  if (elementCount(inShape) == 0) return;
  // Copy the input's innermost rows to their place in the output.
  std::array<std::size_t, kMaxRank> outStride{};
  std::size_t s = 1;
  for (std::size_t k = rank; k-- > 0;) {
    outStride[k] = s;
    s *= outShape[k];
  }
  const std::size_t row = inShape[rank - 1];
  const std::size_t rows = elementCount(inShape) / row;
  std::array<int, kMaxRank> index{};
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t offset = 0;
    for (std::size_t k = 0; k < rank; ++k) {
      offset += (index[k] + std::size_t(paddings[2 * k])) * outStride[k];
    }
    std::copy(input + r * row, input + (r + 1) * row, output + offset);
    for (std::size_t k = rank - 1; k-- > 0;) {
      if (++index[k] < inShape[k]) break;
      index[k] = 0;
    }
  }
}

}  // namespace mox::nn::kernels
