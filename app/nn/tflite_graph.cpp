/*
 * Turns the bytes of a model file into a Graph of tensors, constants and operators, and throws
 * ModelError for what the runner does not support. readGraph drives it: it checks the identifier
 * and version, reads the tensors, then the operator codes, then the operators. That order matters,
 * because operators refer to tensors and codes by index and those indices are checked against the
 * lists already read. Constants are copied out of the file into each TensorInfo, half floats
 * widened on the way. Whether operators and shapes fit together is not checked here.
 */
#include "nn/tflite_graph.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "nn/flatbuffer_view.h"

namespace mox::nn {
namespace {

using fb::Table;
using fb::Vector;

// Field numbers of the file format's tables.
namespace model_field {
// These are field slots within a flatbuffer table, so they must match the file format exactly. A
// wrong number would read another field, or a default, instead of failing.
constexpr int kVersion = 0, kOperatorCodes = 1, kSubgraphs = 2, kBuffers = 4;
}
namespace opcode_field {
constexpr int kDeprecatedBuiltin = 0, kCustomCode = 1, kBuiltin = 3;
}
namespace subgraph_field {
constexpr int kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3;
}
namespace tensor_field {
constexpr int kShape = 0, kType = 1, kBuffer = 2, kName = 3, kQuantization = 4, kSparsity = 6;
}
namespace buffer_field {
constexpr int kData = 0, kOffset = 1;
}
namespace operator_field {
constexpr int kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kOptionsType = 3, kOptions = 4;
}

// Built-in operator codes and option table types of the format.
enum BuiltinCode : int {
  kAdd = 0,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kMaxPool2d = 17,
  kMul = 18,
  kRelu = 19,
  kReshape = 22,
  kResizeBilinear = 23,
  kPad = 34,
  kSub = 41,
  kPrelu = 54,
  kAbs = 101,
};
enum OptionsType : std::uint8_t {
  kNoOptions = 0,
  kConv2dOptions = 1,
  kDepthwiseConv2dOptions = 2,
  kPool2dOptions = 5,
  kConcatenationOptions = 10,
  kAddOptions = 11,
  kResizeBilinearOptions = 15,
  kReshapeOptions = 17,
  kMulOptions = 21,
  kPadOptions = 22,
  kSubOptions = 28,
};
// The element types readTensor accepts; any other code is refused, which is what keeps quantised
// integer tensors out of the graph.
enum TensorType : std::int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

// An empty result means the operator is not supported. The caller makes the error, since only it
// can also read a custom operator's name.
std::optional<OpKind> kindOf(int code) {
  switch (code) {
    case kAdd:
      return OpKind::Add;
    case kConcatenation:
      return OpKind::Concatenation;
    case kConv2d:
      return OpKind::Conv2d;
    case kDepthwiseConv2d:
      return OpKind::DepthwiseConv2d;
    case kDequantize:
      return OpKind::Dequantize;
    case kMaxPool2d:
      return OpKind::MaxPool2d;
    case kMul:
      return OpKind::Mul;
    case kRelu:
      return OpKind::Relu;
    case kReshape:
      return OpKind::Reshape;
    case kResizeBilinear:
      return OpKind::ResizeBilinear;
    case kPad:
      return OpKind::Pad;
    case kSub:
      return OpKind::Sub;
    case kPrelu:
      return OpKind::Prelu;
    case kAbs:
      return OpKind::Abs;
    default:
      return std::nullopt;
  }
}

// The option table each operator carries (kNoOptions: none is read, any is tolerated).
std::uint8_t optionsTypeOf(OpKind kind) {
  switch (kind) {
    case OpKind::Conv2d:
      return kConv2dOptions;
    case OpKind::DepthwiseConv2d:
      return kDepthwiseConv2dOptions;
    case OpKind::MaxPool2d:
      return kPool2dOptions;
    case OpKind::Concatenation:
      return kConcatenationOptions;
    case OpKind::Add:
      return kAddOptions;
    case OpKind::Sub:
      return kSubOptions;
    case OpKind::Mul:
      return kMulOptions;
    case OpKind::ResizeBilinear:
      return kResizeBilinearOptions;
    case OpKind::Reshape:
      return kReshapeOptions;
    // Of the kinds kindOf can yield, Pad, Prelu, Abs, Relu and Dequantize land here, so
    // readOptions leaves their OpInfo untouched.
    default:
      return kNoOptions;
  }
}

// Must stay [[noreturn]]: paddingOf ends in this call without returning a value, and the other
// checks rely on nothing after it running.
[[noreturn]] void refuse(const std::string& what) {
  throw ModelError("model file: " + what);
}

// The cast is direct, so the values of Activation must equal the file's codes, with Tanh the
// highest one accepted.
Activation activationOf(std::int8_t code) {
  if (code < 0 || code > static_cast<int>(Activation::Tanh)) {
    refuse("unsupported fused activation " + std::to_string(code));
  }
  return static_cast<Activation>(code);
}

Padding paddingOf(std::int8_t code) {
  if (code == 0) return Padding::Same;
  if (code == 1) return Padding::Valid;
  refuse("unsupported padding " + std::to_string(code));
}

// Accepts 1 to 4096 inclusive. Strides and pool windows are read with a default of 0, so a field
// absent from the file is refused here too, while an absent dilation reads as 1 and passes.
int positive(std::int32_t value, const char* what) {
  // Strides, dilations and windows beyond this are never meaningful and only risk overflow.
  if (value < 1 || value > 4096) refuse(std::string("bad ") + what + " " + std::to_string(value));
  return value;
}

// Widens a 16-bit float to 32 bits without loss by moving its bit fields: the sign goes from bit
// 15 to 31, the 10 mantissa bits move up by 13 to fill the top of 23, and the exponent's bias
// changes from 15 to 127. For example 0x3c00 has exponent 15, which becomes 127, giving 1.0.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  std::uint32_t bits;
  // All exponent bits set means infinity or NaN. It must stay all ones in the wider format, and
  // the mantissa is kept so that a NaN does not turn into infinity.
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A subnormal has no implicit leading 1, but its value is a normal number in 32 bits. Shift
      // until bit 10 is set, lower the exponent once per shift, then drop that bit as it becomes
      // implicit. For 0x0001 the shift is 10 and the exponent 127 - 15 + 1 - 10 = 103, which is
      // 2^-24.
      int shift = 0;
      while (!(mantissa & 0x400)) {
        mantissa <<= 1;
        ++shift;
      }
      mantissa &= 0x3ff;
      bits = sign | (std::uint32_t(127 - 15 + 1 - shift) << 23) | (mantissa << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// An absent or empty shape gives a rank 0 tensor, which counts as one element. Dimensions of 0 are
// accepted.
Shape readShape(const Vector& dims) {
  if (dims.size() > static_cast<std::size_t>(kMaxRank)) refuse("tensor of too high a rank");
  Shape shape;
  std::size_t count = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::int32_t d = dims.scalar<std::int32_t>(i);
    if (d < 0 || static_cast<std::size_t>(d) > kMaxTensorElements) refuse("bad tensor dimension");
    shape.push_back(d);
    count *= static_cast<std::size_t>(d);
    // Tested after each factor rather than once at the end, so the running product stays bounded
    // before the next multiplication and cannot wrap round to a small number.
    if (count > kMaxTensorElements) refuse("tensor larger than any model we run");
  }
  return shape;
}

// With `optional`, -1 stands for an input left out and is kept in the list, so later inputs keep
// their positions. Code that uses such a list must test for -1 before indexing the tensors.
std::vector<int> readIndices(const Vector& v, std::size_t tensorCount, bool optional) {
  std::vector<int> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int32_t index = v.scalar<std::int32_t>(i);
    if (index == -1 && optional) {
      out.push_back(-1);
      continue;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= tensorCount) {
      refuse("tensor index out of range");
    }
    out.push_back(index);
  }
  return out;
}

TensorInfo readTensor(const Table& t, const Vector& buffers) {
  TensorInfo info;
  info.name = t.string(tensor_field::kName);
  info.shape = readShape(t.vector(tensor_field::kShape, 4));
  const std::int8_t type = t.scalar<std::int8_t>(tensor_field::kType, kFloat32);
  switch (type) {
    case kFloat32:
      info.type = ElementType::Float32;
      break;
    case kFloat16:
      info.type = ElementType::Float16;
      break;
    case kInt32:
      info.type = ElementType::Int32;
      break;
    default:
      refuse("unsupported tensor type " + std::to_string(type) + " (" + info.name + ")");
  }
  if (t.has(tensor_field::kSparsity))
    refuse("sparse tensors are not supported (" + info.name + ")");
  // Quantisation parameters on a float tensor are harmless metadata; quantised types were
  // refused above.
  (void)tensor_field::kQuantization;

  const std::uint32_t bufferIndex = t.scalar<std::uint32_t>(tensor_field::kBuffer, 0);
  if (bufferIndex >= buffers.size()) refuse("buffer index out of range (" + info.name + ")");
  const Table buffer = buffers.table(bufferIndex);
  // An offset of 0 or 1 is taken to mean that the data, if there is any, lies in the buffer's own
  // vector.
  if (buffer.scalar<std::uint64_t>(buffer_field::kOffset, 0) > 1) {
    refuse("tensor data outside the flatbuffer is not supported");
  }
  const Vector data = buffer.vector(buffer_field::kData, 1);
  if (data.size() == 0) return info;  // an activation, or an input

  const std::size_t count = elementCount(info.shape);
  const std::size_t width = info.type == ElementType::Float16 ? 2 : 4;
  // Must hold before the copies below, which take their length from the shape and not from the
  // data. A Float16 tensor of shape [2, 3] needs exactly 6 × 2 = 12 bytes.
  if (data.size() != count * width)
    refuse("constant data does not match its shape (" + info.name + ")");
  info.constant = true;
  const std::string_view bytes = data.bytes();
  if (info.type == ElementType::Int32) {
    info.ints.resize(count);
    std::memcpy(info.ints.data(), bytes.data(), count * 4);
  } else if (info.type == ElementType::Float32) {
    info.floats.resize(count);
    std::memcpy(info.floats.data(), bytes.data(), count * 4);
  } else {
    // The values are stored as 32-bit floats, but info.type still says Float16, so the type alone
    // does not tell how a constant is held.
    info.floats.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t h;
      // Copied rather than read through a pointer, because the file's bytes need not be aligned
      // for a 16-bit load.
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      info.floats[i] = halfToFloat(h);
    }
  }
  return info;
}

// Fills in the fields of `op` that belong to its kind, so op.kind must be set before the call.
void readOptions(OpInfo& op, std::uint8_t type, const Table& o) {
  if (optionsTypeOf(op.kind) == kNoOptions) return;
  if (type == kNoOptions || !o.valid()) {
    // Every field has a default in the format, so absent options are the defaults — except the
    // strides and windows, whose default of 0 is meaningless.
    if (op.kind == OpKind::Conv2d || op.kind == OpKind::DepthwiseConv2d ||
        op.kind == OpKind::MaxPool2d) {
      refuse(std::string(opName(op.kind)) + " without its options");
    }
    return;
  }
  // The same slot means different things in different tables: slot 3 is the activation for Conv2d,
  // the depth multiplier for DepthwiseConv2d and the window width for MaxPool2d. Reading a foreign
  // table would give plausible but wrong values.
  if (type != optionsTypeOf(op.kind))
    refuse(std::string(opName(op.kind)) + " with foreign options");
  switch (op.kind) {
    case OpKind::Conv2d:
      op.padding = paddingOf(o.scalar<std::int8_t>(0, 0));
      // The format stores width before height, in strides, dilations and pool windows alike.
      op.strideW = positive(o.scalar<std::int32_t>(1, 0), "stride");
      op.strideH = positive(o.scalar<std::int32_t>(2, 0), "stride");
      op.activation = activationOf(o.scalar<std::int8_t>(3, 0));
      op.dilationW = positive(o.scalar<std::int32_t>(4, 1), "dilation");
      op.dilationH = positive(o.scalar<std::int32_t>(5, 1), "dilation");
      break;
    case OpKind::DepthwiseConv2d:
      op.padding = paddingOf(o.scalar<std::int8_t>(0, 0));
      op.strideW = positive(o.scalar<std::int32_t>(1, 0), "stride");
      op.strideH = positive(o.scalar<std::int32_t>(2, 0), "stride");
      // 0 is what some converters write for "as the filter says"; the runner derives it.
      op.depthMultiplier = o.scalar<std::int32_t>(3, 0);
      if (op.depthMultiplier < 0 || op.depthMultiplier > 4096) refuse("bad depth multiplier");
      op.activation = activationOf(o.scalar<std::int8_t>(4, 0));
      op.dilationW = positive(o.scalar<std::int32_t>(5, 1), "dilation");
      op.dilationH = positive(o.scalar<std::int32_t>(6, 1), "dilation");
      break;
    case OpKind::MaxPool2d:
      op.padding = paddingOf(o.scalar<std::int8_t>(0, 0));
      op.strideW = positive(o.scalar<std::int32_t>(1, 0), "stride");
      op.strideH = positive(o.scalar<std::int32_t>(2, 0), "stride");
      op.filterW = positive(o.scalar<std::int32_t>(3, 0), "pool window");
      op.filterH = positive(o.scalar<std::int32_t>(4, 0), "pool window");
      op.activation = activationOf(o.scalar<std::int8_t>(5, 0));
      break;
    case OpKind::Concatenation:
      // Taken as the file has it, without a range check, since the rank of the inputs is not known
      // here.
      op.axis = o.scalar<std::int32_t>(0, 0);
      op.activation = activationOf(o.scalar<std::int8_t>(1, 0));
      break;
    case OpKind::Add:
    case OpKind::Sub:
    case OpKind::Mul:
      op.activation = activationOf(o.scalar<std::int8_t>(0, 0));
      break;
    case OpKind::ResizeBilinear:
      op.alignCorners = o.scalar<std::uint8_t>(2, 0) != 0;
      op.halfPixelCenters = o.scalar<std::uint8_t>(3, 0) != 0;
      break;
    case OpKind::Reshape: {
      // The entries are copied unchecked, negative ones included; only their number is limited. An
      // absent vector leaves newShape empty.
      const Vector shape = o.vector(0, 4);
      if (shape.size() > static_cast<std::size_t>(kMaxRank)) refuse("reshape of too high a rank");
      for (std::size_t i = 0; i < shape.size(); ++i) {
        op.newShape.push_back(shape.scalar<std::int32_t>(i));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

const char* opName(OpKind kind) {
  switch (kind) {
    case OpKind::Conv2d:
      return "CONV_2D";
    case OpKind::DepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case OpKind::Add:
      return "ADD";
    case OpKind::Sub:
      return "SUB";
    case OpKind::Mul:
      return "MUL";
    case OpKind::Prelu:
      return "PRELU";
    case OpKind::Abs:
      return "ABS";
    case OpKind::Relu:
      return "RELU";
    case OpKind::Pad:
      return "PAD";
    case OpKind::MaxPool2d:
      return "MAX_POOL_2D";
    case OpKind::Reshape:
      return "RESHAPE";
    case OpKind::Concatenation:
      return "CONCATENATION";
    case OpKind::Dequantize:
      return "DEQUANTIZE";
    case OpKind::ResizeBilinear:
      return "RESIZE_BILINEAR";
  }
  // Reached only by a value outside the cases above; leaving out a default lets the compiler warn
  // when a new OpKind has no name.
  return "?";
}

Graph readGraph(std::span<const std::uint8_t> bytes) {
  const fb::Buffer buffer(bytes);
  // The identifier sits in bytes 4 to 7, behind the 4-byte root offset. The size test comes first
  // so the comparison stays inside the file.
  if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "TFL3", 4) != 0) {
    refuse("not a model file (no TFL3 identifier)");
  }
  const Table model = Table::root(buffer);
  if (model.scalar<std::uint32_t>(model_field::kVersion, 0) != 3) refuse("unsupported version");

  const Vector subgraphs = model.vector(model_field::kSubgraphs, 4);
  if (subgraphs.size() != 1) refuse("only models with one subgraph are supported");
  const Table subgraph = subgraphs.table(0);
  const Vector buffers = model.vector(model_field::kBuffers, 4);

  Graph graph;
  const Vector tensors = subgraph.vector(subgraph_field::kTensors, 4);
  // Tensors keep their order in the file, so the indices in the graph's and operators' lists
  // address graph.tensors directly.
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    graph.tensors.push_back(readTensor(tensors.table(i), buffers));
  }
  graph.inputs = readIndices(subgraph.vector(subgraph_field::kInputs, 4), tensors.size(), false);
  graph.outputs = readIndices(subgraph.vector(subgraph_field::kOutputs, 4), tensors.size(), false);
  if (graph.inputs.empty() || graph.outputs.empty()) refuse("a model needs inputs and outputs");

  const Vector codes = model.vector(model_field::kOperatorCodes, 4);
  std::vector<OpKind> kinds;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const Table code = codes.table(i);
    // A code may be in the old 8-bit field, the newer 32-bit one or both, and an absent field
    // reads as 0, so the larger is the real code. A file with 3 in the old field and nothing in
    // the new gives max(3, 0) = 3, Conv2d.
    const int builtin = std::max<int>(code.scalar<std::int8_t>(opcode_field::kDeprecatedBuiltin, 0),
                                      code.scalar<std::int32_t>(opcode_field::kBuiltin, 0));
    const auto kind = kindOf(builtin);
    if (!kind) {
      const std::string custom = code.string(opcode_field::kCustomCode);
      // An unsupported code refuses the whole file, even when no operator uses it. Skipping it
      // instead would shift the later entries of `kinds`, which operators address by position.
      refuse("unsupported operator " + (custom.empty() ? std::to_string(builtin) : custom));
    }
    kinds.push_back(*kind);
  }

  const Vector ops = subgraph.vector(subgraph_field::kOperators, 4);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Table t = ops.table(i);
    OpInfo op;
    const std::uint32_t codeIndex = t.scalar<std::uint32_t>(operator_field::kOpcodeIndex, 0);
    if (codeIndex >= kinds.size()) refuse("operator code index out of range");
    op.kind = kinds[codeIndex];
    // Only operator inputs may be left out with -1; outputs, and the graph's own inputs and
    // outputs, must name real tensors.
    op.inputs = readIndices(t.vector(operator_field::kInputs, 4), tensors.size(), true);
    op.outputs = readIndices(t.vector(operator_field::kOutputs, 4), tensors.size(), false);
    readOptions(op, t.scalar<std::uint8_t>(operator_field::kOptionsType, kNoOptions),
                t.table(operator_field::kOptions));
    graph.ops.push_back(std::move(op));
  }
  return graph;
}

}  // namespace mox::nn
