// The runner against plain reference loops, on one-operator models written by the test.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "nn/kernels.h"
#include "nn/tflite_model.h"
#include "tflite_writer.h"

namespace mox::nn {
namespace {

using testing::FbNode;
using testing::ModelWriter;

// Built-in codes and option types of the format.
enum : int {
  ADD = 0,
  CONCAT = 2,
  CONV = 3,
  DWCONV = 4,
  DEQUANT = 6,
  MAXPOOL = 17,
  MUL = 18,
  RELU = 19,
  RESHAPE = 22,
  RESIZE = 23,
  PAD = 34,
  SUB = 41,
  PRELU = 54,
  ABS = 101,
  SOFTMAX = 25
};
// These say which options table an operator carries. ModelWriter::op stores the value as one byte
// beside the table.
enum : std::uint8_t {
  kConvOpts = 1,
  kDwOpts = 2,
  kPoolOpts = 5,
  kConcatOpts = 10,
  kAddOpts = 11,
  kResizeOpts = 15,
  kReshapeOpts = 17,
  kMulOpts = 21,
  kSubOpts = 28
};
// Stored as one signed byte, the width the options tables use for it. RELU_ has its underscore
// because these unscoped enumerators share a scope with the operator code RELU.
enum Act : std::int8_t { NONE = 0, RELU_ = 1, N1TO1 = 2, RELU6 = 3, TANH = 4 };

// The fixed seed gives the same values on each run, so a failure can be repeated. The range of -2
// to 2 holds both signs and goes past the limits of RELU_ and N1TO1, so both can take effect.
std::vector<float> randoms(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Reference form of the activation fused into an operator, applied to its finished result. NONE
// falls to the default and returns v unchanged.
float act(float v, Act a) {
  switch (a) {
    case RELU_:
      return std::max(v, 0.0f);
    case N1TO1:
      return std::clamp(v, -1.0f, 1.0f);
    case RELU6:
      return std::clamp(v, 0.0f, 6.0f);
    case TANH:
      return std::tanh(v);
    default:
      return v;
  }
}

// Runs a model with one input and one output.
std::vector<float> runOne(const std::vector<std::uint8_t>& file, const std::vector<float>& input,
                          Shape* outShape = nullptr) {
  // The output shape is known once the model is loaded, so the buffer can be sized before run. The
  // input must have as many values as the model's input shape, or run throws ModelError.
  auto model = TfliteModel::load(file);
  std::vector<float> out(elementCount(model->outputShape(0)));
  if (outShape) *outShape = model->outputShape(0);
  const std::span<const float> in[] = {input};
  const std::span<float> outs[] = {out};
  model->run(in, outs);
  return out;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
  // ASSERT leaves this helper, not the calling test. It must come first, since the loop indexes
  // want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute near zero and relative for large values: 1e-4 at want = 0, 1e-3 at
    // want = 9.
    ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::abs(want[i]))) << "at " << i;
  }
}

// One convolution: input height, width and channels, output channels, kernel size, then a stride
// and a dilation used on both axes. same picks SAME padding over VALID, and depthwise needs oc to
// be a multiple of c.
struct ConvCase {
  int h, w, c, oc, kh, kw, stride, dilation;
  bool same, bias, depthwise;
  Act activation;
};

// Zero-pads the NHWC input explicitly, then slides the window: a different route to the same
// numbers than the runner's clipped windows.
std::vector<float> referenceConv(const ConvCase& k, const std::vector<float>& in,
                                 const std::vector<float>& filter, const std::vector<float>& b,
                                 int& oh, int& ow) {
  // The span a dilated kernel covers: 3 taps with dilation 3 reach over (3 - 1) * 3 + 1 = 7 rows.
  const int effH = (k.kh - 1) * k.dilation + 1, effW = (k.kw - 1) * k.dilation + 1;
  int padT = 0, padL = 0, ph = k.h, pw = k.w;
  if (k.same) {
    // SAME gives the input size divided by the stride, rounded up. For 6 rows, a kernel of 5 and
    // stride 2, oh is 3 and needH is 2 * 2 + 5 - 6 = 3. padT takes 1 and the other 2 go below, so
    // an odd total puts the extra row at the bottom.
    oh = (k.h + k.stride - 1) / k.stride;
    ow = (k.w + k.stride - 1) / k.stride;
    // The floor at 0 matters when the last window ends before the input does, as with 4 rows, a
    // kernel of 1 and stride 2, where the sum is -1.
    const int needH = std::max((oh - 1) * k.stride + effH - k.h, 0);
    const int needW = std::max((ow - 1) * k.stride + effW - k.w, 0);
    padT = needH / 2;
    padL = needW / 2;
    ph = k.h + needH;
    pw = k.w + needW;
  } else {
    // VALID counts the windows that lie fully inside: 9 rows with an effective kernel of 5 and
    // stride 1 give 5. The kernel must fit the input for this to hold.
    oh = (k.h - effH) / k.stride + 1;
    ow = (k.w - effW) / k.stride + 1;
  }
  // The border starts as zeros and the input is copied in at (padT, padL), so the window loop
  // below needs no bounds tests.
  std::vector<float> padded(std::size_t(ph) * pw * k.c, 0.0f);
  for (int y = 0; y < k.h; ++y)
    for (int x = 0; x < k.w; ++x)
      for (int c = 0; c < k.c; ++c)
        padded[((y + padT) * pw + x + padL) * k.c + c] = in[(y * k.w + x) * k.c + c];
  std::vector<float> out(std::size_t(oh) * ow * k.oc);
  // Channel multiplier, used on the depthwise path only; there 3 input and 6 output channels give
  // 2.
  const int mult = k.oc / k.c;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int o = 0; o < k.oc; ++o) {
        // Adding up in double keeps rounding from building up over a large window.
        double sum = k.bias ? b[o] : 0.0;
        for (int i = 0; i < k.kh; ++i)
          for (int j = 0; j < k.kw; ++j) {
            const int py = y * k.stride + i * k.dilation, px = x * k.stride + j * k.dilation;
            if (k.depthwise) {
              // A depthwise output channel reads a single input channel: with mult 2, outputs 4
              // and 5 both read channel 2. The filter has the output channel last here, and first
              // in the full convolution below.
              sum += padded[(py * pw + px) * k.c + o / mult] * filter[(i * k.kw + j) * k.oc + o];
            } else {
              for (int c = 0; c < k.c; ++c)
                sum += padded[(py * pw + px) * k.c + c] *
                       filter[((o * k.kh + i) * k.kw + j) * k.c + c];
            }
          }
        out[(y * ow + x) * k.oc + o] = act(static_cast<float>(sum), k.activation);
      }
  return out;
}

// Each case becomes a one-operator model whose shape and values are compared with referenceConv.
// The table runs twice, once per vector setting, so that both are held to the same reference.
TEST(TfliteModel, ConvolutionsMatchAReferenceLoop) {
  const ConvCase cases[] = {
      {5, 5, 3, 4, 3, 3, 1, 1, true, true, false, NONE},       // SAME, bias
      {7, 6, 2, 33, 3, 3, 2, 1, true, true, false, RELU_},     // stride 2, odd sizes, >16 outputs
      {8, 8, 16, 16, 1, 1, 1, 1, false, false, false, RELU6},  // pointwise, no bias
      {9, 7, 3, 5, 3, 2, 1, 2, false, true, false, N1TO1},     // VALID, dilated, uneven kernel
      {6, 6, 2, 8, 5, 5, 2, 1, true, false, false, TANH},      // large kernel over small input
      {6, 5, 4, 4, 3, 3, 1, 1, true, true, true, RELU_},       // depthwise
      {7, 7, 3, 6, 3, 3, 2, 1, true, true, true, NONE},        // depthwise, multiplier 2
      {8, 8, 5, 5, 5, 5, 2, 1, false, false, true, RELU6},     // depthwise VALID
      {9, 9, 2, 2, 3, 3, 1, 3, true, true, true, NONE},        // depthwise dilated
      // Rows wide enough that pixels go four at a time between clipped edges, and channel
      // counts that leave part of a block.
      {6, 19, 5, 37, 3, 3, 1, 1, true, true, false, RELU6},  // SAME, 37 = 16 + 16 + 5
      {9, 23, 3, 20, 5, 5, 2, 1, true, false, false, NONE},  // 5 × 5, stride 2
      {7, 21, 4, 18, 3, 3, 1, 2, true, true, false, NONE},   // dilated
      {4, 13, 7, 9, 1, 1, 1, 1, false, true, false, NONE},   // pointwise, 13 = 6 + 6 + 1
      {5, 11, 45, 45, 5, 5, 1, 1, true, true, true, RELU_},  // depthwise, 45 = 32 + 8 + 5
  };
  for (const auto vectors : {kernels::Vectors::Widest, kernels::Vectors::Four}) {
    // This setting outlives the call and holds for the models run below. The last line of the test
    // puts Widest back for whatever runs next.
    kernels::useVectors(vectors);
    // Restarting at 1 gives both vector settings the same data.
    unsigned seed = 1;
    for (const ConvCase& k : cases) {
      // The trace names the first of the three seeds a case takes, so the third case in the table
      // shows as seed 7.
      SCOPED_TRACE("case from seed " + std::to_string(seed) +
                   (vectors == kernels::Vectors::Four ? ", four-float vectors" : ""));
      const auto input = randoms(std::size_t(k.h) * k.w * k.c, seed++);
      const auto filter =
          randoms(std::size_t(k.oc) * k.kh * k.kw * (k.depthwise ? 1 : k.c), seed++);
      // Drawn even when the case has no bias, so that each case uses up three seeds; referenceConv
      // then ignores it.
      const auto b = randoms(k.oc, seed++);
      ModelWriter m;
      const int in = m.tensor({1, k.h, k.w, k.c});
      // A depthwise filter is {1, kh, kw, oc} and a full one {oc, kh, kw, c}; referenceConv
      // indexes the same flat data in the matching order.
      const int f = k.depthwise ? m.constant({1, k.kh, k.kw, k.oc}, filter)
                                : m.constant({k.oc, k.kh, k.kw, k.c}, filter);
      // An index of -1 marks an optional input as left out.
      const int bias = k.bias ? m.constant({k.oc}, b) : -1;
      const int out = m.tensor({1, 1, 1, k.oc});  // the runner plans the real shape
      auto opts = FbNode::table();
      // Fields 0 to 2 are the padding (0 for SAME, 1 for VALID) and the two strides, in the same
      // place in both kinds of options table.
      opts->scalar<std::int8_t>(0, k.same ? 0 : 1)
          .scalar<std::int32_t>(1, k.stride)
          .scalar<std::int32_t>(2, k.stride);
      if (k.depthwise) {
        // The depthwise table has the channel multiplier at field 3, which moves the activation
        // and the dilations one field further than in the other branch.
        opts->scalar<std::int32_t>(3, k.oc / k.c)
            .scalar<std::int8_t>(4, k.activation)
            .scalar<std::int32_t>(5, k.dilation)
            .scalar<std::int32_t>(6, k.dilation);
      } else {
        opts->scalar<std::int8_t>(3, k.activation)
            .scalar<std::int32_t>(4, k.dilation)
            .scalar<std::int32_t>(5, k.dilation);
      }
      m.op(k.depthwise ? DWCONV : CONV, {in, f, bias}, {out}, k.depthwise ? kDwOpts : kConvOpts,
           opts);
      m.inputs = {in};
      m.outputs = {out};
      Shape shape;
      const auto got = runOne(m.bytes(), input, &shape);
      int oh = 0, ow = 0;
      const auto want = referenceConv(k, input, filter, b, oh, ow);
      // EXPECT lets the values be compared even when the shape is wrong; expectNear then checks
      // the element count itself.
      EXPECT_EQ(shape, (Shape{1, oh, ow, k.oc}));
      expectNear(got, want);
    }
  }
  kernels::useVectors(kernels::Vectors::Widest);
}

// Compares the pool with a plain loop over the window, for VALID with the stride equal to the
// window and for SAME with strides 2 and 1.
TEST(TfliteModel, MaxPoolMatchesAReferenceLoop) {
  struct Case {
    int h, w, c, k, stride;
    bool same;
  };
  for (const Case& p :
       {Case{6, 6, 3, 2, 2, false}, Case{7, 5, 2, 3, 2, true}, Case{5, 5, 1, 3, 1, true}}) {
    const auto input = randoms(std::size_t(p.h) * p.w * p.c, 7);
    ModelWriter m;
    const int in = m.tensor({1, p.h, p.w, p.c}), out = m.tensor({1});
    auto opts = FbNode::table();
    opts->scalar<std::int8_t>(0, p.same ? 0 : 1)
        .scalar<std::int32_t>(1, p.stride)
        .scalar<std::int32_t>(2, p.stride)
        .scalar<std::int32_t>(3, p.k)
        .scalar<std::int32_t>(4, p.k);
    m.op(MAXPOOL, {in}, {out}, kPoolOpts, opts);
    m.inputs = {in};
    m.outputs = {out};
    Shape shape;
    const auto got = runOne(m.bytes(), input, &shape);
    const int oh = shape[1], ow = shape[2];
    // The padding follows from the runner's own output size, whose height is checked below. For 7
    // rows, a window of 3 and stride 2, oh is 4 and padT is (3 * 2 + 3 - 7) / 2 = 1.
    const int padT = p.same ? std::max((oh - 1) * p.stride + p.k - p.h, 0) / 2 : 0;
    const int padL = p.same ? std::max((ow - 1) * p.stride + p.k - p.w, 0) / 2 : 0;
    EXPECT_EQ(oh, p.same ? (p.h + p.stride - 1) / p.stride : (p.h - p.k) / p.stride + 1);
    std::vector<float> want;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        for (int c = 0; c < p.c; ++c) {
          // Lies below any value randoms can give. Positions outside the input are skipped rather
          // than read as zero, because a zero would win over a window of negative values.
          float best = -1e30f;
          for (int i = 0; i < p.k; ++i)
            for (int j = 0; j < p.k; ++j) {
              const int iy = y * p.stride + i - padT, ix = x * p.stride + j - padL;
              if (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w)
                best = std::max(best, input[(iy * p.w + ix) * p.c + c]);
            }
          want.push_back(best);
        }
    expectNear(got, want);
  }
}

TEST(TfliteModel, BinaryOperatorsBroadcast) {
  struct Case {
    int code;
    std::uint8_t optsType;
    Shape a, b;
    Act activation;
  };
  const Case cases[] = {
      {ADD, kAddOpts, {1, 3, 4, 5}, {1, 3, 4, 5}, NONE},
      {ADD, kAddOpts, {1, 3, 4, 5}, {5}, RELU_},           // per-channel vector
      {SUB, kSubOpts, {1, 3, 4, 5}, {1, 3, 1, 5}, NONE},   // middle dimension stretches
      {SUB, kSubOpts, {1}, {1, 2, 3}, NONE},               // scalar on the left
      {MUL, kMulOpts, {1, 2, 1, 3}, {1, 1, 4, 1}, RELU6},  // both stretch
      {MUL, kMulOpts, {1, 2, 3}, {1}, N1TO1},
      {PRELU, 0, {1, 3, 4, 5}, {1, 1, 5}, NONE},
  };
  unsigned seed = 100;
  for (const Case& k : cases) {
    // The dereference needs a result, so the table above may hold only pairs of shapes that
    // broadcast.
    const auto out = *kernels::broadcastShape(k.a, k.b);
    const auto a = randoms(elementCount(k.a), seed++);
    const auto b = randoms(elementCount(k.b), seed++);
    ModelWriter m;
    // The left operand is fed at run time and the right one is stored in the file, so the cases
    // cover an operator with one constant input.
    const int ta = m.tensor(k.a), tb = m.constant(k.b, b), to = m.tensor({1});
    auto opts = FbNode::table();
    opts->scalar<std::int8_t>(0, k.activation);
    // PRELU has optsType 0 and is written without an options table, so its activation in the table
    // must stay NONE.
    m.op(k.code, {ta, tb}, {to}, k.optsType, k.optsType ? opts : nullptr);
    m.inputs = {ta};
    m.outputs = {to};
    Shape shape;
    const auto got = runOne(m.bytes(), a, &shape);
    EXPECT_EQ(shape, out);
    // Reference: index each operand through its own strides.
    std::vector<float> want(elementCount(out));
    // Shapes line up at their last dimension, so skip drops the leading output indices an operand
    // lacks, and a dimension of 1 stays at index 0. For s = {1, 1, 4, 1} and idx = {0, 1, 2, 2},
    // off runs 0, 0, 2, 2.
    const auto at = [&](const Shape& s, const std::vector<float>& v, std::vector<int> idx) {
      std::size_t off = 0;
      const std::size_t skip = out.size() - s.size();
      for (std::size_t i = 0; i < s.size(); ++i) off = off * s[i] + (s[i] == 1 ? 0 : idx[skip + i]);
      return v[off];
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::vector<int> idx(out.size());
      std::size_t rest = i;
      // Splits the flat index from the last dimension up: in {1, 3, 4, 5}, 37 gives 37 % 5 = 2,
      // then 7 % 4 = 3, then 1, so idx is {0, 1, 3, 2}.
      for (std::size_t d = out.size(); d-- > 0;) {
        idx[d] = static_cast<int>(rest % out[d]);
        rest /= out[d];
      }
      const float x = at(k.a, a, idx), y = at(k.b, b, idx);
      // The last branch is PRELU: values of zero and above pass through, negative ones are scaled
      // by the slope in b.
      const float v = k.code == ADD   ? x + y
                      : k.code == SUB ? x - y
                      : k.code == MUL ? x * y
                                      : (x >= 0 ? x : x * y);
      want[i] = act(v, k.activation);
    }
    expectNear(got, want);
  }
}

TEST(TfliteModel, ShapeOperators) {
  const auto input = randoms(24, 5);  // 1 × 2 × 3 × 4
  {  // PAD, then ABS and RELU chained; a second run with other values keeps the zeros
    ModelWriter m;
    // The pads are a {before, after} pair for each dimension: one row above and two columns to the
    // right, which turns 2 × 3 into 3 × 5.
    const int in = m.tensor({1, 2, 3, 4}), pads = m.constantInts({4, 2}, {0, 0, 1, 0, 0, 2, 0, 0});
    const int padded = m.tensor({1}), absd = m.tensor({1}), relu = m.tensor({1});
    m.op(PAD, {in, pads}, {padded});
    m.op(ABS, {padded}, {absd});
    // RELU reads the input directly, so the two outputs come by separate paths: one through PAD
    // and ABS, one straight from the input.
    m.op(RELU, {in}, {relu});
    m.inputs = {in};
    m.outputs = {absd, relu};
    auto model = TfliteModel::load(m.bytes());
    EXPECT_EQ(model->outputShape(0), (Shape{1, 3, 5, 4}));
    for (const auto& values : {input, randoms(24, 6)}) {
      // Filled with 9 so that a padded cell left unwritten cannot pass for a zero.
      std::vector<float> o0(60, 9.0f), o1(24);
      const std::span<const float> ins[] = {values};
      const std::span<float> outs[] = {o0, o1};
      model->run(ins, outs);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
          for (int c = 0; c < 4; ++c) {
            // Row 0 and columns 3 and 4 are padding, so output row y holds input row y - 1. Taking
            // an absolute value does not round, which allows an exact comparison.
            const bool inside = y >= 1 && x < 3;
            const float want = inside ? std::abs(values[((y - 1) * 3 + x) * 4 + c]) : 0.0f;
            ASSERT_EQ(o0[(y * 5 + x) * 4 + c], want);
          }
      for (int i = 0; i < 24; ++i) ASSERT_EQ(o1[i], std::max(values[i], 0.0f));
    }
  }
  {  // CONCATENATION on the last axis (written as -1) of the input and its negation
    ModelWriter m;
    // Multiplying by a constant -1 makes the second operand a computed tensor, so the
    // concatenation joins the input with an intermediate result.
    const int in = m.tensor({1, 2, 3, 4}), minus1 = m.constant({1}, {-1.0f});
    const int neg = m.tensor({1}), cat = m.tensor({1});
    auto mulOpts = FbNode::table();
    m.op(MUL, {in, minus1}, {neg}, kMulOpts, mulOpts);
    auto opts = FbNode::table();
    opts->scalar<std::int32_t>(0, -1);
    m.op(CONCAT, {in, neg}, {cat}, kConcatOpts, opts);
    m.inputs = {in};
    m.outputs = {cat};
    Shape shape;
    const auto got = runOne(m.bytes(), input, &shape);
    EXPECT_EQ(shape, (Shape{1, 2, 3, 8}));
    // Each of the 6 pixels has the 4 input channels first and their negations after them, in the
    // order of the operator's inputs.
    for (int p = 0; p < 6; ++p)
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(got[p * 8 + c], input[p * 4 + c]);
        ASSERT_EQ(got[p * 8 + 4 + c], -input[p * 4 + c]);
      }
  }
  // RESHAPE keeps the values; a target written for batch 2 follows the batch of 1.
  for (const std::vector<std::int32_t>& target :
       {std::vector<std::int32_t>{1, 6, 4}, {-1, 4}, {2, 3, 4}, {2, -1}}) {
    ModelWriter m;
    // The tensor is declared with batch 2, which would be 48 elements, yet runOne feeds 24 values:
    // the input is planned with a batch of 1.
    const int in = m.tensor({2, 2, 3, 4}), shape = m.constantInts({int(target.size())}, target);
    const int out = m.tensor({1});
    m.op(RESHAPE, {in, shape}, {out});
    m.inputs = {in};
    m.outputs = {out};
    Shape got;
    EXPECT_EQ(runOne(m.bytes(), input, &got), input);
    // The exact dimensions are left open; what must hold is the element count and the number of
    // dimensions in the target.
    EXPECT_EQ(elementCount(got), 24u);
    EXPECT_EQ(got.size(), target.size());
  }
}

TEST(TfliteModel, Float16WeightsAreDequantizedAtLoad) {
  // 1.0, -2.5, 0.000061035 (smallest normal), 5.96e-8 (smallest subnormal) as IEEE halves.
  const std::vector<std::uint16_t> halves = {0x3c00, 0xc100, 0x0400, 0x0001};
  std::vector<std::uint8_t> raw(8);
  std::memcpy(raw.data(), halves.data(), 8);
  ModelWriter m;
  // constantRaw takes the halves as bytes with their own type. DEQUANT then produces the float
  // tensor w that ADD reads.
  const int in = m.tensor({1, 4}), w16 = m.constantRaw({1, 4}, ModelWriter::kFloat16, raw);
  const int w = m.tensor({1, 4}), out = m.tensor({1, 4});
  m.op(DEQUANT, {w16}, {w});
  m.op(ADD, {in, w}, {out}, kAddOpts, FbNode::table());
  m.inputs = {in};
  m.outputs = {out};
  // A zero input leaves the weights as the output. A float holds each of these halves exactly, so
  // no tolerance is needed: 0x0400 is 2^-14 and 0x0001 is 2^-14 * 2^-10 = 2^-24.
  const auto got = runOne(m.bytes(), {0, 0, 0, 0});
  EXPECT_EQ(got, (std::vector<float>{1.0f, -2.5f, std::ldexp(1.0f, -14), std::ldexp(1.0f, -24)}));
}

TEST(TfliteModel, ResizeBilinear) {
  // A 1 × 2 × 2 × 1 picture [[0, 1], [2, 3]] to 3 × 3 under the three sampling rules.
  struct Case {
    bool align, half;
    std::vector<float> want;
  };
  // A result is x + 2 * y at the sampled position. The plain rule samples at i * 2 / 3, so 0, 2/3
  // and 4/3, the last held to 1. Aligned corners sample at i / 2. Half-pixel centres use (i + 0.5)
  // * 2 / 3 - 0.5, so -1/6, 1/2 and 7/6, held to 0, 1/2 and 1, which gives the same picture as
  // aligned corners.
  const Case cases[] = {
      {false, false, {0, 2.f / 3, 1, 4.f / 3, 2, 7.f / 3, 2, 8.f / 3, 3}},
      {true, false, {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
      {false, true, {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
  };
  for (const Case& k : cases) {
    ModelWriter m;
    const int in = m.tensor({1, 2, 2, 1}), size = m.constantInts({2}, {3, 3});
    const int out = m.tensor({1});
    auto opts = FbNode::table();
    // The sampling flags are fields 2 and 3, one byte each. The target size comes from the size
    // tensor, so fields 0 and 1 are not written.
    opts->scalar<std::uint8_t>(2, k.align).scalar<std::uint8_t>(3, k.half);
    m.op(RESIZE, {in, size}, {out}, kResizeOpts, opts);
    m.inputs = {in};
    m.outputs = {out};
    expectNear(runOne(m.bytes(), {0, 1, 2, 3}), k.want);
  }
}

TEST(TfliteModel, BatchFollowsTheInputAndRunChecksSizes) {
  ModelWriter m;
  // Written with a batch of 2 but planned with a batch of 1, so a run takes 4 values.
  const int in = m.tensor({2, 4}), out = m.tensor({2, 4});
  m.op(ABS, {in}, {out});
  m.inputs = {in};
  m.outputs = {out};
  auto model = TfliteModel::load(m.bytes());
  EXPECT_EQ(model->inputShape(0), (Shape{1, 4}));
  // Three values where 4 are needed. The output has the right size, so the throw is due to the
  // input.
  std::vector<float> small(3), out4(4);
  const std::span<const float> ins[] = {small};
  const std::span<float> outs[] = {out4};
  EXPECT_THROW(model->run(ins, outs), ModelError);
}

// A small valid model: every refusal below starts from it.
std::vector<std::uint8_t> validModel() {
  ModelWriter m;
  const int in = m.tensor({1, 4, 4, 2});
  // The filter has 3 * 3 * 3 * 2 = 54 values. The huge vector count case searches the file for 54
  // * 4, so the two must change together.
  const int f = m.constant({3, 3, 3, 2}, randoms(54, 9)), out = m.tensor({1});
  auto opts = FbNode::table();
  // Field 0 is not written, so the padding takes its default of 0, which is SAME; the activation
  // and the dilations take their defaults too.
  opts->scalar<std::int32_t>(1, 1).scalar<std::int32_t>(2, 1);
  m.op(CONV, {in, f, -1}, {out}, kConvOpts, opts);
  m.inputs = {in};
  m.outputs = {out};
  return m.bytes();
}

TEST(TfliteModel, RefusesMalformedAndUnsupportedFiles) {
  const auto build = [](auto edit) {
    ModelWriter m;
    edit(m);
    return m.bytes();
  };
  const auto valid = validModel();
  // The damaged copies below prove something only if the model they start from loads.
  ASSERT_NO_THROW(TfliteModel::load(valid));
  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files = {
      {"empty", {}},
      {"truncated", std::vector<std::uint8_t>(valid.begin(), valid.begin() + valid.size() / 2)},
      {"unknown operator", build([](ModelWriter& m) {
         // The file is well formed; the runner is expected to refuse the operator itself.
         const int a = m.tensor({1, 4}), b = m.tensor({1, 4});
         m.op(SOFTMAX, {a}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"quantised tensor", build([](ModelWriter& m) {
         const int a = m.tensor({1, 4}, ModelWriter::kUint8), b = m.tensor({1, 4});
         m.op(ABS, {a}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"tensor index out of range", build([](ModelWriter& m) {
         // Only tensors 0 and 1 exist, so index 7 points past the list.
         const int a = m.tensor({1, 4}), b = m.tensor({1, 4});
         m.op(ABS, {a + 7}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"huge shape", build([](ModelWriter& m) {
         // 2^20 * 2^20 is 2^40 elements, more than a 32-bit size can hold.
         const int a = m.tensor({1, 1 << 20, 1 << 20}), b = m.tensor({1});
         m.op(ABS, {a}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"constant shorter than its shape", build([](ModelWriter& m) {
         const int a = m.tensor({1, 4}), c = m.constant({1, 8}, {1, 2, 3, 4}), b = m.tensor({1});
         m.op(ADD, {a, c}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"input read before it is computed", build([](ModelWriter& m) {
         // The operators are in the wrong order: the first reads t, which the second computes.
         const int a = m.tensor({1, 4}), t = m.tensor({1, 4}), b = m.tensor({1, 4});
         m.op(ABS, {t}, {b});
         m.op(ABS, {a}, {t});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"output never computed", build([](ModelWriter& m) {
         const int a = m.tensor({1, 4}), b = m.tensor({1, 4});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"shapes that do not broadcast", build([](ModelWriter& m) {
         // 4 and 3 differ and neither is 1, so neither side can stretch.
         const int a = m.tensor({1, 4}), c = m.constant({3}, {1, 2, 3}), b = m.tensor({1});
         m.op(MUL, {a, c}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"convolution without options", build([](ModelWriter& m) {
         const int a = m.tensor({1, 4, 4, 1}), f = m.constant({1, 1, 1, 1}, {1}), b = m.tensor({1});
         m.op(CONV, {a, f}, {b});
         m.inputs = {a};
         m.outputs = {b};
       })},
      {"window larger than the input", build([](ModelWriter& m) {
         const int a = m.tensor({1, 2, 2, 1}), f = m.constant({1, 3, 3, 1}, randoms(9, 1));
         const int b = m.tensor({1});
         auto opts = FbNode::table();
         // Padding 1 is VALID, so a window of 3 has no position in 2 rows.
         opts->scalar<std::int8_t>(0, 1).scalar<std::int32_t>(1, 1).scalar<std::int32_t>(2, 1);
         m.op(CONV, {a, f}, {b}, kConvOpts, opts);
         m.inputs = {a};
         m.outputs = {b};
       })},
  };
  // A vector count rewritten to claim far more elements than the file holds.
  auto hugeCount = valid;
  // Starts after the root offset and the identifier and steps by 4, since the writer puts counts
  // on multiples of 4. The count is 216 and not 54 because a buffer's data is a vector of bytes.
  for (std::size_t i = 8; i + 4 <= hugeCount.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, hugeCount.data() + i, 4);
    if (v == 54 * 4) {  // the filter's byte count
      v = 0x7fffffff;
      std::memcpy(hugeCount.data() + i, &v, 4);
    }
  }
  files.emplace_back("huge vector count", hugeCount);
  auto badIdentifier = valid;
  // Bytes 4 to 7 hold the identifier.
  badIdentifier[4] = 'X';
  files.emplace_back("bad identifier", badIdentifier);

  for (const auto& [name, file] : files) {
    EXPECT_THROW(TfliteModel::load(file), ModelError) << name;
  }
}

TEST(TfliteModel, DamagedBytesNeverCrash) {
  // Every single-byte change of a small model either loads and runs or is refused.
  const auto valid = validModel();
  std::vector<float> input(32, 0.5f);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // 0 or 0xff may equal the byte already there, but flipping one bit with 0x40 always changes
    // it.
    for (std::uint8_t value :
         {std::uint8_t(0), std::uint8_t(0xff), std::uint8_t(valid[i] ^ 0x40)}) {
      auto file = valid;
      file[i] = value;
      // Only ModelError counts as a refusal; another exception leaves the loop and fails the test.
      try {
        auto model = TfliteModel::load(file);
        std::vector<std::vector<float>> inputs, outputs;
        std::vector<std::span<const float>> ins;
        std::vector<std::span<float>> outs;
        // A changed byte can alter the number and the shapes of inputs and outputs, so the buffers
        // follow what the loaded model reports.
        for (std::size_t k = 0; k < model->inputCount(); ++k) {
          inputs.emplace_back(elementCount(model->inputShape(k)), 0.5f);
        }
        for (std::size_t k = 0; k < model->outputCount(); ++k) {
          outputs.emplace_back(elementCount(model->outputShape(k)));
        }
        // Spans do not own their data, so they are made once the buffers are in place, and the
        // buffers live until run returns.
        for (auto& v : inputs) ins.emplace_back(v);
        for (auto& v : outputs) outs.emplace_back(v);
        // A damaged size can still give a model that loads but is very large. Its run is skipped
        // to keep the test short.
        if (model->multiplyAdds() < 10'000'000) model->run(ins, outs);
      } catch (const ModelError&) {
      }
    }
  }
}

}  // namespace
}  // namespace mox::nn
