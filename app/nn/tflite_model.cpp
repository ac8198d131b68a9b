/*
 * Turns a parsed graph into a flat list of closures and then runs them. Loading walks the
 * operators in file order: a planner checks each one's inputs and allocates its output, and unless
 * the result is a constant a step is appended that holds raw pointers into those buffers. Running
 * copies the caller's data into the input buffers, calls the steps in the same order and copies
 * the results out. The buffers belong to the model and must not be resized or replaced once a step
 * points at them, which the planner ensures by giving a tensor its value at most once.
 */
#include "nn/tflite_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "nn/kernels.h"

namespace mox::nn {

namespace {

// All activations of one model together: a file cannot make us reserve more than this.
constexpr std::size_t kMaxPlannedElements = std::size_t(1) << 26;

// Never returns, so callers carry on after a failed check without a return of their own.
[[noreturn]] void refuse(const OpInfo& op, const std::string& what) {
  throw ModelError(std::string("model: ") + opName(op.kind) + ": " + what);
}

}  // namespace

// One planned operator as a call without arguments: pointers, shapes and parameters were captured
// at load, so run has nothing left to look up.
struct TfliteModel::Step {
  std::function<void()> run;
};

// Defaulted here rather than in the header because destroying the vector of Step needs the
// complete type, which the header only declares.
TfliteModel::TfliteModel() = default;
TfliteModel::~TfliteModel() = default;

// The index counts the model's inputs, not its tensors. The shape is the planned one, with a
// leading dimension of 1.
Shape TfliteModel::inputShape(std::size_t index) const {
  if (index >= _inputs.size()) throw ModelError("model: no input " + std::to_string(index));
  return _shapes[_inputs[index]];
}

// Gives the shape derived during planning; the shape the file declares for a computed tensor is
// not consulted.
Shape TfliteModel::outputShape(std::size_t index) const {
  if (index >= _outputs.size()) throw ModelError("model: no output " + std::to_string(index));
  return _shapes[_outputs[index]];
}

namespace {

// Builds the steps of a model while tracking which tensors hold values.
class Planner {
 public:
  // Sizes both vectors to the tensor count at once, so references to their elements stay valid
  // while the plan grows. Constants get their shape and state here; other tensors stay Undefined,
  // with an empty shape, until an input or an operator defines them.
  Planner(Graph& graph, std::vector<Shape>& shapes, std::vector<std::vector<float>>& values)
      : _graph(graph), _shapes(shapes), _values(values) {
    const std::size_t n = graph.tensors.size();
    _shapes.resize(n);
    _values.resize(n);
    _state.assign(n, State::Undefined);
    for (std::size_t i = 0; i < n; ++i) {
      TensorInfo& t = graph.tensors[i];
      if (!t.constant) continue;
      _shapes[i] = t.shape;
      if (t.type == ElementType::Int32) {
        // Integer data stays in the graph, where constantInts reads it during planning; _values
        // holds floats only.
        _state[i] = State::IntConstant;
      } else {
        // Moved, not copied: from here on the weights are found in _values and no longer in the
        // graph.
        _values[i] = std::move(t.floats);
        _state[i] = State::FloatConstant;
      }
    }
  }

  // Must run before the operators are planned, as they look up the shapes and states set here. An
  // input listed twice is refused too, since the second time its state is no longer Undefined.
  void defineInput(int index) {
    const TensorInfo& t = _graph.tensors[index];
    if (t.constant || t.type != ElementType::Float32 || t.shape.empty() ||
        _state[index] != State::Undefined) {
      throw ModelError("model: input " + t.name + " must be a float32 tensor");
    }
    Shape shape = t.shape;
    // A declared {16, 224, 224, 3} is planned as {1, 224, 224, 3}. The operators derive their
    // output shapes from this one, so the batch of 1 carries on through the graph. A -1 in another
    // dimension is refused by define.
    shape[0] = 1;
    define(index, shape);
  }

  // A float tensor that holds a value when the op runs.
  const float* floats(const OpInfo& op, std::size_t slot) {
    // This check also enforces the order of operators: one that reads a result computed further
    // down the file fails here. The returned pointer stays valid after load because the tensor's
    // buffer is not assigned again.
    const int index = input(op, slot);
    if (_state[index] != State::Float && _state[index] != State::FloatConstant) {
      refuse(op, "input " + std::to_string(slot) + " is not a float tensor with a value");
    }
    return _values[index].data();
  }
  const std::vector<float>& constantFloats(const OpInfo& op, std::size_t slot) {
    const int index = input(op, slot);
    if (_state[index] != State::FloatConstant) {
      refuse(op, "input " + std::to_string(slot) + " must be a float constant");
    }
    return _values[index];
  }
  const std::vector<std::int32_t>& constantInts(const OpInfo& op, std::size_t slot) {
    const int index = input(op, slot);
    if (_state[index] != State::IntConstant) {
      refuse(op, "input " + std::to_string(slot) + " must be an int32 constant");
    }
    // The reference points into the graph, which ends with load, so a step that needs the values
    // later must hold a copy.
    return _graph.tensors[index].ints;
  }
  bool present(const OpInfo& op, std::size_t slot) const {
    // An absent optional input shows up either as a list that is too short or as index -1.
    return slot < op.inputs.size() && op.inputs[slot] >= 0;
  }
  // Does not check that the tensor has a value: an undefined one gives an empty shape. Callers
  // therefore also go through floats or a constant accessor before they define an output.
  const Shape& shape(const OpInfo& op, std::size_t slot) { return _shapes[input(op, slot)]; }
  bool isConstant(const OpInfo& op, std::size_t slot) {
    return _state[input(op, slot)] == State::FloatConstant;
  }

  // Gives output `slot` its shape and memory.
  float* define(const OpInfo& op, std::size_t slot, const Shape& shape) {
    if (slot >= op.outputs.size()) refuse(op, "missing output");
    const int index = op.outputs[slot];
    // This also rules out working in place: an operator that names one tensor as both input and
    // output stops here, so a step's output buffer is never one of its inputs.
    if (_state[index] != State::Undefined) refuse(op, "output already has a value");
    if (_graph.tensors[index].type != ElementType::Float32) refuse(op, "output must be float32");
    return define(index, shape);
  }
  // A constant output computed now (DEQUANTIZE of stored float16 weights).
  void defineConstant(const OpInfo& op, const Shape& shape, std::vector<float> values) {
    // define checks shape and state and leaves a zeroed buffer. The pointer it returns must not be
    // kept, since the move below replaces that buffer.
    define(op, 0, shape);
    _planned -= values.size();  // stored in the file, not planned
    _values[op.outputs[0]] = std::move(values);
    _state[op.outputs[0]] = State::FloatConstant;
  }

  // Has to run after the last operator is planned. A constant is accepted as an output, and run
  // copies it out like a computed one.
  void requireOutputs(const std::vector<int>& outputs) {
    for (int index : outputs) {
      if (_state[index] != State::Float && _state[index] != State::FloatConstant) {
        throw ModelError("model: output " + _graph.tensors[index].name + " is never computed");
      }
    }
  }

 private:
  // Undefined becomes Float through define, and Float becomes FloatConstant only in
  // defineConstant. The states of stored constants do not change after the constructor.
  enum class State { Undefined, Float, FloatConstant, IntConstant };

  int input(const OpInfo& op, std::size_t slot) const {
    if (slot >= op.inputs.size() || op.inputs[slot] < 0) {
      refuse(op, "missing input " + std::to_string(slot));
    }
    return op.inputs[slot];
  }

  // Checks the limits before allocating, so a refused tensor costs no memory. An empty shape
  // passes as a scalar with one value.
  float* define(int index, const Shape& shape) {
    if (shape.size() > static_cast<std::size_t>(kMaxRank)) {
      throw ModelError("model: tensor of too high a rank");
    }
    std::size_t count = 1;
    for (int d : shape) {
      if (d < 1 || static_cast<std::size_t>(d) > kMaxTensorElements) {
        throw ModelError("model: tensor " + _graph.tensors[index].name + " has shape " +
                         shapeText(shape));
      }
      // Both factors are at most 2^24 here, so the product is at most 2^48 and cannot wrap a
      // 64-bit size before the check that follows.
      count *= static_cast<std::size_t>(d);
      if (count > kMaxTensorElements) throw ModelError("model: tensor too large");
    }
    // The budget is a sum over the whole plan because buffers are not reused between operators.
    // Four tensors at the single-tensor limit of 2^24 fill the 2^26 elements, which is 256 MiB of
    // floats.
    _planned += count;
    if (_planned > kMaxPlannedElements) throw ModelError("model: activations too large");
    _shapes[index] = shape;
    _values[index].assign(count, 0.0f);
    _state[index] = State::Float;
    return _values[index].data();
  }

  Graph& _graph;
  std::vector<Shape>& _shapes;
  std::vector<std::vector<float>>& _values;
  // Parallel to _shapes and _values, but needed only while planning, so it is not part of the
  // model.
  std::vector<State> _state;
  std::size_t _planned = 0;
};

// Needed before a shape is indexed up to [3] or read as Nhwc. It also stops a tensor without a
// value, whose shape is empty.
void requireRank(const OpInfo& op, const Shape& shape, std::size_t rank) {
  if (shape.size() != rank) refuse(op, "expects rank " + std::to_string(rank));
}

// wy is the vertical window and wx the horizontal one; swapping them would go unnoticed with
// square inputs and filters. Only the leading padding is passed on, and the output size reaches
// the kernel separately.
kernels::ConvParams convParams(const OpInfo& op, const kernels::Window& wy,
                               const kernels::Window& wx) {
  kernels::ConvParams p;
  p.strideH = op.strideH;
  p.strideW = op.strideW;
  p.dilationH = op.dilationH;
  p.dilationW = op.dilationW;
  p.padTop = wy.padBefore;
  p.padLeft = wx.padBefore;
  p.activation = op.activation;
  return p;
}

// Reads an optional bias of `count` values; nullptr when absent.
const float* bias(Planner& plan, const OpInfo& op, int count) {
  // Both kinds of convolution keep the bias in slot 2, one value per output channel. The pointer
  // refers to the constant in _values, so it outlives load.
  if (!plan.present(op, 2)) return nullptr;
  const std::vector<float>& b = plan.constantFloats(op, 2);
  if (b.size() != static_cast<std::size_t>(count)) refuse(op, "bias does not match the filter");
  return b.data();
}

}  // namespace

std::unique_ptr<TfliteModel> TfliteModel::load(std::span<const std::uint8_t> bytes) {
  Graph graph = readGraph(bytes);
  // make_unique cannot reach the private constructor. If a later check throws, this pointer frees
  // the half-built model.
  std::unique_ptr<TfliteModel> model(new TfliteModel());
  TfliteModel& m = *model;
  Planner plan(graph, m._shapes, m._values);
  for (int index : graph.inputs) plan.defineInput(index);
  m._inputs = graph.inputs;
  m._outputs = graph.outputs;

  using kernels::Nhwc;
  // The graph and the planner end with this function, so the steps capture by value and point only
  // at memory the model owns. Within each case define comes after the checks, and the step is
  // added last.
  for (const OpInfo& op : graph.ops) {
    switch (op.kind) {
      case OpKind::Conv2d: {
        const Shape& inShape = plan.shape(op, 0);
        requireRank(op, inShape, 4);
        const float* input = plan.floats(op, 0);
        const Shape& fShape = plan.shape(op, 1);
        requireRank(op, fShape, 4);
        // The filter has to be a constant because it is repacked once at load; one computed during
        // a run would have no contents yet.
        const std::vector<float>& filter = plan.constantFloats(op, 1);
        const Nhwc in = Nhwc::of(inShape);
        if (fShape[3] != in.c) refuse(op, "filter depth does not match the input");
        // The filter is laid out as output channels, height, width, input channels, unlike the
        // depthwise one below.
        const int kh = fShape[1], kw = fShape[2], oc = fShape[0];
        const kernels::Window wy = kernels::window(in.h, kh, op.strideH, op.dilationH, op.padding);
        const kernels::Window wx = kernels::window(in.w, kw, op.strideW, op.dilationW, op.padding);
        const float* b = bias(plan, op, oc);
        const Nhwc out{in.n, wy.out, wx.out, oc};
        float* output = plan.define(op, 0, {out.n, out.h, out.w, out.c});
        // Held by shared_ptr because std::function needs copyable captures: copying the closure
        // then shares the packed weights instead of duplicating them.
        auto packed =
            std::make_shared<std::vector<float>>(kernels::packConvFilter(filter, oc, kh, kw, in.c));
        const kernels::ConvParams p = convParams(op, wy, wx);
        // Each output value costs one filter volume. A 3x3 filter over 3 channels with an output
        // of 112x112x24 adds 301,056 * 27 = 8,128,512. The cast keeps the product in 64 bits.
        m._multiplyAdds += std::uint64_t(out.count()) * kh * kw * in.c;
        m._steps.push_back(
            {[=] { kernels::conv2d(input, in, packed->data(), kh, kw, b, output, out, p); }});
        break;
      }
      case OpKind::DepthwiseConv2d: {
        const Shape& inShape = plan.shape(op, 0);
        requireRank(op, inShape, 4);
        const float* input = plan.floats(op, 0);
        const Shape& fShape = plan.shape(op, 1);
        requireRank(op, fShape, 4);
        const float* filter = plan.constantFloats(op, 1).data();
        const Nhwc in = Nhwc::of(inShape);
        const int kh = fShape[1], kw = fShape[2], oc = fShape[3];
        // Each input channel feeds the same number of output channels, so the filter's depth must
        // be a multiple of the input's. With 32 input channels a depth of 64 gives a multiplier of
        // 2, while 48 is refused.
        if (fShape[0] != 1 || oc % in.c != 0) refuse(op, "filter does not match the input");
        const int multiplier = oc / in.c;
        // The multiplier comes from the filter's shape; the declared one is only compared with it,
        // and 0 counts as not stated.
        if (op.depthMultiplier != 0 && op.depthMultiplier != multiplier) {
          refuse(op, "depth multiplier does not match the filter");
        }
        const kernels::Window wy = kernels::window(in.h, kh, op.strideH, op.dilationH, op.padding);
        const kernels::Window wx = kernels::window(in.w, kw, op.strideW, op.dilationW, op.padding);
        const float* b = bias(plan, op, oc);
        const Nhwc out{in.n, wy.out, wx.out, oc};
        float* output = plan.define(op, 0, {out.n, out.h, out.w, out.c});
        const kernels::ConvParams p = convParams(op, wy, wx);
        // No factor for the input depth, unlike Conv2d: an output channel reads a single input
        // channel.
        m._multiplyAdds += std::uint64_t(out.count()) * kh * kw;
        m._steps.push_back({[=] {
          kernels::depthwiseConv2d(input, in, filter, kh, kw, multiplier, b, output, out, p);
        }});
        break;
      }
      case OpKind::MaxPool2d: {
        const Shape& inShape = plan.shape(op, 0);
        requireRank(op, inShape, 4);
        const float* input = plan.floats(op, 0);
        const Nhwc in = Nhwc::of(inShape);
        // Pooling has no dilation, hence the fixed 1. The depth passes through unchanged.
        const kernels::Window wy = kernels::window(in.h, op.filterH, op.strideH, 1, op.padding);
        const kernels::Window wx = kernels::window(in.w, op.filterW, op.strideW, 1, op.padding);
        const Nhwc out{in.n, wy.out, wx.out, in.c};
        float* output = plan.define(op, 0, {out.n, out.h, out.w, out.c});
        const kernels::ConvParams p = convParams(op, wy, wx);
        const int kh = op.filterH, kw = op.filterW;
        m._multiplyAdds += std::uint64_t(out.count()) * kh * kw;
        m._steps.push_back({[=] { kernels::maxPool2d(input, in, kh, kw, output, out, p); }});
        break;
      }
      case OpKind::Add:
      case OpKind::Sub:
      case OpKind::Mul:
      case OpKind::Prelu: {
        // Shapes are copied because the step needs them at run time. Either operand may be a
        // constant or an activation, as floats accepts both.
        const Shape aShape = plan.shape(op, 0), bShape = plan.shape(op, 1);
        const float* a = plan.floats(op, 0);
        const float* b = plan.floats(op, 1);
        const auto outShape = kernels::broadcastShape(aShape, bShape);
        if (!outShape)
          refuse(op,
                 "shapes " + shapeText(aShape) + " and " + shapeText(bShape) + " do not broadcast");
        // PRELU's output has the shape of its input; its slopes only repeat.
        if (op.kind == OpKind::Prelu && *outShape != aShape) refuse(op, "slopes larger than input");
        float* output = plan.define(op, 0, *outShape);
        // The last branch takes whatever is left, which is Prelu only as long as the case labels
        // above stay at these four kinds.
        const kernels::Binary kind = op.kind == OpKind::Add   ? kernels::Binary::Add
                                     : op.kind == OpKind::Sub ? kernels::Binary::Sub
                                     : op.kind == OpKind::Mul ? kernels::Binary::Mul
                                                              : kernels::Binary::Prelu;
        const Shape out = *outShape;
        const std::size_t count = elementCount(out);
        const Activation act = op.activation;
        // The fused activation works in place on the finished output, so it has to follow the
        // arithmetic.
        m._steps.push_back({[=] {
          kernels::binary(kind, a, aShape, b, bShape, output, out);
          kernels::activate({output, count}, act);
        }});
        break;
      }
      case OpKind::Abs:
      case OpKind::Relu: {
        const Shape shape = plan.shape(op, 0);
        const float* input = plan.floats(op, 0);
        float* output = plan.define(op, 0, shape);
        const std::size_t count = elementCount(shape);
        // The kind is chosen once at load, so each loop runs without testing it per element.
        if (op.kind == OpKind::Abs) {
          m._steps.push_back({[=] {
            for (std::size_t i = 0; i < count; ++i) output[i] = std::abs(input[i]);
          }});
        } else {
          m._steps.push_back({[=] {
            for (std::size_t i = 0; i < count; ++i) output[i] = std::max(input[i], 0.0f);
          }});
        }
        break;
      }
      case OpKind::Pad: {
        const Shape inShape = plan.shape(op, 0);
        const float* input = plan.floats(op, 0);
        const std::vector<std::int32_t>& paddings = plan.constantInts(op, 1);
        // The list holds a before and after pair per dimension: {0,0, 1,1, 1,1, 0,0} turns {1, 8,
        // 8, 3} into {1, 10, 10, 3}.
        if (paddings.size() != 2 * inShape.size() || inShape.empty()) {
          refuse(op, "paddings do not match the input's rank");
        }
        Shape outShape = inShape;
        for (std::size_t k = 0; k < inShape.size(); ++k) {
          const std::int32_t before = paddings[2 * k], after = paddings[2 * k + 1];
          // The upper bound keeps the sum within int: a planned dimension is at most 2^24, and at
          // most 8192 is added to it.
          if (before < 0 || after < 0 || before > 4096 || after > 4096) refuse(op, "bad padding");
          outShape[k] += before + after;
        }
        float* output = plan.define(op, 0, outShape);
        std::vector<std::int32_t> pads = paddings;
        m._steps.push_back({[=] { kernels::pad(input, inShape, pads, output, outShape); }});
        break;
      }
      case OpKind::Reshape: {
        const Shape inShape = plan.shape(op, 0);
        const float* input = plan.floats(op, 0);
        std::vector<int> target = op.newShape;
        // A shape given as a second input takes precedence over the one in the options.
        if (plan.present(op, 1)) {
          const std::vector<std::int32_t>& t = plan.constantInts(op, 1);
          target.assign(t.begin(), t.end());
        }
        // An empty target must stop here, because target[0] is read further down.
        if (target.empty() || target.size() > static_cast<std::size_t>(kMaxRank)) {
          refuse(op, "no target shape");
        }
        const std::size_t count = elementCount(inShape);
        // The file's shapes carry the batch it was converted with; ours is the input's.
        const auto resolve = [&](std::vector<int> t) -> std::optional<Shape> {
          int unknown = -1;
          std::size_t known = 1;
          for (std::size_t k = 0; k < t.size(); ++k) {
            // Only the first -1 is a wildcard; a second one fails the range check in the next
            // branch. For 128 values {-1, 32} has a known part of 32 and becomes {4, 32}, while
            // {-1, 30} is refused because 128 % 30 is not 0.
            if (t[k] == -1 && unknown < 0) {
              unknown = static_cast<int>(k);
            } else if (t[k] < 1 || static_cast<std::size_t>(t[k]) > kMaxTensorElements) {
              return std::nullopt;
            } else {
              known *= static_cast<std::size_t>(t[k]);
              if (known > kMaxTensorElements) return std::nullopt;
            }
          }
          if (unknown >= 0) {
            if (count % known != 0) return std::nullopt;
            t[unknown] = static_cast<int>(count / known);
          }
          return elementCount(t) == count ? std::optional<Shape>(t) : std::nullopt;
        };
        std::optional<Shape> outShape = resolve(target);
        // Second try with the input's batch. A target of {16, 128} asks for 2048 values; if the
        // input is {1, 4, 4, 8} with 128, replacing the 16 by 1 gives {1, 128}, which fits.
        // resolve works on a copy, so the failed first try left target untouched.
        if (!outShape && target[0] > 0) {
          target[0] = inShape[0];
          outShape = resolve(target);
        }
        if (!outShape) refuse(op, "cannot reshape " + shapeText(inShape));
        float* output = plan.define(op, 0, *outShape);
        // Reshaping keeps the order of the values, so a plain copy is enough.
        m._steps.push_back({[=] { std::copy(input, input + count, output); }});
        break;
      }
      case OpKind::Concatenation: {
        if (op.inputs.empty()) refuse(op, "no inputs");
        const Shape first = plan.shape(op, 0);
        const int rank = static_cast<int>(first.size());
        // A negative axis counts from the end: -1 with rank 4 is axis 3.
        const int axis = op.axis < 0 ? op.axis + rank : op.axis;
        if (axis < 0 || axis >= rank) refuse(op, "bad axis");
        Shape outShape = first;
        // Starts at 0 because the loop below adds every input's extent, the first one's included.
        outShape[axis] = 0;
        std::vector<const float*> parts;
        std::vector<std::size_t> chunks;  // values per outer step of each input
        std::size_t outer = 1, inner = 1;
        for (int k = 0; k < axis; ++k) outer *= first[k];
        for (int k = axis + 1; k < rank; ++k) inner *= first[k];
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
          const Shape s = plan.shape(op, i);
          if (static_cast<int>(s.size()) != rank) refuse(op, "inputs of different ranks");
          for (int k = 0; k < rank; ++k) {
            if (k != axis && s[k] != first[k]) refuse(op, "inputs of different shapes");
          }
          outShape[axis] += s[axis];
          parts.push_back(plan.floats(op, i));
          chunks.push_back(std::size_t(s[axis]) * inner);
        }
        float* output = plan.define(op, 0, outShape);
        const std::size_t count = elementCount(outShape);
        const Activation act = op.activation;
        // Joining {1, 2, 2, 3} and {1, 2, 2, 5} on axis 3 gives outer = 4 and chunks of 3 and 5,
        // so each outer step writes 3 values, then 5, into {1, 2, 2, 8}. dst moves along while
        // output keeps the start for the activation.
        m._steps.push_back({[=] {
          float* dst = output;
          for (std::size_t o = 0; o < outer; ++o) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
              dst = std::copy(parts[i] + o * chunks[i], parts[i] + (o + 1) * chunks[i], dst);
            }
          }
          kernels::activate({output, count}, act);
        }});
        break;
      }
      case OpKind::Dequantize: {
        const Shape shape = plan.shape(op, 0);
        // A constant adds no step, and its output becomes a constant in turn, so a convolution can
        // take it as filter or bias. The values are copied, as other operators may read the source
        // tensor too.
        if (plan.isConstant(op, 0)) {
          // Weights stored as float16 were widened when the file was read.
          plan.defineConstant(op, shape, plan.constantFloats(op, 0));
        } else {
          const float* input = plan.floats(op, 0);
          float* output = plan.define(op, 0, shape);
          const std::size_t count = elementCount(shape);
          m._steps.push_back({[=] { std::copy(input, input + count, output); }});
        }
        break;
      }
      case OpKind::ResizeBilinear: {
        const Shape& inShape = plan.shape(op, 0);
        requireRank(op, inShape, 4);
        const float* input = plan.floats(op, 0);
        const std::vector<std::int32_t>& size = plan.constantInts(op, 1);
        // Positive sizes are not checked here; define refuses a height or width below 1.
        if (size.size() != 2) refuse(op, "size must hold height and width");
        const Nhwc in = Nhwc::of(inShape);
        const Nhwc out{in.n, size[0], size[1], in.c};
        float* output = plan.define(op, 0, {out.n, out.h, out.w, out.c});
        const bool align = op.alignCorners, half = op.halfPixelCenters;
        m._steps.push_back({[=] { kernels::resizeBilinear(input, in, output, out, align, half); }});
        break;
      }
    }
  }
  // Catches an output that no operator writes, which run would otherwise copy from an empty
  // buffer.
  plan.requireOutputs(graph.outputs);
  return model;
}

void TfliteModel::run(std::span<const std::span<const float>> inputs,
                      std::span<const std::span<float>> outputs) {
  if (inputs.size() != _inputs.size() || outputs.size() != _outputs.size()) {
    throw ModelError("model: wrong number of inputs or outputs");
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Buffer sizes are fixed at load, so they can be read before the lock is taken. Every check
    // comes before the first copy, so a refused call changes neither the model nor the caller's
    // outputs.
    if (inputs[i].size() != _values[_inputs[i]].size()) {
      throw ModelError("model: input " + std::to_string(i) + " needs " +
                       shapeText(_shapes[_inputs[i]]));
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].size() != _values[_outputs[i]].size()) {
      throw ModelError("model: output " + std::to_string(i) + " has shape " +
                       shapeText(_shapes[_outputs[i]]));
    }
  }
  // All runs share one set of buffers, so the lock must cover the copies in and out as well as the
  // steps. Concurrent calls run one after another.
  const std::lock_guard lock(_running);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::copy(inputs[i].begin(), inputs[i].end(), _values[_inputs[i]].begin());
  }
  for (const Step& step : _steps) step.run();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<float>& v = _values[_outputs[i]];
    std::copy(v.begin(), v.end(), outputs[i].begin());
  }
}

}  // namespace mox::nn
